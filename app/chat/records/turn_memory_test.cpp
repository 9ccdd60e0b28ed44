// What a finished chat turn leaves in the project's memory, what the page is told about it, and when
// the project's rollover hand-off goes.
#include "app/chat/records/turn_memory.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/hash.hpp"
#include "runtime/memory/memory_fixture_test.hpp"
#include "runtime/memory/short_note.hpp"

namespace kovra::app {
namespace {

using core::Json;
using runtime::memory::testing::kProject;
using runtime::memory::testing::MemoryHome;

// A second key in the hand-off table, so the tests can tell the removal of one project's hand-off
// from a cleared table.
const std::string kOtherProject = "project-" + std::string(64, 'b');

Json request_body() {
  return Json{{"project_id", kProject},
              {"raw_intent", "เพิ่มปุ่มบันทึก"},
              {"confirmed_intent", {{"intent_class", "COMMAND"}, {"action", "edit"}}}};
}

// A result with a completed policy: its project is the one in `request_body`, and its hash is
// computed from the very string used as the answer, so the two cannot drift apart when the text is
// edited.
Json answered_result() {
  const std::string answer = "เพิ่มปุ่มแล้ว";
  return Json{{"answer", answer},
              {"server_error", nullptr},
              {"issue_id", "issue-1"},
              {"desktop_memory_policy",
               {{"authority", "SERVER_DESKTOP_MEMORY"},
                {"project_id", kProject},
                {"record_completed", true},
                {"state", "ANSWERED"},
                {"retain_output", true},
                {"answer_hash", core::sha256_label(answer)}}}};
}

// Without the policy the turn takes the result-only path. The planted turn 99 differs from the
// turn 1 the tests pass, so a value left over from the service would be noticed.
Json unanswered_result() {
  Json result = answered_result();
  result.erase("desktop_memory_policy");
  result["desktop_memory"] = {{"status", "SAVED"}, {"input_turn", 99}};  // sent by the service: replaced
  return result;
}

// Gives each test its own memory home with input turn 1 already reached, and an Api state holding
// one hand-off for the tested project and one for another. The helpers read the stored state back
// through the same locks and memory functions the program uses, so the tests judge what was really
// kept and not only what the result says.
class TurnMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Brings the stored counter to 1, the turn number the tests hand to `store_turn_memory`.
    ASSERT_EQ(runtime::memory::advance_input_turn(home_.root(), kProject, home_.token()), 1u);
    // The lock ends with `SetUp`, which leaves it free for the calls the tests make.
    auto inner = *lock_api(api_);
    inner->rollover_handoffs[kProject] = PendingHandoff{"s1", "stub", Json::array(), {}};
    inner->rollover_handoffs[kOtherProject] = PendingHandoff{"s2", "stub", Json::array(), {}};
  }

  // The lock is a temporary that lives for this one expression, so the helper can be called
  // between two store calls without blocking them.
  bool handoff_kept() { return (*lock_api(api_))->rollover_handoffs.contains(kProject); }
  bool other_handoff_kept() { return (*lock_api(api_))->rollover_handoffs.contains(kOtherProject); }
  std::uint64_t input_turn() {
    return *runtime::memory::read_input_turn(home_.root(), kProject, home_.token());
  }
  runtime::memory::Note note() {
    // The guard must stay alive while the note is read, since the read works through it.
    auto guard = runtime::memory::lock_memory_root(home_.root(), home_.token());
    return *runtime::memory::read_short_note(*guard, kProject);
  }
  bool result_record(const std::string& request_id) {
    return home_.exists("Result/" + kProject + "/" + request_id + ".json");
  }

  // Must stay declared before `api_`: members are initialised in declaration order, and `api_`
  // takes its store root from this one.
  MemoryHome home_;
  Api api_{"desktop-x", home_.root(), std::nullopt, false, ApiInner{}};
};

