// What the API self-test of "--api-smoke" expects of the service: the intent analysis echoes the
// request's raw_intent as "echo"; the streamed answer plays the scenario named by raw_intent
// ("burst", "idle": the Thai sample in chunks; "disconnect": "partial" and a broken stream; "gateway":
// HTTP 502; "cancel": "partial" and then nothing until the client goes away); the question
// provider's fixture path answers with the direct answer as chat-completion chunks. A fault breaks
// one of them on purpose, so a test can prove that the self-test fails the check that covers it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

// The question provider's chat-completions path under a loopback fixture origin.
inline constexpr std::string_view kFixtureProviderRoute = "/fixture/zai-chat";
inline constexpr std::string_view kApiSelfTestSample = "ภาษาไทย 👩🏽‍💻";
inline constexpr std::string_view kApiSelfTestDirectAnswer =
    "คำตอบโดยตรง ไทย 👩🏽‍💻";

enum class ApiSelfTestFault {
  kNone,
  kDroppedStream,  // "burst" breaks off in the middle of an event, without a result
  kWrongEcho,      // the analysis echoes other text than it was sent
};

// "dropped-stream" or "wrong-echo"; nullopt for any other name.
std::optional<ApiSelfTestFault> api_self_test_fault(std::string_view name);

void serve_api_self_test(FixtureService& service, ApiSelfTestFault fault = ApiSelfTestFault::kNone);

// The request body's raw_intent text ("" when it has none): the scenario of a request.
std::string raw_intent_of(const RecordedRequest& request);

// The two scenario routes on their own, for a fixture that answers more scenarios on the same paths.
FixtureService::Handler api_self_test_analyzer(ApiSelfTestFault fault);
FixtureService::Handler api_self_test_streamer(ApiSelfTestFault fault);

}  // namespace kovra::fixture
