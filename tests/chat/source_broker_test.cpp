// The source broker against the loopback fixture service on a real project folder: reads served from
// the request's snapshot, reads refused with nothing sent, and a cancel that ends it at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "app/chat/sources/source_broker.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "core/hash.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/memory/routes.hpp"
#include "tests/fixture_service/source_broker.hpp"

namespace kovra::app {
namespace {

using core::Json;
using fixture::file_read;
using fixture::poll_answer;

// Each test hands the fixture service a script of poll answers, runs the broker against it, then
// checks the returned error and the bodies the service recorded. The scan in SetUp fixes which
// files may be read, and its context is reused by every run a test makes, as are the open project
// and the cancel token. Script hooks change that shared state while a run is under way. Every run
// here ends in an error, because empty polls don't stop the broker, so CANCELLED is the outcome of
// a run where nothing went wrong.
constexpr const char* kRequestId = "0b7c43c2-6a55-4c71-9a3e-0d5b8f1f7a10";
// Written to disk and also hashed for the scripted reads, so the file and the hash asked for agree
// unless a case changes one of them.
const std::string kAppText = "print(1)\n";
const std::string kUtilText = "def util():\n    return 2\n";

class SourceBroker : public ::testing::Test {
 protected:
  // The order matters: files must exist before the project is scanned, and the project must be
  // open before the scan can resolve its id. Whatever is written after the scan stays outside the
  // snapshot.
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    project_.write("app.py", kAppText);
    project_.write("lib/util.py", kUtilText);
    auto space = runtime::open_project_root(project_.root().string());
    ASSERT_TRUE(space.has_value()) << space.error();
    **projects_.space.lock() = *space;
    // The same body goes to the scan and later to the broker, so both work on one project id.
    body_ = Json{{"project_id", space->id}};
    auto context = scan_project_sources(service_.origin(), projects_, body_, false);
    ASSERT_TRUE(context.has_value()) << context.error().message;
    context_ = std::move(*context);
    auto client = api::ApiClient::create(service_.origin());
    ASSERT_TRUE(client.has_value()) << client.error().message;
    client_ = std::move(*client);
    // Written after the snapshot: on disk, but never part of the request.
    project_.write("secret.txt", "not for the service\n");
  }

  // Installs the script first, since the broker starts polling at once, and returns when the
  // broker ends. It reads the current members, so a test may replace the token or edit the context
  // between runs.
  std::expected<void, core::ApiError> run(fixture::SourceBrokerScript script) {
    fixture::serve_source_broker(service_, std::move(script));
    return run_source_broker(context_, projects_, client_, keys_, cancel_, kRequestId, body_);
  }

  // Gives the bodies posted to one route, in order of arrival. The service's record covers all
  // runs of a test, so a test with several runs must compare against an earlier count.
  std::vector<Json> sent(std::string_view route) const {
    std::vector<Json> out;
    for (const auto& request : service_.requests()) {
      if (request.path == route) out.push_back(Json::parse(request.body));
    }
    return out;
  }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  Projects projects_;
  Json body_;
  SourceContext context_;
  api::ApiClient client_;
  api::RequestKeys keys_{core::SecretString(std::string_view("kovra-test-key")), core::SecretString()};
  // Fired from script hooks while a run is in progress. Once fired it stays so, and a second run
  // needs a new token.
  core::CancellationToken cancel_;
};

TEST_F(SourceBroker, ServesTwoReadsFromTheSnapshotAndRecordsWhatWasSent) {
  // Three polls: two reads, then an empty list, then app.py again under a new id. The empty list
  // shows that having nothing to read is no reason to stop, and r3 shows that a path may be read
  // twice when the id differs.
  fixture::SourceBrokerScript script;
  script.polls = {poll_answer({file_read("r1", "app.py", core::sha256_label(kAppText)),
                               file_read("r2", "lib/util.py", core::sha256_label(kUtilText))}),
                  poll_answer({}), poll_answer({file_read("r3", "app.py", core::sha256_label(kAppText))})};
  script.on_supply = [this](std::size_t n, const Json&) {
    // The third supply answers r3, the last scripted read, so the cancel comes after everything
    // the test wants to see sent.
    if (n == 3) cancel_.cancel();
  };
  auto ended = run(std::move(script));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, "CANCELLED");

  const auto polls = sent(kSourcePollRoute);
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0], (Json{{"request_id", kRequestId}}));
  const auto supplies = sent(kSourceSupplyRoute);
  ASSERT_EQ(supplies.size(), 3u);
  // Compares the whole body, so an extra member would fail too. In the raw string the \n is left
  // for the JSON parser, which turns it into the newline that kAppText ends with.
  EXPECT_EQ(supplies[0], Json::parse(R"({"file":{"content":"print(1)\n","uri":"app.py"},"read_id":"r1",
                                         "request_id":")" +
                                     std::string(kRequestId) + R"("})"));
  EXPECT_EQ(supplies[1]["file"], (Json{{"content", kUtilText}, {"uri", "lib/util.py"}}));
  EXPECT_EQ(supplies[1]["read_id"], "r2");
  // Every file sent is entered once into the context's descriptors, by path.
  const auto descriptors = **context_.descriptors->lock();
  // Three supplies leave two entries, because r1 and r3 both name app.py.
  EXPECT_EQ(descriptors,
            (std::map<std::string, std::string>{{"app.py", core::sha256_label(kAppText)},
                                                {"lib/util.py", core::sha256_label(kUtilText)}}));
}

