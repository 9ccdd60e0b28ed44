// `rollover_session` through the real dispatcher against the fixture service: a prepared rollover
// records the new session and leaves one hand-off per project; a deferred or refused one, a project
// changed while the service prepared it and a cancel record nothing.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/chat/records/rollover.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "runtime/memory/sessions.hpp"
#include "tests/chat/harness.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;

// The page runs over a memory store beside the project, and the handler of the rollover route
// answers with whatever script() installed last: it notes the request, runs the meanwhile step,
// then builds the reply from the request itself. A test installs a script, calls rollover()
// through the dispatcher, and compares the reply with what was recorded: the store's session, the
// hand-offs, the live proposal, the request table and the activity slot. The handler and script()
// share their state under mutex_; tests read sent_ after the call has returned. A hand-off text is
// the marker followed by the context, and a cut-off marker is refused.
std::string stub_text(std::string_view context) {
  return std::string(kRolloverStubMarker) + std::string(context);
}

// The service's answer to the request `sent`: its stub binds the old and the new session.
Json prepared(const Json& sent, const std::string& session_id, std::string_view context) {
  // The project and the old session are copied from the request, and the new session stands both
  // at the top and in the stub. A test that needs a bad answer changes one member of this good
  // one.
  return Json{{"authority", "SERVER_SESSION_ROLLOVER"},
              {"decision", "PREPARED"},
              {"session_id", session_id},
              {"handoff_context", stub_text(context)},
              {"stub",
               {{"schema_version", 1},
                {"server_binding", "v1.fixture"},
                {"project_id", sent["project_id"]},
                {"previous_session_id", sent["current_session_id"]},
                {"session_id", session_id}}}};
}

class SessionRollover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    project_.write("main.py", "print('hi')\n");
    // The second argument gives the page its memory store; a page built without it refuses to roll
    // over, as the last test shows.
    page_ = std::make_unique<ChatPage>(service_.origin(), memory_root());
    page_->open_project(project_.root());
    project_id_ = page_->project_id();
    service_.route(std::string(kRolloverPrepareRoute), [this](const fixture::RecordedRequest& request) {
      const Json sent = Json::parse(request.body);
      std::function<Json(const Json&)> answer;
      std::function<void()> meanwhile;
      {
        // The two functions are copied under the lock and run after it is released, so a meanwhile
        // step can call back into the page for as long as it needs without blocking mutex_.
        std::lock_guard lock(mutex_);
        sent_.push_back(sent);
        answer = answer_;
        meanwhile = meanwhile_;
      }
      if (meanwhile) meanwhile();
      // An empty answer throws when called, so a test that expects a request to arrive must call
      // script() or prepare_as() first.
      return fixture::Reply::json(200, answer(sent).dump());
    });
  }

  // A request may still be in the service when a test ends (one whose handler calls the page and
  // waits for its answer): the service finishes it while the page is still there.
  void TearDown() override { service_.stop(); }

  // Kept out of the project folder, so the store's files do not turn up in the manifest of a
  // hand-off.
  std::filesystem::path memory_root() const { return project_.outside() / "memory"; }
  // Asks the store directly, not the page. Repeated calls give the same id until a rollover
  // records another, which the before and after comparisons rely on. It uses the saved
  // project_id_, so it also works once the project is closed.
  std::string local_session() {
    return *runtime::memory::open_local_session(memory_root(), project_id_, service_.origin(),
                                                core::CancellationToken());
  }
  // The service answers with `answer` of what it was sent, after running `meanwhile`.
  void script(std::function<Json(const Json&)> answer, std::function<void()> meanwhile = nullptr) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    meanwhile_ = std::move(meanwhile);
  }
  void prepare_as(const std::string& session_id, std::string_view context) {
    // The lambda runs later, when the request arrives, so it owns a string copy; the string_view
    // might no longer point to live text by then.
    script([session_id, context = std::string(context)](const Json& sent) {
      return prepared(sent, session_id, context);
    });
  }
  // The default argument is evaluated at each call, so calls without an id get a fresh one. A test
  // passes its own when it has to cancel the request by name.
  std::pair<bool, Json> rollover(const std::string& request_id = core::new_uuid_v4()) {
    const std::uint64_t id = ++call_;
    return page_->call(id, "rollover_session", Json{{"requestId", request_id}});
  }
  // Returns a copy made under the Api's lock, keyed by project id.
  std::map<std::string, PendingHandoff> handoffs() {
    return (*lock_api(*page_->states.api))->rollover_handoffs;
  }
  // A proposal with nothing but its project is enough to be counted as a pending draft in the
  // checkpoint, and lets a test see whether a rollover retires it.
  std::string store_proposal() {
    Proposal proposal;
    proposal.project_id = project_id_;
    return *store_new_proposal(*page_->states.plans, std::move(proposal));
  }
  bool activity_free() { return !(**page_->states.activity->slot.lock()).has_value(); }
  // A failed or deferred rollover must leave all four as they were: the stored session, no
  // hand-off, no request in the table and a free slot. A slot left taken would block the
  // activities that follow.
  void expect_nothing_recorded(const std::string& session_before) {
    EXPECT_EQ(local_session(), session_before);
    EXPECT_TRUE(handoffs().empty());
    EXPECT_EQ(page_->active_requests(), 0u);
    EXPECT_TRUE(activity_free());
  }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::unique_ptr<ChatPage> page_;
  std::string project_id_;
  std::uint64_t call_ = 0;
  // Members are destroyed in reverse order, so these go before page_ and service_. The route
  // handler uses them, which is one more reason to stop the service in TearDown.
  std::mutex mutex_;
  std::vector<Json> sent_;
  std::function<Json(const Json&)> answer_;
  std::function<void()> meanwhile_;
};

