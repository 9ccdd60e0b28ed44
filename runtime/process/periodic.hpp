// Work that runs once per period on a thread of its own, beside a run's supervision: scans of the
// process tree and of its listening ports read all of /proc, which is too slow to do on the thread
// that drains the run's output.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kovra::runtime::process {

class PeriodicWork {
 public:
  // The first run comes `first` after the start, the others one period apart. Throws
  // std::system_error when no thread can be started.
  PeriodicWork(std::function<void()> work, std::chrono::milliseconds first, std::chrono::milliseconds period);
  ~PeriodicWork();  // stop()
  PeriodicWork(const PeriodicWork&) = delete;
  PeriodicWork& operator=(const PeriodicWork&) = delete;

  // A run in progress is finished, none starts after it; returns once the thread has ended.
  // Idempotent.
  void stop();

 private:
  void loop(std::function<void()> work, std::chrono::milliseconds first, std::chrono::milliseconds period);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kovra::runtime::process