TEST_F(SourceBroker, RefusedReadsEndItWithNothingFurtherSent) {
  const Json app = file_read("r1", "app.py", core::sha256_label(kAppText));
  Json upper = app;
  upper["kind"] = "CURRENT_FILE";
  Json no_path = app;
  no_path.erase("path");
  struct Case {
    const char* name;
    std::vector<Json> polls;
    std::string message;
    // How many supplies go out before the run fails, in this case alone.
    std::size_t supplies = 0;
    // Held as Json, not bool, so that a case can answer with the text "true", which the broker
    // must not take for the boolean.
    Json accepted = true;
    bool close_project_at_first_poll = false;
  };
  // A stale hash and a path outside the snapshot give the same message, so the two cases share it.
  const std::string outside = "Kovra ขอไฟล์นอก manifest หรือ hash ไม่ตรง";
  const std::vector<Case> cases = {
      {"stale hash", {poll_answer({file_read("r1", "app.py", core::sha256_label("print(0)\n"))})}, outside},
      {"outside the snapshot",
       {poll_answer({file_read("r1", "secret.txt", core::sha256_label("not for the service\n"))})},
       outside},
      {"project closed meanwhile",
       {poll_answer({app})},
       std::string(kProjectOrConnectionChanged),
       0,
       true,
       true},
      {"same id twice in a list", {poll_answer({app, app})}, std::string(kBrokerRepeatedRead), 1},
      {"same id in a later poll",
       {poll_answer({app}), poll_answer({app})},
       std::string(kBrokerRepeatedRead),
       1},
      {"kind in upper case", {poll_answer({upper})}, std::string(kSourceReadKindUnsupported)},
      {"no path", {poll_answer({no_path})}, std::string(kSourceContractIncomplete)},
      {"breadcrumb without memory",
       {poll_answer({Json{{"read_id", "b1"}, {"kind", "breadcrumb"}, {"route_id", "r-1"}}})},
       std::string(kBreadcrumbStoreNotReady)},
      {"accepted as text", {poll_answer({app})}, std::string(kSupplyNotAccepted), 1, "true"},
      {"poll authority",
       {Json{{"authority", "KOVRA_SOURCE_WRITER"}, {"reads", Json::array()}}},
       std::string(kBrokerAuthorityInvalid)},
      {"no read list", {Json{{"authority", "KOVRA_SOURCE_BROKER"}}}, std::string(kBrokerNoReadList)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases' supplies are still on record, hence the difference. With r1 listed twice, the
    // first is supplied and the second refused, giving 1. Later cases use r1 again and it is
    // supplied, so repeats are counted within one run only.
    const auto before = sent(kSourceSupplyRoute).size();
    // Kept because one case closes the project; it is put back after each case so that the next
    // one starts with it open.
    const auto space = **projects_.space.lock();
    fixture::SourceBrokerScript script;
    script.polls = c.polls;
    script.accepted = c.accepted;
    if (c.close_project_at_first_poll) {
      script.on_poll = [this](std::size_t n) {
        // Closing happens during the first poll, after the run has begun, so the read of app.py
        // that poll brings finds no open project and nothing is supplied.
        if (n == 1) **projects_.space.lock() = std::nullopt;
      };
    }
    auto ended = run(std::move(script));
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().message, c.message);
    EXPECT_EQ(ended.error().code, "SOURCE_CONTEXT_INVALID");
    EXPECT_EQ(sent(kSourceSupplyRoute).size() - before, c.supplies);
    **projects_.space.lock() = space;
  }
  // A refused file never reached the descriptors.
  EXPECT_FALSE((**context_.descriptors->lock()).contains("secret.txt"));
}

TEST_F(SourceBroker, ACancelEndsItWhileIdleOrWhileAPollIsInFlight) {
  // No reads are scripted, so the broker just keeps polling until the third poll fires the token.
  fixture::SourceBrokerScript idle;
  idle.on_poll = [this](std::size_t n) {
    if (n == 3) cancel_.cancel();
  };
  auto ended = run(std::move(idle));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, "CANCELLED");
  // The broker polls no more once the token fired.
  EXPECT_EQ(sent(kSourcePollRoute).size(), 3u);

  // The first run left the token fired; with it the second run could end before its poll went out.
  cancel_ = core::CancellationToken();
  fixture::SourceBrokerScript silent;
  // The first poll gets no answer, so only the cancel can end the wait.
  silent.hang_at_poll = 1;
  silent.on_poll = [this](std::size_t) { cancel_.cancel(); };
  ended = run(std::move(silent));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, "CANCELLED");
}

