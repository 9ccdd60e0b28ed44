// Probes of a page against a real loopback listener: which probes run, what request goes out (to the
// listener itself, whatever host the address names) and which answers give a status.
#include "runtime/runs/preview_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kovra::runtime::runs {
namespace {

using platform::process::Endpoint;

// A listener on 127.0.0.1 that answers each connection with `answer` after reading the request head,
// and keeps the last request it read.
class OneLineServer {
 public:
  explicit OneLineServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    endpoint_.address = {127, 0, 0, 1};
    endpoint_.port = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneLineServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  const Endpoint& endpoint() const { return endpoint_; }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[512];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        last_request_ = request;
      }
      ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string answer_;
  int fd_ = -1;
  Endpoint endpoint_;
  std::thread thread_;
  std::mutex mutex_;
  std::string last_request_;
};

core::Json probe(const std::string& url, const std::string& method) {
  return core::Json{{"url", url}, {"method", method}};
}

TEST(PreviewProbe, RequestTargetIsThePathAndQueryOfAnHttpAddress) {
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
  auto status = probe_preview(probe(url, "HEAD"), url, server.endpoint());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, 418);
  EXPECT_EQ(status->method, "HEAD");
  EXPECT_EQ(status->url, url);
  EXPECT_EQ(server.last_request(),
            "HEAD /app?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.endpoint().port) +
                "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(preview_status_to_json(*status).dump(),
            R"({"method":"HEAD","status":418,"url":"http://example.invalid:9999/app?x=1#frag"})");
}

TEST(PreviewProbe, OnlyExactGetAndHeadOfThePreviewAddressAreProbed) {
  OneLineServer server("HTTP/1.0 200 OK\r\n\r\n");
  const std::string url = "http://127.0.0.1:1/";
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
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].method, "GET");
  EXPECT_EQ(statuses[0].status, 200);
  EXPECT_EQ(statuses[1].method, "HEAD");
  EXPECT_TRUE(run_preview_probes(core::Json::object(), url, server.endpoint()).empty());
}

TEST(PreviewProbe, FailuresGiveANullStatus) {
  const std::string url = "http://127.0.0.1:1/";
  Endpoint closed;
  {
    OneLineServer gone("");
    closed = gone.endpoint();
  }
  auto refused = probe_preview(probe(url, "GET"), url, closed);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->status.has_value());
  EXPECT_EQ(preview_status_to_json(*refused)["status"], nullptr);

  OneLineServer garbage("SSH-2.0-OpenSSH\r\n");
  EXPECT_FALSE(probe_preview(probe(url, "GET"), url, garbage.endpoint())->status.has_value());
  // A line longer than 128 bytes is cut there; its start still counts.
  OneLineServer long_line("HTTP/1.1 204 " + std::string(300, 'x') + "\r\n");
  EXPECT_EQ(probe_preview(probe(url, "GET"), url, long_line.endpoint())->status, 204);
}

}  // namespace
}  // namespace kovra::runtime::runs