TEST_F(SessionRollover, APreparedRolloverRecordsTheSessionAndKeepsOneHandoffPerProject) {
  const std::string proposal_id = store_proposal();
  const std::string first_session = local_session();
  const std::string second = core::new_uuid_v4();
  prepare_as(second, "สรุปงานรอบแรก");

  const auto [ok, reply] = rollover();
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply, (Json{{"status", "PREPARED"},
                         {"sessionId", second},
                         {"providerAttempts", 0},
                         {"message", kRolloverDone}}));
  ASSERT_EQ(sent_.size(), 1u);
  // The whole body is compared, so an additional member would fail too. The stored proposal is the
  // 1 in pending_applied_drafts.
  EXPECT_EQ(sent_[0], (Json{{"project_id", project_id_},
                            {"current_session_id", first_session},
                            {"checkpoint",
                             {{"test_run_in_flight", false},
                              {"pending_applied_drafts", 1},
                              {"active_issue_states", Json::array()}}}}));
  EXPECT_EQ(local_session(), second);
  // The hash covers the exact bytes of main.py, its final newline included.
  const Json manifest =
      Json::array({Json{{"path", "main.py"}, {"content_hash", core::sha256_label("print('hi')\n")}}});
  ASSERT_EQ(handoffs().size(), 1u);
  const PendingHandoff kept = handoffs().at(project_id_);
  EXPECT_EQ(kept.session_id, second);
  EXPECT_EQ(kept.handoff_context, stub_text("สรุปงานรอบแรก"));
  EXPECT_EQ(kept.manifest, manifest);
  // The rollover retires the project's open proposal, which is why the next checkpoint below
  // reports 0 pending drafts instead of 1.
  EXPECT_FALSE(get_live_proposal(*page_->states.plans, proposal_id).has_value());
  EXPECT_EQ(page_->active_requests(), 0u);
  EXPECT_TRUE(activity_free());

  // A second rollover starts from the new session and replaces the hand-off.
  const std::string third = core::new_uuid_v4();
  prepare_as(third, "สรุปงานรอบสอง");
  ASSERT_TRUE(rollover().first);
  // The session recorded by the first rollover is the one the second request names as current, so
  // the two form a chain.
  EXPECT_EQ(sent_[1]["current_session_id"], second);
  EXPECT_EQ(sent_[1]["checkpoint"]["pending_applied_drafts"], 0);
  ASSERT_EQ(handoffs().size(), 1u);
  EXPECT_EQ(handoffs().at(project_id_).session_id, third);
  EXPECT_EQ(handoffs().at(project_id_).handoff_context, stub_text("สรุปงานรอบสอง"));
}

