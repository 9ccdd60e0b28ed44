/*
 * Checks how requests are built and refused by inspecting the results; none of the tests sends a
 * request. The route test calls is_allowed_route directly, while the BuildRequest tests each get a
 * fresh client from the fixture and look at the URL, headers, body or error that build_request
 * returns. The last test covers what ApiClient::create does with the origin. Messages are compared
 * in full, so a changed wording in api/client.cpp must be changed here too.
 */
#include "api/client.hpp"

#include <gtest/gtest.h>

namespace kovra::api {
namespace {

using core::Json;

// The refused rows are near misses of listed routes: the other kind, a trailing slash, a capital
// letter, a query, and the empty string.
TEST(Routes, AllowListIsExactAndByKind) {
  struct Case {
    const char* route;
    bool stream;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"/v1/intent/analyze-ai", false, true},
                                         {"/v1/apply/modify-project-plan", false, true},
                                         {"/v1/web/execute", false, true},
                                         {"/v1/web/execute", true, false},
                                         {"/v1/chat/completions/stream", true, true},
                                         {"/v1/health/repair-rejected/stream", true, true},
                                         {"/v1/chat/completions/stream", false, false},
                                         {"/v1/web/execute/", false, false},
                                         {"/V1/web/execute", false, false},
                                         {"/v1/web/execute?x=1", false, false},
                                         {"", false, false}}) {
    EXPECT_EQ(is_allowed_route(c.route, c.stream), c.allowed) << c.route << " " << c.stream;
  }
}

class BuildRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = ApiClient::create("http://127.0.0.1:9");
    // A fatal failure here leaves SetUp before the dereference below, and GoogleTest then skips
    // the test body.
    ASSERT_TRUE(c);
    client_ = std::move(*c);
  }
  ApiClient client_;
};

TEST_F(BuildRequest, JsonAndStreamRequestsUseTheirClients) {
  // The members are given as b, a and expected as a, b, which shows the canonical order. The key
  // holds a tab and a Thai letter to show that a tab and bytes from 0x80 up are accepted.
  auto json = build_request(client_, "/v1/web/execute", Json{{"b", 1}, {"a", "x"}}, "key\tก", false);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->url, "http://127.0.0.1:9/v1/web/execute");
  // Compares handles, so it must be the very same client and not one with equal settings.
  EXPECT_EQ(json->client, client_.standard_client);
  EXPECT_EQ(json->body.expose(), R"({"a":"x","b":1})");
  ASSERT_TRUE(json->header("x-api-key"));
  EXPECT_EQ(json->header("x-api-key")->value.expose(), "key\tก");
  EXPECT_TRUE(json->header("x-api-key")->sensitive);
  EXPECT_EQ(json->header("content-type")->value.expose(), "application/json");
  EXPECT_FALSE(json->header("x-kovra-finalization"));

  auto stream = build_request(client_, "/v1/chat/completions/stream", Json::object(), "k", true);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->client, client_.stream_client);
  // Without this, the check above would also pass if both kinds shared one client.
  EXPECT_NE(client_.stream_client, client_.standard_client);
}