TEST_F(TurnMemory, AnAllowedTurnIsSavedOnceAndDropsTheHandoff) {
  Json result = answered_result();
  store_turn_memory(api_, request_body(), result, 1, "req-1");

  // Compares the whole object, so a stray `message` on a successful save would fail the test too.
  EXPECT_EQ(result["desktop_memory"], (Json{{"status", "SAVED"}, {"input_turn", 1}}));
  EXPECT_EQ(input_turn(), 1u);  // advanced by the analysis only
  const runtime::memory::Note saved = note();
  ASSERT_EQ(saved.entries.size(), 1u);
  EXPECT_EQ(saved.entries[0].turn, 1u);
  EXPECT_EQ(saved.entries[0].input_hash, core::sha256_label("เพิ่มปุ่มบันทึก"));
  EXPECT_EQ(saved.entries[0].state, "ANSWERED");
  EXPECT_TRUE(result_record("req-1"));
  EXPECT_FALSE(handoff_kept());
  EXPECT_TRUE(other_handoff_kept());
}

TEST_F(TurnMemory, WithoutThePolicyOnlyTheResultIsKeptAndTheHandoffStays) {
  Json result = unanswered_result();
  store_turn_memory(api_, request_body(), result, 1, "req-1");

  EXPECT_EQ(result["desktop_memory"], (Json{{"status", "RESULT_ONLY"}, {"input_turn", 1}}));
  // The turn leaves no Short Note entry, although its Result record exists.
  EXPECT_TRUE(note().entries.empty());
  EXPECT_TRUE(result_record("req-1"));
  EXPECT_TRUE(handoff_kept());
}

TEST_F(TurnMemory, AFailedWriteIsReportedInTheResultAndNeverFailsTheTurn) {
  // A file where the Result folder belongs: no record can be written there.
  home_.write("Result", "not a folder");
  // The same broken folder is met on both paths: the full memory turn and the result-only record.
  const struct {
    Json result;
    bool handoff_stays;
  } cases[] = {{answered_result(), false}, {unanswered_result(), true}};
  // The hand-off is put back on each pass because the first case removes it; without that the
  // second case could not show that it stays.
  for (const auto& c : cases) {
    (*lock_api(api_))->rollover_handoffs[kProject] = PendingHandoff{"s1", "stub", Json::array(), {}};
    Json result = c.result;
    store_turn_memory(api_, request_body(), result, 1, "req-1");
    EXPECT_EQ(result["desktop_memory"]["status"], "FAILED");
    EXPECT_EQ(result["desktop_memory"]["input_turn"], 1);
    EXPECT_TRUE(result["desktop_memory"]["message"].is_string() &&
                !result["desktop_memory"]["message"].get<std::string>().empty());
    // What decides is the path taken, not the success of the write: a failed full memory turn
    // still drops the hand-off, a failed result-only record does not.
    EXPECT_EQ(handoff_kept(), c.handoff_stays);
    // No Short Note entry is left behind by the full memory turn that failed.
    EXPECT_TRUE(note().entries.empty());
  }
}

TEST_F(TurnMemory, WithoutAnInputTurnOrAStoreNothingIsWritten) {
  Json result = answered_result();
  store_turn_memory(api_, request_body(), result, std::nullopt, "req-1");
  // The result is entirely unchanged, so not even a `desktop_memory` member is added.
  EXPECT_EQ(result, answered_result());

  // The same result can be used again here, because the first call left it as it was.
  Api without_store("desktop-y", std::nullopt, std::nullopt, false, ApiInner{});
  store_turn_memory(without_store, request_body(), result, 1, "req-1");
  EXPECT_EQ(result, answered_result());

  EXPECT_FALSE(result_record("req-1"));
  EXPECT_TRUE(handoff_kept());
}

TEST_F(TurnMemory, AMissingProjectOrIntentIsLeftToTheStoreToRefuse) {
  Json result = answered_result();
  Json body = request_body();
  body.erase("project_id");
  body["raw_intent"] = 5;
  // A missing project and a numeric intent do not stop the call. Both are passed on, and the
  // refusal comes back as a failed status in the result.
  store_turn_memory(api_, body, result, 1, "req-1");
  EXPECT_EQ(result["desktop_memory"]["status"], "FAILED");
  // The empty project id the request passed on names no memory namespace.
  EXPECT_EQ(result["desktop_memory"]["message"], runtime::memory::kMsgNamespace);
  EXPECT_TRUE(handoff_kept());  // the empty project id names no hand-off
}

}  // namespace
}  // namespace kovra::app
