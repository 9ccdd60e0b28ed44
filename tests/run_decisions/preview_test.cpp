// open_runtime_preview through the real dispatcher against the loopback fixture service, with a real
// program serving the run's page: what is asked, what is probed, and that only the run's own page,
// approved exactly, reaches the browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>

#include "app/runs/preview_opening.hpp"
#include "app/runs/registry.hpp"
#include "core/ids.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/run_decisions/harness.hpp"

namespace kovra::app {
namespace {

using core::Json;
using platform::process::Endpoint;
using testing::PageServer;
using testing::RunPage;

constexpr const char* kProject = "project-preview";

// The method goes in exactly as given, so a test can also send a spelling such as "get".
Json probe(const std::string& url, const std::string& method) {
  return Json{{"url", url}, {"method", method}};
}

// Each test scripts the service's answers, starts a run and presses the button; what follows is
// then read from the service's requests, the program's log and the browser's list. The order of
// the fields matters: the server's log path comes from `scratch`, so `scratch` must be declared
// first, and `run_` and `page_` are destroyed before the server and the service they work with.
class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start()); }

  // A page with a normal connection (the browser is really asked), or in fixture mode.
  RunPage& page(bool fixture = false) {
    // The page is built on the first call and kept, so `fixture` counts only then. A test that
    // wants fixture mode must ask for it before anything else calls page().
    if (!page_) {
      page_ =
          std::make_unique<RunPage>(fixture ? *fixture_api_state(service.origin())
                                            : testing::keyed_api(service.origin(), scratch.path("config")));
    }
    return *page_;
  }
  void script(fixture::AuthorityScript script) {
    service.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide(std::move(script)));
  }

  // Admits a run and records what the run pipeline records for it: the listeners the process layer
  // finds for the server's process, and the page it reported on one of them.
  void start_run_serving_page(bool fixture = false) {
    // This is normally the test's first call to page(), so it fixes the mode; the plain page()
    // calls below get the same object.
    auto admitted = admit_run(page(fixture).states.runs, run_id, kProject, Action::Run);
    ASSERT_TRUE(admitted.has_value()) << admitted.error();
    // The admitted run is kept for the length of the test, and its stop flag lets a test stop the
    // run later.
    run_.emplace(std::move(*admitted));
    const pid_t pid = server.pid();
    std::string report;
    for (const Endpoint& endpoint : platform::process::list_listeners(std::span<const pid_t>(&pid, 1)))
      report += platform::process::endpoint_text(endpoint) + "\n";
    ASSERT_EQ(report, "127.0.0.1:" + std::to_string(server.port()) + "\n");
    // The listeners have to be recorded before the page, because record_preview_url refuses an
    // address that is not among them.
    record_run_listeners(*page().states.runs, run_id, report);
    Endpoint address;
    address.address = {127, 0, 0, 1};
    address.port = server.port();
    ASSERT_TRUE(record_preview_url(*page().states.runs, run_id, server.url(), address));
  }

  // Blocks until the dispatcher has replied, so requests and opened addresses can be checked right
  // afterwards. The pair holds the success flag and the payload, which is null on success and the
  // message on refusal.
  std::pair<bool, Json> press() {
    return page().call("open_runtime_preview", Json{{"runId", run_id}, {"projectId", kProject}});
  }
  // One entry for each request the service has received since the test began, in order of arrival.
  std::vector<Json> sent_observations() const {
    std::vector<Json> out;
    for (const auto& request : service.requests()) out.push_back(Json::parse(request.body)["observations"]);
    return out;
  }

  fixture::FixtureService service;
  runtime::testing::TempProject scratch;
  PageServer server{scratch.path("requests.log")};
  const std::string run_id = core::new_uuid_v4();
  std::unique_ptr<RunPage> page_;
  std::optional<AdmittedRun> run_;
};

