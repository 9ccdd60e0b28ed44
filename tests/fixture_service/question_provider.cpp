/*
 * Builds server-sent-event frames as text and plays a list of them back to a chat request. The
 * content and finish builders wrap their JSON through provider_frame, and the handler turns each
 * piece into a step of one streamed reply. The request is not read, so the script alone decides
 * the answer.
 */
#include "tests/fixture_service/question_provider.hpp"

#include <nlohmann/json.hpp>

namespace kovra::fixture {

std::string provider_frame(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

std::string provider_content(std::string_view text) {
  nlohmann::json frame = {{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}};
  return provider_frame(frame.dump());
}

std::string provider_finish(std::string_view reason, int prompt_tokens, int completion_tokens) {
  nlohmann::json frame = {{"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", reason}}}},
                          {"usage",
                           {{"prompt_tokens", prompt_tokens},
                            {"completion_tokens", completion_tokens},
                            {"total_tokens", prompt_tokens + completion_tokens}}}};
  return provider_frame(frame.dump());
}

FixtureService::Handler question_provider(QuestionProviderScript script) {
  // The defaults are filled in before the handler copies the script, so each request replays the
  // same pieces; the finish frame reports 12 + 7 = 19 total tokens.
  if (script.pieces.empty()) {
    script.pieces = {provider_content("Loopback answer "), provider_content("in two parts."),
                     provider_finish("stop", 12, 7), std::string(kProviderDone)};
  }
  return [script](const RecordedRequest&) {
    if (script.status < 200 || script.status > 299) return Reply::json(script.status, R"({"error":"scripted"})");
    std::vector<Step> steps;
    for (const std::string& piece : script.pieces) {
      if (script.pause.count() > 0) steps.push_back(Step::wait(script.pause));
      steps.push_back(Step::data(piece));
    }
    Reply reply = Reply::sse(std::move(steps));
    // Clearing first leaves the script's content type as the only header set here, even when it
    // names no event stream.
    reply.headers.clear();
    reply.header("content-type", script.content_type);
    return reply;
  };
}

void serve_question_provider(FixtureService& service, QuestionProviderScript script) {
  auto handler = question_provider(std::move(script));
  service.route(std::string(kQuestionProviderRoute), handler);
  service.route(std::string(kQuestionFixtureRoute), handler);
}

}  // namespace kovra::fixture
