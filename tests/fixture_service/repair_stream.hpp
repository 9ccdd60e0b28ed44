// "/v1/health/repair/stream" of the fixture service: the one repair attempt of a health round. It
// starts, acknowledges the request bound to the body's "request" (its client request id, project and
// session), optionally orders the project's program to stop, sends some text the desktop drops and
// ends with the repaired proposal's result, an error receipt, or a stream that never ends.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kRepairStreamRoute = "/v1/health/repair/stream";

struct RepairStreamScript {
  std::string answer = "Kovra แก้ไขข้อเสนอแล้ว";
  std::string issue_id = "fixture-repair-issue";
  nlohmann::json turn_usage = {{"total_input_to_llm", 120}, {"output_tokens", 40}, {"provider_attempts", 1}};
  nlohmann::json result = nlohmann::json::object();  // laid over the default result; null removes a member
  bool stop_owned_run = false;
  // An error receipt instead of a result: {"status": error_status, "body": error_body}.
  int error_status = 0;
  nlohmann::json error_body = nullptr;
  bool hang = false;  // after the acknowledgement the stream never ends
  // Runs on the service's side when the request arrives (a test cancels the turn here).
  std::function<void(const nlohmann::json& sent)> on_request;
};

FixtureService::Handler repair_streamer(RepairStreamScript script);

}  // namespace kovra::fixture
