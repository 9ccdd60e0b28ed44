// The capture run's contract with its helper, driven with a stand-in helper written in Python (the
// real helper needs a browser; capture_browser_test drives that): the recipe and address checks, the
// helper input, the output limits, the exit status, the re-logged audit lines, the gateway object,
// the fragment address check, cancellation, and the profile folder removed on every path.
#include "runtime/web/capture_run.hpp"

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <span>
#include <thread>

#include "core/private_scratch_test.hpp"
#include "core/scoped_env_test.hpp"
#include "platform/process/test_support.hpp"
#include "runtime/web/address_policy_test_support.hpp"
#include "runtime/web/gateway.hpp"
#include "runtime/web/testdata/capture_recipe.hpp"

namespace kovra::runtime::web {
namespace {

using core::Json;
namespace fs = std::filesystem;

Json recipe() {
  Json command = testing::capture_recipe("https://example.com/page");
  command["unknown_extra"] = 1;  // keys outside the recipe are ignored
  return command;
}

// The stand-in helper: reads the input, keeps it in the scratch folder, then acts by the mode named
// in its second argument.
constexpr const char* kStandIn = R"PY(
import json, os, socket, sys, time
scratch, mode = sys.argv[1], sys.argv[2]
raw = sys.stdin.read()
open(os.path.join(scratch, "input.json"), "w").write(raw)
inp = json.loads(raw)
open(os.path.join(scratch, "profile-seen"), "w").write(str(os.path.isdir(inp["profile"])))
open(os.path.join(scratch, "pid"), "w").write(str(os.getpid()))
def audit(line):
    sys.stderr.write(line + "\n"); sys.stderr.flush()
overview = {"id": "overview", "label": "Page", "kind": "DOM_REGION", "url": inp["url"],
            "content": json.dumps({"title": "Page", "excerpt": True})}
shot = {"id": "screenshot", "label": "Rendered viewport 1280 x 900", "kind": "SCREENSHOT", "url": inp["url"],
        "image": {"name": "web-reference.jpg", "mime_type": "image/jpeg", "data": ""}}
audits = [{"stage": "WEB_GATEWAY_AUDIT", "action": "Deny", "reason": "REQUEST_TIMEOUT", "request_id": inp["id"]},
          {"stage": "WEB_GATEWAY_AUDIT", "action": "Fetch", "reason": "ALLOWED", "request_id": inp["id"]},
          {"stage": "WEB_GATEWAY_AUDIT", "action": "Deny", "reason": "url", "request_id": inp["id"]},
          {"stage": "WEB_GATEWAY_AUDIT", "action": "Deny", "request_id": inp["id"]}]
if mode == "ok":
    audit('{"stage":"WEB_GATEWAY_AUDIT","action":"Deny","reason":"URL","request_id":"r"}')
    audit('{"stage":"WEB_GATEWAY_AUDIT","action":"Deny","reason":"url","request_id":"r"}')
    audit('{"stage":"WEB_GATEWAY_AUDIT","action":"Fetch","request_id":"r"}')
    audit('{"stage":"WEB_GATEWAY_AUDIT","action":"Fetch","reason":"ALLOWED","grant":3,"request_id":"r"}')
    audit('{"stage":"WEB_GATEWAY_AUDIT","action":"Deny","reason":"DOWNLOAD","grant":129,"request_id":"r"}')
    audit("Traceback: not an audit line")
    print(json.dumps({"fragments": [overview, shot], "audit": audits, "extra": 1}))
elif mode == "exit1":
    print(json.dumps({"fragments": [], "audit": []})); sys.exit(1)
elif mode.startswith("size"):
    body = '{"fragments":[],"audit":[],"pad":"'
    n = int(mode[4:]) - len(body) - 2
    sys.stdout.write(body + "x" * n + '"}')
elif mode == "private":
    print(json.dumps({"fragments": [overview, dict(shot, url="https://10.0.0.1/")], "audit": []}))
elif mode == "nocontent":
    print(json.dumps({"fragments": [dict(overview, content=None)], "audit": audits}))
elif mode == "notlist":
    print(json.dumps({"fragments": {"id": "overview"}, "audit": []}))
elif mode in ("tunnels", "flood"):
    # Grants one target twice (after more audit lines than the run keeps, when flooding) and lets the
    # first grant lapse, then asks the gateway for the target twice and for one it never granted.
    site = sys.argv[3]
    if mode == "flood":
        line = '{"stage":"WEB_GATEWAY_AUDIT","action":"Deny","reason":"URL","request_id":"%s"}' % inp["id"]
        for k in range(800):
            audit(line)
    audit('{"grant":4,"host":"127.0.0.1","port":%s,"stage":"WEB_GATEWAY_TARGET"}' % site)
    audit('{"grant":5,"host":"127.0.0.1","port":%s,"stage":"WEB_GATEWAY_TARGET"}' % site)
    audit('{"lapse":4,"stage":"WEB_GATEWAY_TARGET"}')
    def ask(target):
        s = socket.create_connection(("127.0.0.1", inp["proxy_port"]))
        s.settimeout(30)
        s.sendall(("CONNECT %s HTTP/1.1\r\n\r\n" % target).encode())
        answer = s.recv(100).decode()
        s.close()
        return answer
    answers = [ask("127.0.0.1:" + site), ask("127.0.0.1:" + site), ask("127.0.0.2:" + site)]
    open(os.path.join(scratch, "answers"), "w").write(json.dumps(answers))
    print(json.dumps({"fragments": [overview, shot], "audit": []}))
elif mode == "hang":
    child = os.fork()
    if child == 0:
        time.sleep(60); os._exit(0)
    open(os.path.join(scratch, "grandchild"), "w").write(str(child))
    time.sleep(60)
)PY";

class CaptureRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kovra-capture-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directory(root_ / "temp");
    fs::create_directory(root_ / "scratch");
    std::ofstream(root_ / "browser") << "";
  }
  void TearDown() override { fs::remove_all(root_); }

  CaptureSetup setup(const std::string& mode) {
    CaptureSetup s;
    s.policy = WebAddressPolicy::public_only();
    s.helper_program = "/usr/bin/python3";
    s.helper_arguments = {"-c", kStandIn, (root_ / "scratch").string(), mode};
    s.browsers = {(root_ / "missing").string(), (root_ / "temp").string(), (root_ / "browser").string()};
    s.temp_folder = root_ / "temp";
    s.audit = [this](std::string_view line) {
      const std::lock_guard hold(mutex_);
      audit_.emplace_back(line);
    };
    return s;
  }
  std::string scratch(const std::string& name) {
    std::ifstream in(root_ / "scratch" / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool temp_is_empty() { return fs::is_empty(root_ / "temp"); }

  fs::path root_;
  std::mutex mutex_;
  std::vector<std::string> audit_;
  core::CancellationToken cancel_;
};

TEST_F(CaptureRun, RecipeAddressAndBrowserAreCheckedBeforeAnythingStarts) {
  auto changed = [](const char* key, Json value) {
    Json command = recipe();
    if (value.is_discarded())
      command.erase(key);
    else
      command[key] = std::move(value);
    return command;
  };
  const std::vector<std::pair<Json, std::string>> cases = {
      {changed("timeout_seconds", 8.0), "WEB_CAPTURE_RECIPE_INVALID"},
      {changed("viewport", Json{{"width", 1280}, {"height", 900}, {"x", 0}}), "WEB_CAPTURE_RECIPE_INVALID"},
      {changed("allowed_methods", Json::array({"HEAD", "GET"})), "WEB_CAPTURE_RECIPE_INVALID"},
      {changed("allow_credentials", Json::value_t::discarded), "WEB_CAPTURE_RECIPE_INVALID"},
      {changed("allow_credentials", nullptr), "WEB_CAPTURE_RECIPE_INVALID"},
      {changed("allow_download", true), "WEB_CAPTURE_RECIPE_INVALID"},
      {changed("allow_javascript", "yes"), "WEB_CAPTURE_RECIPE_INVALID"},
      {changed("authority", "SERVER"), "WEB_CAPTURE_RECIPE_INVALID"},
      {changed("max_network_connections", 33), "WEB_CAPTURE_RECIPE_INVALID"},
      {changed("url", Json::value_t::discarded), "WEB_URL_INVALID"},
      {changed("url", 5), "WEB_URL_INVALID"},
      {changed("url", "http://example.com/"), "WEB_PUBLIC_HTTPS_REQUIRED"},
      {changed("url", "https://192.168.1.1/"), "WEB_PRIVATE_ADDRESS_DENIED"},
      {changed("url", "https://example.com:8443/page"), "WEB_PUBLIC_HTTPS_REQUIRED"},
  };
  for (const auto& [command, code] : cases) {
    SCOPED_TRACE(code + " " + command.dump().substr(0, 60));
    auto result = capture_web_page(command, cancel_, setup("ok"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().outcome, "not_sent");
  }
  // A page on a refused port is told so, not that the web evidence expired.
  auto on_8443 = capture_web_page(changed("url", "https://example.com:8443/page"), cancel_, setup("ok"));
  ASSERT_FALSE(on_8443.has_value());
  EXPECT_EQ(on_8443.error().message, std::string(kWebUrlRefusedPrefix) + std::string(kWebUrlPortRefused) +
                                         "8443" + std::string(kWebUrlNoRetry));
  CaptureSetup without = setup("ok");
  without.browsers = {(root_ / "temp").string(), (root_ / "missing").string()};  // a folder does not count
  auto missing = capture_web_page(recipe(), cancel_, without);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "WEB_BROWSER_MISSING");
  EXPECT_EQ(missing.error().message, kWebBrowserMissing);
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(CaptureRun, ResultGetsTheGatewayObjectAndAuditLinesAreRelogged) {
  auto result = capture_web_page(recipe(), cancel_, setup("ok"));
  ASSERT_TRUE(result.has_value()) << result.error().code;
  const Json input = Json::parse(scratch("input.json"));
  EXPECT_EQ(scratch("input.json"), core::canonical(input));  // compact, keys sorted, no newline
  EXPECT_EQ(input["browser"], (root_ / "browser").string());
  EXPECT_EQ(input["fixture"], false);
  EXPECT_EQ(input["allow_javascript"], false);
  EXPECT_EQ(input["url"], "https://example.com/page");
  EXPECT_EQ(input["profile"], (root_ / "temp" / ("kovra-web-" + input["id"].get<std::string>())).string());
  EXPECT_TRUE(input["proxy_port"].get<int>() > 0);
  EXPECT_EQ(scratch("profile-seen"), "True");
  EXPECT_TRUE(temp_is_empty());  // the profile is gone after success

  const Json content = Json::parse((*result)["fragments"][0]["content"].get<std::string>());
  EXPECT_EQ(
      core::canonical(content["gateway"]),
      R"({"blocked_requests":["REQUEST_TIMEOUT"],"coverage":"Observed excerpt only; blocked resources or disabled JavaScript can make the page incomplete","javascript_enabled":false})");
  EXPECT_EQ((*result)["extra"], 1);
  EXPECT_EQ(audit_, (std::vector<std::string>{
                        R"({"action":"Deny","reason":"URL","stage":"WEB_GATEWAY_AUDIT"})",
                        R"({"action":"Fetch","reason":"FAILED","stage":"WEB_GATEWAY_AUDIT"})",
                        R"({"action":"Fetch","grant":3,"reason":"ALLOWED","stage":"WEB_GATEWAY_AUDIT"})",
                        R"({"action":"Deny","reason":"DOWNLOAD","stage":"WEB_GATEWAY_AUDIT"})"}));
}

TEST_F(CaptureRun, HelperFailuresAndLimits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"exit1", "WEB_CAPTURE_FAILED"},           {"size1500001", "WEB_CAPTURE_LIMIT"}, {"size1500000", ""},
      {"private", "WEB_PRIVATE_ADDRESS_DENIED"}, {"notlist", "WEB_CAPTURE_FAILED"},    {"nocontent", ""},
  };
  for (const auto& [mode, code] : cases) {
    SCOPED_TRACE(mode);
    auto result = capture_web_page(recipe(), cancel_, setup(mode));
    if (code.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().code;
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, code);
      if (code == "WEB_CAPTURE_FAILED") {
        EXPECT_EQ(result.error().message, kWebCaptureFailed);
      }
    }
    EXPECT_TRUE(temp_is_empty());
  }
  auto plain = capture_web_page(recipe(), cancel_, setup("nocontent"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE((*plain)["fragments"][0]["content"].is_null());  // no text content: left as it is
}

// Whether `lines` are exactly the lines of the writers, each writer's lines in its own order, however
// the writers' lines came to be mixed: each connection of the gateway writes from a thread of its own,
// and the run re-logs the helper's lines from another, so that a connection may still write its last
// line after the helper has gone on to its next connection.
bool written_by(std::span<const std::string> lines, std::vector<std::span<const std::string>> writers) {
  if (lines.empty())
    return std::all_of(writers.begin(), writers.end(), [](const auto& writer) { return writer.empty(); });
  for (std::size_t k = 0; k < writers.size(); ++k) {
    if (writers[k].empty() || writers[k].front() != lines.front()) continue;
    auto rest = writers;
    rest[k] = rest[k].subspan(1);
    if (written_by(lines.subspan(1), std::move(rest))) return true;
  }
  return false;
}

// A grant opens one tunnel, recorded with its target and the grants open for it, unless it has
// lapsed: the second CONNECT to the same target is refused like one to a target never granted. More
// audit lines before the grant than the run keeps do not crowd it out, and the re-logged audit ends
// by saying it was cut.
TEST_F(CaptureRun, GatewayTunnelsOnceForEachGrantOfTheHelper) {
  const std::string denied = R"({"action":"Deny","reason":"TARGET_NOT_GRANTED","stage":"WEB_GATEWAY_AUDIT"})";
  const std::string failed =
      R"({"action":"Deny","error_kind":"PermissionDenied","os_code":null,"reason":"PROXY_CONNECTION_FAILED","stage":"WEB_GATEWAY_AUDIT"})";
  const std::string url = R"({"action":"Deny","reason":"URL","stage":"WEB_GATEWAY_AUDIT"})";
  const std::string cut = R"({"action":"Deny","reason":"AUDIT_LIMIT","stage":"WEB_GATEWAY_AUDIT"})";
  for (const std::string mode : {"tunnels", "flood"}) {
    SCOPED_TRACE(mode);
    {
      const std::lock_guard hold(mutex_);
      audit_.clear();
    }
    auto site = bind_gateway_listener();  // connections wait in its backlog; nothing is ever sent
    ASSERT_TRUE(site.has_value());
    const std::string opened = R"({"action":"Fetch","host":"127.0.0.1","open_grants":[5],"port":)" +
                               std::to_string(site->second) +
                               R"(,"reason":"TUNNEL_OPENED","stage":"WEB_GATEWAY_AUDIT"})";
    CaptureSetup s = setup(mode);
    s.policy = WebAddressPolicyTestAccess::loopback_policy();
    s.helper_arguments.push_back(std::to_string(site->second));
    auto result = capture_web_page(recipe(), cancel_, s);
    ASSERT_TRUE(result.has_value()) << result.error().code;
    EXPECT_EQ(Json::parse(scratch("answers")), Json::array({std::string(kGatewaySuccessAnswer), "", ""}));
    // What each connection wrote: the tunnel's line, and each refusal's two lines. Then what is
    // re-logged; grant and lapse lines are no audit lines.
    const std::vector<std::string> first = {opened};
    const std::vector<std::string> refused = {denied, failed};
    std::vector<std::string> relogged;
    if (mode == "flood") {
      // The lines that fit in the kept 65,536 bytes, each with its line feed, then the cut.
      const std::string_view head =
          R"({"stage":"WEB_GATEWAY_AUDIT","action":"Deny","reason":"URL","request_id":")";
      const std::size_t line = head.size() + 36 + std::string_view(R"("})").size() + 1;
      relogged.insert(relogged.end(), 65'536 / line, url);
      relogged.push_back(cut);
    }
    const std::lock_guard hold(mutex_);
    EXPECT_TRUE(written_by(audit_, {first, refused, refused, relogged})) << ::testing::PrintToString(audit_);
  }
}

