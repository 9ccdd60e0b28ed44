// `apply_mutation_plan` through the real dispatcher against the loopback fixture service: a plan the
// user inspected is asked for again, written, checked with its retained draft and answered; a fresh
// plan that differs, a cancel before the service is asked, a busy activity slot and a second apply
// write nothing; the memory store records the change or refuses it before the first byte; a source
// check that fails after the write leaves the apply done with an incomplete check.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "api/network_error.hpp"
#include "app/chat/admission/cancel.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/plans/cache/plan_files.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/plans/plan_checks.hpp"
#include "core/hash.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/authority.hpp"

namespace kovra::app {
namespace {

using core::Json;

const std::string kRawHash(64, 'a');

struct Change {
  std::string path;
  std::string original;
  std::string content;
};

const std::vector<Change> kChanges = {{"src/b.py", "B = 1\n", "B = 2\n"},
                                      {"src/a.py", "A = 1\n", "A = 'ไทย'\n"},
                                      {"app.py", "print(1)\n", "print(2)\n"}};

// The service's modify plan for the changes, hashes and manifest computed here.
Json service_plan(const std::string& project_id, const std::vector<Change>& changes, Json retention) {
  Json files = Json::array();
  std::string manifest;
  for (const Change& c : changes) {
    files.push_back(Json{{"relative_path", c.path},
                         {"content", c.content},
                         {"content_hash", core::sha256_label(c.content)},
                         {"original_content_hash", core::sha256_label(c.original)}});
    if (!manifest.empty()) manifest += "\n";
    manifest += c.path + ":" + core::sha256_label(c.original) + ":" + core::sha256_label(c.content);
  }
  return Json{{"authority", "SERVER_APPLY_ENGINE"},
              {"decision", "MODIFY_PROJECT_APPROVED"},
              {"project_id", project_id},
              {"issue_id", "issue-1"},
              {"raw_intent_hash", kRawHash},
              {"files", std::move(files)},
              {"manifest_hash", core::sha256_label(manifest)},
              {"retention", std::move(retention)}};
}

class ApplyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    service.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide({}));
    for (const Change& c : kChanges) folder.write(c.path, c.original);
    folder.write("README.md", "# app\n");
    page = std::make_unique<testing::ChatPage>(service.origin());
    page->open_project(folder.root());
    project_id = page->project_id();
  }

  // A proposal the service approved after a turn that received every changed file, and the plan
  // prepared from it as the Diff showed it. Returns the plan id.
  std::string prepare(const Json& inspected) {
    const std::string origin = (*lock_api(*page->states.api))->settings.origin;
    auto context =
        scan_project_sources(origin, *page->states.projects, Json{{"project_id", project_id}}, false);
    EXPECT_TRUE(context) << context.error().message;
    for (const Change& c : kChanges)
      (**context->descriptors->lock())[c.path] = core::sha256_label(c.original);
    Proposal p;
    p.project_id = project_id;
    p.issue_id = "issue-1";
    p.answer = "answer";
    p.confirmed_intent = Json{{"action", "MODIFY_BEHAVIOR"}, {"raw_intent_hash", kRawHash}};
    p.workflow = Json{{"command", "COMPLETE"}, {"apply_allowed", true}};
    p.source_context = std::make_shared<SourceContext>(std::move(*context));
    const Proposal copy = p;
    proposal_id = store_new_proposal(*page->states.plans, std::move(p)).value();
    std::vector<Json> originals;
    for (const Change& c : kChanges) originals.push_back(Json{{"uri", c.path}, {"content", c.original}});
    auto plan = check_apply_engine_plan(copy, proposal_id, inspected, originals);
    EXPECT_TRUE(plan) << plan.error().message;
    auto stored = store_prepared_plan(*page->states.plans, *plan, [](const std::vector<PlanFile>& files) {
      auto valid = runtime::validate_apply_plan(to_writer_files(files));
      return valid ? std::expected<void, std::string>() : std::unexpected(valid.error().message);
    });
    EXPECT_TRUE(stored) << stored.error().message;
    return stored->plan_id;
  }

  void serve_plan(Json plan) {
    service.reply("/v1/apply/modify-project-plan", fixture::Reply::json(200, plan.dump()));
  }

  Json args(const std::string& plan_id, std::uint64_t channel) {
    return Json{{"requestId", request_id}, {"planId", plan_id}, {"onEvent", {{"__kovraChannel", channel}}}};
  }

  std::map<std::string, std::string> project_files() {
    std::map<std::string, std::string> out;
    for (const Change& c : kChanges) out[c.path] = folder.read(c.path);
    out["README.md"] = folder.read("README.md");
    return out;
  }
  // Puts every file back as it was before the plan, for the next case of a table.
  void restore() {
    for (const Change& c : kChanges) folder.write(c.path, c.original);
  }

  std::map<std::string, std::string> originals() {
    std::map<std::string, std::string> out;
    for (const Change& c : kChanges) out[c.path] = c.original;
    out["README.md"] = "# app\n";
    return out;
  }

  fixture::FixtureService service;
  runtime::testing::TempProject folder;
  std::unique_ptr<testing::ChatPage> page;
  std::string project_id;
  std::string proposal_id;
  const std::string request_id = core::new_uuid_v4();
};

