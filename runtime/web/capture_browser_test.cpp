// Real captures: the capture run with its real helper and Debian's Chromium, every connection through
// the gateway to a loopback HTTPS fixture (reachable only under the test build's loopback policy).
// A plain page yields the overview, region and screenshot fragments; a page that reaches for a
// private address or a download gets them cut off with their audit lines; every request that reaches
// a site, downloads the page starts among them, passed the interception; what a page opens beside
// its intercepted requests (a WebSocket, a preconnection, a WebRTC relay, speculative loading) never
// leaves; a flood of denied requests crowds out no tunnel and the cut audit says so; a page that
// starts workers is captured; a page that sends the browser on (a redirect, its script, an instant
// meta refresh) is captured where it lands; a request the browser gave up ends only that request;
// every request let out has one verdict with its grant, and no tunnel's line names a request it
// cannot know it carried; a page whose resource never answers runs past the request budget and
// fails. The gateway looks up no name (the test's resolver answers loopback addresses only), no
// browser process outlives a capture, and nothing of a capture is left in the temporary folder,
// however it ends.
#include "runtime/web/capture_browser.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/scoped_env_test.hpp"
#include "runtime/web/address_policy_test_support.hpp"
#include "runtime/web/capture_run.hpp"
#include "runtime/web/gateway.hpp"
#include "runtime/web/testdata/capture_recipe.hpp"
#include "runtime/web/testdata/https_fixture.hpp"

#ifdef KOVRA_CAPTURE_HELPER
namespace kovra::runtime::web {
namespace {

using core::Json;
namespace fs = std::filesystem;
using Pages = std::map<std::string, testing::FixturePage>;

// Processes whose command line names a profile folder below `temp`.
std::vector<std::string> browsers_below(const fs::path& temp) {
  std::vector<std::string> found;
  const std::string needle = (temp / "kovra-web-").string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH): copying through the stream
    // buffer takes that as an empty command line where reading through an iterator would throw.
    std::ifstream in(entry.path() / "cmdline");
    std::ostringstream cmdline;
    cmdline << in.rdbuf();
    if (cmdline.str().find(needle) != std::string::npos) found.push_back(name);
  }
  return found;
}

constexpr const char* kPage = R"(<!doctype html><html><head><title>Kovra fixture</title></head><body>
<header aria-label="Top">Fixture header</header><nav id="menu">Home About</nav>
<main><h1>Hello capture</h1><p>Body text.</p></main><aside style="display:none">hidden</aside>
<footer>Footer text</footer></body></html>)";

// A loopback port that counts the connections that reach it.
class SideListener {
 public:
  SideListener() {
    auto bound = bind_gateway_listener();
    EXPECT_TRUE(bound.has_value());
    listener_ = std::move(bound->first);
    port_ = bound->second;
    thread_ = std::thread([this] {
      while (!stopping_) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        core::UniqueFd accepted{::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
        if (accepted) ++connections_;
      }
    });
  }
  ~SideListener() {
    stopping_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }

 private:
  core::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

// A stand-in browser on the DevTools pipe (descriptors 3 and 4), for messages Chromium would not send,
// or not at a time a test can choose: it answers every command with the result of its case, or an
// empty one, or with an error when the case names the command among its errors, and sends the case's
// own messages just before it answers the command the case names. A case with page facts shows a
// page: its ready state is "complete" and its facts are those of the case.
constexpr const char* kStandInBrowser = R"PY(#!/usr/bin/env python3
import json, os, sys
case = json.load(open(sys.argv[0] + ".case"))
results = {"Target.getTargets": {"targetInfos": [{"targetId": "T", "type": "page"}]},
           "Target.attachToTarget": {"sessionId": "S"},
           "Page.getFrameTree": {"frameTree": {"frame": {"id": "F"}}}}
results.update(case["results"])
def result_of(command):
    if command["method"] == "Runtime.evaluate" and "facts" in case:
        ready = command["params"]["expression"].endswith("document.readyState")
        return {"result": {"type": "object", "value": "complete" if ready else case["facts"]}}
    return results.get(command["method"], {})
pending = b""
while True:
    chunk = os.read(3, 65536)
    if not chunk:
        break
    pending += chunk
    while b"\0" in pending:
        text, pending = pending.split(b"\0", 1)
        command = json.loads(text)
        if command["method"] == case["before"]:
            for message in case["send"] if isinstance(case["send"], list) else [case["send"]]:
                os.write(4, message.encode() + b"\0")
        if command["method"] in case.get("errors", []):
            reply = {"id": command["id"], "error": {"code": -32602, "message": "Invalid InterceptionId."}}
        else:
            reply = {"id": command["id"], "result": result_of(command)}
        if "sessionId" in command:
            reply["sessionId"] = command["sessionId"]
        os.write(4, json.dumps(reply).encode() + b"\0")
)PY";

