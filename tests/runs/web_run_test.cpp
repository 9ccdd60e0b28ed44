// A Run reviewed as a web page, through the real dispatcher against the loopback service with real
// sockets and a real Node program: the built-in static site serves a static project (and nothing
// outside it), the review finds the page the program printed, fetches and judges it and its assets,
// and a web check that did not pass stops the Run and fails it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "runtime/runs/free_site_port_test.hpp"
#include "runtime/runs/loopback_socket.hpp"
#include "runtime/runs/static_site.hpp"
#include "runtime/scan/project_fixture_test.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/runs/run_page.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::RunPage;

// Sends one raw request to 127.0.0.1:port and reads the answer to its end.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  platform::process::Endpoint address;
  address.address = {127, 0, 0, 1};
  address.port = port;
  auto socket = runtime::runs::connect_with_timeouts(address, 1000, 3000, 1000);
  if (!socket) return "no connection";
  runtime::runs::send_all(socket->fd(), request);
  std::string answer;
  char buffer[4096];
  while (auto got = runtime::runs::receive_some(socket->fd(), buffer, sizeof buffer)) {
    if (*got == 0) break;
    answer.append(buffer, *got);
  }
  return answer;
}

std::string get(std::uint16_t port, const std::string& target) {
  return http_exchange(port,
                       "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

Json probe_of(const std::string& purpose, const std::string& url) {
  return {{"method", "GET"}, {"purpose", purpose}, {"url", url}};
}

Json probe_decision(Json probes) {
  return {{"command", "PROBE"},
          {"policy", "OWNED_GET_AND_HTML_ASSETS_V1"},
          {"probes", std::move(probes)},
          {"poll_ms", 50},
          {"url", nullptr}};
}

Json failed_check(Json diagnostics) {
  return {{"command", "REPORT_WEB"},
          {"url", nullptr},
          {"web_check",
           {{"authority", "KOVRA_WEB_REVIEW_AGENT"},
            {"status", "FAILED"},
            {"diagnostics", std::move(diagnostics)}}}};
}

class WebRun : public testing::FixtureProjectTest {
 protected:
  // Opens the fixture project `name` as a static site, in a folder whose port the test may take
  // (runtime/runs/free_site_port_test.hpp: one that the connections of the tests beside it cannot
  // hold).
  void open_site(const std::string& name) {
    for (int n = 0; n < 200 && site_.empty(); ++n) {
      const fs::path folder = project_.outside() / ("site-" + std::to_string(n));
      fs::create_directory(folder);
      auto space = runtime::open_project_root(folder.string());
      ASSERT_TRUE(space) << space.error();
      if (runtime::runs::testing::site_port_for_test(runtime::runs::static_site_port(space->id), n))
        site_ = folder;
    }
    ASSERT_FALSE(site_.empty()) << "no folder with a free web port";
    fs::copy(fs::path(KOVRA_RUN_PROJECTS) / name, site_, fs::copy_options::recursive);
    page_ = std::make_unique<testing::RunPage>(service_.origin(), store_root_);
    page_->open_project(site_);
  }

  // The service's preview decisions, in turn; the observations of each request are kept.
  void decide(std::vector<Json> decisions) {
    service_.route(std::string(fixture::kAuthorityDecideRoute),
                   fixture::authority_decide(
                       {.decisions = std::move(decisions), .before_reply = [this](const Json& request) {
                          std::lock_guard lock(mutex_);
                          observations_.push_back(request["observations"]);
                        }}));
  }

  std::vector<Json> observations() {
    std::lock_guard lock(mutex_);
    return observations_;
  }

  // The status record of `url` among the observations' statuses, or null.
  static Json status_of(const Json& observation, const std::string& url) {
    for (const Json& status : observation["statuses"])
      if (status["url"] == url) return status;
    return nullptr;
  }

  std::vector<Json> events_of_kind(std::uint64_t channel, const std::string& kind) {
    std::vector<Json> out;
    for (const Json& event : page_->run_events(channel))
      if (event["kind"] == kind) out.push_back(event);
    return out;
  }

  std::mutex mutex_;
  std::vector<Json> observations_;
  fs::path site_;  // the static site's folder (open_site)
};

TEST_F(WebRun, AStaticSiteIsServedFromTheProjectOnlyUntilTheRunStops) {
  ASSERT_NO_FATAL_FAILURE(open_site("static_site"));
  fs::create_symlink("style.css", site_ / "linked.css");
  std::ofstream(project_.outside() / "outside.css") << "secret";
  grant(Json::array({testing::operation_value("static-html", {}, "index.html", {"index.html"})}));
  decide({probe_decision(Json::array())});  // the service keeps watching; the user stops the Run

  const std::uint16_t port = runtime::runs::static_site_port(page_->project_id());
  const std::string run_id = core::new_uuid_v4();
  page_->start(1, "start_runtime", page_->start_args(run_id, "run", {}, 1));
  ASSERT_TRUE(
      page_->wait_for_output(1, "stdout", "เปิดเว็บ HTML · http://127.0.0.1:" + std::to_string(port) + "/\n"))
      << page_->reply(1).second << page_->output(1, "stderr");

  const std::string index = get(port, "/");
  EXPECT_TRUE(index.starts_with("HTTP/1.1 200 Static\r\nContent-Type: text/html; charset=utf-8\r\n"))
      << index;
  EXPECT_NE(index.find("<h1>Static</h1>"), std::string::npos);
  EXPECT_TRUE(get(port, "/style.css").ends_with("h1 { color: teal; }\n"));
  for (const std::string target : {"/../outside.css", "/%2e%2e/outside.css", "/linked.css", "/missing.png"}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(get(port, target).starts_with("HTTP/1.1 404 Static\r\n"));
  }

  // The user stops the Run once the review has asked the service about it: stopping earlier is a
  // Run that was never reviewed, which is not what this test is about.
  const auto asked_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (observations().empty() && std::chrono::steady_clock::now() < asked_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto [stop_ok, stop] = page_->call(2, "stop_runtime", {{"runId", run_id}});
  ASSERT_TRUE(stop_ok) << stop;
  auto [ok, reply] = page_->reply(1);
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply["status"], "STOPPED");
  // No program starts, so there is no "running" phase: the page's address announces the start.
  EXPECT_EQ(page_->phases(1), (std::vector<std::string>{"confirm", "finished"}));
  EXPECT_TRUE(testing::numbered_without_gaps(page_->run_events(1), run_id));
  EXPECT_EQ(get(port, "/"), "no connection");  // the listener ended with the Run
  // The review saw the Run's listener and the page it announced.
  const auto seen = observations();
  ASSERT_FALSE(seen.empty());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(seen.back()["owned_listeners"], Json::array({"127.0.0.1:" + std::to_string(port)}));
  EXPECT_EQ(seen.back()["reported_urls"], Json::array({url}));
}

TEST_F(WebRun, AStaticPageWithAMissingAssetIsJudgedAndTheFailedCheckFailsTheRun) {
  runtime::testing::TempProject home;
  store_root_ = home.root() / "Reference";
  ASSERT_NO_FATAL_FAILURE(open_site("static_site"));
  grant(Json::array({testing::operation_value("static-html", {}, "index.html", {"index.html"})}));
  const std::uint16_t port = runtime::runs::static_site_port(page_->project_id());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  decide({probe_decision(Json::array({probe_of("DOCUMENT", url)})),
          probe_decision(
              Json::array({probe_of("ASSET", url + "style.css"), probe_of("ASSET", url + "missing.png")})),
          failed_check(
              Json::array({{{"path", "/missing.png"}, {"code", "ASSET_MISSING"}, {"http_status", 404}}}))});

  const std::string run_id = core::new_uuid_v4();
  auto [ok, reply] = page_->call(1, "start_runtime", page_->start_args(run_id, "run", {}, 1));
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply["status"], "FAILED");
  EXPECT_TRUE(reply["exitCode"].is_null());

  const auto seen = observations();
  ASSERT_EQ(seen.size(), 3u);
  const Json document = status_of(seen[1], url);
  EXPECT_EQ(document["status"], 200);
  EXPECT_EQ(document["html_document_detected"], true);
  EXPECT_EQ(document["assets"], (Json{url + "style.css", url + "missing.png"}));
  EXPECT_EQ(status_of(seen[2], url + "style.css")["status"], 200);
  EXPECT_EQ(status_of(seen[2], url + "missing.png")["status"], 404);

  const auto checks = events_of_kind(1, "web_check");
  ASSERT_EQ(checks.size(), 1u);
  const Json check = Json::parse(checks[0]["text"].get<std::string>());
  EXPECT_EQ(check["run_id"], run_id);
  EXPECT_EQ(check["status"], "FAILED");
  const std::string findings = page_->output(1, "stderr");
  EXPECT_TRUE(findings.starts_with("Kovra ตรวจหน้าเว็บจริงหลัง Run พบปัญหา")) << findings;
  EXPECT_NE(findings.find("GET /missing.png: ASSET_MISSING · HTTP 404\n"), std::string::npos) << findings;
  EXPECT_EQ(check["message"], findings);
  // The check's report is kept beside the local store, named by the run, private to the user.
  EXPECT_EQ(check["storage"]["status"], "SAVED") << check["storage"];
  const fs::path report = home.root() / "runtime-reviews" / (run_id + ".json");
  EXPECT_EQ(check["storage"]["path"], report.string());
  EXPECT_EQ(fs::status(report).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The Run's own record carries the failed check for the next request.
  EXPECT_EQ(page_->observations().back()["web_check"]["status"], "FAILED");
}

TEST_F(WebRun, ADecisionTheReviewCannotFollowFailsTheRunWithALocalCheck) {
  ASSERT_NO_FATAL_FAILURE(open_site("static_site"));
  grant(Json::array({testing::operation_value("static-html", {}, "index.html", {"index.html"})}));
  struct Case {
    const char* name;
    std::optional<Json> decision;  // none: the service's route is missing
    const char* code;
  };
  const Case cases[] = {
      {"service unreachable", std::nullopt, "WEB_AUTHORITY_UNAVAILABLE"},
      {"STOP while the Run listens", Json{{"command", "STOP"}, {"url", nullptr}},
       "WEB_REVIEW_POLICY_UNAVAILABLE"},
      {"PROBE under another policy", Json{{"command", "PROBE"}, {"policy", "ANY_GET"}, {"url", nullptr}},
       "WEB_REVIEW_POLICY_UNAVAILABLE"},
  };
  std::uint64_t channel = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++channel;
    if (c.decision) {
      decide({*c.decision});
    } else {
      service_.route(std::string(fixture::kAuthorityDecideRoute),
                     [](const fixture::RecordedRequest&) { return fixture::Reply::json(503, "{}"); });
    }
    auto [ok, reply] =
        page_->call(channel, "start_runtime", page_->start_args(core::new_uuid_v4(), "run", {}, channel));
    ASSERT_TRUE(ok) << reply;
    EXPECT_EQ(reply["status"], "FAILED");
    const auto checks = events_of_kind(channel, "web_check");
    ASSERT_EQ(checks.size(), 1u);
    const Json check = Json::parse(checks[0]["text"].get<std::string>());
    EXPECT_EQ(check["authority"], "KOVRA_WEB_REVIEW_AGENT");
    EXPECT_EQ(check["status"], "INCOMPLETE");
    EXPECT_EQ(check["provider_attempts"], 0);
    EXPECT_EQ(check["diagnostics"], (Json::array({{{"path", "/"}, {"code", c.code}}})));
    EXPECT_NE(page_->output(channel, "stderr").find(std::string("GET /: ") + c.code + " · HTTP null\n"),
              std::string::npos);
  }
}

// A port nothing listens on at the moment, for the Node server to take.
std::uint16_t free_port() {
  runtime::runs::Socket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST_F(WebRun, ANodeServersPrintedPageIsFetchedJudgedAndAFailedCheckStopsIt) {
  open("node_web");
  const std::string port = std::to_string(free_port());
  grant(Json::array({testing::operation_value("node", {"server.js", port}, "package.json",
                                              {"package.json", "server.js"})}));
  const std::string printed = "http://localhost:" + port + "/";
  const std::string bound = "http://127.0.0.1:" + port + "/";
  decide({probe_decision(Json::array({probe_of("DOCUMENT", printed)})),
          failed_check(Json::array({{{"path", "/"}, {"code", "BLANK_PAGE"}}}))});

  const std::string run_id = core::new_uuid_v4();
  auto [ok, reply] = page_->call(1, "start_runtime", page_->start_args(run_id, "run", {}, 1));
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply["status"], "FAILED");  // stopped by the review, failed by its check
  EXPECT_NE(page_->output(1, "stdout").find("Local:   " + printed), std::string::npos);

  const auto seen = observations();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["owned_listeners"], Json::array({"127.0.0.1:" + port}));
  EXPECT_EQ(seen[1]["reported_urls"], Json::array({bound}));
  const Json document = status_of(seen[1], bound);
  EXPECT_EQ(document["status"], 200);
  EXPECT_EQ(document["content_type"], "text/html");
  EXPECT_EQ(document["html_document_detected"], true);
  EXPECT_EQ(document["assets"], Json::array({bound + "app.js"}));
  EXPECT_NE(page_->output(1, "stderr").find("GET /: BLANK_PAGE · HTTP null\n"), std::string::npos);
  EXPECT_FALSE(page_->run_active());
  EXPECT_EQ(get(static_cast<std::uint16_t>(std::stoi(port)), "/"), "no connection");  // the server is gone
}