TEST_F(ApplyCommandTest, AModifyPlanOfThreeFilesIsWrittenCheckedAndAnswered) {
  const Json plan = service_plan(project_id, kChanges, Json{{"keep", "all"}});
  const std::string plan_id = prepare(plan);
  serve_plan(plan);
  auto [ok, reply] = page->call(1, "apply_mutation_plan", args(plan_id, 11));
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply.at("status"), "APPLIED");
  EXPECT_EQ(reply.at("memoryStatus"), "NOT_RECORDED");
  EXPECT_TRUE(reply.at("memoryError").is_null());
  EXPECT_EQ(reply.at("projectId"), project_id);
  EXPECT_EQ(reply.at("issueId"), "issue-1");
  EXPECT_EQ(reply.at("files"), (Json::array({"src/b.py", "src/a.py", "app.py"})));
  const Json& check = reply.at("sourceCheck");
  EXPECT_EQ(check.at("status"), "PASSED");
  EXPECT_EQ(check.at("verification_source"), "APPLIED_DRAFT_AND_CURRENT_FILE_HASHES");
  EXPECT_EQ(check.at("draft_storage"), (Json{{"status", "NOT_CONFIGURED"}}));  // fixture mode
  for (const Change& c : kChanges) EXPECT_EQ(folder.read(c.path), c.content) << c.path;
  EXPECT_EQ(folder.read("README.md"), "# app\n");
  EXPECT_EQ(page->stages(11), (std::vector<std::string>{"validate", "write", "source_check"}));
  EXPECT_EQ(page->states.api->applied_writes.load(), 3u);
  EXPECT_EQ(page->active_requests(), 0u);
  EXPECT_TRUE(begin_activity(page->states.activity, "test"));

  // The same plan (and its proposal) cannot be applied twice.
  auto [again_ok, again] = page->call(2, "apply_mutation_plan", args(plan_id, 12));
  EXPECT_FALSE(again_ok);
  EXPECT_EQ(again.at("code"), "APPLY_PLAN_INVALID");
}

TEST_F(ApplyCommandTest, AFreshPlanThatDiffersOrAnotherRetentionWritesNothing) {
  const Json plan = service_plan(project_id, kChanges, Json{{"keep", "all"}});
  std::vector<Change> edited = kChanges;
  edited[2].content = "print(3)\n";
  serve_plan(service_plan(project_id, edited, Json{{"keep", "all"}}));
  auto [ok, reply] = page->call(1, "apply_mutation_plan", args(prepare(plan), 11));
  ASSERT_FALSE(ok);
  EXPECT_EQ(reply.at("code"), "APPLY_PLAN_CHANGED");
  EXPECT_EQ(reply.at("outcome"), "not_written");
  EXPECT_EQ(project_files(), originals());
  EXPECT_EQ(page->stages(11), (std::vector<std::string>{"validate"}));

  serve_plan(service_plan(project_id, kChanges, Json{{"keep", "none"}}));
  auto [ok2, reply2] = page->call(2, "apply_mutation_plan", args(prepare(plan), 12));
  ASSERT_FALSE(ok2);
  EXPECT_EQ(reply2.at("code"), "APPLY_RETENTION_CHANGED");
  EXPECT_EQ(project_files(), originals());
  EXPECT_TRUE(begin_activity(page->states.activity, "test"));
}

