// The coding-environment phase of a chat turn against the fixture service on a real Node project:
// the skip answer, a whole inspect-and-complete round whose observations come from the folder, and
// each refusal before anything is read or sent on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "app/chat/sources/environment_receipt.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "app/chat/stream/environment_facts.hpp"
#include "core/hash.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/node/environment_instruction.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/fixture_service/environment.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Drives prepare_environment_facts directly, without the page or the chat stream around it. The
// fixture opens and scans a small project, then builds the request that the phase edits in place.
// Each run gives the service a scripted answer and lets the phase post, read the folder and post
// again as that answer demands. The tests then compare the returned error, the edited request, the
// reported stages and the bodies the service received. The request and the service's record of
// posts carry over between runs in one test, so later runs start from what earlier ones left.
class EnvironmentPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    origin_ = service_.origin();
    client_ = std::make_unique<api::ApiClient>(*api::ApiClient::create(service_.origin()));
    // The files must exist before the scan below, because the guards and the inventory the turn is
    // checked against come from it. A file written later makes context_ out of date, which the
    // changed-project test relies on.
    project_.write("package.json", R"({"name":"demo","private":true})");
    project_.write("package-lock.json", R"({"lockfileVersion":3})");
    project_.write("src/index.js", "console.log('hi');\n");
    auto space = runtime::open_project_root(project_.root().string());
    ASSERT_TRUE(space.has_value()) << space.error();
    **projects_.space.lock() = *space;
    auto context = scan_project_sources(service_.origin(), projects_, Json{{"project_id", space->id}}, false);
    ASSERT_TRUE(context.has_value()) << context.error().message;
    context_ = std::move(*context);
    context_.permission_granted_at = core::system_clock().now();
    // Starts with values that must not survive: a key, raw file entries and environment facts
    // claimed by the page. The tests can then tell a member that was cleared from one that was
    // never there.
    prepared_ = Json{{"project_id", space->id},
                     {"client_request_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                     {"message", "ใช้ npm test ได้ไหม"},
                     {"confirmed_intent", {{"raw_intent_hash", "sha256:intent"}}},
                     {"current_files", source_guards_value(context_)},
                     {"api_key", "kovra-secret"},
                     {"raw_files", Json::array({Json{{"path", "src/index.js"}}})},
                     {"environment_context", {{"facts", "from the page"}}}};
  }

  // Installs the script as the route's new answer, so each call replaces the one before, then runs
  // the phase on prepared_. Passing false for with_context leaves the turn without a project
  // context.
  std::expected<void, core::ApiError> run(fixture::EnvironmentScript script, bool with_context = true) {
    service_.route(std::string(fixture::kEnvironmentPrepareRoute),
                   fixture::environment_prepare(std::move(script)));
    const EnvironmentTurn turn{.client = *client_,
                               .keys = keys_,
                               .cancel = cancel_,
                               .origin = origin_,
                               .context = with_context ? &context_ : nullptr,
                               .projects = projects_,
                               .progress = [this](std::string_view stage) { stages_.emplace_back(stage); }};
    return prepare_environment_facts(turn, prepared_);
  }
  // Parses the body of each request received since SetUp, in order of arrival, not just those of
  // the latest run.
  std::vector<Json> sent() const {
    std::vector<Json> out;
    for (const auto& request : service_.requests()) out.push_back(Json::parse(request.body));
    return out;
  }

  fixture::FixtureService service_;
  std::string origin_;  // the turn's server origin; the phase keeps a view of it
  std::unique_ptr<api::ApiClient> client_;
  api::RequestKeys keys_{core::SecretString(std::string_view("kovra-secret")), core::SecretString()};
  core::CancellationToken cancel_;
  runtime::testing::TempProject project_;
  Projects projects_;
  SourceContext context_;
  Json prepared_;
  std::vector<std::string> stages_;
};

