// Opening a cited web source: the ids resolve only in the evidence of the current connection, profile
// and project (or the workspace id with no project open), the address goes to the browser exactly as
// stored once the URL rule accepts it, and a refused address or a fixture run opens nothing.
#include "app/web/web_reference.hpp"

#include <gtest/gtest.h>

namespace kovra::app {
namespace {

using core::Json;

class WebReference : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.clock = &clock_;
    auto inner = *lock_api(api_);
    inner->settings.origin = "https://kovra.example";
    inner->settings.profile = "chatgpt";
  }
  void cache(const std::string& project_id) {
    const Json data = {
        {"fragments",
         {{{"id", "overview"},
           {"label", "Home"},
           {"kind", "DOM_REGION"},
           {"url", "https://Example.COM:443/a"}},
          {{"id", "plain"}, {"label", "x"}, {"kind", "DOM_REGION"}, {"url", "http://example.com/"}}}}};
    (*lock_api(api_))->web.cached["c1"] =
        runtime::web::WebRecord{{"https://kovra.example", "chatgpt", project_id},
                                clock_.now(),
                                Json{{"receipt", nullptr}, {"data", data}}};
  }
  void open_project(const std::string& id) {
    runtime::ProjectSpace space;
    space.id = id;
    **projects_.space.lock() = std::move(space);
  }
  std::expected<void, core::ApiError> open(Api& api, std::string_view fragment) {
    return open_web_reference(api, projects_, "c1", fragment, [this](const std::string& url) {
      opened_.push_back(url);
      return browser_works_;
    });
  }

  core::ManualClock clock_;
  Api api_{"desktop-w", std::nullopt, std::nullopt, false, ApiInner{}};
  Projects projects_;
  std::vector<std::string> opened_;
  bool browser_works_ = true;
};

TEST_F(WebReference, OpensTheStoredAddressOfTheCurrentScope) {
  cache("desktop-w");  // no project open: the workspace id is the scope's project
  ASSERT_TRUE(open(api_, "overview").has_value());
  EXPECT_EQ(opened_, std::vector<std::string>{"https://Example.COM:443/a"});

  open_project("project-1");  // another project: evidence cached before is out of scope
  EXPECT_EQ(open(api_, "overview").error().code, "WEB_CACHE_SCOPE_INVALID");
  cache("project-1");
  (*lock_api(api_))->settings.profile = "glm";
  EXPECT_EQ(open(api_, "overview").error().code, "WEB_CACHE_SCOPE_INVALID");
  EXPECT_EQ(opened_.size(), 1u);
}

TEST_F(WebReference, RefusalsOpenNothing) {
  cache("desktop-w");
  EXPECT_EQ(open(api_, "plain").error().code, "WEB_PUBLIC_HTTPS_REQUIRED");
  EXPECT_EQ(open(api_, "missing").error().code, "WEB_FRAGMENT_MISSING");
  clock_.advance(std::chrono::seconds(7'200));
  EXPECT_EQ(open(api_, "overview").error().code, "WEB_CACHE_SCOPE_INVALID");
  EXPECT_TRUE(opened_.empty());

  auto fixture = *fixture_api_state("http://127.0.0.1:9");
  EXPECT_EQ(open(*fixture, "overview").error().code, "WEB_CACHE_EXPIRED");
  {
    auto inner = *lock_api(*fixture);
    inner->web.cached["c1"] = runtime::web::WebRecord{
        {inner->settings.origin, inner->settings.profile, fixture->workspace_id},
        fixture->clock->now(),
        Json{{"data", {{"fragments", {{{"id", "overview"}, {"url", "https://example.com/"}}}}}}}};
  }
  EXPECT_TRUE(open(*fixture, "overview").has_value());
  EXPECT_TRUE(opened_.empty());  // a fixture run looks the source up and starts no browser
}

TEST_F(WebReference, FailedLaunchIsReported) {
  cache("desktop-w");
  browser_works_ = false;
  auto opened = open(api_, "overview");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, "INVALID_INPUT");
  EXPECT_EQ(opened.error().message, kWebReferenceOpenFailed);
  EXPECT_EQ(opened.error().outcome, "not_sent");
}

}  // namespace
}  // namespace kovra::app