TEST_F(CaptureRun, CancellingEndsTheHelperTreeAndRemovesTheProfile) {
  std::thread canceller([this] {
    // Cancels once the helper has started its own child.
    for (int k = 0; k < 400 && scratch("grandchild").empty(); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel_.cancel();
  });
  auto result = capture_web_page(recipe(), cancel_, setup("hang"));
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "CANCELLED");
  EXPECT_EQ(result.error().outcome, "unknown");
  EXPECT_TRUE(temp_is_empty());
  for (const char* name : {"pid", "grandchild"}) {
    const pid_t pid = std::stoi(scratch(name));
    // Ended, if perhaps not yet reaped: the keeper reaps the tree's processes once it is let go.
    EXPECT_FALSE(testing_process::alive(pid)) << name << " survived";
  }
}

// Without a private temporary folder the capture makes no browser folder, starts nothing, and says
// why: the folder it could not make, the folder above it that others may write (a cache folder below
// a shared sticky folder, as where XDG_RUNTIME_DIR is unset and the home lies in /tmp, or a runtime
// folder there), and what to set. Sending the request again would not help.
// Everything below a folder, at any depth.
std::vector<fs::path> entries_below(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) found.push_back(entry.path());
  return found;
}

TEST_F(CaptureRun, WithoutAPrivateFolderTheCaptureSaysWhichFolderAndWhatToSet) {
  const test::PrivateScratch private_base;
  const fs::path base = private_base.path();
  // A shared sticky folder, as /tmp is, and a folder of this user's in it.
  const fs::path shared = base / "shared";
  fs::create_directories(shared / "mine");
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(shared / "mine", fs::perms::owner_all);
  // Runtime folders whose "kovra" is taken by something else than a folder of this user.
  const auto runtime_folder = [&base](const std::string& name) {
    fs::create_directories(base / name);
    return base / name;
  };
  std::ofstream(runtime_folder("file") / "kovra") << "a file where the folder belongs";
  fs::create_directory_symlink(shared / "mine", runtime_folder("link-into-shared") / "kovra");
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", runtime_folder("link-to-own") / "kovra");
  fs::create_directory_symlink(base / "gone", runtime_folder("dangling") / "kovra");
  fs::create_directory_symlink(shared / "mine", base / "run-link");
  struct Case {
    std::string name;
    std::optional<std::string> runtime_dir;
    std::string expected;
  };
  const std::string failed = std::string(kWebProfileFailed) + std::string(kWebProfileFolder);
  const std::string taken_suffix = std::string(kWebProfileLinkSuffix);
  const std::vector<Case> cases = {
      {"cache below a shared folder", std::nullopt,
       failed + (shared / "cache" / "kovra" / "tmp").string() + std::string(kWebProfileBelow) +
           shared.string() + std::string(kWebProfileBelowSuffix)},
      {"runtime folder below a shared folder", (shared / "run").string(),
       failed + (shared / "run" / "kovra").string() + std::string(kWebProfileBelow) + shared.string() +
           std::string(kWebProfileBelowSuffix)},
      {"a file where the runtime folder belongs", (base / "file").string(),
       failed + (base / "file" / "kovra").string() + std::string(kWebProfileIsFile)},
      {"a link into a shared folder where the runtime folder belongs", (base / "link-into-shared").string(),
       failed + (base / "link-into-shared" / "kovra").string() + std::string(kWebProfileIsLink) +
           (shared / "mine").string() + std::string(kWebProfileLinkBelow) + shared.string() +
           std::string(kWebProfileLinkBelowSuffix) + taken_suffix},
      {"a link to a folder of this user's", (base / "link-to-own").string(),
       failed + (base / "link-to-own" / "kovra").string() + std::string(kWebProfileIsLink) +
           (base / "elsewhere").string() + taken_suffix},
      {"a dangling link", (base / "dangling").string(),
       failed + (base / "dangling" / "kovra").string() + std::string(kWebProfileIsLink) +
           (base / "gone").string() + std::string(kWebProfileDanglingSuffix)},
      {"a runtime folder that is itself a link into a shared folder", (base / "run-link").string(),
       failed + (base / "run-link" / "kovra").string() + std::string(kWebProfileBelowLink) +
           (base / "run-link").string() + std::string(kWebProfileBelowLinkLeads) +
           (shared / "mine").string() + std::string(kWebProfileBelowLinkThen) + shared.string() +
           std::string(kWebProfileBelowSuffix)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", c.runtime_dir};
    const test::ScopedEnv cache_home{"XDG_CACHE_HOME", (shared / "cache").string()};
    CaptureSetup s = setup("ok");
    s.temp_folder.reset();
    auto result = capture_web_page(recipe(), cancel_, s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, "WEB_PROFILE_FAILED");
    EXPECT_EQ(result.error().outcome, "not_sent");
    EXPECT_EQ(result.error().message, c.expected);
    EXPECT_EQ(scratch("input.json"), "");  // no helper started
  }
  // A refused folder is not made, and nothing is made where a link leads.
  EXPECT_EQ(entries_below(shared), std::vector<fs::path>{shared / "mine"});
  EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
  EXPECT_FALSE(fs::exists(base / "gone"));
}

TEST(CaptureProfile, OnlyAProfileFolderOfTheTemporaryFolderIsRemoved) {
  char pattern[] = "/tmp/kovra-profile-test-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  const fs::path temp = root / "temp";
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<std::pair<fs::path, bool>> cases = {
      {temp / ("kovra-web-" + uuid), true},
      {temp / "kovra-web-not-a-uuid", false},
      {root / ("kovra-web-" + uuid), false},
      {temp / "sub" / ("kovra-web-" + uuid), false},
  };
  for (const auto& [folder, removed] : cases) {
    fs::create_directories(folder / "Default");
    remove_web_profile(folder, temp);
    EXPECT_EQ(fs::exists(folder), !removed) << folder;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace kovra::runtime::web
