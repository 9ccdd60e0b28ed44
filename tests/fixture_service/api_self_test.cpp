/*
 * Sets up the routes of an API self-test: turn preparation, intent analysis, a chat stream chosen
 * by scenario, a fixed provider stream and cancellation. serve_api_self_test hands one fault to
 * both the analyzer and the streamer, and either reacts to its own fault value and ignores the
 * other's. Both read the request through raw_intent_of: the analyzer echoes that text, the
 * streamer takes it as the scenario name.
 */
#include "tests/fixture_service/api_self_test.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/chat.hpp"
#include "tests/fixture_service/chat_stream.hpp"
#include "tests/fixture_service/environment.hpp"

namespace kovra::fixture {
namespace {

using nlohmann::json;

// The Thai sample in three chunks, cut between its words and inside the emoji sequence.
std::vector<std::string> sample_chunks() {
  // The sample has 37 bytes: seven Thai characters of three bytes, a space, then an emoji sequence
  // of 4 + 4 + 3 + 4. Bytes 0 to 11 hold four characters, 12 to 25 the other three, the space and
  // the woman, and 26 to 36 the skin tone, joiner and laptop. A changed sample needs new offsets
  // that still fall between code points.
  const std::string sample(kApiSelfTestSample);
  return {sample.substr(0, 12), sample.substr(12, 14), sample.substr(26)};
}

}  // namespace

std::string raw_intent_of(const RecordedRequest& request) {
  // With exceptions turned off, malformed JSON becomes a discarded value, which is not an object
  // and so yields the empty string.
  const json sent = json::parse(request.body, nullptr, false);
  if (!sent.is_object()) return {};
  auto found = sent.find("raw_intent");
  return found != sent.end() && found->is_string() ? found->get<std::string>() : std::string();
}

FixtureService::Handler api_self_test_analyzer(ApiSelfTestFault fault) {
  FixtureService::Handler bound = intent_analyzer(ChatBinding::kBound);
  return [bound, fault](const RecordedRequest& request) -> Reply {
    Reply reply = bound(request);
    // Edits the finished reply, so the first body step must hold the complete JSON answer.
    json answer = json::parse(reply.body.front().bytes);
    answer["echo"] =
        fault == ApiSelfTestFault::kWrongEcho ? std::string("other text") : raw_intent_of(request);
    reply.body.front().bytes = answer.dump();
    return reply;
  };
}

FixtureService::Handler api_self_test_streamer(ApiSelfTestFault fault) {
  ChatStreamScript burst{.deltas = sample_chunks()};
  // The fault touches burst alone; the disconnect scenario breaks off in any case, as its normal
  // outcome.
  if (fault == ApiSelfTestFault::kDroppedStream) burst.end = ChatStreamScript::End::kDropMidEvent;
  ChatStreamScript idle{.deltas = sample_chunks(), .pause = std::chrono::milliseconds(200)};
  ChatStreamScript disconnect{.deltas = {"partial"}, .end = ChatStreamScript::End::kDropMidEvent};
  ChatStreamScript cancel{.deltas = {"partial"}, .end = ChatStreamScript::End::kHang};
  return [burst = chat_streamer(burst), idle = chat_streamer(idle), disconnect = chat_streamer(disconnect),
          cancel = chat_streamer(cancel)](const RecordedRequest& request) -> Reply {
    const std::string scenario = raw_intent_of(request);
    if (scenario == "burst") return burst(request);
    if (scenario == "idle") return idle(request);
    if (scenario == "disconnect") return disconnect(request);
    if (scenario == "cancel") return cancel(request);
    if (scenario == "gateway") return Reply::html(502, "<html><body>502 Bad Gateway</body></html>");
    // A body without a raw_intent text gives an empty scenario name and ends here too.
    return Reply::json(422, R"({"error":{"code":"UNKNOWN_SCENARIO","message":"no such fixture scenario"}})");
  };
}

namespace {

std::string completion_chunk(const json& delta, const json& finish_reason) {
  // dump() without indentation writes no line breaks, so the chunk fits on one data line and the
  // blank line after it ends the event.
  const json chunk = {
      {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}})}};
  return "data: " + chunk.dump() + "\n\n";
}

// The direct answer as a provider streams it: content chunks, then the stop, the usage and "[DONE]".
Reply provider_stream(const RecordedRequest&) {
  const std::string answer(kApiSelfTestDirectAnswer);
  std::vector<Step> steps;
  // Cut after the fifth Thai character (three bytes each): a JSON string holds whole characters only.
  steps.push_back(
      Step::data(completion_chunk({{"role", "assistant"}, {"content", answer.substr(0, 15)}}, nullptr)));
  steps.push_back(Step::data(completion_chunk({{"content", answer.substr(15)}}, nullptr)));
  // The empty delta is spelled json::object() because bare braces would become null.
  json last = {
      {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 4}, {"completion_tokens", 6}, {"total_tokens", 10}}}};
  steps.push_back(Step::data("data: " + last.dump() + "\n\n"));
  steps.push_back(Step::data("data: [DONE]\n\n"));
  return Reply::sse(std::move(steps));
}

}  // namespace

std::optional<ApiSelfTestFault> api_self_test_fault(std::string_view name) {
  if (name == "dropped-stream") return ApiSelfTestFault::kDroppedStream;
  if (name == "wrong-echo") return ApiSelfTestFault::kWrongEcho;
  return std::nullopt;
}

void serve_api_self_test(FixtureService& service, ApiSelfTestFault fault) {
  service.route(std::string(kContextPrepareRoute), context_preparer(ChatBinding::kBound));
  service.route(std::string(kEnvironmentPrepareRoute), environment_prepare({.skip = true}));
  service.route(std::string(kAnalyzeRoute), api_self_test_analyzer(fault));
  service.route(std::string(kChatStreamRoute), api_self_test_streamer(fault));
  service.route(std::string(kFixtureProviderRoute), provider_stream);
  service.reply(std::string(kRequestsCancelRoute), Reply::json(200, "{}"));
}

}  // namespace kovra::fixture
