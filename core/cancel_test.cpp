/*
 * These tests pin down how tokens, child tokens, callback registrations and events behave
 * together, then run race and TaskPool with the same types. Where a second thread fires something,
 * the test passes whichever thread gets there first, because a fired token and a set event both
 * stay that way. Long time-outs such as 10s or 30s only bound a failing run, so a passing run ends
 * well before them.
 */
#include "core/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/tasks.hpp"

namespace kovra::core {
namespace {

using namespace std::chrono_literals;

TEST(Cancellation, CopiesShareOneStateAndCallbacksRunOnce) {
  CancellationToken token;
  CancellationToken copy = token;
  std::atomic<int> calls{0};
  // The second cancel() must not run the callback again, so the count stays at 1. The registration
  // has to be kept in a variable, since dropping it would unregister the callback.
  auto registration = token.on_cancel([&] { ++calls; });
  EXPECT_FALSE(copy.is_cancelled());
  copy.cancel();
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the fact runs at once.
  auto late = token.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Cancellation, DroppedRegistrationNeverRuns) {
  CancellationToken token;
  bool ran = false;
  { auto registration = token.on_cancel([&] { ran = true; }); }
  token.cancel();
  EXPECT_FALSE(ran);
}

TEST(Cancellation, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken other = parent.child();
  // Firing one child must reach neither the parent nor its sibling, which is why two children are
  // made.
  other.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
}

TEST(Cancellation, TokenIsLookedAtBeforeTheEvent) {
  CancellationToken token;
  Event event;
  event.set();
  // With a zero time-out the wait is a poll, and an event that is already set must still be
  // reported rather than TimedOut.
  EXPECT_EQ(wait_any(token, event, 0ms), WaitResult::Signalled);
  token.cancel();
  EXPECT_EQ(wait_any(token, event, 0ms), WaitResult::Cancelled);
}

TEST(Cancellation, WaitEndsOnEventTimeoutOrCancel) {
  CancellationToken token;
  Event event;
  EXPECT_EQ(wait_any(token, event, 20ms), WaitResult::TimedOut);

  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    event.set();
  });
  EXPECT_EQ(wait_any(token, event, 10s), WaitResult::Signalled);
  setter.join();

  // A fresh event is needed because the first one is still set and would end the wait as Signalled
  // before the token fires.
  Event never;
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_event(token, never), WaitResult::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // sanity bound, not a timing goal
  canceller.join();
}

TEST(Cancellation, SleepEndsEarlyWhenCancelled) {
  CancellationToken token;
  EXPECT_FALSE(sleep_for(token, 1ms));
  std::thread canceller([&] { token.cancel(); });
  EXPECT_TRUE(sleep_for(token, 60s));
  canceller.join();
}

TEST(Race, FirstFinisherWinsAndLoserIsTold) {
  CancellationToken token;
  std::atomic<bool> loser_told{false};
  Event loser_done;
  auto winner = race(
      token, [](const CancellationToken&) {},
      [&](const CancellationToken& t) {
        if (t.wait_for(30s)) loser_told = true;
        loser_done.set();
      });
  ASSERT_TRUE(winner.has_value());
  EXPECT_EQ(*winner, 0);
  // race may hand back the winner while the loser is still running, so loser_told is read only
  // after the loser has set loser_done.
  loser_done.wait();
  EXPECT_TRUE(loser_told.load());
}

TEST(Race, CancelledTokenWinsOverAFinishedBranch) {
  CancellationToken token;
  token.cancel();
  EXPECT_FALSE(race(token, [](const CancellationToken&) {}, [](const CancellationToken&) {}).has_value());
}

TEST(TaskPool, BlockingTasksDoNotStarveEachOther) {
  TaskPool pool(std::chrono::milliseconds(200));
  // Each task waits for the next one to start: a fixed-size pool smaller than the chain would
  // deadlock here; the elastic pool starts a thread per waiting task.
  constexpr int kChain = 32;
  // The vector gets its full size at once, since an Event holds a mutex and can't be moved by
  // later growth.
  std::vector<Event> started(kChain);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kChain; ++i) {
    results.push_back(pool.submit([&, i] {
      started[i].set();
      // Task 31 ends the chain; without this return it would index started[32], past the end.
      if (i + 1 == kChain) return true;
      CancellationToken never;
      return wait_any(never, started[i + 1], 30s) == WaitResult::Signalled;
    }));
  }
  // get() also waits for each task to finish, which keeps started alive for as long as the tasks
  // refer to it.
  for (auto& r : results) EXPECT_TRUE(r.get());
}

}  // namespace
}  // namespace kovra::core
