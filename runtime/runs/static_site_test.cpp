// The built-in static site server and the static Run, over real loopback sockets on a real project
// folder: what each request head is answered with, which files are served, and how the Run starts,
// announces itself, refuses a busy port and ends.
#include "runtime/runs/static_site.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/runs/free_site_port_test.hpp"
#include "runtime/runs/loopback_socket.hpp"
#include "runtime/runs/static_preview.hpp"

namespace kovra::runtime::runs {
namespace {

using process::RunStatus;

// A request head as sent, and the status and project path it must be answered with. The path is
// empty in every row whose status is not 200.
struct RouteCase {
  std::string head;
  int status;
  std::string path;
};

TEST(StaticSite, RoutesEachRequestHead) {
  // Begins with the line break that ends the request line and ends with the blank line that closes
  // the head, so a row only puts its request line before it. Its port must equal the one passed to
  // the router below, or every row using it would turn into a 403.
  const std::string host = "\r\nHost: 127.0.0.1:20001\r\n\r\n";
  // Pairs of near-equal rows mark the borders. The header name may be in any case, but the host
  // value and the method may not: "HOST:" passes, "LOCALHOST" gets 403 and "get" gets 405. A query
  // is cut off and "%20" becomes a space, while an escaped ".." is refused just like a plain one.
  const RouteCase cases[] = {
      {"GET / HTTP/1.1" + host, 200, "index.html"},
      {"GET / HTTP/1.1\r\nHOST: localhost:20001\r\n\r\n", 200, "index.html"},
      {"GET / HTTP/1.1\r\nHost: LOCALHOST:20001\r\n\r\n", 403, ""},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:20002\r\n\r\n", 403, ""},
      {"GET / HTTP/1.1\r\n\r\n", 403, ""},
      {"POST / HTTP/1.1" + host, 405, ""},
      {"get / HTTP/1.1" + host, 405, ""},
      {"HEAD /app.js HTTP/1.1" + host, 200, "app.js"},
      {"GET /my%20page.html?x=1 HTTP/1.1" + host, 200, "my page.html"},
      {"GET /a%zz.html HTTP/1.1" + host, 404, ""},
      {"GET /a%e0.html HTTP/1.1" + host, 404, ""},
      {"GET /../x.html HTTP/1.1" + host, 404, ""},
      {"GET /%2e%2e/x.html HTTP/1.1" + host, 404, ""},
      {"GET /.env.txt HTTP/1.1" + host, 404, ""},
      {"GET /node_modules/x.js HTTP/1.1" + host, 404, ""},
      {"GET /dist/x.js HTTP/1.1" + host, 404, ""},
      {"GET //x.js HTTP/1.1" + host, 404, ""},
      {"GET /c:x.js HTTP/1.1" + host, 404, ""},
      {"GET /a\\b.js HTTP/1.1" + host, 404, ""},
      {"GET /%01.js HTTP/1.1" + host, 404, ""},
      {"GET /readme.md HTTP/1.1" + host, 404, ""},
      {"GET /assets/ HTTP/1.1" + host, 404, ""},
      {"GET x.html HTTP/1.1" + host, 404, ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.head);
    const StaticRoute route = route_static_request(c.head, 20001);
    EXPECT_EQ(route.status, c.status);
    EXPECT_EQ(route.path, c.path);
  }
  // Checked apart because a table row has no place for this flag.
  EXPECT_TRUE(route_static_request("HEAD / HTTP/1.1" + host, 20001).head_only);
}

TEST(StaticSite, KnowsItsContentTypesAndForbiddenParts) {
  EXPECT_EQ(static_content_type("a/INDEX.HTM"), "text/html; charset=utf-8");
  EXPECT_EQ(static_content_type("x.woff2"), "font/woff2");
  EXPECT_EQ(static_content_type("x.map"), "application/json");
  EXPECT_FALSE(static_content_type("x.md").has_value());
  EXPECT_FALSE(static_content_type("Makefile").has_value());
  EXPECT_TRUE(has_forbidden_static_part("a//b.js"));
  // A refused name counts at any depth, not just as the first part.
  EXPECT_TRUE(has_forbidden_static_part("src/target/b.js"));
  EXPECT_TRUE(has_forbidden_static_part("vendor/b.js"));
  // Parts are compared whole: "distant" begins with "dist" and is still served.
  EXPECT_FALSE(has_forbidden_static_part("src/distant/b.js"));
}

TEST(StaticSite, TheSameProjectAlwaysGetsTheSamePortInItsRange) {
  const std::string id = "project-" + std::string(64, 'a');
  EXPECT_EQ(static_site_port(id), static_site_port(id));
  // A remainder of a division by 20000 is at most 19999, so the port ends at 39999. First bytes FF
  // FF, for example, give 65535 mod 20000 = 5535 and so port 25535.
  for (const std::string& other : {std::string("project-1"), std::string("project-2"), id + "b"}) {
    EXPECT_GE(static_site_port(other), 20000);
    EXPECT_LE(static_site_port(other), 39999);
  }
}

// Sends `request` to 127.0.0.1:port and reads the answer to its end; empty when nothing came.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  platform::process::Endpoint address;
  address.address = {127, 0, 0, 1};
  address.port = port;
  auto socket = connect_with_timeouts(address, 1000, 3000, 1000);
  // A text of its own, so that a refused connection can be told from one that was accepted and
  // closed without an answer.
  if (!socket) return "no connection";
  send_all(socket->fd(), request);
  std::string answer;
  char buffer[4096];
  // Reads until the server closes (0 bytes) or a receive fails, and keeps what came before.
  // Content-Length is not looked at, so this relies on the server closing after its one answer.
  while (auto got = receive_some(socket->fd(), buffer, sizeof buffer)) {
    if (*got == 0) break;
    answer.append(buffer, *got);
  }
  return answer;
}

// A project whose web port the test may take (free_site_port_test.hpp): a project that draws
// another is exchanged for another.
std::unique_ptr<runtime::testing::TempProject> project_with_free_port() {
  // The port follows from the project id and cannot be chosen, so each turn makes a new folder and
  // drops the one before. After 200 turns the result is null, which callers must check before use.
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto project = std::make_unique<runtime::testing::TempProject>();
    auto space = open_project_root(project->root().string());
    if (!space) return nullptr;
    if (runs::testing::site_port_for_test(static_site_port(space->id), attempt)) return project;
  }
  return nullptr;
}

