// The streamed answers of the fixture service's chat routes ("/v1/chat/completions/stream" and
// "/v1/intent/answer-question/stream"): answer text in pieces with pauses, frames cut in the middle of
// a line, an acknowledgement bound to the request (with the order to stop the project's program), and
// the three ways a stream ends: the final result, a connection dropped in the middle of an event, or
// a stream that never ends until the client goes away.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kChatStreamRoute = "/v1/chat/completions/stream";
inline constexpr std::string_view kAnswerQuestionStreamRoute = "/v1/intent/answer-question/stream";

struct ChatStreamScript {
  enum class End { kResult, kDropMidEvent, kHang };

  std::vector<std::string> deltas;
  std::chrono::milliseconds pause{0};  // before each delta
  bool split_frames = false;           // every event goes out in two pieces, cut inside its data line
  bool acknowledge = false;            // a code-policy acknowledgement bound to the request after "started"
  // Runs on the service's side after "started" has gone out and before the acknowledgement: the
  // service may wait there for the desktop's source supplies, as it does before generating code.
  std::function<void()> before_acknowledgement;
  bool stop_owned_run = false;  // the acknowledgement orders the project's program to stop
  End end = End::kResult;
  int result_status = 200;
  // The final result's body; null gives {"answer": the deltas joined, "server_error": null}.
  nlohmann::json result = nullptr;
};

FixtureService::Handler chat_streamer(ChatStreamScript script);

}  // namespace kovra::fixture