TEST_F(BuildRequest, RefusalsCarryTheirCodeAndOutcome) {
  struct Case {
    const char* name;
    std::string route;
    Json body;
    std::string key;
    bool stream;
    std::string code;
    std::string message;
    std::string outcome;
  };
  // The receipt is an object here, but its text is never examined: both rows that use it are
  // refused for their route first.
  const Json receipt_body = {{"_native_finalization_receipt", {{"ticket", "t"}}}};
  // Each row breaks one rule and meets the others, so the code and message point to that rule. The
  // last row uses the delete byte because JSON may carry it unescaped; a line feed would be
  // written as an escape and pass the header check.
  const std::vector<Case> cases = {
      {"json_route_as_stream", "/v1/web/execute", Json::object(), "k", true, "INVALID_ROUTE",
       "API route ไม่อยู่ในขอบเขต", "not_sent"},
      {"line_feed_in_key", "/v1/web/execute", Json::object(), "a\nb", false, "INVALID_KEY",
       "Kovra key ใช้เป็น HTTP header ไม่ได้", "not_sent"},
      {"delete_in_key", "/v1/web/execute", Json::object(), "a\x7f", false, "INVALID_KEY",
       "Kovra key ใช้เป็น HTTP header ไม่ได้", "not_sent"},
      {"receipt_on_other_route", "/v1/intent/analyze-ai", receipt_body, "k", false,
       "INVALID_FINALIZATION_ROUTE", "สิทธิ์ผลลัพธ์ใช้ได้เฉพาะตรวจแผน Diff/Apply", "unknown"},
      {"receipt_on_stream", "/v1/chat/completions/stream", receipt_body, "k", true,
       "INVALID_FINALIZATION_ROUTE", "สิทธิ์ผลลัพธ์ใช้ได้เฉพาะตรวจแผน Diff/Apply", "unknown"},
      {"receipt_with_delete", "/v1/apply/create-project-plan",
       Json{{"_native_finalization_receipt", "a\x7f"}}, "k", false, "INVALID_FINALIZATION_RECEIPT",
       "สิทธิ์ผลลัพธ์ใช้เป็น header ไม่ได้", "unknown"},
  };
  for (const auto& c : cases) {
    auto r = build_request(client_, c.route, c.body, c.key, c.stream);
    // Reading error() on a success is not allowed, so the test stops at the first row that is not
    // refused.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().outcome, c.outcome) << c.name;
    // No answer was involved, so the error has neither a status nor a body.
    EXPECT_FALSE(r.error().status);
    EXPECT_FALSE(r.error().body);
  }
  EXPECT_TRUE(build_request(client_, "/v1/web/execute", Json::object(), "", false));  // refused earlier
}

TEST_F(BuildRequest, FinalizationReceiptMovesIntoItsHeaderAtUpTo4096Bytes) {
  const Json body = {{"plan", 1}, {"_native_finalization_receipt", "abc"}};
  auto r = build_request(client_, "/v1/apply/modify-project-plan", body, "k", false);
  ASSERT_TRUE(r);
  // The quotes stay, because the header carries the receipt as JSON text.
  EXPECT_EQ(r->header("x-kovra-finalization")->value.expose(), "\"abc\"");
  EXPECT_TRUE(r->header("x-kovra-finalization")->sensitive);
  EXPECT_EQ(r->body.expose(), R"({"plan":1})");
  EXPECT_TRUE(body.contains("_native_finalization_receipt"));  // the caller's body is untouched

  // A JSON string of n characters is n + 2 bytes of header text.
  const Json at_limit = {{"_native_finalization_receipt", std::string(4094, 'r')}};
  // 4094 + 2 = 4096 bytes, which is still accepted because only a larger size is refused.
  EXPECT_TRUE(build_request(client_, "/v1/apply/create-project-plan", at_limit, "k", false));
  // 4095 + 2 = 4097 bytes, one over the limit.
  const Json over = {{"_native_finalization_receipt", std::string(4095, 'r')}};
  auto refused = build_request(client_, "/v1/apply/create-project-plan", over, "k", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_FINALIZATION_RECEIPT");
  // An oversized receipt and one with a forbidden byte share their code, so only the message tells
  // which check refused it.
  EXPECT_EQ(refused.error().message, "สิทธิ์ผลลัพธ์เกินสัญญา");
}

TEST(ApiClientCreate, RefusesABadOriginBeforeBuildingClients) {
  auto r = ApiClient::create("http://10.0.0.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "INVALID_ORIGIN");
  auto ok = ApiClient::create("HTTPS://Kovra.Example:443/");
  ASSERT_TRUE(ok);
  // Scheme and host are lower-cased, and the default port and final slash are gone, so a route can
  // be appended directly.
  EXPECT_EQ(ok->origin, "https://kovra.example");
  EXPECT_TRUE(ok->standard_client && ok->http1_client && ok->stream_client);
}

}  // namespace
}  // namespace kovra::api
