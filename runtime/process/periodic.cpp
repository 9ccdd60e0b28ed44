/*
 * Calls a function on its own thread, first after one delay and then with a full period of pause
 * after each call returns, until stop() sets the flag, wakes the wait and joins.
 */
#include "runtime/process/periodic.hpp"

#include <utility>

namespace kovra::runtime::process {

PeriodicWork::PeriodicWork(std::function<void()> work, std::chrono::milliseconds first,
                           std::chrono::milliseconds period)
    : thread_([this, work = std::move(work), first, period]() mutable {
        loop(std::move(work), first, period);
      }) {}

PeriodicWork::~PeriodicWork() { stop(); }

void PeriodicWork::loop(std::function<void()> work, std::chrono::milliseconds first,
                        std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  for (auto wait = first;; wait = period) {
    if (wake_.wait_for(lock, wait, [&] { return stopping_; })) return;
    // Released so that stop() can set the flag during the work; the next wait then sees it and
    // returns at once.
    lock.unlock();
    work();
    lock.lock();
  }
}

void PeriodicWork::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kovra::runtime::process
