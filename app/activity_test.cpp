/*
 * Tests the life of the activity slot and the exact text of progress messages. The slot tests
 * claim it through begin_activity, drop guards in different ways and claim again to see whether it
 * is free. The progress tests compare whole JSON strings, so the order of keys counts as well as
 * their values.
 */
#include "app/activity.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kovra::app {
namespace {

TEST(Activity, SecondClaimIsRefusedWithBothNamesAndSlotFreesWhenGuardDrops) {
  auto activity = std::make_shared<Activity>();
  struct Case {
    std::string_view first, second;
  };
  // The second pair uses one name twice, showing that a holder is refused its own name as well.
  for (const Case& c : {Case{kActivitySave, kActivityApply}, Case{kActivityApply, kActivityApply}}) {
    std::optional<ActivityGuard> first = *begin_activity(activity, c.first);
    auto second = begin_activity(activity, c.second);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(),
              "กำลัง " + std::string(c.first) + " กรุณาหยุดหรือรอให้เสร็จก่อน " + std::string(c.second));
    first.reset();
    // The guard made here is a temporary that dies at the end of the statement, so the next pair
    // starts with a free slot.
    EXPECT_TRUE(begin_activity(activity, c.second).has_value());
  }
}

TEST(Activity, CopiesShareTheHoldAndTheLastCopyFreesTheSlotOnAnotherThread) {
  auto activity = std::make_shared<Activity>();
  std::optional<ActivityGuard> guard = *begin_activity(activity, kActivityRun);
  ActivityGuard copy = *guard;
  guard.reset();
  EXPECT_FALSE(begin_activity(activity, kActivitySave).has_value());
  // The lambda is mutable so that the captured guard can be moved out, and `drop` then ends on the
  // new thread. The join makes sure this has happened before the slot is claimed again.
  std::thread([moved = std::move(copy)]() mutable { ActivityGuard drop = std::move(moved); }).join();
  EXPECT_TRUE(begin_activity(activity, kActivitySave).has_value());
}

TEST(Activity, BrokenLockAnswersRuntimeNotReadyForever) {
  auto activity = std::make_shared<Activity>();
  try {
    auto slot = activity->slot.lock();
    throw std::runtime_error("failure while holding the slot");
  } catch (const std::runtime_error&) {
  }
  // The second round shows that a refusal does not repair the lock.
  for (int i = 0; i < 2; ++i) {
    auto refused = begin_activity(activity, kActivitySave);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Runtime ไม่พร้อม");
  }
}

TEST(Progress, MessageAlwaysCarriesAllFourKeysInOrder) {
  EXPECT_EQ(progress_message("source_scan", std::nullopt, std::nullopt).dump(),
            R"({"event":"progress","stage":"source_scan","durationMs":null,"files":null})");
  EXPECT_EQ(progress_message("source_ready", 1250, 7).dump(),
            R"({"event":"progress","stage":"source_ready","durationMs":1250,"files":7})");
}

TEST(Progress, SendingOnAChannelWhosePageIsGoneDoesNotFail) {
  std::vector<std::string> sent;
  auto link = platform::shell::make_recording_link([&](std::string_view s) { sent.emplace_back(s); });
  auto channel = *platform::shell::channel_from_arg(link, 1, core::Json{{"__kovraChannel", 9}});
  progress_event(channel, "sending_request");
  channel.close();
  progress_event(channel, "result_received", 3);  // after the end marker: dropped quietly
  // Two texts were sent: the first progress message and the end marker from close().
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0],
      R"([1,9,{"index":0,"message":{"event":"progress","stage":"sending_request","durationMs":null,"files":null}}])");
  EXPECT_EQ(sent[1], R"([1,9,{"index":1,"end":true}])");
}

}  // namespace
}  // namespace kovra::app
