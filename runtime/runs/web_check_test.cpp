// The web check against real loopback answerers: which URLs are checked at all, what request goes
// out, how answers of every shape are judged, and the same-origin assets of a page.
#include "runtime/runs/web_check.hpp"

#include <gtest/gtest.h>

#include "runtime/runs/answering_server_test.hpp"

namespace kovra::runtime::runs {
namespace {

using core::Json;
using platform::process::Endpoint;
using testing::OneLineServer;

// Takes the port from the running server; `path` must bring its own leading slash and may carry a
// query.
std::string url_of(const OneLineServer& server, std::string_view path = "/") {
  return "http://127.0.0.1:" + std::to_string(server.endpoint().port) + std::string(path);
}

// Each case fails a rule of checked_target: a host name, https, a user name, a fragment, the
// default port 80, another loopback address, a listener that is not on loopback, and a target of
// 2,049 bytes with its slash, one over the limit.
TEST(WebCheck, AURLThatIsNotTheListenersOwnMakesNoConnection) {
  OneLineServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const std::string port = std::to_string(server.endpoint().port);
  // Keeps the server's port, and its URL below names this same address, so the loopback rule is
  // the one it breaks.
  Endpoint public_address = server.endpoint();
  public_address.address = {192, 168, 1, 2};
  const std::pair<std::string, Endpoint> cases[] = {
      {"http://localhost:" + port + "/", server.endpoint()},
      {"https://127.0.0.1:" + port + "/", server.endpoint()},
      {"http://u@127.0.0.1:" + port + "/", server.endpoint()},
      {"http://127.0.0.1:" + port + "/#top", server.endpoint()},
      {"http://127.0.0.1/", server.endpoint()},
      {"http://127.0.0.2:" + port + "/", server.endpoint()},
      {"http://192.168.1.2:" + port + "/", public_address},
      {"http://127.0.0.1:" + port + "/" + std::string(2048, 'a'), server.endpoint()},
  };
  for (const auto& [url, address] : cases) {
    SCOPED_TRACE(url);
    const WebCheckResult check = run_web_check(url, address, true);
    // Comparing the whole record also proves that no "content_type" or "html_document_detected"
    // key slipped in.
    EXPECT_EQ(check.record, (Json{{"url", url},
                                  {"method", "GET"},
                                  {"status", nullptr},
                                  {"response_complete", false},
                                  {"references_complete", true},
                                  {"assets", Json::array()}}));
  }
  // The one server lives through all the cases, so an empty last request shows that none of them
  // reached it.
  EXPECT_EQ(server.last_request(), "");
}

TEST(WebCheck, SendsOnePlainGetToTheListener) {
  // The shortest answer that passes: a status line without a reason phrase, and no headers.
  OneLineServer server("HTTP/1.1 404\r\n\r\n");
  // With read_body false the check stops after the head, which explains the expectations below:
  // complete, not judged as a document, and no excerpt despite the 404.
  const WebCheckResult check = run_web_check(url_of(server, "/x?y=1"), server.endpoint(), false);
  EXPECT_EQ(server.last_request(),
            "GET /x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.endpoint().port) +
                "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(check.record["status"], 404);
  EXPECT_EQ(check.record["response_complete"], true);
  // A missing header is recorded as an empty string, not left out.
  EXPECT_EQ(check.record["content_type"], "");
  EXPECT_FALSE(check.record.contains("html_document_detected"));
  EXPECT_EQ(check.excerpt, "");
}

struct AnswerCase {
  const char* name;
  std::string answer;
  Json status;  // null: no answer
  bool complete;
  Json document;  // null: not judged
};

// Bodies are asked for throughout, so `complete` depends on the length, the chunks or the end of
// the stream. Where the head itself is refused, the status stays null as well.
TEST(WebCheck, JudgesAnswersOfEveryShape) {
  const std::string page = "<!DOCTYPE html><p>x</p>";
  // Exactly kWebCheckMaxBody bytes. The same text serves as the largest body accepted and, with
  // one more letter and a length of 262,145, as the smallest one refused.
  const std::string big(262'144, 'a');
  // The chunked case carries the first 5 bytes of `page`, "<!DOC", between a chunk extension and a
  // trailer: a complete body, but too little of a doctype to count as HTML.
  const AnswerCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhiEXTRA", 200, true,
       false},
      {"two equal lengths", "HTTP/1.1 200\r\nContent-Length: 2\r\ncontent-length: +2\r\n\r\nhi", 200, true,
       false},
      {"two different lengths", "HTTP/1.1 200\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi", nullptr,
       false, nullptr},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", nullptr, false, nullptr},
      {"status 99", "HTTP/1.1 99 x\r\n\r\n", nullptr, false, nullptr},
      {"status 600", "HTTP/1.1 600 x\r\n\r\n", nullptr, false, nullptr},
      {"gzip then chunked", "HTTP/1.1 200\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", nullptr, false,
       nullptr},
      {"encoded body", "HTTP/1.1 200\r\nContent-Encoding: br\r\nContent-Length: 2\r\n\r\nhi", 200, false,
       nullptr},
      {"identity encoding", "HTTP/1.1 200\r\nContent-Encoding: IDENTITY\r\nContent-Length: 2\r\n\r\nhi", 200,
       true, false},
      {"no length, end of stream", "HTTP/1.0 200 OK\r\n\r\n\xEF\xBB\xBF\xEF\xBB\xBF\n<!DOCTYPE HTML>", 200,
       true, true},
      {"html after spaces", "HTTP/1.0 200 OK\r\n\r\n   <html>", 200, true, true},
      {"comment first", "HTTP/1.0 200 OK\r\n\r\n<!-- c --><html>", 200, true, false},
      {"chunked in capitals",
       "HTTP/1.1 200\r\nTransfer-Encoding: CHUNKED\r\n\r\n5;x=y\r\n" + page.substr(0, 5) +
           "\r\n0\r\nX-T: 1\r\n\r\n",
       200, true, false},
      {"exactly the body limit", "HTTP/1.1 200\r\nContent-Length: 262144\r\n\r\n" + big, 200, true, false},
      {"over the body limit", "HTTP/1.1 200\r\nContent-Length: 262145\r\n\r\n" + big + "a", 200, false,
       nullptr},
      {"head over 16 KiB", "HTTP/1.1 200\r\nX: " + std::string(17'000, 'x') + "\r\n\r\n", nullptr, false,
       nullptr},
      {"head not UTF-8", "HTTP/1.1 200\r\nX: \xff\r\n\r\n", nullptr, false, nullptr},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is fixed when the server is built, so each case needs a server of its own.
    OneLineServer server(c.answer);
    const WebCheckResult check = run_web_check(url_of(server), server.endpoint(), true);
    EXPECT_EQ(check.record["status"], c.status);
    EXPECT_EQ(check.record["response_complete"], c.complete);
    // Null and false differ: null demands that the key is absent because no complete body was
    // there to judge, false that a body was judged and is not HTML.
    if (c.document.is_null()) {
      EXPECT_FALSE(check.record.contains("html_document_detected"));
    } else {
      EXPECT_EQ(check.record["html_document_detected"], c.document);
    }
  }
}

TEST(WebCheck, AnAnswerWithoutLengthThatStaysOpenNeverCompletes) {
  // Held open, the connection gives no end of stream, and there is no length or chunk to mark the
  // end either. Reading stops on time, the status from the head stands, and the body counts as cut
  // short although "<html>" came.
  OneLineServer server("HTTP/1.1 200 OK\r\n\r\n<html>", /*hold_open=*/true);
  const WebCheckResult check = run_web_check(url_of(server), server.endpoint(), true);
  EXPECT_EQ(check.record["status"], 200);
  EXPECT_EQ(check.record["response_complete"], false);
}

TEST(WebCheck, ListsThePagesSameOriginAssetsOnce) {
  const std::string page =
      "<!doctype html><link rel=stylesheet href=\"style.css#x\"><script src=\"/app/style.css\"></script>"
      "<img src=\"http://other.example/a.png\"><img src=\"//127.0.0.1:1/b.png\"><img "
      "src=\"data:image/png,x\">"
      "<img src=\"http://[::1]/c.png\"><script src=\"../root.js\"></script>";
  OneLineServer server("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                       std::to_string(page.size()) + "\r\n\r\n" + page);
  // The trailing slash matters: from "/app" the relative "style.css" would resolve to /style.css.
  const WebCheckResult check = run_web_check(url_of(server, "/app/"), server.endpoint(), true);
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.endpoint().port);
  // The order is that of first reference in the page, and the repeated style sheet appears once.
  EXPECT_EQ(check.record["assets"], (Json{origin + "/app/style.css", origin + "/root.js"}));
  EXPECT_EQ(check.record["references_complete"], true);
  EXPECT_EQ(check.record["content_type"], "text/html");
  EXPECT_EQ(check.record["html_document_detected"], true);
}

TEST(WebCheck, AnErrorPageGivesItsFirst1200Characters) {
  // 1,301 bytes, of which the last is not valid UTF-8. It lies past the cut, so the excerpt is
  // plain letters, yet the decoding of the whole body has to get over it.
  const std::string body = std::string(1'300, 'x') + "\xff";
  OneLineServer server("HTTP/1.1 500 Oops\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  const WebCheckResult check = run_web_check(url_of(server), server.endpoint(), true);
  EXPECT_EQ(check.record["status"], 500);
  EXPECT_EQ(check.excerpt, std::string(1'200, 'x'));
}

TEST(WebCheck, APageThatIsNotUtf8HasIncompleteReferences) {
  // The byte FF cannot occur in UTF-8. There is no length, so the server's close completes the
  // body.
  OneLineServer server("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<img src=a.png>\xff");
  const WebCheckResult check = run_web_check(url_of(server), server.endpoint(), true);
  EXPECT_EQ(check.record["references_complete"], false);
  // The image reference itself is well formed, but a page that is not UTF-8 is not reviewed at
  // all, so the list stays empty rather than partial.
  EXPECT_EQ(check.record["assets"], Json::array());
}

TEST(WebCheck, DecodesOnlyACompleteChunkedBody) {
  // Sizes are hexadecimal: 40001 is 262,145, one byte over the body limit, and 10000000000000000
  // has a seventeenth digit that no longer fits 64 bits. The last trailer, with over 16,400 bytes,
  // exceeds its limit of 16,384.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", "hello"},
      {"5\r\nhello\r\n0\r\n\r\ntrailing bytes", "hello"},
      {"+3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"5\r\nhello\r\n0\r\nno colon\r\n\r\n", std::nullopt},
      {"5\r\nhello\r\n", std::nullopt},
      {"5\r\nhelloXY0\r\n\r\n", std::nullopt},
      {"-5\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"+\r\n\r\n", std::nullopt},
      {"10000000000000000\r\n", std::nullopt},
      {"40001\r\n" + std::string(0x40001, 'a') + "\r\n0\r\n\r\n", std::nullopt},
      {"0\r\nX: " + std::string(16'400, 'a') + "\r\n\r\n", std::nullopt},
  };
  for (const auto& [bytes, expected] : cases) {
    // Forty bytes are enough to tell the cases apart; one of them is more than 262,000 bytes long.
    SCOPED_TRACE(bytes.substr(0, 40));
    // Nothing is expected both for a body that merely stops early, such as "5\r\nhello\r\n", and
    // for one that breaks a rule, such as a size of "-5".
    EXPECT_EQ(decode_chunked_body(bytes), expected);
  }
}

}  // namespace
}  // namespace kovra::runtime::runs