TEST_F(SessionRollover, ADeferredOrRefusedAnswerRecordsNothing) {
  const std::string proposal_id = store_proposal();
  const std::string session = local_session();
  const Json deferred = {{"authority", "SERVER_SESSION_ROLLOVER"},
                         {"decision", "DEFERRED_SAFE_CHECKPOINT"},
                         {"retry_after_turn", 3}};
  script([&](const Json&) { return deferred; });
  const auto [ok, reply] = rollover();
  ASSERT_TRUE(ok) << reply.dump();
  // A deferral is a success, and its record reaches the page unchanged; the page can read from it
  // when to try again.
  EXPECT_EQ(reply, deferred);
  expect_nothing_recorded(session);
  EXPECT_TRUE(get_live_proposal(*page_->states.plans, proposal_id).has_value());

  const std::string next = core::new_uuid_v4();
  // Each change spoils one member of an answer that would be accepted: a marker cut to 32
  // characters with no context after it, a schema_version of 1.0, which equals 1 in value but is
  // not an integer, and the wrong authority.
  const struct {
    std::function<void(Json&)> change;
    std::string_view message;
  } refusals[] = {
      {[](Json& a) { a["handoff_context"] = std::string(kRolloverStubMarker.substr(0, 32)); },
       kRolloverHandoffIncomplete},
      {[](Json& a) { a["stub"]["schema_version"] = 1.0; }, kRolloverStubInvalid},
      {[](Json& a) { a["authority"] = "SERVER_DESKTOP_MEMORY"; }, kRolloverAuthorityMismatch},
  };
  for (const auto& refusal : refusals) {
    script([&](const Json& sent) {
      Json answer = prepared(sent, next, "context");
      refusal.change(answer);
      return answer;
    });
    const auto [refused, error] = rollover();
    ASSERT_FALSE(refused);
    EXPECT_EQ(error["code"], "INVALID_INPUT");
    EXPECT_EQ(error["message"], refusal.message);
    EXPECT_EQ(error["outcome"], "not_sent");
    expect_nothing_recorded(session);
  }
  // The draft is still live after the deferral and the three refusals, so a rollover that fails
  // costs the user no work.
  EXPECT_TRUE(get_live_proposal(*page_->states.plans, proposal_id).has_value());
}

TEST_F(SessionRollover, AProjectChangedWhileTheServicePreparesIsRefused) {
  const std::string session = local_session();
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"edited", [&] { project_.write("main.py", "print('bye')\n"); }},
      {"added", [&] { project_.write("extra.py", "x = 1\n"); }},
      {"deleted", [&] { std::filesystem::remove(project_.path("main.py")); }},
      {"closed", [&] { **page_->states.projects->space.lock() = std::nullopt; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The change runs after the request was received and before the reply goes out, so the answer
    // is good in itself and describes a project that no longer exists in that form.
    script([](const Json& sent) { return prepared(sent, core::new_uuid_v4(), "context"); }, c.change);
    const auto [ok, error] = rollover();
    ASSERT_FALSE(ok);
    EXPECT_EQ(error["message"], kRolloverProjectChanged);
    EXPECT_EQ(error["outcome"], "not_sent");
    expect_nothing_recorded(session);
    // Back to the project as it was.
    std::filesystem::remove(project_.path("extra.py"));
    // Runs after every case, whichever file it touched; removing an absent extra.py is no error.
    // The same bytes bring back the same hash, and reopening comes last so that the scan sees the
    // restored files and a closed project is open again.
    project_.write("main.py", "print('hi')\n");
    page_->open_project(project_.root());
  }
}