// A static project Run on its own thread, with the events its sink received.
class StaticRun {
 public:
  explicit StaticRun(const runtime::testing::TempProject& project) {
    auto space = open_project_root(project.root().string());
    EXPECT_TRUE(space.has_value());
    request_.program = "kovra-builtin-static-html";
    request_.working_dir = space->root;
    request_.project_id = space->id;
    port_ = static_site_port(space->id);
  }
  // Joins the thread even when a failed ASSERT leaves the test early; destroying a thread that is
  // still joinable would end the whole test program.
  ~StaticRun() { stop(); }

  // Returns once the first event has arrived or the run is over. Tests connect right afterwards,
  // so they count on the port being open by the first event.
  void start() {
    thread_ = std::thread([this] {
      // Written without the lock, so a test may read the result only after stop() has joined the
      // thread.
      result_ = run_static_preview(request_, stop_, [this](std::string_view name, std::string_view text) {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), std::string(text));
        listening_.notify_all();
        // False lets the run go on; true would ask it to stop.
        return false;
      });
      // A run refused at its start sends no event, and without this flag start() would wait for
      // ever. Setting it under the mutex keeps the wake-up from falling between the waiter's check
      // and its sleep.
      std::lock_guard lock(mutex_);
      ended_ = true;
      listening_.notify_all();
    });
    std::unique_lock lock(mutex_);
    listening_.wait(lock, [this] { return !events_.empty() || ended_; });
  }
  void stop() {
    // The flag comes first, since the join returns only when the run has ended. A second call,
    // such as the destructor's after a test's own, finds nothing to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  process::RunCommand request_;
  // Fixed at construction: a test that changes the request's project id afterwards does not move
  // it.
  std::uint16_t port_ = 0;
  process::StopFlag stop_{false};
  // Holds an error from the beginning, so a run that was never started cannot pass for a
  // successful one.
  std::expected<process::RunResult, std::string> result_ = std::unexpected(std::string("not run"));
  std::mutex mutex_;
  std::condition_variable listening_;
  std::vector<std::pair<std::string, std::string>> events_;
  bool ended_ = false;
  std::thread thread_;
};

