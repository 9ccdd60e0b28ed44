// The CONNECT gateway driven with raw sockets: a tunnel to an admitted address and its line with its
// target and the grants open for it, each refusal with its audit lines and no answer, the head limits, the
// connection limit, the byte budget, the deadline and the stop. Every address reached is loopback: the
// product policy is used with a resolver of the test's own (which never connects anywhere), the loopback
// policy for tunnels.
#include "runtime/web/gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/web/address_policy_test_support.hpp"

namespace kovra::runtime::web {
namespace {

using namespace std::chrono_literals;

// Collects audit lines from the gateway's threads under a mutex. The sink keeps a pointer to this
// object, so each test declares it before its Gateway and it outlives the threads that write to
// it.
class AuditLines {
 public:
  AuditSink sink() {
    return [this](std::string_view line) {
      const std::lock_guard hold(mutex_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // The lines once there are at least `count` of them (or after a generous wait, for the failure).
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock hold(mutex_);
    // The wait ends as soon as enough lines are there. On a timeout the lines so far are returned,
    // so the test fails on a comparison that shows them instead of hanging.
    cv_.wait_for(hold, 20s, [&] { return lines_.size() >= count; });
    return lines_;
  }
  std::vector<std::string> now() {
    // Does not wait, so the result is complete only once the gateway has been stopped and its
    // connection threads joined.
    const std::lock_guard hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::string deny(std::string_view reason) {
  return R"({"action":"Deny","reason":")" + std::string(reason) + R"(","stage":"WEB_GATEWAY_AUDIT"})";
}
// The line of a tunnel to 127.0.0.1 at `port`, opened while `open_grants` were open for it.
std::string opened(std::uint16_t port, const std::vector<std::uint32_t>& open_grants) {
  std::string grants;
  // The comma goes in front of every number but the first: {4, 7} gives `4,7`, and an empty list
  // gives `[]` in the line.
  for (const std::uint32_t grant : open_grants) grants += (grants.empty() ? "" : ",") + std::to_string(grant);
  return R"({"action":"Fetch","host":"127.0.0.1","open_grants":[)" + grants + R"(],"port":)" +
         std::to_string(port) + R"(,"reason":"TUNNEL_OPENED","stage":"WEB_GATEWAY_AUDIT"})";
}
// os_code is pasted in unquoted, so callers pass either `null` or a number's digits, such as
// std::to_string(ECONNREFUSED).
std::string failed(std::string_view kind, std::string_view os_code = "null") {
  return R"({"action":"Deny","error_kind":")" + std::string(kind) + R"(","os_code":)" + std::string(os_code) +
         R"(,"reason":"PROXY_CONNECTION_FAILED","stage":"WEB_GATEWAY_AUDIT"})";
}

sockaddr_storage v4(const char* text, std::uint16_t port) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  ::inet_pton(AF_INET, text, &in->sin_addr);
  return storage;
}
sockaddr_storage v6(const char* text, std::uint16_t port) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in6*>(&storage);
  in->sin6_family = AF_INET6;
  in->sin6_port = htons(port);
  ::inet_pton(AF_INET6, text, &in->sin6_addr);
  return storage;
}

core::UniqueFd connect_loopback(std::uint16_t port) {
  core::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // A receive that gets nothing for 20 seconds fails, so a gateway that never closes makes the
  // test fail instead of hang.
  const timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const sockaddr_storage address = v4("127.0.0.1", port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)), 0);
  return fd;
}

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    // Failure is silent because some tests expect the gateway to close while text is still being
    // sent; what they check is the answer and the audit lines.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the peer sends until it closes (or fails).
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Closing, an error and the receive timeout all end the read alike, so an empty result says
    // only that no byte arrived.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string read_exactly(int fd, std::size_t count) {
  std::string out;
  char buffer[4096];
  while (out.size() < count) {
    // Asks for no more than is missing, so bytes that follow stay in the socket for the next read;
    // an early close gives a shorter string.
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A loopback site that echoes every byte and closes its sending side when the client closes its own.
class EchoSite {
 public:
  // One thread accepts and starts a blocking worker for each connection. It reuses the gateway's
  // own listener function, which gives a loopback port free at that moment.
  EchoSite() {
    auto bound = bind_gateway_listener();
    EXPECT_TRUE(bound.has_value());
    listener_ = std::move(bound->first);
    port_ = bound->second;
    accept_thread_ = std::thread([this] {
      for (;;) {
        pollfd p{listener_.get(), POLLIN, 0};
        // Wakes every 100 ms to look at stopping_, since nothing else would interrupt the wait
        // when the site is destroyed.
        if (::poll(&p, 1, 100) <= 0) {
          if (stopping_) return;
          continue;
        }
        // The listener is non-blocking but the accepted socket is not, as accept4 is asked only
        // for close-on-exec; the worker's plain recv loop depends on that.
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const std::lock_guard hold(mutex_);
        workers_.emplace_back([fd] {
          core::UniqueFd socket{fd};
          char buffer[65536];
          for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            send_text(fd, std::string_view(buffer, static_cast<std::size_t>(n)));
          }
          ::shutdown(fd, SHUT_WR);
        });
      }
    });
  }
  // The accept thread is joined first so that workers_ can no longer grow. Each worker ends only
  // when its connection closes, so a Gateway using the site must be gone or finished before this
  // runs.
  ~EchoSite() {
    stopping_ = true;
    accept_thread_.join();
    const std::lock_guard hold(mutex_);
    for (auto& worker : workers_) worker.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  core::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Runs run_web_gateway on a thread of its own for the length of a test. The thread uses stop_ by
// reference, so it must be joined before the object goes, which the destructor does through
// stop().
class Gateway {
 public:
  explicit Gateway(GatewayOptions options) {
    auto bound = bind_gateway_listener();
    EXPECT_TRUE(bound.has_value());
    port_ = bound->second;
    thread_ = std::thread([this, listener = std::move(bound->first), options = std::move(options)]() mutable {
      run_web_gateway(std::move(listener), stop_, std::move(options));
    });
  }
  ~Gateway() { stop(); }
  // May be called by a test and again by the destructor: the second call finds the thread no
  // longer joinable.
  void stop() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  core::CancellationToken stop_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Every target granted: the tests of the later checks and of the relay.
std::vector<std::uint32_t> any_target(const std::string&, std::uint16_t) { return {1}; }

// Every target granted, the grants numbered 1, 2, 3, ... in the order they are taken.
GatewayOptions loopback_options(AuditLines& lines) {
  GatewayOptions options;
  options.policy = WebAddressPolicyTestAccess::loopback_policy();
  // The counter sits behind a shared_ptr because std::function needs a copyable callable and an
  // atomic is not; copies then go on counting together. It is atomic because connections ask from
  // threads of their own.
  options.take_grant = [taken = std::make_shared<std::atomic<std::uint32_t>>(0)](
                           const std::string&, std::uint16_t) -> std::vector<std::uint32_t> {
    return {++*taken};
  };
  options.audit = lines.sink();
  return options;
}

// The product policy with names of the test's own: nothing here is ever connected to.
GatewayOptions product_options(AuditLines& lines,
                               std::vector<std::pair<std::string, std::uint16_t>>* asked = nullptr) {
  GatewayOptions options;
  options.take_grant = &any_target;
  options.audit = lines.sink();
  options.resolve = [asked](
                        const std::string& host,
                        std::uint16_t port) -> std::expected<std::vector<sockaddr_storage>, GatewayIoError> {
    // Written on the lookup's own thread; the test that passes it in reads it after the gateway
    // has stopped.
    if (asked) asked->emplace_back(host, port);
    if (host == "mixed.example") return std::vector{v4("8.8.8.8", port), v4("10.0.0.1", port)};
    if (host == "nat64.example") return std::vector{v6("64:ff9b::808:808", port)};
    if (host == "cgnat.example") return std::vector{v4("100.64.1.1", port)};
    if (host == "unknown.example") return std::unexpected(GatewayIoError{"Uncategorized", std::nullopt});
    return std::vector<sockaddr_storage>{};
  };
  return options;
}

TEST(WebGateway, TunnelsToAnAdmittedAddressAfterTheExactAnswer) {
  AuditLines lines;
  EchoSite site;
  Gateway gateway(loopback_options(lines));
  auto browser = connect_loopback(gateway.port());
  // The text `hello` travels with the head in one go, so it comes back only if read_head stopped
  // exactly at the blank line.
  send_text(browser.get(), "CONNECT 127.0.0.1:" + std::to_string(site.port()) +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\nhello");
  EXPECT_EQ(read_exactly(browser.get(), kGatewaySuccessAnswer.size() + 5),
            std::string(kGatewaySuccessAnswer) + "hello");
  send_text(browser.get(), " tunnel");
  ::shutdown(browser.get(), SHUT_WR);  // the site sees the end, closes its side, and so does the tunnel
  EXPECT_EQ(read_to_end(browser.get()), " tunnel");
  gateway.stop();
  EXPECT_EQ(lines.now(), std::vector{opened(site.port(), {1})});
}

TEST(WebGateway, TargetWithoutPortIsResolvedOn443) {
  AuditLines lines;
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  Gateway gateway(product_options(lines, &asked));
  auto browser = connect_loopback(gateway.port());
  // Neither a port nor lower case, to check both 443 as the default and the lower-cased name in
  // asked below.
  send_text(browser.get(), "CONNECT Example.COM HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_to_end(browser.get()), "");
  EXPECT_EQ(lines.wait_for(2), (std::vector{deny("DNS_PRIVATE_OR_EMPTY"), failed("PermissionDenied")}));
  gateway.stop();
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint16_t>>{{"example.com", 443}}));
}

// The tunnel to the granted target is recorded with its host and port and every grant open for it
// at that moment, the requests it may carry; none of them is named as the one it carries.
TEST(WebGateway, OnlyAGrantedTargetIsLookedUpOrReached) {
  EchoSite site;
  const std::string granted_site = "127.0.0.1:" + std::to_string(site.port());
  struct Case {
    std::string target;
    std::vector<std::string> lines;
  };
  const std::string refused = deny("TARGET_NOT_GRANTED");
  const std::vector<std::string> tunnelled = {opened(site.port(), {4, 7})};
  // The refused rows change the host, the port or both against the granted one. If the site got
  // port 65,535, adding 1 would leave the range, so the wrong port is then 1.
  const std::vector<Case> cases = {
      {granted_site, tunnelled},
      {"127.0.0.2:" + std::to_string(site.port()), {refused, failed("PermissionDenied")}},
      {"127.0.0.1:" + std::to_string(site.port() == 65'535 ? 1 : site.port() + 1),
       {refused, failed("PermissionDenied")}},
      {"update.example.com:443", {refused, failed("PermissionDenied")}},
      {"[::1]:" + std::to_string(site.port()), {refused, failed("PermissionDenied")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    AuditLines lines;
    std::vector<std::pair<std::string, std::uint16_t>> asked;
    GatewayOptions options = loopback_options(lines);
    // Returns two numbers for the one granted pair, so the opened line has to list both and not
    // just a single grant.
    options.take_grant = [&site](const std::string& host, std::uint16_t port) -> std::vector<std::uint32_t> {
      if (host == "127.0.0.1" && port == site.port()) return {4, 7};
      return {};
    };
    options.resolve = [&asked](const std::string& host, std::uint16_t port) {
      asked.emplace_back(host, port);
      return resolve_with_system(host, port);  // only ever asked for the loopback address
    };
    Gateway gateway(std::move(options));
    auto browser = connect_loopback(gateway.port());
    send_text(browser.get(), "CONNECT " + c.target + " HTTP/1.1\r\n\r\nping");
    if (c.lines == tunnelled) {
      EXPECT_EQ(read_exactly(browser.get(), kGatewaySuccessAnswer.size() + 4),
                std::string(kGatewaySuccessAnswer) + "ping");
    } else {
      EXPECT_EQ(read_to_end(browser.get()), "");
      EXPECT_EQ(lines.wait_for(c.lines.size()), c.lines);
    }
    browser.reset();
    gateway.stop();
    EXPECT_EQ(lines.now(), c.lines);
    // An empty list for a refused row shows that the refusal came before the resolver was asked.
    const auto expected_lookups =
        c.lines == tunnelled ? std::vector<std::pair<std::string, std::uint16_t>>{{"127.0.0.1", site.port()}}
                             : std::vector<std::pair<std::string, std::uint16_t>>{};
    EXPECT_EQ(asked, expected_lookups);
  }
}

struct Refusal {
  std::string head;
  std::vector<std::string> lines;
};

TEST(WebGateway, RefusalsCloseWithoutAnswerAndAuditTheirReason) {
  const std::string format =
      R"({"action":"Deny","http1":%H,"method":"%M","parts":%P,"reason":"CONNECT_FORMAT","stage":"WEB_GATEWAY_AUDIT"})";
  auto format_line = [&](std::string_view http1, std::string_view method, std::string_view parts) {
    std::string line = format;
    line.replace(line.find("%H"), 2, http1);
    line.replace(line.find("%M"), 2, method);
    line.replace(line.find("%P"), 2, parts);
    return line;
  };
  // A refusal writes two lines: its reason at the check that refused, then this one from the
  // connection task, because the check returns PermissionDenied as an I/O failure. Failures
  // without a check's line, such as the invalid UTF-8 head, have one.
  const std::string denied = failed("PermissionDenied");
  const std::vector<Refusal> cases = {
      {"GET https://example.com/ HTTP/1.1\r\n\r\n", {format_line("true", "GET", "3"), denied}},
      {"connect example.com:443 HTTP/1.1\r\n\r\n", {format_line("true", "OTHER", "3"), denied}},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {format_line("false", "PRI", "3"), denied}},
      {"CONNECT example.com:443 HTTP/2\r\n\r\n", {format_line("false", "CONNECT", "3"), denied}},
      {"\r\n\r\n", {format_line("false", "OTHER", "0"), denied}},
      {"CONNECT example.com:443 HTTP/1.1 extra\r\n\r\n", {format_line("true", "CONNECT", "4"), denied}},
      {"CONNECT example.com:8443 HTTP/1.1\r\n\r\n", {deny("WEB_PUBLIC_HTTPS_REQUIRED"), denied}},
      {"CONNECT user@example.com:443 HTTP/1.1\r\n\r\n", {deny("WEB_PUBLIC_HTTPS_REQUIRED"), denied}},
      {"CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n", {deny("WEB_PRIVATE_ADDRESS_DENIED"), denied}},
      {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", {deny("WEB_PRIVATE_ADDRESS_DENIED"), denied}},
      {"CONNECT [::ffff:8.8.8.8]:443 HTTP/1.1\r\n\r\n", {deny("WEB_PRIVATE_ADDRESS_DENIED"), denied}},
      {"CONNECT printer.local:443 HTTP/1.1\r\n\r\n", {deny("WEB_PRIVATE_ADDRESS_DENIED"), denied}},
      {"CONNECT mixed.example:443 HTTP/1.1\r\n\r\n", {deny("DNS_PRIVATE_OR_EMPTY"), denied}},
      {"CONNECT nat64.example:443 HTTP/1.1\r\n\r\n", {deny("DNS_PRIVATE_OR_EMPTY"), denied}},
      {"CONNECT cgnat.example:443 HTTP/1.1\r\n\r\n", {deny("DNS_PRIVATE_OR_EMPTY"), denied}},
      {"CONNECT empty.example:443 HTTP/1.1\r\n\r\n", {deny("DNS_PRIVATE_OR_EMPTY"), denied}},
      {"CONNECT unknown.example:443 HTTP/1.1\r\n\r\n", {failed("Uncategorized")}},
      {"CONNECT example.com:443 HTTP/1.1\r\nX: \xff\r\n\r\n", {failed("InvalidData")}},
      {std::string(kGatewayHeadLimit, 'a'), {failed("InvalidData")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 60));
    AuditLines lines;
    // A fresh gateway per row keeps the lines apart and stops the rows adding up towards the limit
    // of 32 connections.
    Gateway gateway(product_options(lines));
    auto browser = connect_loopback(gateway.port());
    send_text(browser.get(), c.head);
    EXPECT_EQ(read_to_end(browser.get()), "");
    EXPECT_EQ(lines.wait_for(c.lines.size()), c.lines);
    gateway.stop();
    EXPECT_EQ(lines.now(), c.lines);
  }
}

TEST(WebGateway, HeadOfExactlyTheLimitIsReadAndAnEarlyCloseIsUnexpectedEof) {
  AuditLines lines;
  Gateway gateway(product_options(lines));
  std::string head = "CONNECT 127.0.0.1:443 HTTP/1.1\r\nX: ";
  // The start is 35 bytes and the end 4, so 8,192 - 35 - 4 = 8,153 fillers give exactly the limit.
  head.append(kGatewayHeadLimit - head.size() - 4, 'a');
  head += "\r\n\r\n";
  ASSERT_EQ(head.size(), kGatewayHeadLimit);
  auto full = connect_loopback(gateway.port());
  send_text(full.get(), head);
  EXPECT_EQ(read_to_end(full.get()), "");
  // A policy refusal, not InvalidData, proves that the full head was read and parsed.
  EXPECT_EQ(lines.wait_for(2), (std::vector{deny("WEB_PRIVATE_ADDRESS_DENIED"), failed("PermissionDenied")}));
  auto early = connect_loopback(gateway.port());
  send_text(early.get(), "CONNECT example.com:443 HTTP/1.1\r\n");
  ::shutdown(early.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(early.get()), "");
  // The first two lines belong to the first connection, so the third is the early close.
  EXPECT_EQ(lines.wait_for(3).back(), failed("UnexpectedEof"));
}

TEST(WebGateway, RefusedUpstreamIsReportedWithItsKindAndCode) {
  AuditLines lines;
  std::uint16_t closed_port = 0;
  {
    auto bound = bind_gateway_listener();  // bound, then closed: nothing listens there afterwards
    ASSERT_TRUE(bound.has_value());
    closed_port = bound->second;
  }
  Gateway gateway(loopback_options(lines));
  auto browser = connect_loopback(gateway.port());
  send_text(browser.get(), "CONNECT 127.0.0.1:" + std::to_string(closed_port) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_to_end(browser.get()), "");
  // The single line also shows that no tunnel is recorded before the connection to the site
  // succeeds.
  EXPECT_EQ(lines.wait_for(1), (std::vector{failed("ConnectionRefused", std::to_string(ECONNREFUSED))}));
}

TEST(WebGateway, ConnectionsBeyondTheThirtySecondAreRefusedEvenAfterTheOthersEnded) {
  AuditLines lines;
  Gateway gateway(product_options(lines));
  for (std::uint32_t k = 0; k < kGatewayConnectionLimit; ++k) {
    auto browser = connect_loopback(gateway.port());
    ::shutdown(browser.get(), SHUT_WR);
    // Waiting for the close makes the connections follow one another, so the limit is shown to
    // count connections in total and not those open together.
    EXPECT_EQ(read_to_end(browser.get()), "");
  }
  // All 32 lines must be in before going on, since a connection's line is written after its socket
  // closes and could otherwise land behind a CONNECTION_LIMIT line.
  EXPECT_EQ(lines.wait_for(kGatewayConnectionLimit).size(), kGatewayConnectionLimit);
  for (int k = 0; k < 2; ++k) {
    auto browser = connect_loopback(gateway.port());
    send_text(browser.get(), "CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_to_end(browser.get()), "");
  }
  auto all = lines.wait_for(kGatewayConnectionLimit + 2);
  ASSERT_EQ(all.size(), kGatewayConnectionLimit + 2);
  EXPECT_EQ(all[0], failed("UnexpectedEof"));
  EXPECT_EQ(all[kGatewayConnectionLimit], deny("CONNECTION_LIMIT"));
  EXPECT_EQ(all[kGatewayConnectionLimit + 1], deny("CONNECTION_LIMIT"));
}

TEST(WebGateway, ByteBudgetStopsEveryTunnelOnceSpent) {
  AuditLines lines;
  EchoSite site;
  Gateway gateway(loopback_options(lines));
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(site.port()) + " HTTP/1.1\r\n\r\n";
  auto browser = connect_loopback(gateway.port());
  send_text(browser.get(), connect);
  ASSERT_EQ(read_exactly(browser.get(), kGatewaySuccessAnswer.size()), kGatewaySuccessAnswer);
  // Sent and echoed, every byte counts twice: 17 MiB out crosses the 32 MiB budget on the way back.
  const std::size_t sent = 17u << 20;
  // Sending needs a thread of its own: the echo flows back meanwhile, and with nobody reading it
  // the full buffers would stall both sides.
  std::thread writer([fd = browser.get(), sent] { send_text(fd, std::string(sent, 'x')); });
  const std::string echoed = read_to_end(browser.get());
  ::shutdown(browser.get(), SHUT_RDWR);
  // The shutdown above releases the writer if it is still blocked in send, so the join does not
  // hang.
  writer.join();
  // If all 17 MiB go out, 15 MiB of the budget remain for the echo, so it must stop short of what
  // was sent.
  EXPECT_LT(echoed.size(), sent);
  EXPECT_EQ(lines.wait_for(2), (std::vector{opened(site.port(), {1}), failed("OutOfMemory")}));

  auto later = connect_loopback(gateway.port());
  send_text(later.get(), connect);
  // The tunnel still opens, because only relayed bytes are counted; the first chunk read
  // afterwards meets the spent counter and fails.
  ASSERT_EQ(read_exactly(later.get(), kGatewaySuccessAnswer.size()), kGatewaySuccessAnswer);
  send_text(later.get(), "one more byte");
  EXPECT_EQ(read_to_end(later.get()), "");
  EXPECT_EQ(lines.wait_for(4), (std::vector{opened(site.port(), {1}), failed("OutOfMemory"),
                                            opened(site.port(), {2}), failed("OutOfMemory")}));
}

TEST(WebGateway, DeadlineClosesAnOpenTunnelAndStopClosesWithoutALine) {
  AuditLines lines;
  EchoSite site;
  GatewayOptions options = loopback_options(lines);
  options.connection_deadline = 300ms;  // the product's 45 s, shortened for the test
  Gateway gateway(std::move(options));
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(site.port()) + " HTTP/1.1\r\n\r\n";
  auto browser = connect_loopback(gateway.port());
  send_text(browser.get(), connect);
  // The browser stays silent, so the tunnel is idle and the deadline is what closes it.
  EXPECT_EQ(read_to_end(browser.get()), kGatewaySuccessAnswer);
  EXPECT_EQ(lines.wait_for(2), (std::vector{opened(site.port(), {1}), deny("PROXY_TIMEOUT")}));

  AuditLines quiet;
  // Uses the default 45 s deadline, so a close seen here comes from the stop.
  Gateway second(loopback_options(quiet));
  auto open = connect_loopback(second.port());
  send_text(open.get(), connect);
  // The answer is read first so that the stop meets a tunnel already open, not a connection still
  // on its way.
  ASSERT_EQ(read_exactly(open.get(), kGatewaySuccessAnswer.size()), kGatewaySuccessAnswer);
  second.stop();  // returns only once every connection task has ended
  EXPECT_EQ(read_to_end(open.get()), "");
  EXPECT_EQ(quiet.now(), std::vector{opened(site.port(), {1})});  // the stop adds no line
}

}  // namespace
}  // namespace kovra::runtime::web