TEST_F(SourceBroker, ABreadcrumbIsServedOnlyForARouteTheRequestSelectedFromUnchangedFacts) {
  const std::filesystem::path store = project_.outside() / "store";
  std::filesystem::create_directories(store);
  // Without a memory namespace the read would be refused earlier, as the store not being ready.
  context_.memory_namespace = std::make_shared<const MemoryNamespace>(MemoryNamespace{store});
  const Json crumb = {{"read_id", "b1"}, {"kind", "breadcrumb"}, {"route_id", "r-1"}};
  const Json route = {{"route_id", "r-1"}};
  struct Case {
    const char* name;
    std::vector<Json> inventory;  // as the request saw it; the store holds no route
    std::vector<Json> selected;
    std::string_view message;
  };
  // The store is empty, so a descriptor is missing in all three cases. The first two still report
  // their own reason, which shows that changed facts and an unselected route are noticed before
  // the missing descriptor. The last has matching empty inventories and r-1 selected, leaving only
  // the descriptor to fail.
  const Case cases[] = {
      {"inventory changed", {Json{{"hint", route}}}, {route}, kBreadcrumbFactsChanged},
      {"route not selected", {}, {Json{{"route_id", "r-2"}}}, kBreadcrumbOutsideSnapshot},
      {"descriptor gone", {}, {route}, kBreadcrumbDescriptorChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.route_inventory = c.inventory;
    context_.selected_routes = c.selected;
    fixture::SourceBrokerScript script;
    script.polls = {poll_answer({crumb})};
    auto ended = run(std::move(script));
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().message, c.message);
  }
  // Checked once after the loop, as no case may supply anything.
  EXPECT_TRUE(sent(kSourceSupplyRoute).empty());
}

TEST_F(SourceBroker, ABreadcrumbOfASelectedRouteIsSuppliedFromTheMemoryStore) {
  const std::filesystem::path store = project_.outside() / "store";
  const std::string id = "00000000-0000-4000-8000-000000000001";
  // The route, the soft payload and the scripted read all carry this same label.
  const std::string hash = "sha256:" + std::string(64, 'c');
  const std::string pid = context_.project_id;
  const Json route = {{"schema_version", 1},
                      {"project_id", pid},
                      {"route_id", id},
                      {"content_hash", hash},
                      {"artifact_id", "art"},
                      {"version", 1},
                      {"payload_kind", "SOFT"},
                      {"permission_scope", "READ_ONLY"},
                      {"artifact_type", "Function"},
                      {"identity", "fn a"},
                      {"location_hint", "app.py"},
                      {"relations", Json::array()},
                      {"state", "ACTIVE"}};
  // Kept as dumped text because the supply is later compared with it as a string, not as parsed
  // JSON.
  const std::string soft = Json{
      {"project_id", pid},
      {"route_id", id},
      {"content_hash", hash},
      {"metadata",
       {{"after_file_hash", "h-after"},
        {"issue_id", "issue-1"},
        {"Identity", "fn a"},
        {"Relation", "calls b"},
        {"Intent", "faster"}}}}.dump();
  // Writes <store>/<folder>/<project id>/<route id>.json. The stream is a temporary, so the file
  // is closed before the inventory is read.
  auto plant = [&](const std::string& folder, const std::string& text) {
    std::filesystem::create_directories(store / folder / pid);
    std::ofstream(store / folder / pid / (id + ".json"), std::ios::binary) << text;
  };
  plant("Routes", route.dump());
  plant("Soft", soft);
  context_.memory_namespace = std::make_shared<const MemoryNamespace>(MemoryNamespace{store});
  // Read from the planted store itself, so the context holds the same facts the broker finds there
  // when it serves the read.
  auto inventory = runtime::memory::read_route_inventory(store, pid, cancel_);
  ASSERT_TRUE(inventory.has_value()) << inventory.error();
  ASSERT_EQ(inventory->size(), 1u);
  context_.route_inventory = *inventory;
  // The selected route is taken from the inventory entry's hint, not from the planted JSON, so
  // both come from one reading.
  context_.selected_routes = {inventory->at(0)["hint"]};

  fixture::SourceBrokerScript script;
  script.polls = {poll_answer({Json{{"read_id", "b1"},
                                    {"kind", "breadcrumb"},
                                    {"route_id", id},
                                    {"payload_kind", "SOFT"},
                                    {"seed", runtime::memory::route_seed(id)},
                                    {"version", 1},
                                    {"content_hash", hash}}})};
  // The first supply is the only one expected, and the cancel ends a run that would otherwise go
  // on polling.
  script.on_supply = [this](std::size_t, const Json&) { cancel_.cancel(); };
  auto ended = run(std::move(script));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, "CANCELLED") << ended.error().message;
  const auto supplies = sent(kSourceSupplyRoute);
  ASSERT_EQ(supplies.size(), 1u);
  EXPECT_EQ(supplies[0]["read_id"], "b1");
  // The content is the stored text itself, not a nested object.
  EXPECT_EQ(supplies[0]["breadcrumb"]["content"], soft);
  EXPECT_EQ(supplies[0]["breadcrumb"]["route_id"], id);
  EXPECT_FALSE(supplies[0].contains("file"));
}

}  // namespace
}  // namespace kovra::app