// One press makes three passes: two PROBE answers and then OPEN, each pass sending the statuses
// gathered so far. Of the five probes in the first answer, the POST, the one with the longer query
// and the lower-case "get" are dropped without failing the press.
TEST_F(PreviewTest, ProbedPageIsOpenedOnceTheServiceApprovesItsExactAddress) {
  const std::string url = server.url();
  script({.decisions = {
              {{"command", "PROBE"},
               {"probes", Json::array({probe(url, "GET"), probe(url, "HEAD"), probe(url, "POST"),
                                       probe(url + "&y=2", "GET"), probe(url, "get")})}},
              {{"command", "PROBE"}, {"probes", Json::array({probe(url, "GET")})}},
              {{"command", "OPEN"}, {"url", url}},
          }});
  start_run_serving_page();

  EXPECT_EQ(press(), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(page().app.opened_urls(), std::vector<std::string>{url});
  // Only the exact GET and HEAD probes reached the program, with the address's path and query.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"GET /app?x=1", "HEAD /app?x=1", "GET /app?x=1"}));

  const std::vector<Json> sent = sent_observations();
  ASSERT_EQ(sent.size(), 3u);
  const Json get = {{"method", "GET"}, {"status", 200}, {"url", url}};
  const Json head = {{"method", "HEAD"}, {"status", 204}, {"url", url}};
  // The first request goes out before any probe has run, so it has no statuses to report.
  EXPECT_EQ(sent[0]["statuses"], Json::array());
  EXPECT_EQ(sent[1]["statuses"], Json::array({get, head}));
  EXPECT_EQ(sent[2]["statuses"], Json::array({head, get}));  // the newer GET replaced the older, last
  for (const Json& observations : sent) {
    EXPECT_EQ(observations["elapsed_ms"], 0);
    EXPECT_EQ(observations["owned_listeners"], Json::array({"127.0.0.1:" + std::to_string(server.port())}));
    EXPECT_EQ(observations["reported_urls"], Json::array({url}));
  }
  EXPECT_EQ(Json::parse(service.requests()[0].body)["kind"], "preview");
}

TEST_F(PreviewTest, AnythingButOpenOfTheExactAddressWithinThreePassesIsRefused) {
  start_run_serving_page();
  const std::string url = server.url();
  Json thirteen = Json::array();
  // One more than the twelve that the next test shows to be accepted.
  for (int i = 0; i < 13; ++i) thirteen.push_back(probe(url, "HEAD"));
  // The case lists this decision once, yet it is answered on all three passes: three service
  // requests, one GET each, and then refusal without a fourth request.
  const Json three_probes = {{"command", "PROBE"}, {"probes", Json::array({probe(url, "GET")})}};
  // `requests` and `probes_served` are what one case adds, not totals. The "letter case" address
  // differs only in "HTTP" for "http", which shows that the comparison is on the text and not on
  // equivalent addresses.
  const struct {
    const char* name;
    std::vector<Json> decisions;
    std::string_view message;
    std::size_t requests;
    std::size_t probes_served;
  } cases[] = {
      {"trailing slash", {{{"command", "OPEN"}, {"url", url + "/"}}}, kPreviewNotApproved, 1, 0},
      {"letter case", {{{"command", "OPEN"}, {"url", "HTTP" + url.substr(4)}}}, kPreviewNotApproved, 1, 0},
      {"open without url", {{{"command", "OPEN"}, {"url", nullptr}}}, kPreviewNotApproved, 1, 0},
      {"other command", {{{"command", "open"}, {"url", url}}}, kPreviewNotApproved, 1, 0},
      {"three probes", {three_probes}, kPreviewNotApproved, 3, 3},
      {"thirteen probes", {{{"command", "PROBE"}, {"probes", thirteen}}}, kPreviewProbesIncomplete, 1, 0},
      {"probes not a list",
       {{{"command", "PROBE"}, {"probes", probe(url, "GET")}}},
       kPreviewProbesIncomplete,
       1,
       0},
  };
  // Neither the service's list nor the program's log is emptied between cases, so the expected
  // counts are summed: 1+1+1+1+3 makes 7 requests after "three probes", and 9 at the end with 3
  // probes served.
  std::size_t requests = 0;
  std::size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({.decisions = c.decisions});
    EXPECT_EQ(press(), std::make_pair(false, Json(c.message)));
    requests += c.requests;
    served += c.probes_served;
    EXPECT_EQ(service.requests().size(), requests);
    EXPECT_EQ(server.requests().size(), served);
  }
  // Here the reply itself is bound to another request's hash, so it is refused whatever it
  // decides.
  script({.binding = fixture::AuthorityBinding::kWrongRequestHash});
  EXPECT_EQ(press(), std::make_pair(false, Json("Server authority response binding ไม่ตรง")));
  // The browser's list also grows over the whole test, so this one check covers every case above.
  EXPECT_TRUE(page().app.opened_urls().empty());
}

