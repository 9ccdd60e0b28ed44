// Real captures: the capture run with its real helper and Debian's Chromium, every connection through
// the gateway to a loopback HTTPS fixture (reachable only under the test build's loopback policy).
// A plain page yields the overview, region and screenshot fragments; a page that reaches for a
// private address or a download gets them cut off with their audit lines; a page whose resource
// never answers runs past the request budget and fails. No browser process outlives a capture.
#include "runtime/web/capture_browser.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "runtime/web/address_policy_test_support.hpp"
#include "runtime/web/capture_run.hpp"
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
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline(std::istreambuf_iterator<char>(in), {});
    if (cmdline.find(needle) != std::string::npos) found.push_back(name);
  }
  return found;
}

constexpr const char* kPage = R"(<!doctype html><html><head><title>Kovra fixture</title></head><body>
<header aria-label="Top">Fixture header</header><nav id="menu">Home About</nav>
<main><h1>Hello capture</h1><p>Body text.</p></main><aside style="display:none">hidden</aside>
<footer>Footer text</footer></body></html>)";

class WebCaptureBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kovra-capture-browser-XXXXXX";
    temp_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    EXPECT_TRUE(browsers_below(temp_).empty());
    EXPECT_TRUE(fs::is_empty(temp_));
    fs::remove_all(temp_);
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
    return s;
  }
  bool relogged(std::string_view action, std::string_view reason) {
    const std::string line = R"({"action":")" + std::string(action) + R"(","reason":")" +
                             std::string(reason) + R"(","stage":"WEB_GATEWAY_AUDIT"})";
    const std::lock_guard hold(mutex_);
    return std::find(audit_.begin(), audit_.end(), line) != audit_.end();
  }

  fs::path temp_;
  std::mutex mutex_;
  std::vector<std::string> audit_;
  core::CancellationToken cancel_;
};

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

TEST_F(WebCaptureBrowser, ResourceThatNeverAnswersRunsPastTheRequestBudget) {
  testing::HttpsFixture site(
      Pages{{"/", {R"(<!doctype html><title>Slow</title><main><img src="/hang"></main>)"}},
            {"/hang", {"", "Content-Type: image/png\r\n", 200, true}}});
  auto result = capture_web_page(testing::capture_recipe(site.url("/")), cancel_, setup(site));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "WEB_CAPTURE_FAILED");
  EXPECT_TRUE(relogged("Deny", "REQUEST_TIMEOUT")) << ::testing::PrintToString(audit_);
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