TEST_F(EnvironmentPhase, ASkipAnswerLeavesTheRequestWithoutFacts) {
  // The second pass has no project context and still succeeds: a skip answer is accepted before a
  // project is needed. Only the first pass starts with the page's own environment_context, which
  // the phase has to remove.
  for (const bool with_context : {true, false}) {
    stages_.clear();
    ASSERT_TRUE(run({.skip = true}, with_context).has_value());
    EXPECT_FALSE(prepared_.contains("environment_context"));
    EXPECT_FALSE(prepared_.contains("native_code_web_version"));
    EXPECT_TRUE(stages_.empty());
  }
  // The first body comes from the pass with a project context. It opens the exchange, so it
  // carries no ticket yet.
  const Json first = sent().front();
  EXPECT_EQ(first["stage"], "PREPARE");
  EXPECT_TRUE(first["repair_ticket"].is_null());
  EXPECT_FALSE(first.contains("ticket"));
  // The service gets a cleaned copy: the key is blanked and the raw files emptied, while images
  // and user_references are sent as empty arrays although prepared_ has neither.
  EXPECT_EQ(first["request"]["api_key"], "");
  EXPECT_EQ(first["request"]["raw_files"], Json::array());
  EXPECT_EQ(first["request"]["images"], Json::array());
  EXPECT_EQ(first["request"]["user_references"], Json::array());
  EXPECT_FALSE(first["request"].contains("environment_context"));
  // The file guards pass through unchanged.
  EXPECT_EQ(first["request"]["current_files"], prepared_["current_files"]);
}

TEST_F(EnvironmentPhase, AWholeRoundSendsTheFolderObservationsAndKeepsTheSignedFacts) {
  auto done = run({});
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(stages_, (std::vector<std::string>{"environment_read", "environment_ready"}));

  const std::vector<Json> requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["stage"], "COMPLETE");
  // Both stages must carry the same request; only the stage, ticket and observations tell the
  // second post apart.
  EXPECT_EQ(requests[1]["request"], requests[0]["request"]);
  EXPECT_EQ(requests[1]["ticket"]["purpose"], "READ_ENVIRONMENT_METADATA");
  const Json& observations = requests[1]["observations"];
  EXPECT_TRUE(observations["probes"].contains("node"));
  const std::string manifest = R"({"name":"demo","private":true})";
  // Only package.json is reported, although the folder also holds a lock file and src/index.js.
  // Its hash is taken over the exact text sent.
  EXPECT_EQ(observations["files"], Json::array({{{"content", manifest},
                                                 {"content_hash", core::sha256_label(manifest)},
                                                 {"path", "package.json"},
                                                 {"status", "READ"}}}));

  EXPECT_EQ(prepared_["environment_context"]["facts"], (Json{{"observations", observations}}));
  // The ticket kept for the chat turn is the one for the facts, not the read ticket that was sent
  // back with the observations.
  EXPECT_EQ(prepared_["environment_context"]["ticket"]["purpose"], "CODING_ENVIRONMENT_FACTS");
  EXPECT_EQ(prepared_["native_code_web_version"], 3);
}

