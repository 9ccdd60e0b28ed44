/*
 * Streams a scripted repair turn as one fixed sequence of events: started, code policy, a text
 * delta, then one of three endings. The handler parses the body, lets the script's callback see
 * it, and queues the steps; the acknowledgement copies the request's ids so that the caller can
 * match it.
 */
#include "tests/fixture_service/repair_stream.hpp"

#include <utility>
#include <vector>

#include "tests/fixture_service/authority.hpp"

namespace kovra::fixture {
namespace {

using nlohmann::json;

json repair_acknowledgement(const json& sent, bool stop_owned_run) {
  const json request = sent.is_object() && sent.contains("request") ? sent["request"] : json::object();
  json ack = {{"schema_version", 1},
              {"authority", "KOVRA_CODE_STREAM"},
              {"mode", "NO_TOTAL_TIMEOUT"},
              {"reason", stop_owned_run ? "AUTHORIZED_CODE_STARTED" : "CODE_GENERATION_STARTED"},
              {"request_id", "srv-repair-1"}};
  // An id the request lacks is left out of the acknowledgement, not sent as null.
  for (const char* name : {"client_request_id", "project_id", "session_id"}) {
    if (request.is_object() && request.contains(name)) ack[name] = request[name];
  }
  if (stop_owned_run) ack["runtime_command"] = "STOP_OWNED_PROJECT_RUN";
  return ack;
}

}  // namespace

FixtureService::Handler repair_streamer(RepairStreamScript script) {
  return [script = std::move(script)](const RecordedRequest& request) -> Reply {
    const json sent = json::parse(request.body, nullptr, false);
    if (script.on_request) script.on_request(sent);
    std::vector<Step> steps;
    steps.push_back(Step::data(sse_event("started", "{}")));
    steps.push_back(
        Step::data(sse_event("code_policy", repair_acknowledgement(sent, script.stop_owned_run).dump())));
    steps.push_back(Step::data(sse_delta(script.answer)));
    // A hang wins over an error status, and a status of 0 means the default result is sent.
    if (script.hang) {
      steps.push_back(Step::hang());
    } else if (script.error_status != 0) {
      steps.push_back(Step::data(sse_result(script.error_status, script.error_body.dump())));
    } else {
      json result = {{"answer", script.answer},
                     {"issue_id", script.issue_id},
                     {"server_error", nullptr},
                     {"turn_usage", script.turn_usage},
                     {"trace", {{"total_ms", 5}}}};
      // Laid over last, so the script can replace even the answer and issue id set above.
      lay_over_members(result, script.result);
      steps.push_back(Step::data(sse_result(200, result.dump())));
    }
    return Reply::sse(std::move(steps));
  };
}

}  // namespace kovra::fixture