// The service answers the apply-plan request with a plan bound to another issue: the desktop refuses
// it and writes nothing; the refusal says that the service answered.
TEST_F(ApplyCommandTest, AFreshPlanBoundToAnotherIssueIsRefusedAsAnAnswerAndWritesNothing) {
  const Json plan = service_plan(project_id, kChanges, Json{{"keep", "all"}});
  const std::string plan_id = prepare(plan);
  Json unbound = plan;
  unbound["issue_id"] = "issue-2";
  serve_plan(unbound);
  auto [ok, reply] = page->call(1, "apply_mutation_plan", args(plan_id, 11));
  ASSERT_FALSE(ok);
  EXPECT_EQ(reply.at("code"), "APPLY_PLAN_INVALID");
  EXPECT_EQ(reply.at("message"), kPlanBindingMismatch);
  EXPECT_EQ(reply.at("outcome"), "response_received");
  EXPECT_EQ(reply.at("body"), (Json{{"reach_diagnostic", {{"service_answered", true}}}}));
  EXPECT_EQ(project_files(), originals());
}

TEST_F(ApplyCommandTest, ACancelBeforeAdmissionIsRefusedWithTheSharedCancelledError) {
  const Json plan = service_plan(project_id, kChanges, Json{{"keep", "all"}});
  const std::string plan_id = prepare(plan);
  serve_plan(plan);
  // The cancel arrives before the request starts: it is recorded and used at admission.
  (*lock_api(*page->states.api))->early_cancels.clear();
  const std::size_t before = service.requests().size();
  auto [ok, reply] = [&] {
    // Admission refuses a request cancelled before it started with the shared CANCELLED error.
    (void)page->call(9, "cancel_api_request", Json{{"requestId", request_id}});
    return page->call(1, "apply_mutation_plan", args(plan_id, 11));
  }();
  EXPECT_FALSE(ok);
  EXPECT_EQ(reply.at("code"), "CANCELLED");
  EXPECT_EQ(service.requests().size(), before);
  EXPECT_EQ(project_files(), originals());
  EXPECT_TRUE(page->stages(11).empty());
}

// The system clock, which runs `hook` once at the first reading after arm(): a way to act at the
// first look the apply takes at its plans, once the request has been admitted.
class HookedClock final : public core::Clock {
 public:
  explicit HookedClock(std::function<void()> hook) : hook_(std::move(hook)) {}
  void arm() { armed_ = true; }
  core::Instant now() const override {
    if (armed_.exchange(false)) hook_();
    return core::system_clock().now();
  }
  std::int64_t unix_ms() const override { return core::system_clock().unix_ms(); }

 private:
  std::function<void()> hook_;
  mutable std::atomic<bool> armed_{false};
};

TEST_F(ApplyCommandTest, ACancelAfterAdmissionBeforeTheServiceIsAskedAnswersCancelledAndNotApplied) {
  std::size_t requests_when_cancelled = 0;
  HookedClock clock([&] {
    requests_when_cancelled = page->active_requests();
    EXPECT_TRUE(cancel_api_request(*page->states.api, request_id));
  });
  page->states.plans = std::make_shared<Plans>(clock);
  const Json plan = service_plan(project_id, kChanges, Json{{"keep", "all"}});
  const std::string plan_id = prepare(plan);
  serve_plan(plan);
  const std::size_t before = service.requests().size();
  clock.arm();
  auto [ok, reply] = page->call(1, "apply_mutation_plan", args(plan_id, 11));
  EXPECT_EQ(requests_when_cancelled, 1u);  // the cancel reached the admitted request itself
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply, (Json{{"sourceCheck", nullptr},
                         {"memoryStatus", "NOT_APPLIED"},
                         {"memoryError", nullptr},
                         {"status", "CANCELLED"},
                         {"projectId", project_id},
                         {"issueId", "issue-1"},
                         {"files", Json::array()}}));
  EXPECT_EQ(service.requests().size(), before);
  EXPECT_EQ(project_files(), originals());
  EXPECT_TRUE(page->stages(11).empty());
  EXPECT_EQ(page->active_requests(), 0u);
  EXPECT_TRUE(begin_activity(page->states.activity, "test"));
  // The plan left the table when the apply took it: it cannot be applied after the cancel either.
  auto [again_ok, again] = page->call(2, "apply_mutation_plan", args(plan_id, 12));
  EXPECT_FALSE(again_ok);
  EXPECT_EQ(again.at("code"), "APPLY_PLAN_INVALID");
  page.reset();  // the plans read the clock until they are gone
}

