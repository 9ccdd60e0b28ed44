// The standalone fixture service is driven by a JSON script; the replies it describes must reach the
// client as written.
#include "tests/api/support.hpp"
#include "tests/fixture_service/script.hpp"

namespace kovra::api::testing_support {
namespace {

TEST_F(FixtureTest, ScriptedRepliesReachTheClient) {
  // The raw string keeps backslashes, so stream data is decoded twice: the script's JSON turns
  // \"a\\nb\" into "a\nb" with the escape intact, and the client's parse of that data makes the
  // line feed checked below.
  const std::string script = R"({
    "/v1/web/execute": {"status": 503, "headers": {"x-request-id": "s-1", "retry-after": "7"},
                        "body": "<h1>down</h1>", "content_type": "text/html"},
    "/v1/requests/cancel": {"json": {"cancelled": true}},
    "/v1/chat/completions/stream": {"events": [
      {"event": "started", "data": "{}"}, {"pause_ms": 20},
      {"event": "answer_delta", "data": "{\"text\":\"a\\nb\"}"},
      {"event": "result", "data": "{\"status\":200,\"body\":{\"done\":true}}"}]},
    "/v1/desktop/code-web/poll": {"framing": "chunked", "steps": [{"bytes": "{\"x\""}, {"pause_ms": 10},
                                                                {"bytes": ":1}"}]}
  })";
  ASSERT_TRUE(fixture::load_script(service_, script));
  // A script whose top level is an array is refused. The exchanges below still get the replies
  // loaded before it, so a failed load must leave the earlier script in force.
  EXPECT_FALSE(fixture::load_script(service_, "[1]"));

  auto down = exchange_json(client_, "/v1/web/execute", Json::object(), keys_, {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, "ERROR_RECEIPT_UNAVAILABLE");
  // The HTML body holds no id, so "s-1" can come from the x-request-id header alone.
  EXPECT_EQ((*down.error().body)["request_id"], "s-1");
  EXPECT_EQ((*down.error().body)["transport_diagnostic"]["content_type"], "HTML");

  auto cancelled = exchange_json(client_, "/v1/requests/cancel", Json::object(), keys_, {});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["cancelled"], true);

  auto pieces = exchange_json(client_, "/v1/desktop/code-web/poll", Json::object(), keys_, {});
  ASSERT_TRUE(pieces);
  // Neither {"x" nor :1} is JSON by itself, so the client has to join both chunks, 10 ms apart,
  // before it parses.
  EXPECT_EQ((*pieces)["x"], 1);

  std::string text;
  auto streamed = exchange_stream(client_, "/v1/chat/completions/stream", Json::object(), keys_, {},
                                  [&](StreamEvent e) -> std::expected<void, core::ApiError> {
                                    if (auto* d = std::get_if<TextDelta>(&e)) text += d->text;
                                    return {};
                                  });
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(text, "a\nb");
  EXPECT_EQ(streamed->body["done"], true);
}

TEST_F(FixtureTest, AnArrayOfRepliesAnswersInTurnAndRepeatsTheLast) {
  const std::string script = R"({
    "/v1/project/context/poll": [
      {"json": {"authority": "KOVRA_SOURCE_BROKER", "reads": [{"read_id": "r1"}]}},
      {"json": {"authority": "KOVRA_SOURCE_BROKER", "reads": []}}]
  })";
  ASSERT_TRUE(fixture::load_script(service_, script));
  // An empty array has no last reply to repeat, so it is refused, and the loop still reads the
  // script loaded before it.
  EXPECT_FALSE(fixture::load_script(service_, R"({"/v1/project/context/poll": []})"));
  // Two replies serve three calls: one read, then none, then the second reply again.
  const std::size_t expected[] = {1, 0, 0};
  for (std::size_t reads : expected) {
    auto answer = exchange_json(client_, "/v1/project/context/poll", Json::object(), keys_, {});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["reads"].size(), reads);
  }
}

}  // namespace
}  // namespace kovra::api::testing_support