TEST_F(EnvironmentPhase, FactsUpTo32768BytesWithTheirOwnHash) {
  // {"t":"…"} is 8 bytes around the text.
  ASSERT_TRUE(run({.facts = Json{{"t", std::string(32'760, 'x')}}}).has_value());
  EXPECT_EQ(core::canonical(prepared_["environment_context"]["facts"]).size(), 32'768u);

  // One character more gives 32,761 + 8 = 32,769 bytes, one past the limit, and is refused with
  // the same message as a wrong hash.
  auto too_large = run({.facts = Json{{"t", std::string(32'761, 'x')}}});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message, kEnvironmentFactsIntegrity);

  // The hash here covers an indented dump of the same value. The facts are equal as JSON, but the
  // bytes differ from the canonical form, so the hash does not match.
  const Json facts = Json::parse(R"({"b":1,"a":[true]})");
  auto spaced = run({.facts = facts, .facts_hash = fixture::sha256_label_of(facts.dump(1))});
  ASSERT_FALSE(spaced.has_value());
  EXPECT_EQ(spaced.error().message, kEnvironmentFactsIntegrity);
}

TEST_F(EnvironmentPhase, RefusalsComeBeforeAnythingIsReadOrSent) {
  struct Case {
    const char* name;
    fixture::EnvironmentScript script;
    bool with_context;
    std::string message;
    std::size_t posts;  // environment requests the service received
  };
  // Apart from the first, each case spoils one part of the read ticket. The last one's times span
  // 301,000 - 0 = 301,000 ms, the 301 s in its name. One post per case means the refusal came
  // after the PREPARE answer and before any COMPLETE.
  const std::vector<Case> cases = {
      {"no Project Space", {}, false, std::string(kEnvironmentWithoutProjectSpace), 1},
      {"read outside inventory",
       {.inspect_ticket = {{"reads", Json::array({"package.json", ".npmrc"})}}},
       true,
       std::string(kEnvironmentReadOutsideInventory),
       1},
      {"smaller file limit",
       {.inspect_ticket = {{"max_file_bytes", 500'000}}},
       true,
       std::string(kEnvironmentLimitsUnsupported),
       1},
      {"probe list missing",
       {.inspect_ticket = {{"probes", nullptr}}},
       true,
       std::string(kEnvironmentOperationListMissing),
       1},
      {"read not a text",
       {.inspect_ticket = {{"reads", Json::array({"package.json", 7})}}},
       true,
       std::string(kEnvironmentOperationInvalid),
       1},
      {"command as probe",
       {.inspect_ticket = {{"probes", Json::array({"npm install evil"})}}},
       true,
       std::string(runtime::kEnvironmentInstructionUnsupported),
       1},
      {"ticket for another session",
       {.inspect_ticket = {{"scope", {{"session_id", "s-2"}}}}},
       true,
       std::string(kEnvironmentReceiptDiffers),
       1},
      {"ticket of 301 s",
       {.inspect_ticket = {{"issued_at_ms", 0}, {"expires_at_ms", 301'000}}},
       true,
       std::string(kEnvironmentReceiptDiffers),
       1},
  };
  for (const Case& c : cases) {
    // The service's record keeps growing across cases, so posts are counted as a difference: the
    // second case starts at 1 and ends at 2, which gives 1.
    const std::size_t before = service_.requests().size();
    stages_.clear();
    auto got = run(c.script, c.with_context);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    EXPECT_EQ(got.error().code, "INVALID_INPUT") << c.name;
    // This outcome speaks of the chat turn; the environment post itself did reach the service.
    EXPECT_EQ(got.error().outcome, "not_sent") << c.name;
    EXPECT_EQ(service_.requests().size() - before, c.posts) << c.name;
    EXPECT_FALSE(prepared_.contains("environment_context")) << c.name;
  }
}

TEST_F(EnvironmentPhase, AChangedProjectOrAFailedPostStopsTheTurnAsNotSent) {
  // The file changes while the service is handling PREPARE, so the scan was still true when the
  // turn began. The single request shows that the change is noticed before COMPLETE is posted.
  auto changed =
      run({.before_reply = [this](const nlohmann::json&) { project_.write("src/index.js", "x\n"); }});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message, kSnapshotChanged);
  EXPECT_EQ(service_.requests().size(), 1u);

  service_.reply(std::string(fixture::kEnvironmentPrepareRoute),
                 fixture::Reply::json(500, R"({"error":{"code":"SERVER_ERROR","message":"down"}})"));
  // Built by hand because run() would install a scripted answer over the 500 set just above.
  const EnvironmentTurn turn{.client = *client_,
                             .keys = keys_,
                             .cancel = cancel_,
                             .origin = origin_,
                             .context = &context_,
                             .projects = projects_,
                             .progress = {}};
  auto failed = prepare_environment_facts(turn, prepared_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().outcome, "not_sent");

  // Cancelled last, since the token is shared by the whole test. The route still answers 500, so
  // the CANCELLED code shows that the cancel decides the error, not the service's reply.
  cancel_.cancel();
  auto cancelled = prepare_environment_facts(turn, prepared_);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, "CANCELLED");
  EXPECT_EQ(cancelled.error().outcome, "not_sent");
}

}  // namespace
}  // namespace kovra::app