// The retention list that covers the changes one for one; none of them holds functions to keep.
Json retention_of(const std::vector<Change>& changes) {
  Json list = Json::array();
  for (const Change& c : changes) {
    list.push_back(Json{{"schema_version", 1},
                        {"path", c.path},
                        {"policy", "UNAVAILABLE"},
                        {"reason", "change " + c.path},
                        {"before_file_hash", core::sha256_label(c.original)},
                        {"after_file_hash", core::sha256_label(c.content)},
                        {"functions", Json::array()},
                        {"uncovered_changes", true}});
  }
  return list;
}

TEST_F(ApplyCommandTest, TheMemoryStoreRecordsTheChangeOrRefusesItBeforeAnyWrite) {
  runtime::testing::TempProject store;
  page = std::make_unique<testing::ChatPage>(service.origin(), store.root());
  page->open_project(folder.root());
  project_id = page->project_id();

  // A retention list that does not cover the plan: refused before the first byte is written.
  const Json uncovered = service_plan(project_id, kChanges, Json{{"keep", "all"}});
  serve_plan(uncovered);
  auto [refused_ok, refused] = page->call(1, "apply_mutation_plan", args(prepare(uncovered), 11));
  ASSERT_FALSE(refused_ok);
  EXPECT_EQ(refused.at("code"), "MEMORY_PREPARE_FAILED");
  EXPECT_EQ(refused.at("outcome"), "not_written");
  EXPECT_EQ(project_files(), originals());
  EXPECT_EQ(page->stages(11), (std::vector<std::string>{"validate"}));

  const Json covered = service_plan(project_id, kChanges, retention_of(kChanges));
  serve_plan(covered);
  auto [ok, reply] = page->call(2, "apply_mutation_plan", args(prepare(covered), 12));
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply.at("memoryStatus"), "SAVED");
  EXPECT_TRUE(reply.at("memoryError").is_null());
  for (const Change& c : kChanges) EXPECT_EQ(folder.read(c.path), c.content) << c.path;
}

TEST_F(ApplyCommandTest, ASourceCheckThatFailsAfterTheWriteLeavesTheApplyDoneAndTheCheckIncomplete) {
  const std::string incomplete = "Server source validation response incomplete";
  const struct {
    const char* name;
    Json decision;
    bool edit_during_check;
    std::string message_end;
  } cases[] = {
      {"a provider attempt", Json{{"provider_attempts", 1}}, false, incomplete},
      {"attempts as a fraction", Json{{"provider_attempts", 0.0}}, false, incomplete},
      {"a build was run", Json{{"build_test_executed", true}}, false, incomplete},
      {"an unknown status", Json{{"status", "SKIPPED"}}, false, incomplete},
      {"a file edited meanwhile", Json::object(), true, "Saved source changed during validation"},
  };
  std::uint64_t call = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    fixture::AuthorityScript script;
    script.decision = c.decision;
    if (c.edit_during_check) {
      script.before_reply = [this](const nlohmann::json&) { folder.write("README.md", "# edited\n"); };
    }
    service.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide(std::move(script)));
    const Json plan = service_plan(project_id, kChanges, Json{{"keep", "all"}});
    serve_plan(plan);
    auto [ok, reply] = page->call(call, "apply_mutation_plan", args(prepare(plan), 100 + call));
    ++call;
    ASSERT_TRUE(ok) << reply.dump();
    EXPECT_EQ(reply.at("status"), "APPLIED");
    const Json& check = reply.at("sourceCheck");
    EXPECT_EQ(check.at("status"), "INCOMPLETE");
    EXPECT_EQ(check.at("provider_attempts"), 0);
    EXPECT_EQ(check.at("build_test_executed"), false);
    EXPECT_TRUE(check.at("message").get<std::string>().starts_with("บันทึกไฟล์แล้ว แต่ตรวจ syntax ยังไม่สำเร็จ: "));
    EXPECT_TRUE(check.at("message").get<std::string>().ends_with(c.message_end)) << check.at("message");
    EXPECT_EQ(check.at("draft_storage"), (Json{{"status", "NOT_CONFIGURED"}}));
    for (const Change& change : kChanges) EXPECT_EQ(folder.read(change.path), change.content) << change.path;
    folder.write("README.md", "# app\n");
  }
}

