/*
 * Answers workflow decisions by building a record from the request's own ids and proposal hash,
 * then laying scripted members over it. A repair record can also carry back the evidence it was
 * sent, with a hash of it. Separately, a cargo check order and a judge of the resulting report let
 * a scenario run a health round: the judge reads step status and exit codes first, then the test
 * counts in cargo's printed output.
 */
#include "tests/fixture_service/workflow.hpp"
#include "tests/fixture_service/members.hpp"

#include <string>
#include <utility>
#include <vector>

#include "tests/fixture_service/authority.hpp"

namespace kovra::fixture {
namespace {

using nlohmann::json;

// The service's account of the check it was sent, as a repair record carries it.
void echo_evidence(json& record, const json& sent, const WorkflowScript& script) {
  // Missing or malformed evidence becomes an empty object, so the members below can still be set.
  // The scripted receipt goes on after the status and can therefore replace "FAILED".
  json receipt = member_of(sent, "evidence");
  if (!receipt.is_object()) receipt = json::object();
  receipt["status"] = "FAILED";
  lay_over_members(receipt, script.receipt);
  record["repair_evidence"] = receipt;
  // Hashed last, over the receipt as finally altered. The indented variant changes the hashed text
  // alone, so the hash then differs from that of the compact text.
  record["repair_evidence_hash"] =
      sha256_label_of(script.pretty_receipt_hash ? receipt.dump(2) : receipt.dump());
}

bool step_completed(const json& step) {
  return member_of(step, "status") == "COMPLETED" && member_of(step, "exitCode") == json(0);
}

// The passed tests that cargo's summaries report ("test result: ok. 1 passed; ...").
int passed_tests(const std::string& output) {
  constexpr std::string_view kSummary = "test result: ";
  int passed = 0;
  // Sums every summary, since cargo prints one per test binary. For "test result: ok. 12 passed; 0
  // failed", the search finds the dot after "ok", skips two characters and reads 12. A "FAILED. 3
  // passed" summary adds its 3 as well.
  for (std::size_t at = output.find(kSummary); at != std::string::npos; at = output.find(kSummary, at + 1)) {
    const std::size_t dot = output.find(". ", at + kSummary.size());
    if (dot == std::string::npos) break;
    std::size_t digits = dot + 2;
    int count = 0;
    while (digits < output.size() && output[digits] >= '0' && output[digits] <= '9')
      count = count * 10 + (output[digits++] - '0');
    if (output.compare(digits, 7, " passed") == 0) passed += count;
  }
  return passed;
}

}  // namespace

json cargo_health_check_order() {
  const auto cargo = [](std::vector<std::string> arguments) {
    return json{{"tool", "cargo"},
                {"arguments", std::move(arguments)},
                {"manifest", "Cargo.toml"},
                {"required_paths", {"Cargo.toml"}}};
  };
  // The build step runs "cargo test --no-run", which compiles the test binaries without running
  // them, so a compile error shows up as a build failure, not a test failure.
  return {{"command", "CHECK"},
          {"recipe", "CARGO_BUILD_THEN_TEST_ON_BUILD_SUCCESS_V1"},
          {"requires_user_consent", true},
          {"continuation_condition", {{"status", "COMPLETED"}, {"exit_code", 0}}},
          {"health_steps",
           json::array({json{{"action", "build"}, {"operations", {cargo({"test", "--no-run", "--offline"})}}},
                        json{{"action", "test"}, {"operations", {cargo({"test", "--offline"})}}}})}};
}

HealthVerdict judge_health_evidence(const json& evidence, bool zero_tests_pass) {
  const json test = member_of(evidence, "test");
  const json output = member_of(test, "output");
  const int passed = passed_tests(output.is_string() ? output.get<std::string>() : std::string());
  // The count is taken before this check, so a failed verdict still reports the tests that passed.
  // Build comes first: if both steps failed, "build" is named.
  if (!step_completed(member_of(evidence, "build"))) return {"FAILED", passed, "build"};
  if (!step_completed(test)) {
    const json action = member_of(test, "action");
    // The report's own action names the failed step, so a "run" reported in this slot comes out as
    // "run"; without a string there, "test" is used.
    return {"FAILED", passed, action.is_string() ? action.get<std::string>() : std::string("test")};
  }
  if (passed == 0 && !zero_tests_pass) return {"NO_TESTS", 0, ""};
  return {"PASSED", passed, ""};
}

FixtureService::Handler workflow_decide(WorkflowScript script) {
  return [script = std::move(script)](const RecordedRequest& request) -> Reply {
    const json sent = json::parse(request.body, nullptr, false);
    // The parse doesn't throw; invalid text yields a discarded value, which is no object and gets
    // the 400.
    if (!sent.is_object()) return Reply::json(400, R"({"error":"bad request"})");
    const json proposed = member_of(sent, "proposed_response");
    const json asked_id = member_of(sent, "workflow_id");
    const json stage = member_of(sent, "stage");
    json record{{"authority", "SERVER_DESKTOP_WORKFLOW"},
                {"schema_version", 1},
                {"project_id", member_of(member_of(sent, "request"), "project_id")},
                {"issue_id", member_of(sent, "issue_id")},
                {"proposal_hash",
                 sha256_label_of(proposed.is_string() ? proposed.get<std::string>() : std::string())},
                {"stage", stage},
                {"workflow_id", asked_id.is_null() ? json(kFixtureWorkflowId) : asked_id}};
    // Added before the overlays, so a script can still change or remove the policy.
    if (script.remember_answer) {
      record["memory_policy"] = {{"authority", "SERVER_DESKTOP_MEMORY"},
                                 {"project_id", record["project_id"]},
                                 {"record_completed", true},
                                 // The round is about a proposal: its turn proposes a change, which
                                 // its note entry keeps "PROPOSED" until an Apply makes it "APPLIED".
                                 {"state", "PROPOSED"},
                                 {"retain_output", true},
                                 {"answer_hash", record["proposal_hash"]}};
    }
    // Order matters: the stage's members go on last and win over the general ones, as when
    // "INITIAL" sets "CHECK" over a default "COMPLETE".
    lay_over_members(record, script.record);
    if (stage.is_string()) {
      const auto own = script.stages.find(stage.get<std::string>());
      if (own != script.stages.end()) lay_over_members(record, own->second);
    }
    // Decided on the finished record, because either overlay may have set the command. Evidence
    // laid over by the script is kept, not replaced by the echo.
    if (script.echo_repair_evidence && member_of(record, "command") == "REPAIR" &&
        !record.contains("repair_evidence"))
      echo_evidence(record, sent, script);
    return Reply::json(200, record.dump());
  };
}

}  // namespace kovra::fixture