// Unlike the routing table's host text, this has no leading line break: the caller ends the
// request line itself.
std::string host_line(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"; }

TEST(StaticRun, ServesTheProjectsFilesAndNothingElseUntilStopped) {
  const auto owned = project_with_free_port();
  ASSERT_TRUE(owned);
  const runtime::testing::TempProject& project = *owned;
  // 15 bytes of doctype and 34 of link tag make the 49 expected as Content-Length below.
  project.write("index.html", "<!doctype html><link rel=stylesheet href=app.css>");
  project.write("app.css", "body{}");
  // One byte over the limit, 2,097,153 in all, so the smallest size that must be refused.
  project.write("big.txt", std::string(kStaticFileMaxBytes + 1, 'x'));
  // The target is a served file inside the project, so a 404 here can only be due to the link
  // itself.
  std::filesystem::create_symlink("app.css", project.path("linked.css"));
  std::filesystem::create_directory(project.outside() / "secret");
  std::ofstream(project.outside() / "secret" / "key.txt") << "secret";
  std::filesystem::create_directory_symlink(project.outside() / "secret", project.path("escape"));

  StaticRun run(project);
  run.start();
  const std::string url = static_site_url(run.port_);
  const std::string index = http_exchange(run.port_, "GET / HTTP/1.1\r\n" + host_line(run.port_));
  EXPECT_TRUE(
      index.starts_with("HTTP/1.1 200 Static\r\nContent-Type: text/html; charset=utf-8\r\n"
                        "Content-Length: 49\r\nCache-Control: no-cache\r\n"
                        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"))
      << index;
  EXPECT_TRUE(index.ends_with("href=app.css>"));
  EXPECT_TRUE(http_exchange(run.port_, "GET /app.css HTTP/1.1\r\n" + host_line(run.port_))
                  .ends_with("\r\n\r\nbody{}"));
  const std::string head = http_exchange(run.port_, "HEAD /app.css HTTP/1.1\r\n" + host_line(run.port_));
  // HEAD announces the 6 bytes of "body{}" but must end at the blank line, without sending them.
  EXPECT_NE(head.find("Content-Length: 6\r\n"), std::string::npos);
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  for (const std::string target : {"/linked.css", "/escape/key.txt", "/../secret/key.txt", "/big.txt"}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(http_exchange(run.port_, "GET " + target + " HTTP/1.1\r\n" + host_line(run.port_))
                    .starts_with("HTTP/1.1 404 Static\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n"));
  }
  // A client that sends nothing is dropped without an answer, and the server goes on.
  EXPECT_EQ(http_exchange(run.port_, ""), "");
  EXPECT_TRUE(
      http_exchange(run.port_, "GET / HTTP/1.1\r\n" + host_line(run.port_)).starts_with("HTTP/1.1 200"));

  run.stop();
  ASSERT_TRUE(run.result_.has_value()) << run.result_.error();
  EXPECT_EQ(run.result_->status, RunStatus::Stopped);
  // The server runs inside the application, so there is no child program whose exit code could be
  // reported.
  EXPECT_FALSE(run.result_->exit_code.has_value());
  // The announcement goes out as a "stdout" event but is not counted as program output.
  EXPECT_EQ(run.result_->stdout_bytes, 0u);
  // The order is part of the contract: the address is announced first, then the line for the
  // reader, and an empty "listener" text withdraws the address at the end.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"listener", url}, {"stdout", "เปิดเว็บ HTML · " + url + "\n"}, {"listener", ""}};
  EXPECT_EQ(run.events_, expected);
  // Shows that the port has been given up by the time the run returns.
  EXPECT_EQ(http_exchange(run.port_, "GET / HTTP/1.1\r\n" + host_line(run.port_)), "no connection");
}

TEST(StaticRun, RefusesABusyPortAMissingIndexAndAnotherProject) {
  const auto owned = project_with_free_port();
  ASSERT_TRUE(owned);
  const runtime::testing::TempProject& project = *owned;
  project.write("index.html", "<p>hi</p>");
  {
    StaticRun first(project);
    first.start();
    // The same folder gives the same id and therefore the same port, which the first run still
    // holds.
    StaticRun second(project);
    second.start();
    second.stop();
    ASSERT_FALSE(second.result_.has_value());
    EXPECT_EQ(second.result_.error(),
              "พอร์ตเว็บ " + std::to_string(second.port_) + " ถูกใช้งานอยู่ กรุณาหยุดเว็บเดิมก่อนเปิดอีกครั้ง");
    // Nothing may be announced for a refused run, or the page would show an address that belongs
    // to the other one.
    EXPECT_TRUE(second.events_.empty());
  }
  // The first run was stopped by its destructor at the end of the block above, so the port is no
  // longer held and the refusals below have other causes.
  StaticRun changed(project);
  // An id that does not belong to the folder: the run must notice that the request and the project
  // no longer match.
  changed.request_.project_id = "project-" + std::string(64, '0');
  changed.start();
  changed.stop();
  EXPECT_EQ(changed.result_.error(), kStaticIdentityChanged);

  std::filesystem::remove(project.path("index.html"));
  StaticRun missing(project);
  missing.start();
  missing.stop();
  EXPECT_FALSE(missing.result_.has_value());
  EXPECT_TRUE(missing.events_.empty());
}

TEST(StaticRun, ASinkThatAsksToStopEndsTheRunBeforeAnyConnection) {
  const auto owned = project_with_free_port();
  ASSERT_TRUE(owned);
  const runtime::testing::TempProject& project = *owned;
  project.write("index.html", "<p>hi</p>");
  StaticRun run(project);
  // The run object only supplies the request here and is never started. The call below blocks on
  // the test's own thread, so it returns only if the sink's answer is obeyed.
  process::StopFlag stop{false};
  auto result = run_static_preview(run.request_, stop, [](std::string_view name, std::string_view) {
    return name == "stdout";  // the page's channel is gone
  });
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->status, RunStatus::Stopped);
  // The run sets the caller's flag itself, so whoever shares the flag learns of the stop too.
  EXPECT_TRUE(stop.load());
}

}  // namespace
}  // namespace kovra::runtime::runs
