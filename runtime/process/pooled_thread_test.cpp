#include "runtime/process/pooled_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kovra::runtime::process {
namespace {

TEST(ProcessPooledThread, JoinReturnsOnceTheJobAndWhatItHeldAreGone) {
  auto held = std::make_shared<int>(7);
  std::atomic<bool> ran{false};
  PooledJob job = run_on_pooled_thread([held, &ran] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ran = true;
  });
  ASSERT_TRUE(job.joinable());
  job.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(job.joinable());
  EXPECT_EQ(held.use_count(), 1);  // the job's copy was released before join returned
}

TEST(ProcessPooledThread, JobsThatWaitForEachOtherAllRunAtOnce) {
  // Each job waits until all have started: a job queued behind another would never start, and
  // none would finish within the wait.
  constexpr int kJobs = 8;
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  std::atomic<int> met{0};
  std::vector<PooledJob> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(run_on_pooled_thread([&] {
      std::unique_lock lock(mutex);
      ++started;
      all_started.notify_all();
      if (all_started.wait_for(lock, std::chrono::seconds(20), [&] { return started == kJobs; })) ++met;
    }));
  }
  for (auto& job : jobs) job.join();
  EXPECT_EQ(met, kJobs);
}

TEST(ProcessPooledThread, AFinishedJobsThreadTakesALaterJob) {
  // Jobs one after another, each joined before the next: parked threads take them, so the number
  // of distinct threads stays far below the number of jobs.
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    std::thread::id id;
    PooledJob job = run_on_pooled_thread([&id] { id = std::this_thread::get_id(); });
    job.join();
    threads.insert(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets the thread park again
  }
  EXPECT_LT(threads.size(), 10u);
}

TEST(ProcessPooledThread, ADetachedJobRunsToItsEnd) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  run_on_pooled_thread([finished] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    *finished = true;
  }).detach();
  for (int i = 0; i < 1000 && !*finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(*finished);
}

}  // namespace
}  // namespace kovra::runtime::process
