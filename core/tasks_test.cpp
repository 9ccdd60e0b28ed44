#include "core/tasks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kovra::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A flood of blocking work from outside the pool waits for threads instead of starting one each,
// and all of it still runs once the threads come free.
TEST(TaskPool, OutsideWorkBeyondTheBoundQueuesAndStillRuns) {
  TaskPool pool(seconds(30), 4);
  Event release;
  std::atomic<int> done{0};
  std::atomic<std::size_t> most_threads{0};
  std::vector<std::future<void>> finished;
  for (int i = 0; i < 200; ++i) {
    finished.push_back(pool.submit([&] {
      CancellationToken never;
      wait_event(never, release);
      ++done;
    }));
    std::size_t now = pool.thread_count();
    if (now > most_threads) most_threads = now;
  }
  EXPECT_EQ(most_threads.load(), 4u);
  EXPECT_EQ(done.load(), 0);
  release.set();
  for (auto& f : finished) f.get();
  EXPECT_EQ(done.load(), 200);
}

// Pool tasks that wait for helpers they posted themselves finish even when they fill the bound:
// the helpers get threads of their own rather than queueing behind their waiting parents.
TEST(TaskPool, HelpersOfTasksAtTheBoundStillGetThreads) {
  TaskPool pool(seconds(30), 2);
  Event parents_running;
  std::atomic<int> running{0};
  std::vector<std::future<int>> parents;
  for (int i = 0; i < 2; ++i) {
    parents.push_back(pool.submit([&pool, &running, &parents_running] {
      if (++running == 2) parents_running.set();
      CancellationToken never;
      wait_event(never, parents_running);  // both parents hold the bound's two threads
      return pool.submit([] { return 7; }).get();
    }));
  }
  for (auto& parent : parents) {
    // Only a guard against a hang, far beyond any real wait.
    ASSERT_EQ(parent.wait_for(seconds(60)), std::future_status::ready) << "a helper queued behind its parent";
    EXPECT_EQ(parent.get(), 7);
  }
}

// Threads made ahead of work, within the bound, take the work posted after them: no thread more is
// made for it, and asking again for threads that are there makes none.
TEST(TaskPool, ThreadsStartedAheadTakeTheWorkThatFollows) {
  TaskPool pool(seconds(30), 4);
  pool.start_threads(3);
  EXPECT_EQ(pool.thread_count(), 3u);
  pool.start_threads(3);
  EXPECT_EQ(pool.thread_count(), 3u);
  // Each task waits until all three run: they run at once, on the three threads made ahead.
  std::atomic<int> running{0};
  Event all_running;
  std::vector<std::future<void>> finished;
  for (int i = 0; i < 3; ++i) {
    finished.push_back(pool.submit([&] {
      if (++running == 3) all_running.set();
      CancellationToken never;
      wait_event(never, all_running);
    }));
  }
  EXPECT_EQ(pool.thread_count(), 3u);
  for (auto& f : finished) f.get();
  pool.start_threads(10);
  EXPECT_EQ(pool.thread_count(), 4u);
}

// The work runs on the pool thread that begins it first, else on the caller that asks for its
// result; either way the caller gets its result, or what it threw.
TEST(BesideCaller, TheCallerGetsTheResultWhereverTheWorkRan) {
  struct Case {
    bool pool_free;  // else the pool's only thread is held until the caller has its result
    bool throws;
  };
  for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
    SCOPED_TRACE(testing::Message() << "pool free " << c.pool_free << ", throws " << c.throws);
    CancellationToken never;
    Event release;
    Event begun;
    std::thread::id ran_on;
    TaskPool pool(seconds(30), 1);  // made after what its tasks use, so it ends first
    if (!c.pool_free) pool.post([&] { wait_event(never, release); });
    BesideCaller<int> beside(
        [&] {
          ran_on = std::this_thread::get_id();
          begun.set();
          if (c.throws) throw std::runtime_error("failed");
          return 7;
        },
        pool);
    if (c.pool_free) wait_event(never, begun);
    if (c.throws) {
      EXPECT_THROW(beside.get(), std::runtime_error);
    } else {
      EXPECT_EQ(beside.get(), 7);
    }
    EXPECT_EQ(ran_on == std::this_thread::get_id(), !c.pool_free);
    release.set();
  }
}

// The branch that ends first wins; the loser sees its token fire and has returned before the race
// does, so the caller may read what both branches wrote without a lock.
TEST(BiasedRace, TheFirstToEndWinsAndTheLoserHasStoppedWhenItReturns) {
  TaskPool pool;
  for (int finisher : {0, 1}) {
    CancellationToken parent;
    std::array<bool, 2> stopped_early{false, false};
    std::array<bool, 2> returned{false, false};
    auto branch = [&](int index) {
      return [&, index](const CancellationToken& token) {
        if (index != finisher) stopped_early[index] = token.wait_for(seconds(60));
        returned[index] = true;
      };
    };
    EXPECT_EQ(biased_race(parent, branch(0), branch(1), pool), finisher);
    EXPECT_TRUE(returned[0] && returned[1]);
    EXPECT_TRUE(stopped_early[1 - finisher]);
    EXPECT_FALSE(parent.is_cancelled());
  }
}

// Cancelling the parent reaches both branches; the first branch is looked at first.
TEST(BiasedRace, TheParentsCancelEndsBothBranches) {
  TaskPool pool;
  CancellationToken parent;
  std::atomic<int> cancelled{0};
  auto wait = [&](const CancellationToken& token) {
    if (token.wait_for(seconds(60))) ++cancelled;
  };
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    parent.cancel();
  });
  const int winner = biased_race(parent, wait, wait, pool);
  canceller.join();
  EXPECT_TRUE(winner == 0 || winner == 1);
  EXPECT_EQ(cancelled.load(), 2);
}

}  // namespace
}  // namespace kovra::core
