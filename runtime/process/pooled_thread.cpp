#include "runtime/process/pooled_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace kovra::runtime::process {

struct PooledJob::Done {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
};

namespace {

// Long enough to carry the threads over from one run to the next of a build-and-run session.
constexpr auto kIdleLife = std::chrono::seconds(10);

struct Parking {
  std::mutex mutex;
  std::condition_variable job_ready;
  std::deque<std::function<void()>> jobs;  // handed over, not yet taken by a parked thread
  std::size_t parked = 0;                  // threads waiting for a job
};

Parking& parking() {
  // Never destroyed: a parked thread may still wait on it while the program's statics are torn down.
  static Parking* instance = new Parking;
  return *instance;
}

// The thread's life after its first job: take the next one, or end after kIdleLife without one.
void wait_for_jobs(Parking& p) {
  std::unique_lock lock(p.mutex);
  for (;;) {
    ++p.parked;
    const bool got = p.job_ready.wait_for(lock, kIdleLife, [&] { return !p.jobs.empty(); });
    --p.parked;
    if (!got) return;
    std::function<void()> job = std::move(p.jobs.front());
    p.jobs.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace

void PooledJob::join() {
  if (!done_) return;
  {
    std::unique_lock lock(done_->mutex);
    done_->finished_cv.wait(lock, [&] { return done_->finished; });
  }
  done_.reset();
}

PooledJob run_on_pooled_thread(std::function<void()> job) {
  auto done = std::make_shared<PooledJob::Done>();
  // The job is destroyed before it is reported done, so that what it captured (a pipe, a channel
  // sender) is released by the time join() returns.
  auto wrapped = [job = std::move(job), done]() mutable {
    job();
    job = nullptr;
    {
      std::lock_guard lock(done->mutex);
      done->finished = true;
    }
    done->finished_cv.notify_all();
  };
  Parking& p = parking();
  {
    std::lock_guard lock(p.mutex);
    // Each parked thread takes one job; a job beyond them would wait, so it gets a thread of its own.
    if (p.parked > p.jobs.size()) {
      p.jobs.emplace_back(std::move(wrapped));
      p.job_ready.notify_one();
      return PooledJob(std::move(done));
    }
  }
  std::thread([first = std::move(wrapped)]() mutable {
    first();
    wait_for_jobs(parking());
  }).detach();
  return PooledJob(std::move(done));
}

}  // namespace kovra::runtime::process
