// The pieces of the preview button that need no service: the status list, the observations sent, the
// browser call, and the refusals before any request.
#include "app/runs/preview_opening.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "app/runs/registry.hpp"
#include "core/ids.hpp"

namespace kovra::app {
namespace {

using platform::process::Endpoint;

Endpoint loopback(std::uint16_t port) {
  Endpoint endpoint;
  endpoint.address = {127, 0, 0, 1};
  endpoint.port = port;
  return endpoint;
}

TEST(PreviewOpening, StatusListKeepsTheLatestOfEachUrlAndMethodAtTheEnd) {
  std::vector<PreviewStatus> statuses;
  merge_preview_status(statuses, {"GET", 500, "http://127.0.0.1:1/"});
  merge_preview_status(statuses, {"HEAD", 200, "http://127.0.0.1:1/"});
  merge_preview_status(statuses, {"GET", std::nullopt, "http://127.0.0.1:2/"});
  merge_preview_status(statuses, {"GET", 200, "http://127.0.0.1:1/"});
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].method, "HEAD");
  EXPECT_EQ(statuses[1].url, "http://127.0.0.1:2/");
  EXPECT_EQ(statuses[2].method, "GET");
  EXPECT_EQ(statuses[2].status, 200);
}

TEST(PreviewOpening, ObservationsNameTheListenerTheAddressAndTheStatuses) {
  Endpoint v6;
  v6.v6 = true;
  v6.address[15] = 1;
  v6.port = 8080;
  const struct {
    PreviewRecord preview;
    std::vector<PreviewStatus> statuses;
    const char* text;
  } cases[] = {
      {{"http://127.0.0.1:5173/", loopback(5173)},
       {},
       R"({"elapsed_ms":0,"owned_listeners":["127.0.0.1:5173"],"reported_urls":["http://127.0.0.1:5173/"],"statuses":[]})"},
      {{"http://[::1]:8080/", v6},
       {{"HEAD", std::nullopt, "http://[::1]:8080/"}},
       R"({"elapsed_ms":0,"owned_listeners":["[::1]:8080"],"reported_urls":["http://[::1]:8080/"],"statuses":[{"method":"HEAD","status":null,"url":"http://[::1]:8080/"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_observations(c.preview, c.statuses).dump(), c.text);
}

// A browser that cannot be opened is told with what the desktop said and the address to open by
// hand, on every try.
TEST(PreviewOpening, BrowserIsLeftAloneInFixtureModeAndItsFailureSaysWhy) {
  std::vector<std::string> opened;
  auto works = [&opened](const std::string& url) -> std::expected<void, std::string> {
    opened.push_back(url);
    return {};
  };
  EXPECT_TRUE(open_in_browser("http://127.0.0.1:1/", true, works).has_value());
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(open_in_browser("http://127.0.0.1:1/", false, works).has_value());
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:1/"});
  const auto refuses = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Operation not supported"));
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = open_in_browser("http://127.0.0.1:1/", false, refuses);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              "เปิดเบราว์เซอร์ไม่สำเร็จ: Operation not supported · เปิด http://127.0.0.1:1/ ในเบราว์เซอร์เอง"
              " หรือตั้งเบราว์เซอร์เริ่มต้นของระบบ แล้วกดเปิดหน้าเว็บเพื่อลองอีกครั้ง");
  }
}

// Every refusal that comes before the service is asked; the Api state is never reached (it has no
// server behind it).
TEST(PreviewOpening, RunAndPageAreCheckedBeforeAnyRequest) {
  auto runs = std::make_shared<Runs>();
  const std::string run_id = core::new_uuid_v4();
  auto admitted = admit_run(runs, run_id, "project-a", Action::Run);
  ASSERT_TRUE(admitted.has_value());
  auto api = fixture_api_state("http://127.0.0.1:9");
  ASSERT_TRUE(api.has_value());
  auto never = [](const std::string&) -> std::expected<void, std::string> {
    throw std::logic_error("no browser expected");
  };
  auto attempt = [&](std::string_view id, std::string_view project) {
    auto result = open_runtime_preview(*runs, **api, never, id, project);
    return result ? std::string("opened") : result.error();
  };

  EXPECT_EQ(attempt("not-a-uuid", "project-a"), kRunIdNotUuid);
  EXPECT_EQ(attempt(core::new_uuid_v4(), "project-a"), kNoRunningProgram);
  EXPECT_EQ(attempt(run_id, "project-b"), kNoRunningProgram);
  EXPECT_EQ(attempt(run_id, "project-a"), kNoPreviewYet);  // nothing reported yet

  record_run_listeners(*runs, run_id, "127.0.0.1:5173\n");
  ASSERT_TRUE(record_preview_url(*runs, run_id, "http://127.0.0.1:5173/", loopback(5173)));
  // The run stopped listening there: the page is no longer the run's.
  record_run_listeners(*runs, run_id, "127.0.0.1:5174\n");
  EXPECT_EQ(attempt(run_id, "project-a"), kNoPreviewYet);

  record_run_listeners(*runs, run_id, "127.0.0.1:5173\n");
  admitted->stop_flag->store(true);
  EXPECT_EQ(attempt(run_id, "project-a"), kNoRunningProgram);
}

}  // namespace
}  // namespace kovra::app
