/*
 * Drives `exchange_json` against a scripted local HTTP service and checks both the value or error
 * it returns and what the service recorded. A test first scripts the reply for a route, then sends
 * through `call`, which uses the fixture's own client, or through `post` when the test needs a
 * client of its own; a reply scripted after the call would come too late. Failures are judged
 * mainly by `code` and by `outcome`, which tells whether the request was not sent, was answered,
 * or has an unknown fate. Raw sockets stand in for peers that refuse, stall or leave a connect
 * hanging.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "api/network_error.hpp"
#include "tests/api/support.hpp"

namespace kovra::api::testing_support {
namespace {

constexpr std::string_view kRoute = "/v1/intent/analyze-ai";

// Takes the client as an argument so that a test can use another origin or its own time limits.
// The fixture argument is unused; the trailing defaults give an empty object, a token nobody
// cancels and the common route.
std::expected<Json, core::ApiError> post(FixtureTest& t, const ApiClient& client, const RequestKeys& keys,
                                         const Json& body = Json::object(),
                                         core::CancellationToken cancel = {},
                                         std::string_view route = kRoute) {
  (void)t;
  return exchange_json(client, route, body, keys, cancel);
}

class Exchange : public FixtureTest {
 protected:
  // Binds `post` to the fixture's client and keys, so successive calls in one test share one
  // connection pool. The keep-alive and reuse checks depend on that.
  std::expected<Json, core::ApiError> call(const Json& body = Json::object(),
                                           core::CancellationToken cancel = {},
                                           std::string_view route = kRoute) {
    return post(*this, client_, keys_, body, cancel, route);
  }
};

TEST_F(Exchange, SendsThePostWithKeyHeaderAndReturnsAnyJsonValue) {
  struct Case {
    const char* body;
    const char* content_type;
  };
  // The last case carries JSON under text/plain: a success is judged by whether its body parses,
  // not by its content type. The scalars show that the top-level value need not be an object.
  for (const auto& c : std::vector<Case>{{"[1,2]", "application/json"},
                                         {"42", "application/json"},
                                         {"true", "application/json"},
                                         {R"({"a":"b"})", "text/plain"}}) {
    service_.reply(std::string(kRoute), Reply::text(200, c.content_type, c.body));
    auto r = call(Json{{"question", "ทดสอบ"}, {"n", 1}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, Json::parse(c.body));
  }
  const auto requests = service_.requests();
  ASSERT_FALSE(requests.empty());
  const auto& sent = requests.back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, kRoute);
  EXPECT_EQ(sent.header("x-api-key"), std::string(kKey));
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // An Expect header would ask the server for an interim answer before the body is sent, adding a
  // wait to the exchange.
  EXPECT_FALSE(sent.header("expect"));
  EXPECT_EQ(sent.body, R"({"n":1,"question":"ทดสอบ"})");
  // Keep-alive: one connection served every exchange.
  EXPECT_EQ(service_.connections_accepted(), 1u);
}

TEST_F(Exchange, SuccessWithoutJsonIsInvalidJsonWithItsStatus) {
  // A 204 has no body by definition, yet it fails just as an empty 200 does, because the caller is
  // owed a JSON value. The real status is kept in the error, so the two can be told apart.
  for (int status : {200, 204}) {
    service_.reply(std::string(kRoute), Reply::text(status, "application/json", ""));
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "INVALID_JSON");
    EXPECT_EQ(r.error().message, "Kovra ตอบ JSON ไม่ถูกต้อง");
    EXPECT_EQ(r.error().outcome, "response_received");
    EXPECT_EQ(r.error().status, status);
    EXPECT_FALSE(r.error().body);
  }
}

TEST_F(Exchange, BodiesThatHoldNoReadableJsonValueAreInvalidJson) {
  // The two numbers lie beyond the range of a double, whose largest value is about 1.8e308. The
  // third body needs its explicit length, 7 + 1 + 7 = 15 bytes: without it the string would end at
  // the NUL and leave a valid {"a":1}. The last puts a UTF-8 byte order mark before a valid
  // object, which a lenient parser would skip.
  for (const std::string& body : {std::string(R"({"n":1e400})"), std::string("[-1e309]"),
                                  std::string("{\"a\":1}\0{\"b\":2}", 15), std::string("\xEF\xBB\xBF{}")}) {
    service_.reply(std::string(kRoute), Reply::text(200, "application/json", body));
    auto r = call();
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().code, "INVALID_JSON") << body;
    EXPECT_EQ(r.error().outcome, "response_received") << body;
  }
}

TEST_F(Exchange, FinalizationReceiptTravelsInItsHeaderOnly) {
  const std::string route = "/v1/apply/create-project-plan";
  service_.reply(route, Reply::json(200, "{}"));
  // The receipt is passed in as a member of the body, and the client must lift it out: its value
  // becomes the header's JSON text, and the member is gone from what is posted.
  const Json body = {{"plan", "p"}, {"_native_finalization_receipt", {{"ticket", "t-1"}}}};
  ASSERT_TRUE(call(body, {}, route));
  const auto sent = service_.requests().back();
  EXPECT_EQ(sent.header("x-kovra-finalization"), R"({"ticket":"t-1"})");
  EXPECT_EQ(sent.body, R"({"plan":"p"})");
}

TEST_F(Exchange, NonJsonErrorAnswersGetATransportDiagnostic) {
  struct Case {
    const char* name;
    Reply reply;
    const char* content_type;
    Json request_id;
    Json edge_ray;
  };
  // The identifiers here use letters, digits, dot, colon, underscore and hyphen, and must come
  // through unchanged. The replies below carry ones that must be reported as null.
  Reply redirect = Reply::html(302, "<html>moved</html>");
  redirect.header("location", "/v1/web/execute")
      .header("x-request-id", "req-1.a:b_c")
      .header("cf-ray", "8a1b-SIN");
  Reply no_type = Reply::text(500, "", "Internal error");
  // One character past the length that still passes: this id of 129 is reported as null, while the
  // 128-character cf-ray of `slash_id` is kept whole.
  no_type.header("x-request-id", std::string(129, 'r'));
  // The content type is reported from the header alone, so this reply counts as JSON there
  // although its body does not parse and its response format is NON_JSON. The charset parameter
  // must not disturb that. The space makes the request id unusable.
  Reply broken_json = Reply::text(500, "application/json; charset=utf-8", "{broken");
  broken_json.header("x-request-id", "has space");
  Reply slash_id = Reply::text(503, "text/plain", "down");
  // The slash spoils only the request id; the ray beside it is judged separately and survives.
  slash_id.header("x-request-id", "a/b").header("cf-ray", std::string(128, 'c'));
  std::vector<Case> cases;
  cases.push_back({"redirect_not_followed", redirect, "HTML", "req-1.a:b_c", "8a1b-SIN"});
  cases.push_back({"no_content_type", no_type, "MISSING", nullptr, nullptr});
  cases.push_back({"broken_json", broken_json, "JSON", nullptr, nullptr});
  cases.push_back({"other", slash_id, "OTHER", nullptr, std::string(128, 'c')});
  for (const auto& c : cases) {
    service_.reply(std::string(kRoute), c.reply);
    auto r = call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, "ERROR_RECEIPT_UNAVAILABLE") << c.name;
    // A gateway status without the service's record is a front end's answer: whether the service got
    // the request is not known.
    EXPECT_EQ(r.error().outcome, c.reply.status == 503 ? "unknown" : "response_received") << c.name;
    EXPECT_EQ(r.error().status, c.reply.status);
    const Json expected = {
        {"request_id", c.request_id},
        {"transport_diagnostic",
         {{"response_format", "NON_JSON"}, {"content_type", c.content_type}, {"edge_ray", c.edge_ray}}}};
    EXPECT_TRUE(core::equal(*r.error().body, expected)) << c.name << " " << r.error().body->dump();
  }
  // The redirect was handed back, not followed.
  for (const auto& request : service_.requests()) EXPECT_EQ(request.path, kRoute);
}

TEST_F(Exchange, BodyLimitIsFourMillionBytesForEveryStatus) {
  // A JSON string of exactly 4,000,000 bytes, sent in pieces of uneven size.
  const std::string exact = "\"" + std::string(3'999'998, 'x') + "\"";
  auto in_pieces = [](int status, const std::string& text) {
    Reply r = Reply::text(status, "application/json", "");
    // Chunked framing announces no total length, so the client can find the excess only by
    // counting what it reads. Six pieces result: five of 777,777 bytes and a last one of 111,115,
    // so the count must run across pieces.
    r.framing = Reply::Framing::Chunked;
    r.body.clear();
    for (std::size_t at = 0; at < text.size(); at += 777'777)
      r.body.push_back(Step::data(text.substr(at, 777'777)));
    return r;
  };
  service_.reply(std::string(kRoute), in_pieces(200, exact));
  auto ok = call();
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->get_ref<const std::string&>().size(), 3'999'998u);

  for (int status : {200, 500}) {
    // One trailing space brings the body to 4,000,001 bytes. It is legal JSON whitespace, so size
    // alone can be the reason for refusal.
    service_.reply(std::string(kRoute), in_pieces(status, exact + " "));
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "RESPONSE_LIMIT");
    EXPECT_EQ(r.error().message, "Response เกินขอบเขต");
    // The head had arrived with its status, but the cut-off answer is reported without it and with
    // an unknown outcome, for a 200 and a 500 alike.
    EXPECT_EQ(r.error().outcome, "unknown");
    EXPECT_FALSE(r.error().status);
  }
}

TEST_F(Exchange, RetryAfterFormsOnA429) {
  // The service's own diagnostic asks for a wait of 1 second and names another authority. Neither
  // may show up: the client builds the record from the Retry-After header or leaves it out.
  const std::string quota = R"({"error":{"code":"RATE_LIMITED","message":"DAY request quota exceeded"},
      "rate_limit_diagnostic":{"authority":"FORGED","scope":"DAY","retry_after_seconds":1,"provider_called":false}})";
  struct Case {
    const char* retry_after;  // nullptr: no header
    std::optional<std::uint64_t> seconds;
  };
  // Whole seconds from 1 to 86400, one day, are accepted, with a leading plus allowed. The
  // neighbours 0 and 86401 mark both ends; a negative number, a date, and a number too large for
  // 64 bits count as no usable wait rather than being clamped.
  for (const auto& c : std::vector<Case>{{"120", 120},
                                         {"+30", 30},
                                         {"86400", 86400},
                                         {"0", {}},
                                         {"86401", {}},
                                         {"-5", {}},
                                         {"Wed, 21 Oct 2026 07:28:00 GMT", {}},
                                         {"", {}},
                                         {"99999999999999999999999", {}},
                                         {nullptr, {}}}) {
    Reply reply = Reply::json(429, quota);
    if (c.retry_after) reply.header("retry-after", c.retry_after);
    service_.reply(std::string(kRoute), reply);
    auto r = call();
    ASSERT_FALSE(r);
    const std::string label = c.retry_after ? c.retry_after : "(none)";
    EXPECT_EQ(r.error().code, "RATE_LIMITED") << label;
    EXPECT_EQ(r.error().status, 429);
    const Json& body = *r.error().body;
    if (c.seconds) {
      const Json expected = {{"authority", "NATIVE_KOVRA_RATE_LIMIT"},
                             {"scope", "DAY"},
                             {"retry_after_seconds", *c.seconds},
                             {"provider_called", false}};
      EXPECT_TRUE(core::equal(body["rate_limit_diagnostic"], expected)) << label;
      EXPECT_EQ(r.error().message, "HTTP 429: คำขอเกินโควต้าของ Kovra ต่อวัน ยังไม่ได้เรียก AI · รออีก " +
                                       std::to_string(*c.seconds) +
                                       " วินาที แล้วกดลอง Fix Error อีกครั้ง; ไม่มี automatic retry");
    } else {
      // Whatever the service sent under that name is dropped.
      EXPECT_FALSE(body.contains("rate_limit_diagnostic")) << label;
      EXPECT_EQ(r.error().message,
                "HTTP 429: คำขอเกินโควต้าของ Kovra ต่อวัน ยังไม่ได้เรียก AI · รอให้พ้นช่วงจำกัดคำขอก่อนลองใหม่; ไม่มี "
                "automatic retry");
    }
  }
}

TEST_F(Exchange, KeysAreRedactedFromSuccessAndErrorBodies) {
  // Spells out {"echo":[{"k":KEY}],KEY:PROVIDER_KEY}, which puts a key in a nested value, in a
  // member name and in a top-level value. Both of the caller's keys must be replaced, not just the
  // one sent as x-api-key.
  const std::string echoed = R"({"echo":[{"k":")" + std::string(kKey) + R"("}],")" + std::string(kKey) +
                             R"(":")" + std::string(kProviderKey) + R"("})";
  service_.reply(std::string(kRoute), Reply::json(200, echoed));
  auto ok = call();
  ASSERT_TRUE(ok);
  // A member name is redacted as any text is: a key there would reach the page as well.
  EXPECT_EQ(core::canonical(*ok), R"({"[redacted]":"[redacted]","echo":[{"k":"[redacted]"}]})");

  // The service's text stays readable in the body with only the key cut out, while the error's own
  // message is built from the status and quotes none of that text.
  service_.reply(std::string(kRoute), Reply::json(500, R"({"error":{"code":"X","message":"bad key )" +
                                                           std::string(kKey) + R"("}})"));
  auto err = call();
  ASSERT_FALSE(err);
  EXPECT_EQ((*err.error().body)["error"]["message"], "bad key [redacted]");
  EXPECT_EQ(err.error().message, "HTTP 500: Kovra ไม่สำเร็จ; ไม่มี automatic retry");
}

TEST_F(Exchange, TransportFailuresAreNetworkOrDisconnected) {
  // Nothing listens on a port we just closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still 0, so the kernel picks a free one and getsockname reads it back.
  // Closing the socket then leaves a port number on which a connect is refused at once.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string closed_origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto refused_client = ApiClient::create(closed_origin);
  ASSERT_TRUE(refused_client);
  auto refused = post(*this, *refused_client, keys_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "NETWORK");
  // No connection was made, so nothing of the request was sent: the line says so, then the origin
  // tried and the cause, then where to mend it.
  EXPECT_EQ(refused.error().message,
            "เชื่อมต่อ Kovra ไม่สำเร็จ; ยังไม่ได้ส่งคำขอ จึงไม่มีผลใดเกิดที่ server ส่งใหม่ได้เมื่อแก้สาเหตุแล้ว"
            " ไม่มี retry อัตโนมัติ · " +
                closed_origin +
                ": ไม่มี server รับการเชื่อมต่อที่ address และ port นี้ (ถูกปฏิเสธ)"
                " · ตรวจ Kovra server ใน Tools → Setting");
  EXPECT_EQ(refused.error().outcome, "not_sent");

  Reply dropped_head;
  dropped_head.drop_before_head = true;
  service_.reply(std::string(kRoute), dropped_head);
  auto no_head = call();
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error().code, "NETWORK");
  // The request went out before the connection broke: it may have taken effect, and the line says
  // that its result is not known.
  EXPECT_EQ(no_head.error().outcome, "unknown");
  EXPECT_EQ(no_head.error().message, "เชื่อมต่อ Kovra ไม่สำเร็จ; ผล provider ยังไม่ทราบ ไม่มี retry · " +
                                         client_.origin + ": การเชื่อมต่อขาดก่อนได้คำตอบ" +
                                         " · ตรวจ Kovra server ใน Tools → Setting");

  // Both replies break after a 200 head and 12 bytes of body. This one announces 100 bytes and
  // stops short; the chunked one ends without its closing chunk. Neither end may be taken for a
  // complete body, whose parse error would then be reported as INVALID_JSON.
  Reply short_body = Reply::json(200, R"({"partial": )");
  short_body.announced_length = 100;
  short_body.body.push_back(Step::drop());
  Reply unfinished_chunks = Reply::json(200, R"({"partial": )");
  unfinished_chunks.framing = Reply::Framing::Chunked;
  unfinished_chunks.body.push_back(Step::wait(20ms));
  unfinished_chunks.body.push_back(Step::drop());
  for (const Reply& cut : {short_body, unfinished_chunks}) {
    service_.reply(std::string(kRoute), cut);
    auto broken = call();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, "DISCONNECTED") << broken.error().message;
    EXPECT_EQ(broken.error().message, "Response ขาดช่วงก่อนจบ; ไม่มี retry");
    EXPECT_EQ(broken.error().outcome, "unknown");
    EXPECT_FALSE(broken.error().status);
  }
}

TEST_F(Exchange, TotalTimeOutEndsSendingAndReading) {
  // A separate client keeps the short limit away from `client_`. The limit covers the whole
  // exchange, and the error depends on where it strikes: before the head it is NETWORK, once the
  // body has begun it is DISCONNECTED.
  HttpClientOptions options;
  options.total_timeout = 300ms;
  const ApiClient quick = client_with(service_.origin(), options);

  Reply slow_head = Reply::json(200, "{}");
  slow_head.hang_before_head = true;
  service_.reply(std::string(kRoute), slow_head);
  auto head = post(*this, quick, keys_);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code, "NETWORK");
  EXPECT_EQ(head.error().outcome, "unknown");  // sent, then no answer in time
  EXPECT_EQ(head.error().message, std::string(kNetworkMessage) + " · " + quick.origin + ": " +
                                      std::string(transport_cause_text(TransportCause::NoAnswer)) + " · " +
                                      std::string(kMendInSetting));

  Reply slow_body = Reply::json(200, "{");
  slow_body.framing = Reply::Framing::Chunked;
  // The first byte of the body has been sent by now, so the time runs out while reading, not while
  // waiting for the head.
  slow_body.body.push_back(Step::hang());
  service_.reply(std::string(kRoute), slow_body);
  auto body = post(*this, quick, keys_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code, "DISCONNECTED");
}

// A listening socket that takes connections and does nothing else: the kernel completes the TCP
// handshake, so the client sends its TLS ClientHello and then waits. With `answer`, the one connection
// is accepted, its ClientHello read and these bytes written back, and the connection then held open
// without another byte: a TLS server that began its answer and stalls.
class StalledPeer {
 public:
  // Binds to port 0 on loopback and reads back the port the kernel chose. If bind or listen fails,
  // `port_` stays 0 and no thread starts. Without an answer no thread is needed, since nothing is
  // ever accepted.
  explicit StalledPeer(std::optional<std::string> answer = std::nullopt) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0)
      return;
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (!answer) return;
    // The thread owns the bytes but reaches the listener through `this`, so the object must stay
    // where it is until the thread is joined.
    answering_ = std::thread([this, bytes = std::move(*answer)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connection_ = fd;
      char hello[4096];
      // Waiting for the client's first bytes makes the answer follow the ClientHello as a real
      // server's would. MSG_NOSIGNAL keeps a client that has already hung up from ending the test
      // program with SIGPIPE.
      if (::recv(fd, hello, sizeof hello, 0) > 0) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
  }
  // The order matters. Shutdown wakes a blocked accept, without which the join could wait forever;
  // the join comes before `connection_` is read, so that field needs no lock; and the listener's
  // descriptor is closed only when the thread can no longer use it.
  ~StalledPeer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
    if (answering_.joinable()) answering_.join();
    if (connection_ >= 0) ::close(connection_);
    ::close(listener_);
  }
  StalledPeer(const StalledPeer&) = delete;
  StalledPeer& operator=(const StalledPeer&) = delete;

  // Names https although nothing here speaks TLS: the scheme is what makes the client start a
  // handshake.
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
  std::thread answering_;
};

// A TLS handshake that the server does not finish within the connect limit is named as such, not as a
// port that may not speak HTTPS, and it ends before any byte of the request left: the line says that
// nothing was sent. Whether the server never answered the ClientHello (a silent socket, or the
// fixture's plain-HTTP port waiting for a request head) or began its answer and stalled.
TEST_F(Exchange, ATlsHandshakeLeftUnfinishedIsNamedAndNotSent) {
  // The head of a TLS handshake record that announces 80 bytes of a ServerHello, none of which follow.
  StalledPeer stalled(std::string("\x16\x03\x03\x00\x50", 5));
  StalledPeer silent;
  HttpClientOptions options;
  // TCP connects at once to all three peers, so this limit can only strike during the TLS
  // handshake. The total limit stays at its default.
  options.connect_timeout = 300ms;
  for (const std::string& origin :
       {silent.origin(), stalled.origin(), "https://127.0.0.1:" + std::to_string(service_.port())}) {
    auto r = post(*this, client_with(origin, options), keys_);
    ASSERT_FALSE(r) << origin;
    EXPECT_EQ(r.error().code, "NETWORK");
    EXPECT_EQ(r.error().outcome, "not_sent");
    EXPECT_EQ(r.error().message,
              "เชื่อมต่อ Kovra ไม่สำเร็จ; ยังไม่ได้ส่งคำขอ จึงไม่มีผลใดเกิดที่ server ส่งใหม่ได้เมื่อแก้สาเหตุแล้ว"
              " ไม่มี retry อัตโนมัติ · " +
                  origin +
                  ": server รับการเชื่อมต่อแต่ทำ TLS handshake ไม่เสร็จภายในเวลาที่กำหนด"
                  " · ตรวจ Kovra server ใน Tools → Setting");
    EXPECT_FALSE(r.error().status);
  }
  // The fixture's port did receive the ClientHello bytes, but they must not have been recorded as
  // a request.
  EXPECT_TRUE(service_.requests().empty());
}

// The token is checked before the route, so the unknown route below also reports CANCELLED instead
// of its own refusal.
TEST_F(Exchange, CancelBeforeSendingSendsNothing) {
  core::CancellationToken cancel;
  cancel.cancel();
  auto r = call(Json::object(), cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "CANCELLED");
  EXPECT_EQ(r.error().message, "ยกเลิกก่อนส่งคำขอ");
  EXPECT_EQ(r.error().outcome, "not_sent");
  // Even a request that would be refused is not built.
  auto refused_route = call(Json::object(), cancel, "/v1/nowhere");
  EXPECT_EQ(refused_route.error().code, "CANCELLED");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Exchange, CancelWhileWaitingOrReadingIsUnknownAndPrompt) {
  Reply no_head = Reply::json(200, "{}");
  no_head.hang_before_head = true;
  Reply half_body = Reply::json(200, R"({"a":)");
  half_body.framing = Reply::Framing::Chunked;
  half_body.body.push_back(Step::hang());
  for (const Reply& reply : {no_head, half_body}) {
    service_.reply(std::string(kRoute), reply);
    core::CancellationToken cancel;
    const auto started = std::chrono::steady_clock::now();
    // Starts out holding a null value, that is, as a success, so the check below passes only if
    // the call really stored an error.
    std::expected<Json, core::ApiError> r;
    {
      // The inner scope destroys the helper before the elapsed time is read and before the next
      // round makes a new token.
      CancelLater later(cancel, 100ms);
      r = call(Json::object(), cancel);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    // Compares the whole serialized record, so a cancel while waiting for the head and one in
    // mid-body must be indistinguishable to the caller.
    EXPECT_TRUE(core::equal(core::serialize_api_error(r.error()),
                            core::serialize_api_error(core::cancelled_error())));
    // The cancel comes after 100 ms and neither reply would ever finish by itself, so a bound of 2
    // seconds proves that the token ended the wait while leaving room for a slow machine.
    EXPECT_LT(took, 2s);
  }
}

TEST_F(Exchange, CancelDuringConnectIsUnknown) {
  // A listener whose accept queue is full drops new SYNs, so the connect hangs on loopback.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 leaves hardly any room in the queue, and nothing here calls accept, so the four
  // connects below fill it and keep it full.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since the surplus fillers would otherwise hang in connect themselves. They
    // stay open until the request has ended, to hold their places in the queue.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  auto client = ApiClient::create("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_TRUE(client);
  core::CancellationToken cancel;
  std::expected<Json, core::ApiError> r;
  const auto started = std::chrono::steady_clock::now();
  {
    CancelLater later(cancel, 200ms);
    r = post(*this, *client, keys_, Json::object(), cancel);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  for (int f : fillers) ::close(f);
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "CANCELLED");
  // Once the exchange has started, a cancel is reported as unknown even though no connection was
  // made; not_sent is kept for a token that was cancelled beforehand.
  EXPECT_EQ(r.error().outcome, "unknown");
}

TEST_F(Exchange, ProxyVariablesChangeNothing) {
  service_.reply(std::string(kRoute), Reply::json(200, R"({"direct":true})"));
  // A proxy that would refuse every connection.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Both spellings are set because programs differ in which they read. The no_proxy variables are
  // cleared as well: an exemption for loopback there would let the test pass even if the client
  // did honour proxies.
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:1", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Created after the variables are set, so that reading them at creation or at request time would
  // both be caught.
  auto client = ApiClient::create(service_.origin());
  auto r = post(*this, *client, keys_);
  // Cleared before the first assertion, because a failing ASSERT leaves the function and the
  // variables would reach later tests in the same process.
  for (const char* n : names) ::unsetenv(n);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["direct"], true);
}

}  // namespace
}  // namespace kovra::api::testing_support

namespace kovra::api::testing_support {
namespace {

TEST_F(Exchange, PoolKeepsAtMostFourIdleConnections) {
  Reply slow = Reply::json(200, "{}");
  slow.head_delay = 200ms;  // long enough for all six to be open at once
  service_.reply(std::string(kRoute), slow);
  auto burst = [&] {
    std::vector<std::thread> threads;
    // Successes are counted here and asserted on the test's thread, since an ASSERT inside a
    // worker would only leave its lambda. The counter is atomic because six threads raise it.
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i)
      threads.emplace_back([&] {
        RequestKeys keys = test_keys();
        if (exchange_json(client_, kRoute, Json::object(), keys, {})) ++ok;
      });
    // The joins must come before the count is read and before the lambda's locals, which the
    // threads hold by reference, go away.
    for (auto& t : threads) t.join();
    return ok.load();
  };
  ASSERT_EQ(burst(), 6);
  EXPECT_EQ(service_.connections_accepted(), 6u);
  // Four of the six were kept idle and are reused; two connections are new.
  ASSERT_EQ(burst(), 6);
  EXPECT_EQ(service_.connections_accepted(), 8u);
}

}  // namespace
}  // namespace kovra::api::testing_support

namespace kovra::api::testing_support {
namespace {

TEST_F(Exchange, ARequestIsNeverSentTwiceWhenAReusedConnectionDies) {
  std::atomic<int> calls{0};
  service_.route(std::string(kRoute), [&](const fixture::RecordedRequest&) {
    // The first call gets a normal answer, which leaves its connection open for the second to
    // reuse. Later requests are read and then dropped.
    if (calls++ == 0) return Reply::json(200, "{}");
    Reply dies;  // the request arrived; the connection dies before any answer
    dies.drop_before_head = true;
    return dies;
  });
  ASSERT_TRUE(call());
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "NETWORK");
  EXPECT_EQ(r.error().outcome, "unknown");
  // One request per call. HTTP clients commonly resend when a reused connection dies; that would
  // show up here as a third request, and could carry out the same work twice.
  EXPECT_EQ(service_.requests().size(), 2u);
}

}  // namespace
}  // namespace kovra::api::testing_support
