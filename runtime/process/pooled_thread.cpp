#include "runtime/process/pooled_thread.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <utility>

#include "core/tasks.hpp"

namespace kovra::runtime::process {

struct PooledJob::Done {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
};

namespace {

// Long enough to carry the threads over from one run to the next of a build-and-run session.
constexpr auto kIdleLife = std::chrono::seconds(10);

// Without a bound on its threads the pool starts one for every job beyond its idle ones, so no
// reader ever waits for another to finish.
core::TaskPool& readers_pool() {
  // Never destroyed: destroying a pool waits for its jobs, and a reader may still be blocked on its
  // pipe while the program's statics are torn down.
  static core::TaskPool* instance = new core::TaskPool(kIdleLife, std::numeric_limits<std::size_t>::max());
  return *instance;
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
  readers_pool().post(std::move(wrapped));
  return PooledJob(std::move(done));
}

}  // namespace kovra::runtime::process
