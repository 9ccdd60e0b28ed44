#include "tests/fixture_service/source_self_test.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/api_self_test.hpp"
#include "tests/fixture_service/apply_plan.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/fixture_service/chat.hpp"
#include "tests/fixture_service/chat_stream.hpp"
#include "tests/fixture_service/full_turn.hpp"
#include "tests/fixture_service/source_broker.hpp"
#include "tests/fixture_service/workflow.hpp"

namespace kovra::fixture {
namespace {

using nlohmann::json;

// How long a streamed answer waits for the desktop to supply the file the broker asked for.
constexpr auto kSourceSupplyWait = std::chrono::seconds(20);
// A proposal's plan is asked for three times: by the health round of its turn, by the page's
// prepare and by the apply, which must get the plan the user inspected.
constexpr int kApplyRequest = 3;
constexpr std::string_view kOutsidePath = "outside/นอกรายการ.rs";

// What the scenarios remember between their routes.
struct State {
  std::filesystem::path root;
  SourceSelfTestFault fault = SourceSelfTestFault::kNone;
  std::mutex mutex;
  std::condition_variable supplied_signal;
  std::optional<json> read;  // the read the next poll asks for
  bool read_asked = false;
  bool supplied = false;
  int turns = 0;
  std::map<std::string, std::string> scenario_of_issue;
  std::map<std::string, int> plan_requests;  // per issue id
  bool restore_pending = false;              // the next analysis puts the file's first content back
};

void write_project_file(const State& state, std::string_view content) {
  std::ofstream(state.root / std::string(kSourceSelfTestFile), std::ios::binary | std::ios::trunc) << content;
}

json usage(int input_tokens) {
  return {{"input_tokens", input_tokens}, {"output_tokens", 0}, {"provider_attempts", 1}};
}

// The confirmed intent's members that decide what the desktop does with each scenario's answer.
json intent_members(std::string_view scenario) {
  const json target = {{"artifact_type", "File"}, {"location_hint", std::string(kSourceSelfTestFile)}};
  if (scenario == "source-review" || scenario == "source-forged") {
    return {{"action", "REVIEW_ONLY"},
            {"scope", "FILE"},
            {"requires_mutation", false},
            {"targets", json::array({target})}};
  }
  if (scenario == "source-empty-target") {
    return {{"action", "REVIEW_ONLY"},
            {"scope", "FILE"},
            {"requires_mutation", false},
            {"targets", json::array()}};
  }
  if (scenario == "source-cancel") {
    return {{"action", "LOCATE_EXISTING"}, {"scope", "PROJECT"}, {"requires_mutation", false}};
  }
  const bool mutation = scenario.starts_with("source-plan") || scenario == "source-rejected";
  return {{"action", "MODIFY_BEHAVIOR"}, {"scope", "PROJECT"}, {"requires_mutation", mutation}};
}

FixtureService::Handler analyzer(std::shared_ptr<State> state) {
  return [state, sample = api_self_test_analyzer(ApiSelfTestFault::kNone)](const RecordedRequest& request) {
    const std::string scenario = raw_intent_of(request);
    if (!scenario.starts_with("source-")) {
      Reply reply = sample(request);
      if (scenario != kApiSelfTestSample) return reply;
      json answer = json::parse(reply.body.front().bytes);
      answer["source_fixture"] = true;
      reply.body.front().bytes = answer.dump();
      return reply;
    }
    bool restore = false;
    {
      std::lock_guard lock(state->mutex);
      restore = std::exchange(state->restore_pending, false);
    }
    // The desktop scanned the project before it asked; an analysis that changes a file must not ask
    // it to verify that scan.
    if (restore) write_project_file(*state, kSourceSelfTestContent);
    Reply reply =
        intent_analyzer(ChatBinding::kBound, std::chrono::milliseconds(0), intent_members(scenario))(request);
    json answer = json::parse(reply.body.front().bytes);
    answer["echo"] = scenario;
    answer["classifier_usage"] = usage(20);
    if (restore) answer["project_access"]["command"] = "CHAT_ONLY";
    reply.body.front().bytes = answer.dump();
    return reply;
  };
}

// The content hash the request's current files give the fixture file ("" when it is not listed).
std::string listed_hash(const json& sent) {
  const json files = sent.is_object() ? sent.value("current_files", json::array()) : json::array();
  for (const json& file : files) {
    if (file.is_object() && file.value("path", "") == kSourceSelfTestFile)
      return file.value("content_hash", "");
  }
  return {};
}

// The read the broker's next poll asks for; the stream may then wait for its supply.
void ask_broker(State& state, std::string path, std::string content_hash) {
  std::lock_guard lock(state.mutex);
  state.read =
      file_read("source-read-" + std::to_string(state.turns), std::move(path), std::move(content_hash));
  state.read_asked = false;
  state.supplied = false;
}

std::function<void()> wait_for_supply(std::shared_ptr<State> state) {
  return [state] {
    std::unique_lock lock(state->mutex);
    state->supplied_signal.wait_for(lock, kSourceSupplyWait, [&] { return state->supplied; });
  };
}

// A ticket whose proposal hash is that of other text: the desktop keeps no proposal from it.
json unverifiable_ticket(const json& sent, const std::string& issue_id) {
  return {{"schema_version", 1},
          {"authority", "SERVER_DESKTOP_FINALIZATION"},
          {"purpose", "PREPARE_DIFF_AND_USER_APPLY"},
          {"project_id", sent.value("project_id", json())},
          {"session_id", sent.value("session_id", json())},
          {"issue_id", issue_id},
          {"issued_at_ms", 1'700'000'000'000},
          {"expires_at_ms", 1'700'000'300'000},
          {"proposal_hash", sha256_label_of("another answer")},
          {"manifest_hash", sha256_label_of("another manifest")},
          {"binding", std::string(64, '0')}};
}

FixtureService::Handler streamer(std::shared_ptr<State> state) {
  return [state, sample = api_self_test_streamer(ApiSelfTestFault::kNone)](const RecordedRequest& request) {
    const std::string scenario = raw_intent_of(request);
    if (!scenario.starts_with("source-")) return sample(request);
    const json sent = json::parse(request.body, nullptr, false);
    int turn = 0;
    {
      std::lock_guard lock(state->mutex);
      turn = ++state->turns;
      state->read.reset();
    }
    const std::string issue_id = "source-issue-" + std::to_string(turn);
    ChatStreamScript script;
    if (scenario == "source-review") {
      script.deltas = {"selected source reviewed"};
    } else if (scenario == "source-modify") {
      ask_broker(*state, std::string(kSourceSelfTestFile), listed_hash(sent));
      script.before_acknowledgement = wait_for_supply(state);
      script.deltas = {"requested source received"};
    } else if (scenario == "source-denied" || scenario == "source-stale") {
      // The broker's read is refused on the desktop, which then drops this stream.
      if (scenario == "source-denied")
        ask_broker(*state, std::string(kOutsidePath), sha256_label_of("outside"));
      else
        ask_broker(*state, std::string(kSourceSelfTestFile), sha256_label_of("stale bytes"));
      script.end = ChatStreamScript::End::kHang;
    } else if (scenario == "source-cancel") {
      script.end = ChatStreamScript::End::kHang;
    } else if (scenario == "source-rejected") {
      // Refused before any text arrived: no preview for the desktop to keep as a draft.
      script.result = {{"answer", "Kovra ไม่รับแผนนี้"},
                       {"server_error", "PLAN_REJECTED"},
                       {"issue_id", issue_id},
                       {"turn_usage", usage(50)}};
    } else if (scenario == "source-plan-invalid-hash") {
      const std::string answer = "FILE: " + std::string(kSourceSelfTestFile) + "\n// modified\n";
      script.deltas = {answer};
      script.result = {{"answer", answer},
                       {"server_error", nullptr},
                       {"issue_id", issue_id},
                       {"turn_usage", usage(50)},
                       {"desktop_finalization", unverifiable_ticket(sent, issue_id)}};
    } else if (scenario.starts_with("source-plan")) {
      // The plan can only name a file the service received: the broker reads it first. (No code
      // acknowledgement: the page's answer requests carry no session to bind one to.)
      ask_broker(*state, std::string(kSourceSelfTestFile), listed_hash(sent));
      script.before_acknowledgement = wait_for_supply(state);
      script.deltas = {"proposed change ready"};
      script.result = {{"answer", "proposed change ready"},
                       {"server_error", nullptr},
                       {"issue_id", issue_id},
                       {"turn_usage", usage(50)}};
      std::lock_guard lock(state->mutex);
      state->scenario_of_issue[issue_id] = scenario;
    } else {
      return sample(request);
    }
    return chat_streamer(std::move(script))(request);
  };
}

SourceBrokerScript broker(std::shared_ptr<State> state) {
  SourceBrokerScript script;
  script.answer_poll = [state](std::size_t) {
    std::lock_guard lock(state->mutex);
    if (!state->read || state->read_asked) return poll_answer({});
    state->read_asked = true;
    return poll_answer({*state->read});
  };
  script.on_supply = [state](std::size_t, const json&) {
    std::lock_guard lock(state->mutex);
    state->supplied = true;
    state->supplied_signal.notify_all();
  };
  return script;
}

// The modify plan: the file's original with one line added. At the apply's request "source-plan-changed"
// answers another plan and "source-plan-write-stale" changes the file on disk first.
FixtureService::Handler modify_plan(std::shared_ptr<State> state) {
  return [state](const RecordedRequest& request) -> Reply {
    const json sent = json::parse(request.body, nullptr, false);
    if (!sent.is_object()) return Reply::json(400, R"({"error":"bad request"})");
    const std::string issue_id = sent.value("issue_id", "");
    std::string scenario;
    int number = 0;
    {
      std::lock_guard lock(state->mutex);
      scenario = state->scenario_of_issue[issue_id];
      number = ++state->plan_requests[issue_id];
      if (scenario == "source-plan" && number == kApplyRequest) state->restore_pending = true;
    }
    std::string original;
    for (const json& file : sent.value("original_files", json::array())) {
      if (file.is_object() && file.value("uri", "") == kSourceSelfTestFile)
        original = file.value("content", "");
    }
    const bool unmodified = state->fault == SourceSelfTestFault::kUnmodifiedPlan;
    std::string content =
        original + (unmodified ? "// changed by the fixture\n" : "// modified by the fixture\n");
    if (scenario == "source-plan-changed" && number == kApplyRequest)
      content += "// and changed again before the apply\n";
    if (scenario == "source-plan-write-stale" && number == kApplyRequest) {
      write_project_file(*state, kSourceSelfTestStaleContent);
    }
    const std::vector<PlannedFile> files{{std::string(kSourceSelfTestFile), std::move(content), original}};
    return Reply::json(200, build_apply_plan(sent, files, false, retention_of_plan(sent, files)).dump());
  };
}

}  // namespace

void serve_source_self_test(FixtureService& service, std::filesystem::path project_root,
                            SourceSelfTestFault fault) {
  auto state = std::make_shared<State>();
  state->root = std::move(project_root);
  state->fault = fault;
  serve_api_self_test(service);
  service.route(std::string(kAnalyzeRoute), analyzer(state));
  service.route(std::string(kChatStreamRoute), streamer(state));
  serve_source_broker(service, broker(state));
  // Apply approved at the proposal's first workflow decision, without a health check.
  service.route(std::string(kWorkflowDecideRoute),
                workflow_decide({.record = {{"command", "COMPLETE"},
                                            {"apply_allowed", true},
                                            {"health_status", "PASSED"},
                                            {"health_message", "Kovra fixture อนุมัติ Apply"}}}));
  service.route(std::string(kModifyPlanRoute), modify_plan(state));
  service.route(std::string(kAuthorityDecideRoute), authority_decide({}));
}

}  // namespace kovra::fixture