TEST_F(SessionRollover, ACancelWhileTheServiceAnswersRecordsNothing) {
  const std::string session = local_session();
  const std::string request_id = core::new_uuid_v4();
  script([](const Json& sent) { return prepared(sent, core::new_uuid_v4(), "context"); },
         [&] {
           // The rollover call is still open at this point, so the cancel uses a call id far from
           // those counted by call_. The service answers with a good record afterwards, and the
           // result is CANCELLED all the same.
           ASSERT_TRUE(page_->call(9'999, "cancel_api_request", Json{{"requestId", request_id}}).first);
         });
  const auto [ok, error] = rollover(request_id);
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "CANCELLED");
  expect_nothing_recorded(session);
}

// The next turn's analysis of the project picks up the hand-off while it is the same session over the
// same files; once a file changed, the summary no longer describes the project and stays behind.
TEST_F(SessionRollover, TheNextAnalysisOfTheSameSessionAndFilesCarriesTheHandoff) {
  prepare_as(core::new_uuid_v4(), "สรุปงานรอบแรก");
  ASSERT_TRUE(rollover().first);
  service_.route(std::string(fixture::kContextPrepareRoute),
                 fixture::context_preparer(fixture::ChatBinding::kBound));
  service_.route(std::string(fixture::kAnalyzeRoute), fixture::intent_analyzer(fixture::ChatBinding::kBound));
  const struct {
    const char* name;
    std::function<void()> before;
    Json handoff;
  } cases[] = {
      {"same session and files", [] {}, stub_text("สรุปงานรอบแรก")},
      {"a file changed since",
       [this] {
         project_.write("main.py", "print('bye')\n");
         page_->open_project(project_.root());  // the scan sees the change, as a rescan would
       },
       nullptr},
  };
  // The order matters: the first case needs the files of the rollover, and the second edits them
  // for good.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Holding in the second round as well, this shows that an analysis reads the hand-off without
    // using it up.
    ASSERT_EQ(handoffs().size(), 1u);
    // The page sends no handoff_context, so one that arrives at the service was added on the way.
    const Json body = {{"project_id", project_id_}, {"message", "ทำต่อ"}, {"web_enabled", false}};
    const std::uint64_t id = ++call_;
    const auto [ok, reply] = page_->call(
        id, "api_post", post_args(core::new_uuid_v4(), std::string(fixture::kAnalyzeRoute), body, id));
    ASSERT_TRUE(ok) << reply.dump();
    // Requests from earlier rounds stay in the list; the last is the one just made.
    const Json analysed = sent_to(service_, fixture::kAnalyzeRoute).back();
    // The default makes a missing member compare equal to null, so the second case passes whether
    // the member is left out or sent as null.
    EXPECT_EQ(analysed.value("handoff_context", Json()), c.handoff);
  }
}

TEST_F(SessionRollover, RefusedBeforeSendingWithoutAProjectOrAStoreOrWhileAnotherActivityRuns) {
  {
    // The returned value holds the slot until the block ends; the checks after it need the slot
    // free again.
    auto busy = begin_activity(page_->states.activity, kActivityApply);
    ASSERT_TRUE(busy.has_value());
    const auto [ok, error] = rollover();
    ASSERT_FALSE(ok);
    EXPECT_EQ(error["code"], "INVALID_INPUT");
    EXPECT_EQ(error["message"], "กำลัง Apply กรุณาหยุดหรือรอให้เสร็จก่อน เปลี่ยน session");
  }
  {
    // A second page on the same service and project, differing in that it has no memory store, so
    // the refusal comes from that alone.
    ChatPage without_store(service_.origin());
    without_store.open_project(project_.root());
    const auto [ok, error] =
        without_store.call(1, "rollover_session", Json{{"requestId", core::new_uuid_v4()}});
    ASSERT_FALSE(ok);
    EXPECT_EQ(error["message"], kRolloverNoMemoryStore);
    EXPECT_EQ(without_store.active_requests(), 0u);
  }
  **page_->states.projects->space.lock() = std::nullopt;
  const auto [ok, error] = rollover();
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["message"], kRolloverNoProject);
  EXPECT_EQ(error["outcome"], "not_sent");
  // Covers all three refusals, since both pages talk to this service and its handler would have
  // noted a request.
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(page_->active_requests(), 0u);
  EXPECT_TRUE(activity_free());
}

}  // namespace
}  // namespace kovra::app::testing