Json with_javascript(Json command) {
  command["allow_javascript"] = true;
  return command;
}

// The names in a folder.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// The reasons of the lines that speak of one request let out: its verdict, and what became of its answer.
const std::set<std::string> kRequestReasons = {"ALLOWED",       "REDIRECT",       "DOWNLOAD",
                                               "RESPONSE_SIZE", "RESPONSE_ERROR", "REDIRECT_LOCATION",
                                               "REDIRECT_URL"};

class WebCaptureBrowser : public ::testing::Test {
 protected:
  static constexpr const char* kUserFolders[] = {"TMPDIR",          "HOME",           "XDG_DATA_HOME",
                                                 "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                                                 "XDG_RUNTIME_DIR"};

  void SetUp() override {
    char pattern[] = "/tmp/kovra-capture-browser-XXXXXX";
    temp_ = ::mkdtemp(pattern);
    // The system's temporary folder and the user's home, data, configuration, cache, state and
    // runtime folders as this test alone sees them, so that whatever a capture reads or leaves there
    // is seen, and nothing another process leaves in /tmp is taken for it.
    char user_pattern[] = "/tmp/kovra-capture-user-XXXXXX";
    user_folders_ = ::mkdtemp(user_pattern);
    for (const char* name : kUserFolders) {
      fs::create_directory(user_folders_ / name);
      fs::permissions(user_folders_ / name, fs::perms::owner_all);  // as a runtime folder must be
      user_environment_.emplace_back(
          std::make_unique<test::ScopedEnv>(name, (user_folders_ / name).string()));
    }
  }
  void TearDown() override {
    EXPECT_TRUE(browsers_below(temp_).empty());
    EXPECT_TRUE(fs::is_empty(temp_));
    // Nothing of a capture is left behind, and the browser made nothing of its own in the user's
    // folders (a certificate store in the home, the desktop settings' cache in the runtime folder).
    for (const char* name : kUserFolders)
      EXPECT_EQ(entries(user_folders_ / name), std::vector<std::string>{}) << name;
    user_environment_.clear();
    fs::remove_all(temp_);
    fs::remove_all(user_folders_);
  }
  CaptureSetup setup(const testing::HttpsFixture& site) {
    CaptureSetup s;
    s.policy = WebAddressPolicyTestAccess::loopback_policy();
    s.helper_program = KOVRA_CAPTURE_HELPER;
    s.helper_arguments = {site.spki_hash(), temp_.string()};
    s.temp_folder = temp_;
    s.audit = [this](std::string_view line) {
      const std::lock_guard hold(mutex_);
      audit_.emplace_back(line);
    };
    // Only loopback addresses are ever looked up; any name the gateway were asked for is kept.
    s.resolve = [this](const std::string& host,
                       std::uint16_t port) -> std::expected<std::vector<sockaddr_storage>, GatewayIoError> {
      {
        const std::lock_guard hold(mutex_);
        looked_up_.push_back(host);
      }
      auto ip = parse_ip_address(host);
      if (!ip || !WebAddressPolicyTestAccess::is_loopback(*ip))
        return std::unexpected(GatewayIoError{"Uncategorized", std::nullopt});
      return resolve_with_system(host, port);
    };
    return s;
  }
  // The stand-in browser (kStandInBrowser), acting out `act`; removed by `remove_stand_in_browser`.
  fs::path stand_in_browser(const Json& act) {
    const fs::path browser = temp_ / "stand-in-browser";
    std::ofstream(browser) << kStandInBrowser;
    fs::permissions(browser, fs::perms::owner_all);
    std::ofstream(browser.string() + ".case") << act.dump();
    return browser;
  }
  void remove_stand_in_browser() {
    fs::remove(temp_ / "stand-in-browser");
    fs::remove(temp_ / "stand-in-browser.case");
  }
  std::vector<std::string> looked_up() {
    const std::lock_guard hold(mutex_);
    return looked_up_;
  }
  // Whether a line of this action and reason was re-logged (a request's verdict also names its grant).
  bool relogged(std::string_view action, std::string_view reason) {
    const std::lock_guard hold(mutex_);
    return std::any_of(audit_.begin(), audit_.end(), [&](const std::string& line) {
      Json entry = Json::parse(line);
      entry.erase("grant");
      return entry == Json{{"action", action}, {"reason", reason}, {"stage", "WEB_GATEWAY_AUDIT"}};
    });
  }

  std::vector<Json> audit_lines() {
    const std::lock_guard hold(mutex_);
    std::vector<Json> parsed;
    for (const std::string& line : audit_) parsed.push_back(Json::parse(line));
    return parsed;
  }
  // The grants of the requests let out, in order: one verdict, Fetch "ALLOWED", each.
  std::vector<int> let_out() {
    std::vector<int> grants;
    for (const Json& entry : audit_lines())
      if (entry.value("reason", "") == "ALLOWED") grants.push_back(entry.value("grant", 0));
    return grants;
  }
  // The lines of the tunnels the gateway opened, in order.
  std::vector<Json> tunnels() {
    std::vector<Json> opened;
    for (const Json& entry : audit_lines())
      if (entry.value("reason", "") == "TUNNEL_OPENED") opened.push_back(entry);
    return opened;
  }

  fs::path temp_;
  fs::path user_folders_;
  std::vector<std::unique_ptr<test::ScopedEnv>> user_environment_;
  std::mutex mutex_;
  std::vector<std::string> audit_;
  std::vector<std::string> looked_up_;
  core::CancellationToken cancel_;
};

Json blocked_requests(const Json& result) {
  return Json::parse(result["fragments"][0]["content"].get<std::string>())["gateway"]["blocked_requests"];
}

bool holds(const Json& list, std::string_view text) {
  return std::find(list.begin(), list.end(), Json(text)) != list.end();
}

TEST_F(WebCaptureBrowser, PageYieldsOverviewRegionsAndScreenshot) {
  testing::HttpsFixture site(Pages{{"/", {kPage}}});
  auto result = capture_web_page(testing::capture_recipe(site.url("/")), cancel_, setup(site));
  ASSERT_TRUE(result.has_value()) << result.error().code << " " << ::testing::PrintToString(audit_);
  const Json& fragments = (*result)["fragments"];
  std::vector<std::string> ids;
  for (const Json& f : fragments) ids.push_back(f["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"overview", "region-0", "region-1", "region-2", "region-3",
                                           "screenshot"}));
  EXPECT_EQ(fragments[0]["label"], "Kovra fixture");
  EXPECT_EQ(fragments[0]["url"], site.url("/"));
  EXPECT_EQ(fragments[1]["label"], "header Top");
  EXPECT_EQ(fragments[2]["label"], "nav menu");
  EXPECT_EQ(fragments[4]["label"], "footer Footer text");
  const Json overview = Json::parse(fragments[0]["content"].get<std::string>());
  EXPECT_EQ(overview["title"], "Kovra fixture");
  EXPECT_EQ(overview["viewport"], Json::array({1280, 900}));
  EXPECT_NE(overview["visibleText"].get<std::string>().find("Hello capture"), std::string::npos);
  EXPECT_EQ(overview["gateway"]["javascript_enabled"], false);
  EXPECT_EQ(Json::parse(fragments[3]["content"].get<std::string>())["tag"], "main");
  const Json& shot = fragments[5];
  EXPECT_EQ(shot["kind"], "SCREENSHOT");
  EXPECT_EQ(shot["image"]["mime_type"], "image/jpeg");
  const auto jpeg = core::base64_decode(shot["image"]["data"].get<std::string>());
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_TRUE(jpeg->starts_with("\xFF\xD8"));
  EXPECT_TRUE(relogged("Fetch", "ALLOWED"));
}