TEST_F(WebRun, APassedCheckOpensThePageAndRecordsItForTheRun) {
  open("node_web");
  const std::string port = std::to_string(free_port());
  grant(Json::array({testing::operation_value("node", {"server.js", port}, "package.json",
                                              {"package.json", "server.js"})}));
  const std::string bound = "http://127.0.0.1:" + port + "/";
  decide({{{"command", "OPEN"},
           {"url", "http://localhost:" + port + "/"},
           {"web_check", {{"authority", "KOVRA_WEB_REVIEW_AGENT"}, {"status", "PASSED"}}}}});

  const std::string run_id = core::new_uuid_v4();
  page_->start(1, "start_runtime", page_->start_args(run_id, "run", {}, 1));
  ASSERT_TRUE(page_->wait_for_output(1, "stdout", "Local:"));
  // Waits for the review's "opened" event (fixture mode: no browser starts).
  for (int i = 0; i < 600 && events_of_kind(1, "preview").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto previews = events_of_kind(1, "preview");
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0]["text"], "opened");
  EXPECT_EQ(previews[0]["url"], bound);
  {
    auto data = page_->states.runs->lock();
    ASSERT_TRUE((*data)->active && (*data)->active->preview);
    EXPECT_EQ((*data)->active->preview->url, bound);
  }
  auto [stop_ok, stop] = page_->call(2, "stop_runtime", {{"runId", run_id}});
  ASSERT_TRUE(stop_ok) << stop;
  auto [ok, reply] = page_->reply(1);
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply["status"], "STOPPED");  // a passed check leaves the Run's own end
}

}  // namespace
}  // namespace kovra::app
