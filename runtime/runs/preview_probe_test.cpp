// Probes of a page against a real loopback listener: which probes run, what request goes out (to the
// listener itself, whatever host the address names) and which answers give a status.
#include "runtime/runs/preview_probe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime/runs/answering_server_test.hpp"

namespace kovra::runtime::runs {
namespace {

using platform::process::Endpoint;
using testing::OneLineServer;

// Builds a probe with just the two members that `probe_preview` reads.
core::Json probe(const std::string& url, const std::string& method) {
  return core::Json{{"url", url}, {"method", method}};
}

TEST(PreviewProbe, RequestTargetIsThePathAndQueryOfAnHttpAddress) {
  // The cases cover an empty path, a query with no path before it, a fragment to cut off, and
  // addresses that give no target: another scheme, no host, a space, a line break and letters
  // outside ASCII.
  const struct {
    const char* url;
    std::optional<std::string> target;
  } cases[] = {
      {"http://127.0.0.1:5173/", "/"},
      {"http://127.0.0.1:5173", "/"},
      {"http://localhost:8000/app/index.html?x=1&y=%20#top", "/app/index.html?x=1&y=%20"},
      {"https://[::1]:8443?q", "/?q"},
      {"ftp://127.0.0.1/", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://127.0.0.1:80/a b", std::nullopt},
      {"http://127.0.0.1:80/a\r\nX-Injected: 1", std::nullopt},
      {"http://127.0.0.1:80/หน้า", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(request_target_of(c.url), c.target) << c.url;
}

TEST(PreviewProbe, StatusComesOnlyFromAnHttp1StatusLine) {
  // Covers a carriage return after the reason, a missing reason and repeated spaces, all accepted.
  // The version must match exactly, in upper case, and the code must be a plain number that fits
  // 16 bits.
  const struct {
    const char* line;
    std::optional<int> status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r", 200},       {"HTTP/1.0 404", 404},
      {"HTTP/1.1  301   Moved", 301},   {"HTTP/2 200", std::nullopt},
      {"HTTP/1.1 OK", std::nullopt},    {"HTTP/1.1 +200", std::nullopt},
      {"http/1.1 200", std::nullopt},   {"", std::nullopt},
      {"HTTP/1.1 70000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(status_of_line(c.line), c.status) << c.line;
}

TEST(PreviewProbe, ProbeGoesToTheListenerWithPathQueryHostAndClose) {
  OneLineServer server("HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\n\r\n");
  // The address names another host and port: the probe still goes to the run's own listener.
  const std::string url = "http://example.invalid:9999/app?x=1#frag";
  // The same text is passed as the probe's `url` and as the preview address, since a difference
  // between them would skip the probe.
  auto status = probe_preview(probe(url, "HEAD"), url, server.endpoint());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, 418);
  EXPECT_EQ(status->method, "HEAD");
  EXPECT_EQ(status->url, url);
  // The request shows which parts come from where: path and query from the address without
  // `#frag`, the host and port from the listener. The blank line at the end closes the headers.
  EXPECT_EQ(server.last_request(),
            "HEAD /app?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.endpoint().port) +
                "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(preview_status_to_json(*status).dump(),
            R"({"method":"HEAD","status":418,"url":"http://example.invalid:9999/app?x=1#frag"})");
}

TEST(PreviewProbe, OnlyExactGetAndHeadOfThePreviewAddressAreProbed) {
  OneLineServer server("HTTP/1.0 200 OK\r\n\r\n");
  const std::string url = "http://127.0.0.1:1/";
  // Of seven elements the first and last are probed. The others fail on the method, on its lower
  // case, on a missing final slash (the address is compared as text), on a missing method, and on
  // not being an object.
  const core::Json probes = core::Json::array({
      probe(url, "GET"),
      probe(url, "POST"),
      probe(url, "get"),
      probe("http://127.0.0.1:1", "GET"),
      core::Json{{"url", url}},
      core::Json("GET"),
      probe(url, "HEAD"),
  });
  auto statuses = run_preview_probes(probes, url, server.endpoint());
  // Two results for seven probes show that skipped ones leave no empty place, and the checks below
  // rely on the order being kept.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].method, "GET");
  EXPECT_EQ(statuses[0].status, 200);
  EXPECT_EQ(statuses[1].method, "HEAD");
  EXPECT_TRUE(run_preview_probes(core::Json::object(), url, server.endpoint()).empty());
}

TEST(PreviewProbe, FailuresGiveANullStatus) {
  const std::string url = "http://127.0.0.1:1/";
  // Declared outside the block so that the endpoint outlives the server that had it.
  Endpoint closed;
  {
    // The server is destroyed at the end of this block, before the probe, so the probe has no
    // server to answer it.
    OneLineServer gone("");
    closed = gone.endpoint();
  }
  auto refused = probe_preview(probe(url, "GET"), url, closed);
  // A failed connection must still give a result; only its status is empty.
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->status.has_value());
  // The member is written as null and not left out.
  EXPECT_EQ(preview_status_to_json(*refused)["status"], nullptr);

  // An answer arrives here, but its first word is not an HTTP version, so the status is empty just
  // as after a refused connection.
  OneLineServer garbage("SSH-2.0-OpenSSH\r\n");
  EXPECT_FALSE(probe_preview(probe(url, "GET"), url, garbage.endpoint())->status.has_value());
  // A line longer than 128 bytes is cut there; its start still counts.
  OneLineServer long_line("HTTP/1.1 204 " + std::string(300, 'x') + "\r\n");
  // `HTTP/1.1 204 ` takes 13 bytes, so 115 of the 300 letters fit before the limit. The line feed
  // is never reached, yet the code is already complete.
  EXPECT_EQ(probe_preview(probe(url, "GET"), url, long_line.endpoint())->status, 204);
}

}  // namespace
}  // namespace kovra::runtime::runs