TEST_F(WebCaptureBrowser, PrivateAddressAndDownloadAreCutOffWithTheirAuditLines) {
  testing::HttpsFixture site(Pages{
      {"/",
       {R"(<!doctype html><title>Guarded</title><main>Guarded page<img src="https://10.0.0.1/a.png">)"
        R"(<img src="/file.bin"></main>)"}},
      {"/file.bin",
       {"binary",
        "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=f.bin\r\n"}}});
  auto result = capture_web_page(testing::capture_recipe(site.url("/")), cancel_, setup(site));
  ASSERT_TRUE(result.has_value()) << result.error().code << " " << ::testing::PrintToString(audit_);
  const Json overview = Json::parse((*result)["fragments"][0]["content"].get<std::string>());
  const Json blocked = overview["gateway"]["blocked_requests"];
  EXPECT_NE(std::find(blocked.begin(), blocked.end(), Json("URL")), blocked.end()) << blocked.dump();
  EXPECT_NE(std::find(blocked.begin(), blocked.end(), Json("DOWNLOAD")), blocked.end()) << blocked.dump();
  EXPECT_TRUE(relogged("Deny", "URL"));
  EXPECT_TRUE(relogged("Deny", "DOWNLOAD"));
}

// Downloads the page starts itself, by links with the download attribute in the page and in a frame
// made without a request of its own, on a site that keeps its connections open, so that the browser
// would send them over the tunnel it already has: every request that reaches the site passed the
// interception (its answer has its verdict among the audit lines), and every connection the site
// accepts is a tunnel the gateway recorded with a grant of its own.
TEST_F(WebCaptureBrowser, EveryRequestThatReachesTheSitePassedTheInterception) {
  struct Case {
    std::string name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"links", R"(<a id="a1" href="/d1.bin" download>1</a><a id="a2" href="/d2.bin" download>2</a>
<a id="a3" href="/plain.bin" download>3</a><script>
addEventListener('load', () => { for (const id of ['a1', 'a2', 'a3']) document.getElementById(id).click(); });
</script>)"},
      {"frame", R"(<iframe srcdoc="<a id=x href=/d1.bin download>x</a><a id=y href=/plain.bin download>y</a>
<script>document.getElementById('x').click(); document.getElementById('y').click();</script>"></iframe>)"},
  };
  const std::string attachment =
      "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=d.bin\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard hold(mutex_);
      audit_.clear();
    }
    testing::HttpsFixture site(
        Pages{{"/", {"<!doctype html><title>Downloads</title><main>Downloads</main>" + c.body}},
              {"/d1.bin", {"one", attachment}},
              {"/d2.bin", {"two", attachment}},
              {"/plain.bin", {"plain", "Content-Type: application/octet-stream\r\n"}}},
        testing::HttpsFixture::Connections::KeepAlive);
    auto result =
        capture_web_page(with_javascript(testing::capture_recipe(site.url("/"))), cancel_, setup(site));
    ASSERT_TRUE(result.has_value()) << result.error().code << " " << ::testing::PrintToString(audit_);
    EXPECT_EQ((*result)["fragments"][0]["label"], "Downloads");
    const auto requested = site.requested();
    EXPECT_EQ(requested.size(), let_out().size())
        << ::testing::PrintToString(requested) << " " << ::testing::PrintToString(audit_);
    EXPECT_EQ(static_cast<int>(tunnels().size()), site.connections()) << ::testing::PrintToString(audit_);
  }
}