TEST_F(ApplyCommandTest, ASecondApplyWhileTheActivitySlotIsTakenIsRefusedUnsent) {
  const Json plan = service_plan(project_id, kChanges, Json{{"keep", "all"}});
  const std::string plan_id = prepare(plan);
  serve_plan(plan);
  auto held = begin_activity(page->states.activity, "Apply");
  ASSERT_TRUE(held);
  const std::size_t before = service.requests().size();
  auto [ok, reply] = page->call(1, "apply_mutation_plan", args(plan_id, 11));
  ASSERT_FALSE(ok);
  EXPECT_EQ(reply.at("code"), "INVALID_INPUT");
  EXPECT_EQ(reply.at("outcome"), "not_sent");
  EXPECT_EQ(service.requests().size(), before);
  EXPECT_EQ(project_files(), originals());
  EXPECT_TRUE(page->stages(11).empty());
}

// The Apply sends the apply plan request, then the source check. The service is gone (nothing listens
// on its port) before the first request or after it answered the apply plan. Only the first says
// that nothing was sent; after the answer the files are written and the check that could not be
// sent is the NETWORK failure whose result is not known.
TEST_F(ApplyCommandTest, ACheckThatCouldNotBeSentAfterTheApplyPlanWasAnsweredLeavesItsResultUnknown) {
  const struct {
    const char* name;
    bool answered;  // the apply plan was answered before the service went
  } cases[] = {{"gone before the apply plan", false}, {"gone after the apply plan", true}};
  std::uint64_t call = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore();
    fixture::FixtureService gone;
    ASSERT_TRUE(gone.start());
    const std::string origin = gone.origin();
    page = std::make_unique<testing::ChatPage>(origin);
    page->open_project(folder.root());
    const Json plan = service_plan(project_id, kChanges, Json{{"keep", "all"}});
    gone.reply("/v1/apply/modify-project-plan", fixture::Reply::json(200, plan.dump()));
    gone.route(std::string(fixture::kAuthorityDecideRoute), fixture::authority_decide({}));
    const std::string plan_id = prepare(plan);
    if (c.answered) {
      gone.refuse_after("/v1/apply/modify-project-plan");
    } else {
      gone.stop();
    }
    auto [ok, reply] = page->call(call, "apply_mutation_plan", args(plan_id, 100 + call));
    ++call;
    if (!c.answered) {
      ASSERT_FALSE(ok) << reply.dump();
      EXPECT_EQ(reply.at("code"), "NETWORK");
      EXPECT_EQ(reply.at("message"),
                testing::refused_connection_message(api::kNetworkNotSentMessage, origin));
      EXPECT_EQ(reply.at("outcome"), "not_sent");
      EXPECT_EQ(project_files(), originals());
      continue;
    }
    ASSERT_TRUE(ok) << reply.dump();
    EXPECT_EQ(reply.at("status"), "APPLIED");
    const Json& check = reply.at("sourceCheck");
    EXPECT_EQ(check.at("status"), "INCOMPLETE");
    EXPECT_EQ(check.at("message"), "บันทึกไฟล์แล้ว แต่ตรวจ syntax ยังไม่สำเร็จ: " +
                                       testing::refused_connection_message(api::kNetworkMessage, origin));
    EXPECT_EQ(gone.requests().size(), 1u);
    for (const Change& change : kChanges) EXPECT_EQ(folder.read(change.path), change.content) << change.path;
  }
}

}  // namespace
}  // namespace kovra::app