// An empty probe list still uses up a pass, so three decisions make three requests. The twelve
// probes alternate between GET and HEAD, six of each, and all reach the program, but a later
// status replaces the earlier one for the same method and address, which leaves two.
TEST_F(PreviewTest, TwelveProbesRunAndAnEmptyListAddsNoStatus) {
  start_run_serving_page();
  const std::string url = server.url();
  Json twelve = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back(probe(url, i % 2 == 0 ? "GET" : "HEAD"));
  script({.decisions = {{{"command", "PROBE"}, {"probes", Json::array()}},
                        {{"command", "PROBE"}, {"probes", twelve}},
                        {{"command", "OPEN"}, {"url", url}}}});
  EXPECT_EQ(press(), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(server.requests().size(), 12u);
  const std::vector<Json> sent = sent_observations();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["statuses"], Json::array());
  EXPECT_EQ(sent[2]["statuses"].size(), 2u);
}

TEST_F(PreviewTest, PageOnAPortTheRunDoesNotOwnIsNeverAsked) {
  start_run_serving_page();
  // Another program's page: a port the run's process tree does not listen on.
  PageServer stranger(scratch.path("stranger.log"));
  Endpoint elsewhere;
  elsewhere.address = {127, 0, 0, 1};
  elsewhere.port = stranger.port();
  // First barrier: the registry does not record a page on a port outside the run's listeners.
  EXPECT_FALSE(record_preview_url(*page().states.runs, run_id, stranger.url(), elsewhere));
  {
    // Puts the page into the registry directly, past that refusal, so that the press has to find
    // the mismatch itself. The inner block releases the registry before the press needs it.
    auto data = page().states.runs->lock();
    (*data)->active->preview = PreviewRecord{stranger.url(), elsewhere};
  }
  // The fixture would approve the reported page, so the refusal below can come only from the
  // application, and it comes before the service is asked.
  script({});
  EXPECT_EQ(press(), std::make_pair(false, Json(kNoPreviewYet)));
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(stranger.requests().empty());
  EXPECT_TRUE(page().app.opened_urls().empty());
}

TEST_F(PreviewTest, RunStoppedWhileTheServiceDecidedOpensNothing) {
  start_run_serving_page();
  // The approved address is the right one, so only the stop can cause the refusal. The flag is set
  // after the request has arrived and before the reply leaves, which means the run must be checked
  // again once the decision is in.
  script({.decisions = {{{"command", "OPEN"}, {"url", server.url()}}},
          .before_reply = [this](const Json&) { run_->stop_flag->store(true); }});
  EXPECT_EQ(press(), std::make_pair(false, Json(kOwnedRunChanged)));
  EXPECT_TRUE(page().app.opened_urls().empty());
}

TEST_F(PreviewTest, BrowserThatDoesNotStartIsReported) {
  start_run_serving_page();
  page().app.browser_starts = false;
  script({});  // the fixture approves the reported page
  // The reply carries the address so that the user can open it by hand.
  EXPECT_EQ(
      press(),
      std::make_pair(false, Json("เปิดเบราว์เซอร์ไม่สำเร็จ: no browser in this test · เปิด " + server.url() +
                                 " ในเบราว์เซอร์เอง หรือตั้งเบราว์เซอร์เริ่มต้นของระบบ แล้วกดเปิดหน้าเว็บเพื่อลองอีกครั้ง")));
  // The test browser records an address before it reports failure, so the list shows one attempt
  // and no retry.
  EXPECT_EQ(page().app.opened_urls(), std::vector<std::string>{server.url()});
}

TEST_F(PreviewTest, FixtureModeApprovesWithoutABrowser) {
  start_run_serving_page(/*fixture=*/true);
  script({});
  EXPECT_EQ(press(), std::make_pair(true, Json(nullptr)));
  // The service is still asked for its decision; only the browser step is left out, and the press
  // succeeds all the same.
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(page().app.opened_urls().empty());
}

}  // namespace
}  // namespace kovra::app