// Every request let out has exactly one verdict, Fetch "ALLOWED" with its grant, written as it is let
// out, whatever becomes of it: the page aborts its fetches, its XHR and its image while the site has
// not answered; a document's requests still wait when the page moves on (a redirect on the way, a
// keepalive fetch as it leaves); a request goes out on a connection kept open. Every line about a
// request names its grant. A tunnel's line names no request, which the gateway cannot see: it gives
// its host and port and the grants of that target open when it opened, each one a request let out.
// On the kept-alive site, the page's request opens the first tunnel, the next one goes out on it
// (its grant lapses unused), and the site then closes the connection: the third opens a tunnel that
// only it can have opened.
TEST_F(WebCaptureBrowser, EveryRequestLetOutHasOneVerdictAndNoTunnelNamesARequestItCannotKnow) {
  struct Case {
    std::string name;
    Pages pages;
    testing::HttpsFixture::Connections connections;
    std::string label;                // of the page captured
    bool all_reach_the_site;          // every request let out reaches the site
    std::vector<Json> tunnel_grants;  // the grants each tunnel lists, where the page fixes them
  };
  const testing::FixturePage hang{"", "Content-Type: text/plain\r\n", 200, true};
  const std::vector<Case> cases = {
      {"aborted",
       {{"/",
         {R"(<!doctype html><title>Aborted</title><link rel="icon" href="data:,"><main>Aborted</main><script>
const stop = new AbortController();
for (const path of ['/slow-1', '/slow-2', '/slow-3']) fetch(path, {signal: stop.signal}).catch(() => {});
const xhr = new XMLHttpRequest();
xhr.open('GET', '/slow-4');
xhr.send();
const image = new Image();
image.src = '/slow-5.png';
document.body.append(image);
setTimeout(() => { stop.abort(); xhr.abort(); image.remove(); image.src = ''; }, 700);
</script>)"}},
        {"/slow-1", hang},
        {"/slow-2", hang},
        {"/slow-3", hang},
        {"/slow-4", hang},
        {"/slow-5.png", hang}},
       testing::HttpsFixture::Connections::CloseAfterEachAnswer,
       "Aborted",
       true,
       {}},
      {"navigated away",
       {{"/", {R"(<!doctype html><title>Leaving</title><link rel="icon" href="data:,"><main>Leaving
<img src="/slow-a.png"></main><script>
fetch('/slow-b').catch(() => {});
addEventListener('pagehide', () => fetch('/bye', {keepalive: true}));
setTimeout(() => { location.href = '/next'; }, 500);
</script>)"}},
        {"/slow-a.png", hang},
        {"/slow-b", hang},
        {"/bye", {"bye", "Content-Type: text/plain\r\n"}},
        {"/next", {"", "Location: /landed\r\n", 302}},
        {"/landed", {kPage}}},
       testing::HttpsFixture::Connections::CloseAfterEachAnswer,
       "Kovra fixture",
       false,
       {}},
      {"kept alive",
       {{"/", {R"(<!doctype html><title>Tunnels</title><link rel="icon" href="data:,"><main>Tunnels</main>
<script>
addEventListener('load', () => fetch('/kept').then((r) => r.text()).then(() => fetch('/later')));
</script>)"}},
        {"/kept", {"kept", "Content-Type: text/plain\r\n", 200, false, true}},
        {"/later", {"later", "Content-Type: text/plain\r\n"}}},
       testing::HttpsFixture::Connections::KeepAlive,
       "Tunnels",
       true,
       {Json::array({1}), Json::array({3})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard hold(mutex_);
      audit_.clear();
    }
    testing::HttpsFixture site(c.pages, c.connections);
    auto result =
        capture_web_page(with_javascript(testing::capture_recipe(site.url("/"))), cancel_, setup(site));
    ASSERT_TRUE(result.has_value()) << result.error().code << " " << ::testing::PrintToString(audit_);
    EXPECT_EQ((*result)["fragments"][0]["label"], c.label);
    const auto requested = site.requested();
    // A request let out may still never reach the site (the keepalive fetch of a page already left
    // finds no tunnel), but none reaches it without its verdict.
    const std::vector<int> allowed = let_out();
    EXPECT_GE(allowed.size(), requested.size())
        << ::testing::PrintToString(requested) << " " << ::testing::PrintToString(audit_);
    if (c.all_reach_the_site) {
      EXPECT_EQ(allowed.size(), requested.size());
    }
    const std::set<int> granted(allowed.begin(), allowed.end());
    EXPECT_EQ(granted.size(), allowed.size()) << ::testing::PrintToString(audit_);
    for (const Json& entry : audit_lines()) {
      if (kRequestReasons.contains(entry.value("reason", ""))) {
        EXPECT_TRUE(entry.contains("grant")) << entry.dump();
      }
    }
    const std::vector<Json> opened = tunnels();
    EXPECT_EQ(static_cast<int>(opened.size()), site.connections()) << ::testing::PrintToString(audit_);
    Json listed = Json::array();
    for (const Json& tunnel : opened) {
      EXPECT_FALSE(tunnel.contains("grant")) << tunnel.dump();
      EXPECT_EQ(tunnel.value("host", ""), "127.0.0.1");
      EXPECT_EQ(tunnel.value("port", 0), site.port());
      const Json grants = tunnel.value("open_grants", Json());
      EXPECT_TRUE(grants.is_array() && !grants.empty()) << tunnel.dump();
      for (const Json& grant : grants.is_array() ? grants : Json::array()) {
        EXPECT_TRUE(granted.contains(grant.get<int>())) << tunnel.dump();
      }
      listed.push_back(grants);
    }
    if (!c.tunnel_grants.empty()) {
      EXPECT_EQ(listed, Json(c.tunnel_grants));
    }
  }
}

// A WebSocket to the page's own host and port, a preconnection and a WebRTC relay over TCP to a
// loopback port nothing was let through to: none of them reaches anything, each is audited.
TEST_F(WebCaptureBrowser, WhatThePageOpensBesideItsRequestsNeverLeaves) {
  SideListener side;
  testing::HttpsFixture site(Pages{});  // the page names the site's port: set below, before the capture
  const std::string side_address = "127.0.0.1:" + std::to_string(side.port());
  site.set_page("/", {R"(<!doctype html><title>Side ways</title><link rel="preconnect" href="https://)" +
                      side_address + R"("><main>Side ways</main><script>
const socket = new WebSocket('wss://127.0.0.1:)" +
                      std::to_string(site.port()) + R"(/ws');
const relay = new RTCPeerConnection({iceServers: [
  {urls: 'turn:)" + side_address +
                      R"(?transport=tcp', username: 'u', credential: 'p'}]});
relay.createDataChannel('d');
relay.createOffer().then((offer) => relay.setLocalDescription(offer));
</script>)"});
  auto result =
      capture_web_page(with_javascript(testing::capture_recipe(site.url("/"))), cancel_, setup(site));
  ASSERT_TRUE(result.has_value()) << result.error().code << " " << ::testing::PrintToString(audit_);
  const auto requested = site.requested();
  EXPECT_EQ(std::count(requested.begin(), requested.end(), "/ws"), 0) << ::testing::PrintToString(requested);
  EXPECT_EQ(side.connections(), 0);
  EXPECT_TRUE(holds(blocked_requests(*result), "RESOURCE_TYPE")) << blocked_requests(*result).dump();
  EXPECT_TRUE(relogged("Deny", "TARGET_NOT_GRANTED")) << ::testing::PrintToString(audit_);
  for (const std::string& name : looked_up()) EXPECT_EQ(name, "127.0.0.1");
}

// Speculative loading opens connections and fetches documents that no intercepted request asked
// for: a preconnection to the page's own site, a speculation rule's prefetch (whose answer redirects
// to a private address) and prerender. None of them reaches the site, each connection the site
// accepts carries one of the page's requests, and the page is captured.
TEST_F(WebCaptureBrowser, SpeculativeLoadingNeverReachesTheSite) {
  struct Case {
    std::string name;
    std::string head;  // the page's head, after the site's address has replaced SITE
    bool javascript;
  };
  const std::vector<Case> cases = {
      {"preconnect",
       R"(<link rel="preconnect" href="SITE"><link rel="dns-prefetch" href="SITE">)"
       R"(<link rel="preconnect" href="SITE/other">)",
       false},
      {"speculation rules", R"(<script type="speculationrules">{"prefetch": [{"source": "list",
  "urls": ["/prefetched"], "eagerness": "immediate"}], "prerender": [{"source": "list",
  "urls": ["/prerendered"], "eagerness": "immediate"}]}</script>)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HttpsFixture site(Pages{{"/pixel.png", {"not an image", "Content-Type: image/png\r\n"}},
                                     {"/prefetched", {"", "Location: https://10.0.0.1/\r\n", 302}},
                                     {"/prerendered", {"<!doctype html><title>Prerendered</title>"}}});
    std::string head = c.head;
    const std::string origin = "https://127.0.0.1:" + std::to_string(site.port());
    for (auto at = head.find("SITE"); at != std::string::npos; at = head.find("SITE"))
      head.replace(at, 4, origin);
    site.set_page("/", {"<!doctype html><html><head><title>Speculative</title>" + head +
                        R"(</head><body><main>Speculative<img src="/pixel.png"></main></body></html>)"});
    Json command = testing::capture_recipe(site.url("/"));
    if (c.javascript) command = with_javascript(command);
    auto result = capture_web_page(command, cancel_, setup(site));
    ASSERT_TRUE(result.has_value()) << result.error().code << " " << ::testing::PrintToString(audit_);
    EXPECT_EQ((*result)["fragments"][0]["label"], "Speculative");
    const auto requested = site.requested();
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "/pixel.png"), 1);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "/prefetched"), 0);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "/prerendered"), 0);
    // Each connection carries a request: none was opened ahead of one.
    EXPECT_EQ(site.connections(), static_cast<int>(requested.size())) << ::testing::PrintToString(requested);
  }
}

// A page that floods denied requests writes more audit lines than the run keeps; the request it
// makes afterwards, to a second site, still gets its tunnel, and the re-logged audit says where it
// was cut. The result's own audit list holds every denial.
TEST_F(WebCaptureBrowser, AuditFloodNeitherCrowdsOutLaterTunnelsNorGoesUnsaid) {
  testing::HttpsFixture late(Pages{{"/late.png", {"not an image", "Content-Type: image/png\r\n"}}});
  testing::HttpsFixture site(Pages{});
  constexpr int kDenied = 900;  // about 87,000 bytes of audit lines
  std::string page = "<!doctype html><title>Flood</title><main>Flood";
  for (int k = 0; k < kDenied; ++k)
    page += R"(<img src="https://10.0.0.1/)" + std::to_string(k) + R"(.png">)";
  page += R"(</main><script>
addEventListener('load', () => {
  const image = new Image();
  image.src = ')" +
          late.url("/late.png") +
          R"(';
  document.body.append(image);
});
</script>)";
  site.set_page("/", {page});
  CaptureSetup s = setup(site);
  s.helper_arguments[0] = site.spki_hash() + "," + late.spki_hash();
  auto result = capture_web_page(with_javascript(testing::capture_recipe(site.url("/"))), cancel_, s);
  ASSERT_TRUE(result.has_value()) << result.error().code << " " << ::testing::PrintToString(audit_);
  const Json blocked = blocked_requests(*result);
  EXPECT_EQ(std::count(blocked.begin(), blocked.end(), Json("URL")), kDenied);
  EXPECT_EQ(late.requested(), (std::vector<std::string>{"/late.png"}));
  const std::lock_guard hold(mutex_);
  ASSERT_FALSE(audit_.empty());
  EXPECT_EQ(audit_.back(), R"({"action":"Deny","reason":"AUDIT_LIMIT","stage":"WEB_GATEWAY_AUDIT"})");
  EXPECT_LT(std::count(audit_.begin(), audit_.end(),
                       R"({"action":"Deny","reason":"URL","stage":"WEB_GATEWAY_AUDIT"})"),
            kDenied);
}

