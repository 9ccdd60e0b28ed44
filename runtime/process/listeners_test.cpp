/*
 * Holds a scan open to check that take() comes back empty meanwhile, delivers the answer once the
 * scan is released, and has nothing new after stop().
 */
#include "runtime/process/listeners.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kovra::runtime::process {
namespace {

using platform::process::Endpoint;

// A scan that holds until the test lets it go, the way a scan over thousands of sockets holds.
class HeldScan {
 public:
  std::vector<Endpoint> run() {
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    // released_ is never reset, so scans after the first release return at once.
    changed_.wait(lock, [&] { return released_; });
    Endpoint endpoint;
    endpoint.address = {127, 0, 0, 1};
    endpoint.port = 3000;
    return {endpoint};
  }
  bool wait_started() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
};

TEST(ProcessListenerWatch, TakeNeverWaitsForAScanInProgress) {
  HeldScan scan;
  ListenerWatch watch([&] { return scan.run(); }, std::chrono::milliseconds(1));
  // Declared after the watch and so destroyed before it: a failed ASSERT returns early, and the
  // watch's destructor would otherwise wait forever for the held scan.
  struct Release {
    HeldScan& scan;
    ~Release() { scan.release(); }  // before the watch joins its thread
  } release{scan};

  ASSERT_TRUE(scan.wait_started());
  EXPECT_FALSE(watch.take()) << "nothing is ready while the only scan still runs";

  scan.release();
  std::optional<std::vector<Endpoint>> endpoints;
  // Polls up to 2000 times 5 ms, about 10 seconds, since the answer is stored some time after the
  // release.
  for (int i = 0; i < 2000 && !endpoints; ++i) {
    endpoints = watch.take();
    if (!endpoints) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(endpoints);
  EXPECT_EQ(listener_text(*endpoints), "127.0.0.1:3000");
  watch.stop();
  // Discards an answer that a later scan may have left before the stop.
  watch.take();
  EXPECT_FALSE(watch.take()) << "no scan runs after the stop";
}

}  // namespace
}  // namespace kovra::runtime::process
