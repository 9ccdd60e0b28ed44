// The question provider's chat-completions interface, played on loopback for the question probe and
// the two command-line diagnostics: the provider's own path and the self-test fixture path answer
// alike, with server-sent-event frames in the provider's shape ({"choices": [{"delta": ...}]}),
// "[DONE]" at the end, pauses between pieces, and error statuses or other content types on demand.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kQuestionProviderRoute = "/api/paas/v4/chat/completions";
inline constexpr std::string_view kQuestionFixtureRoute = "/fixture/zai-chat";

// "data: <json>\n\n" of one provider frame.
std::string provider_frame(std::string_view json);
// A frame whose first choice's delta carries the content.
std::string provider_content(std::string_view text);
// A frame whose first choice ends with the reason, with a usage object.
std::string provider_finish(std::string_view reason, int prompt_tokens, int completion_tokens);
inline constexpr std::string_view kProviderDone = "data: [DONE]\n\n";

struct QuestionProviderScript {
  int status = 200;
  std::string content_type = "text/event-stream";
  // Each piece goes out as one chunk, after the pause. Empty: two content frames, a "stop" frame
  // with usage and "[DONE]".
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause{0};
};

// The answer the default script streams, joined.
inline constexpr std::string_view kProviderAnswer = "Loopback answer in two parts.";

FixtureService::Handler question_provider(QuestionProviderScript script);

// Serves the script on both the provider's path and the fixture path.
void serve_question_provider(FixtureService& service, QuestionProviderScript script = {});

}  // namespace kovra::fixture