// Dedicated workers attach to the capture on their own and cannot be closed: they are held, never
// run (the worker's own request never reaches the site), and the page is captured.
TEST_F(WebCaptureBrowser, PageThatStartsWorkersIsCaptured) {
  testing::HttpsFixture site(
      Pages{{"/", {R"HTML(<!doctype html><title>Workers</title><main>Workers</main><script>
new Worker('/worker.js');
new Worker(URL.createObjectURL(new Blob(["fetch('/from-blob-worker')"], {type: 'text/javascript'})));
</script>)HTML"}},
            {"/worker.js", {"fetch('/from-worker');", "Content-Type: text/javascript\r\n"}}});
  auto result =
      capture_web_page(with_javascript(testing::capture_recipe(site.url("/"))), cancel_, setup(site));
  ASSERT_TRUE(result.has_value()) << result.error().code << " " << ::testing::PrintToString(audit_);
  EXPECT_EQ((*result)["fragments"][0]["label"], "Workers");
  EXPECT_TRUE(holds(blocked_requests(*result), "CHILD_TARGET")) << blocked_requests(*result).dump();
  const auto requested = site.requested();
  EXPECT_EQ(std::count(requested.begin(), requested.end(), "/from-worker"), 0);
  EXPECT_EQ(std::count(requested.begin(), requested.end(), "/from-blob-worker"), 0);
}

// Every message or reply without the members the helper reads fails the capture with the audit
// line of the exchange it arrived in, and the helper's failure line, instead of ending the helper
// by an unchecked access.
TEST_F(WebCaptureBrowser, MalformedDevtoolsMessagesFailTheCaptureWithTheirAuditLines) {
  struct Case {
    std::string before;  // the command before whose reply `send` arrives
    std::string send;
    Json results;  // replies of the stand-in's own
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"Page.enable",
       R"({"sessionId":"S","method":"Network.responseReceived","params":{"type":"Document","frameId":"F"}})",
       Json::object(), "PAGE_ENABLE_TIMEOUT"},
      {"Page.enable",
       R"({"sessionId":"S","method":"Network.responseReceived","params":{"type":"Document","frameId":"F","response":"x"}})",
       Json::object(), "PAGE_ENABLE_TIMEOUT"},
      {"Page.enable",
       R"({"sessionId":"S","method":"Network.responseReceived","params":{"type":"Document","frameId":"F","response":{"status":1e300}}})",
       Json::object(), "PAGE_ENABLE_TIMEOUT"},
      {"Page.enable", R"({"sessionId":"S","method":"Fetch.requestPaused","params":{}})", Json::object(),
       "PAGE_ENABLE_TIMEOUT"},
      {"Page.enable", R"({"sessionId":"S","method":"Fetch.authRequired","params":{}})", Json::object(),
       "PAGE_ENABLE_TIMEOUT"},
      {"Page.enable", R"({"sessionId":"S","method":"Target.attachedToTarget","params":{"sessionId":"W"}})",
       Json::object(), "PAGE_ENABLE_TIMEOUT"},
      {"", "", Json{{"Target.getTargets", {{"targetInfos", {{{"type", "page"}}}}}}},
       "TARGET_GETTARGETS_TIMEOUT"},
      {"", "", Json{{"Page.getFrameTree", {{"frameTree", Json::object()}}}}, "PAGE_GETFRAMETREE_TIMEOUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send.empty() ? c.results.dump() : c.send);
    const fs::path browser =
        stand_in_browser({{"before", c.before}, {"send", c.send}, {"results", c.results}});
    {
      const std::lock_guard hold(mutex_);
      audit_.clear();
    }
    testing::HttpsFixture site(Pages{});
    CaptureSetup s = setup(site);
    s.browsers = {browser.string()};
    auto result = capture_web_page(testing::capture_recipe(site.url("/")), cancel_, s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "WEB_CAPTURE_FAILED");
    const std::lock_guard hold(mutex_);
    if (audit_.size() < 2) {
      ADD_FAILURE() << "audit lines: " << ::testing::PrintToString(audit_);
      continue;
    }
    EXPECT_EQ(audit_[0], R"({"action":"Deny","reason":")" + c.reason + R"(","stage":"WEB_GATEWAY_AUDIT"})");
    EXPECT_TRUE(audit_[1].starts_with(R"({"action":"Deny","reason":"SCRIPT_FAILURE_LINE_)")) << audit_[1];
  }
  remove_stand_in_browser();
}

// A request the browser has given up (a navigation replaced the document that made it) while its
// answer waited at the interception: the browser refuses every command on it. That request ends
// with the command's audit line, and the page is captured without it.
TEST_F(WebCaptureBrowser, ARequestTheBrowserGaveUpEndsWithoutEndingTheCapture) {
  testing::HttpsFixture site(Pages{});
  const std::string paused =
      R"({"sessionId":"S","method":"Fetch.requestPaused","params":{"requestId":"interception-2",)"
      R"("networkId":"N2","frameId":"F","resourceType":"Image","request":{"method":"GET","url":")" +
      site.url("/favicon.ico") + R"(","headers":{}},"responseStatusCode":200,"responseHeaders":[]}})";
  const std::string page_status =
      R"({"sessionId":"S","method":"Network.responseReceived","params":{"type":"Document","frameId":"F",)"
      R"("response":{"status":200}}})";
  const Json overview = {{"id", "overview"},
                         {"label", "Stand-in"},
                         {"kind", "DOM_REGION"},
                         {"url", site.url("/")},
                         {"content", "{}"}};
  const fs::path browser = stand_in_browser(
      {{"before", "Page.navigate"},
       {"send", {page_status, paused}},
       {"errors", {"Fetch.takeResponseBodyAsStream"}},
       {"facts", {{"fragments", {overview}}}},
       {"results", {{"Page.captureScreenshot", {{"data", core::base64_encode("\xFF\xD8\xFF\xD9")}}}}}});
  CaptureSetup s = setup(site);
  s.browsers = {browser.string()};
  auto result = capture_web_page(testing::capture_recipe(site.url("/")), cancel_, s);
  remove_stand_in_browser();
  ASSERT_TRUE(result.has_value()) << result.error().code << " " << ::testing::PrintToString(audit_);
  EXPECT_EQ((*result)["fragments"][0]["label"], "Stand-in");
  EXPECT_EQ(blocked_requests(*result), Json::array({"FETCH_TAKERESPONSEBODYASSTREAM_FAILED"}));
}

