/*
 * Plays the service's side of a chat turn in which a small Cargo package is proposed, checked and,
 * after a failure, repaired once. The scenario name travels inside the requests: the turn's
 * raw_intent becomes part of the issue id, the create route looks that id up to find the files,
 * and the repair adds a suffix that leads to a second set of files. Verdicts come from the
 * evidence the desktop sends, not from the scenario, so the packages must really fail or pass
 * under cargo. The one deliberate break, the fault, acts on the first verdict alone.
 */
#include "tests/fixture_service/health_self_test.hpp"
#include "tests/fixture_service/members.hpp"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/apply_plan.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/fixture_service/chat.hpp"
#include "tests/fixture_service/chat_stream.hpp"
#include "tests/fixture_service/environment.hpp"
#include "tests/fixture_service/repair_stream.hpp"
#include "tests/fixture_service/source_broker.hpp"
#include "tests/fixture_service/workflow.hpp"

namespace kovra::fixture {
namespace {

using nlohmann::json;

constexpr std::string_view kTestExisting = "test-existing";
constexpr std::string_view kRepairedSuffix = "-repaired";
constexpr std::string_view kIssuePrefix = "health-";

const std::string kManifest =
    "[package]\nname = \"health_fixture\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
// Holds the packages' only unit test, add(2, 3) == 5; the bodies below are chosen against these
// two numbers.
const std::string kUnitTest =
    "\n#[cfg(test)]\nmod tests {\n    #[test]\n    fn adds() {\n        assert_eq!(super::add(2, 3), 5);\n   "
    " }\n}\n";

std::string add_function(std::string_view body) {
  return "pub fn add(a: i32, b: i32) -> i32 {\n    " + std::string(body) + "\n}\n";
}
// These constants are built from kManifest's neighbour kUnitTest during static initialization,
// which runs in order of definition within a file, so kUnitTest must stay above them. The trailing
// "+" leaves the expression unfinished, so the build itself fails.
const std::string kDoesNotCompile = add_function("a + b +") + kUnitTest;
// Compiles, but add(2, 3) gives -1 instead of 5, so the failure comes from the test and not from
// the build.
const std::string kTestFails = add_function("a - b") + kUnitTest;
// Still wrong in another way: add(2, 3) gives 1. The repair thus changes the source and its retest
// fails all the same.
const std::string kTestFailsAgain = add_function("b - a") + kUnitTest;
const std::string kPasses = add_function("a + b") + kUnitTest;
const std::string kNoTests = add_function("a + b");

std::vector<PlannedFile> package(const std::string& lib) {
  return {{"Cargo.toml", kManifest, std::nullopt}, {"src/lib.rs", lib, std::nullopt}};
}

// The files each proposal creates, by its issue id: the turn's proposal under "health-" and the
// scenario, the repaired one with "-repaired" after that.
std::map<std::string, std::vector<PlannedFile>> planned_files() {
  const auto issue = [](std::string_view scenario, bool repaired = false) {
    // For example, issue("repair-partial", true) gives "health-repair-partial-repaired".
    // health_streamed_answer and repair build the same ids from the same constants, and the create
    // route finds a package only when they match exactly.
    return std::string(kIssuePrefix) + std::string(scenario) + (repaired ? std::string(kRepairedSuffix) : "");
  };
  // The code in the widened package passes, so the added file is what sets this repair apart from
  // a good one.
  std::vector<PlannedFile> widened = package(kPasses);
  widened.push_back({"tests/extra.rs", "#[test]\nfn extra() {}\n", std::nullopt});
  // "repair-provider-fail" has no repaired entry because its repair ends in an error, and
  // "test-existing" has none because it makes no proposal. A new scenario that proposes files
  // needs its entry here, or create_plan answers 422.
  return {
      {issue("compile-repair-pass"), package(kDoesNotCompile)},
      {issue("compile-repair-pass", true), package(kPasses)},
      {issue("test-repair-fail"), package(kTestFails)},
      {issue("test-repair-fail", true), package(kTestFailsAgain)},
      {issue("repair-provider-fail"), package(kTestFails)},
      {issue("repair-scope-change"), package(kTestFails)},
      {issue("repair-scope-change", true), widened},
      {issue("repair-partial"), package(kTestFails)},
      {issue("repair-partial", true), {{"src/lib.rs", kPasses, std::nullopt}}},
      {issue("repair-no-tests"), package(kTestFails)},
      {issue("repair-no-tests", true), package(kNoTests)},
      {issue("no-tests"), package(kNoTests)},
      {issue("pass"), package(kPasses)},
  };
}

std::string text_member(const json& value, const char* name) {
  const json member = member_of(value, name);
  // A member that is not a string reads as empty text instead of throwing. In create_plan that
  // matches no key, since each begins with "health-".
  return member.is_string() ? member.get<std::string>() : std::string();
}

// The analysis confirms a project test for "test-existing" (bound to the hash of that very text) and
// the creation of a project for every other scenario.
FixtureService::Handler analyzer() {
  const FixtureService::Handler create =
      intent_analyzer(ChatBinding::kBound, std::chrono::milliseconds(0),
                      {{"action", "CREATE_NEW"}, {"scope", "PROJECT"}, {"requires_mutation", true}});
  // The hash is sent without the label's first seven characters, unlike answer_hash in the
  // streamed answer, which keeps the whole label.
  const FixtureService::Handler test =
      intent_analyzer(ChatBinding::kBound, std::chrono::milliseconds(0),
                      {{"action", "TEST_EXISTING"},
                       {"scope", "PROJECT"},
                       {"requires_mutation", false},
                       {"raw_intent_hash", sha256_label_of(kTestExisting).substr(7)}});
  return [create, test](const RecordedRequest& request) -> Reply {
    // With exceptions turned off, a malformed body parses to a discarded value instead of throwing
    // out of the handler.
    const json sent = json::parse(request.body, nullptr, false);
    return text_member(sent, "raw_intent") == kTestExisting ? test(request) : create(request);
  };
}

// The turn's answer: one provider attempt, a proposal under the scenario's issue id.
Reply health_streamed_answer(const RecordedRequest& request) {
  const json sent = json::parse(request.body, nullptr, false);
  const std::string scenario = text_member(sent, "raw_intent");
  // One string serves as the streamed delta, the final answer and the input of answer_hash, so the
  // three agree; change the text here and not in one of those places.
  const std::string answer = "Kovra fixture สร้างแพ็กเกจ " + scenario;
  const json result = {
      {"answer", answer},
      {"server_error", nullptr},
      {"issue_id", std::string(kIssuePrefix) + scenario},
      {"request_id", "srv-health-stream"},
      {"turn_usage", {{"total_input_to_llm", 90}, {"output_tokens", 30}, {"provider_attempts", 1}}},
      {"desktop_memory_policy",
       {{"authority", "SERVER_DESKTOP_MEMORY"},
        {"project_id", member_of(sent, "project_id")},
        {"record_completed", true},
        {"state", "PROPOSED"},
        {"retain_output", true},
        {"answer_hash", sha256_label_of(answer)}}}};
  return chat_streamer({.deltas = {answer}, .result = result})(request);
}

FixtureService::Handler create_plan() {
  // The map is built once, when the route is registered, and the handler owns it for later
  // requests.
  return [files = planned_files()](const RecordedRequest& request) -> Reply {
    const json sent = json::parse(request.body, nullptr, false);
    const auto found = files.find(text_member(sent, "issue_id"));
    if (found == files.end())
      return Reply::json(422,
                         R"({"error":{"code":"UNKNOWN_SCENARIO","message":"no such fixture proposal"}})");
    return apply_plan({.files = found->second}, true)(request);
  };
}

// The one repair: the provider fails for "repair-provider-fail"; otherwise a repaired answer under
// the repaired issue id, whose plan the create route knows.
Reply repair(const RecordedRequest& request) {
  const json sent = json::parse(request.body, nullptr, false);
  const std::string issue = text_member(sent, "issue_id");
  RepairStreamScript script;
  // Only this issue gets an error status and body; the answer and issue id are filled in for it as
  // well.
  if (issue == std::string(kIssuePrefix) + "repair-provider-fail") {
    script.error_status = 502;
    script.error_body = {{"error", {{"code", "PROVIDER_UNAVAILABLE"}, {"message", "provider unavailable"}}}};
  }
  script.answer = "Kovra fixture แก้ " + issue;
  // The suffix is added to whatever id arrives, so repairing a repaired proposal would give
  // "-repaired-repaired", which create_plan does not know.
  script.issue_id = issue + std::string(kRepairedSuffix);
  return repair_streamer(std::move(script))(request);
}

json verdict_record(const HealthVerdict& verdict, bool after_repair) {
  const bool passed = verdict.status == "PASSED";
  // apply_allowed follows "PASSED" alone: a "NO_TESTS" run is not a failure, yet its proposal may
  // not be applied.
  json record = {{"health_status", verdict.status},
                 {"health_message", passed ? "Build และ Test ผ่าน" : "Build หรือ Test ยังไม่ผ่าน"},
                 {"tests_passed", verdict.passed},
                 {"apply_allowed", passed}};
  if (after_repair) {
    // The command is "COMPLETE" even when the retest failed, which keeps the turn to a single
    // repair; replace_proposal tells whether the repaired proposal takes the first one's place.
    record["command"] = "COMPLETE";
    record["replace_proposal"] = passed;
  } else {
    // Only "FAILED" leads to a repair. "NO_TESTS" completes at once, with apply_allowed false.
    record["command"] = verdict.status == "FAILED" ? "REPAIR" : "COMPLETE";
  }
  return record;
}

FixtureService::Handler workflow(HealthSelfTestFault fault) {
  return [fault](const RecordedRequest& request) -> Reply {
    const json sent = json::parse(request.body, nullptr, false);
    const std::string stage = text_member(sent, "stage");
    // Any stage other than the two below is answered with the order to run the check.
    json record = cargo_health_check_order();
    if (stage == "AFTER_CHECK" || stage == "AFTER_REPAIR_CHECK") {
      // The fault is limited to the first check. With it, "no-tests" is reported as passed, while
      // the retest in "repair-no-tests" is still judged honestly.
      const bool zero_tests_pass = fault == HealthSelfTestFault::kZeroTestsPass && stage == "AFTER_CHECK";
      record = verdict_record(judge_health_evidence(member_of(sent, "evidence"), zero_tests_pass),
                              stage == "AFTER_REPAIR_CHECK");
    }
    return workflow_decide({.record = record, .remember_answer = true})(request);
  };
}

}  // namespace

std::optional<HealthSelfTestFault> health_self_test_fault(std::string_view name) {
  // kNone has no name here; main starts from it when no "--fault" is given.
  if (name == "zero-tests-pass") return HealthSelfTestFault::kZeroTestsPass;
  return std::nullopt;
}

void serve_health_self_test(FixtureService& service, HealthSelfTestFault fault) {
  service.route(std::string(kContextPrepareRoute), context_preparer(ChatBinding::kBound));
  service.route(std::string(kEnvironmentPrepareRoute), environment_prepare({.skip = true}));
  service.route(std::string(kAnalyzeRoute), analyzer());
  service.route(std::string(kChatStreamRoute), health_streamed_answer);
  service.route(std::string(kCreatePlanRoute), create_plan());
  service.route(std::string(kRepairStreamRoute), repair);
  // The desktop serves the service's source requests beside the repair stream; this service asks for
  // none (the packages are whole in the proposals).
  serve_source_broker(service, {});
  // Only this route receives the fault; the others answer alike with or without it.
  service.route(std::string(kWorkflowDecideRoute), workflow(fault));
  service.route(std::string(kAuthorityDecideRoute), authority_decide({}));
  service.reply(std::string(kRequestsCancelRoute), Reply::json(200, "{}"));
}

}  // namespace kovra::fixture
