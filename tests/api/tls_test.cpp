// The server client over HTTPS, behind a real TLS front end (nginx) before the fixture service: a
// streamed answer and an apply-plan exchange over HTTP/2, a JSON exchange over HTTP/1.1, all under a
// certificate authority only this test trusts; the front end's own 502 once the service dropped the
// connection; and every certificate the client must refuse, and a plain-HTTP port, each named to the
// user, with nothing of the request sent.
#include <cstdlib>

#include "api/network_error.hpp"
#include "api/receipts.hpp"
#include "tests/api/support.hpp"
#include "tests/api/tls_front.hpp"

namespace kovra::api::testing_support {
namespace {

using fixture::sse_delta;
using fixture::sse_event;
using fixture::sse_result;
using testing::tls::TlsFront;

constexpr std::string_view kTlsChat = "/v1/chat/completions/stream";
constexpr std::string_view kTlsModifyPlan = "/v1/apply/modify-project-plan";
constexpr std::string_view kTlsAnalyze = "/v1/intent/analyze-ai";

class OverTls : public FixtureTest {
 protected:
  void SetUp() override {
    FixtureTest::SetUp();
    auto started = front_.start(service_.port());
    ASSERT_TRUE(started) << started.error();
    // The process trusts the test's authority the way any OpenSSL program is told to.
    ::setenv("SSL_CERT_FILE", front_.authority_file().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    FixtureTest::TearDown();
  }
  ApiClient client(TlsFront::Port port) {
    auto c = ApiClient::create(front_.origin(port));
    EXPECT_TRUE(c) << c.error().message;
    return *c;
  }

  TlsFront front_;
};

TEST_F(OverTls, AStreamedAnswerAndAnApplyGoOverHttp2AndJsonOverHttp11) {
  const ApiClient https = client(TlsFront::kTrusted);
  service_.reply(
      std::string(kTlsChat),
      Reply::sse({Step::data(sse_event("started", "{}")), Step::data(sse_delta("สวัสดี ")), Step::wait(50ms),
                  Step::data(sse_delta("Kovra")), Step::data(sse_result(200, R"({"answer":"ok"})"))}));
  std::string text;
  const Json stream_body = {{"project_id", "p"}, {"session_id", "s"}};
  auto streamed = exchange_stream(https, kTlsChat, stream_body, keys_, {},
                                  [&](StreamEvent event) -> std::expected<void, core::ApiError> {
                                    if (auto* delta = std::get_if<TextDelta>(&event)) text += delta->text;
                                    return {};
                                  });
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(text, "สวัสดี Kovra");
  EXPECT_EQ(streamed->body, Json({{"answer", "ok"}}));

  service_.reply(std::string(kTlsModifyPlan), Reply::json(200, R"({"plan":"checked"})"));
  const Json apply_body = {{"issue_id", "i-1"}, {"_native_finalization_receipt", {{"receipt", "r-1"}}}};
  auto applied = exchange_json(https, kTlsModifyPlan, apply_body, keys_, {});
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, Json({{"plan", "checked"}}));

  // The HTTP/1.1-only client of the same origin.
  ApiClient http1 = https;
  http1.standard_client = https.http1_client;
  service_.reply(std::string(kTlsAnalyze), Reply::json(200, "{}"));
  ASSERT_TRUE(exchange_json(http1, kTlsAnalyze, Json::object(), keys_, {}));

  // The service got each request whole, the key and the receipt in their headers.
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("x-api-key"), std::string(kKey));
  EXPECT_EQ(requests[1].header("x-kovra-finalization"), std::string(R"({"receipt":"r-1"})"));
  EXPECT_EQ(requests[1].body, R"({"issue_id":"i-1"})");
  EXPECT_EQ(front_.served(TlsFront::kTrusted, 3),
            (std::vector<std::string>{"HTTP/2.0 /v1/chat/completions/stream 200",
                                      "HTTP/2.0 /v1/apply/modify-project-plan 200",
                                      "HTTP/1.1 /v1/intent/analyze-ai 200"}));
}

// The service took the request and its connection to the front end dropped before any answer: the
// front end answers 502 with a page of its own. That is no answer of the service: the failure says
// that the front end answered and that whether the service got the request is not known.
TEST_F(OverTls, AFrontEndsOwnGatewayErrorIsNoAnswerOfTheService) {
  const ApiClient https = client(TlsFront::kTrusted);
  Reply dropped;
  dropped.drop_before_head = true;
  service_.reply(std::string(kTlsAnalyze), dropped);
  auto failed = exchange_json(https, kTlsAnalyze, Json::object(), keys_, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(failed.error().status, 502);
  EXPECT_EQ(failed.error().outcome, "unknown");
  EXPECT_EQ(failed.error().message, "HTTP 502: " + std::string(kGatewayAnswerText));
}

TEST_F(OverTls, ARefusedCertificateIsNamedWithItsOriginAndNothingIsSent) {
  struct Case {
    TlsFront::Port port;
    TransportCause cause;
  };
  for (const Case& c : std::vector<Case>{{TlsFront::kExpired, TransportCause::CertificateExpired},
                                         {TlsFront::kOtherName, TransportCause::CertificateOtherName},
                                         {TlsFront::kUntrusted, TransportCause::CertificateUntrusted},
                                         {TlsFront::kPlainHttp, TransportCause::TlsFailed}}) {
    const std::string origin = front_.origin(c.port);
    const std::string expected = std::string(kNetworkNotSentMessage) + " · " + origin + ": " +
                                 std::string(transport_cause_text(c.cause)) + " · " +
                                 std::string(kMendInSetting);
    const ApiClient refused = client(c.port);
    auto json = exchange_json(refused, kTlsAnalyze, Json::object(), keys_, {});
    auto stream = exchange_stream(refused, kTlsChat, Json::object(), keys_, {},
                                  [](StreamEvent) -> std::expected<void, core::ApiError> { return {}; });
    for (const core::ApiError* error : {json ? nullptr : &json.error(), stream ? nullptr : &stream.error()}) {
      ASSERT_NE(error, nullptr) << origin;
      EXPECT_EQ(error->code, "NETWORK");
      EXPECT_EQ(error->message, expected);
      EXPECT_EQ(error->outcome, "not_sent") << error->message;
      EXPECT_FALSE(error->status);
      // Only the plain-HTTP port, which answers the ClientHello in plain HTTP at once, is named as a
      // port that may not speak HTTPS.
      EXPECT_EQ(error->message.find("; port นี้อาจไม่ใช่ HTTPS · ") != std::string::npos,
                c.port == TlsFront::kPlainHttp)
          << error->message;
    }
  }
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace kovra::api::testing_support