// A page that sends the browser on at once, by the site's answer (301, 302), by its script or by an
// instant meta refresh, is captured where it lands. The first page of the last two is shown before
// the browser moves on, and what it asked for on its way out (its icon among them) is abandoned by
// the browser mid-flight: no wait is left behind for it.
TEST_F(WebCaptureBrowser, APageThatSendsTheBrowserOnIsCapturedWhereItLands) {
  struct Case {
    std::string name;
    testing::FixturePage start;
    bool javascript;
  };
  const std::string document = "<!doctype html><html><head><title>Start</title>";
  const std::vector<Case> cases = {
      {"301", {"", "Location: /landed\r\n", 301}, false},
      {"302", {"", "Location: /landed\r\n", 302}, false},
      {"script", {document + "<script>location.replace('/landed');</script></head><body>Start</body>"}, true},
      {"meta refresh",
       {document + R"(<meta http-equiv="refresh" content="0;url=/landed"></head><body>Start</body>)"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard hold(mutex_);
      audit_.clear();
    }
    testing::HttpsFixture site(Pages{{"/", c.start}, {"/landed", {kPage}}});
    Json command = testing::capture_recipe(site.url("/"));
    if (c.javascript) command = with_javascript(command);
    auto result = capture_web_page(command, cancel_, setup(site));
    ASSERT_TRUE(result.has_value()) << result.error().code << " " << ::testing::PrintToString(audit_);
    EXPECT_EQ((*result)["fragments"][0]["label"], "Kovra fixture");
    EXPECT_EQ((*result)["fragments"][0]["url"], site.url("/landed"));
  }
}

TEST_F(WebCaptureBrowser, ResourceThatNeverAnswersRunsPastTheRequestBudget) {
  testing::HttpsFixture site(
      Pages{{"/", {R"(<!doctype html><title>Slow</title><main><img src="/hang"></main>)"}},
            {"/hang", {"", "Content-Type: image/png\r\n", 200, true}}});
  auto result = capture_web_page(testing::capture_recipe(site.url("/")), cancel_, setup(site));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "WEB_CAPTURE_FAILED");
  EXPECT_TRUE(relogged("Deny", "REQUEST_TIMEOUT")) << ::testing::PrintToString(audit_);
}

