/*
 * Runs the first repair decision on made-up workflow records with a real Activity, and checks both
 * the result and the state of the slot afterwards. The cases share one request and one base record
 * and change only the members they are about. Whether the slot is free is found out by trying to
 * take it for Apply.
 */
#include "app/health/repair_command.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/chat/records/workflow_records.hpp"
#include "core/hash.hpp"

namespace kovra::app {
namespace {

using core::Json;

// The base record below repeats this project id, issue id and stage and hashes the same "answer",
// so change both sides together or the binding check refuses every case.
const Json kRequest = {{"request", {{"project_id", "project-1"}}},
                       {"issue_id", "issue-1"},
                       {"proposed_response", "answer"},
                       {"original_files", Json::array()},
                       {"stage", "INITIAL"},
                       {"workflow_id", nullptr},
                       {"evidence", nullptr}};

// A null in `changes` removes a member; another value replaces or adds it. The base has no
// command, so each case that needs one must pass it.
Json record(Json changes) {
  Json out = {{"authority", "SERVER_DESKTOP_WORKFLOW"},
              {"schema_version", 1},
              {"project_id", "project-1"},
              {"issue_id", "issue-1"},
              {"proposal_hash", core::sha256_label("answer")},
              {"stage", "INITIAL"},
              {"workflow_id", "3d813cbb-47fb-32ba-91df-831e1593ac29"}};
  for (const auto& [name, value] : changes.items()) {
    if (value.is_null()) {
      out.erase(name);
    } else {
      out[name] = value;
    }
  }
  return out;
}

// The text names the activity that holds the slot first and the refused one last.
const std::string kBusyByApply = "กำลัง Apply กรุณาหยุดหรือรอให้เสร็จก่อน ตรวจข้อเสนอ";

TEST(RepairCommand, CompleteTakesNoSlotAndCheckHoldsItWhileTheGuardLives) {
  auto activity = std::make_shared<Activity>();
  {
    // While Apply holds the slot, COMPLETE still succeeds, which shows that it does not ask for
    // the slot, and CHECK is refused.
    auto busy = begin_activity(activity, kActivityApply);
    ASSERT_TRUE(busy.has_value());
    auto complete = check_repair_command(kRequest, record({{"command", "COMPLETE"}}), activity);
    ASSERT_TRUE(complete.has_value()) << complete.error().message;
    EXPECT_FALSE(complete->has_value());
    auto refused = check_repair_command(
        kRequest, record({{"command", "CHECK"}, {"recipe", std::string(kNativeExecutorRecipe)}}), activity);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, kBusyByApply);
    EXPECT_EQ(refused.error().code, "INVALID_INPUT");
    EXPECT_EQ(refused.error().outcome, core::kOutcomeNotSent);
  }
  // The end of the block destroyed `busy`, so the record refused above is now accepted.
  auto checked = check_repair_command(
      kRequest, record({{"command", "CHECK"}, {"recipe", std::string(kNativeExecutorRecipe)}}), activity);
  ASSERT_TRUE(checked.has_value());
  ASSERT_TRUE(checked->has_value());
  auto second = begin_activity(activity, kActivityApply);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "กำลัง ตรวจข้อเสนอ กรุณาหยุดหรือรอให้เสร็จก่อน Apply");
  // Empties the optional inside the result, which drops the only guard and frees the slot.
  checked->reset();
  EXPECT_TRUE(begin_activity(activity, kActivityApply).has_value());
}

TEST(RepairCommand, RefusedRecordsLeaveTheSlotFree) {
  struct Case {
    const char* name;
    Json changes;
    std::string_view message;
  };
  // The first five rows pass the binding and fail on the command or recipe. The last three carry
  // COMPLETE, so they are refused only because the binding is checked before the command.
  const Case cases[] = {
      {"other recipe",
       {{"command", "CHECK"}, {"recipe", "cargo_build_then_test_on_build_success_v1"}},
       kNoNativeExecutorCommand},
      {"no recipe", {{"command", "CHECK"}}, kNoNativeExecutorCommand},
      {"lower-case complete", {{"command", "complete"}}, kNoNativeExecutorCommand},
      {"repair first", {{"command", "REPAIR"}}, kNoNativeExecutorCommand},
      {"no command", Json::object(), kNoNativeExecutorCommand},
      {"another stage", {{"command", "COMPLETE"}, {"stage", "AFTER_CHECK"}}, kWorkflowBindingDiffers},
      {"another issue", {{"command", "COMPLETE"}, {"issue_id", "issue-2"}}, kWorkflowBindingDiffers},
      {"hash of another answer",
       {{"command", "COMPLETE"}, {"proposal_hash", core::sha256_label("other")}},
       kWorkflowBindingDiffers},
  };
  // Shared by all rows, so a slot left taken by one would show up.
  auto activity = std::make_shared<Activity>();
  for (const Case& c : cases) {
    auto refused = check_repair_command(kRequest, record(c.changes), activity);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    EXPECT_EQ(refused.error().outcome, core::kOutcomeNotSent) << c.name;
    // The guard taken here is a temporary that ends with the statement, so the next row starts
    // with a free slot.
    EXPECT_TRUE(begin_activity(activity, kActivityApply).has_value()) << c.name << ": the slot stays free";
  }
}

}  // namespace
}  // namespace kovra::app