// However a capture ends, nothing of it is left behind: cancelled while its browser waits for the
// site, its helper's whole tree is ended and its profile removed, and the browser's temporary files
// went with the profile (the tear-down looks at the temporary folder).
TEST_F(WebCaptureBrowser, ACancelledCaptureLeavesNothingBehind) {
  testing::HttpsFixture site(
      Pages{{"/", {R"(<!doctype html><title>Slow</title><main><img src="/hang"></main>)"}},
            {"/hang", {"", "Content-Type: image/png\r\n", 200, true}}});
  std::thread canceller([this, &site] {
    for (int k = 0; k < 400; ++k) {
      const auto requested = site.requested();
      if (std::find(requested.begin(), requested.end(), "/hang") != requested.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    cancel_.cancel();
  });
  auto result = capture_web_page(testing::capture_recipe(site.url("/")), cancel_, setup(site));
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "CANCELLED");
}

TEST_F(WebCaptureBrowser, MissingMainPageFails) {
  testing::HttpsFixture site(Pages{});
  auto result = capture_web_page(testing::capture_recipe(site.url("/absent")), cancel_, setup(site));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "WEB_CAPTURE_FAILED");
  {
    const std::lock_guard hold(mutex_);
    EXPECT_FALSE(audit_.empty());  // the helper's failure line is among them
  }
}

}  // namespace
}  // namespace kovra::runtime::web
#endif
