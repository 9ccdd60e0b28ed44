// The loopback endpoints on which a run's processes listen, their text form for the "listener"
// events of a run, and the watch that scans them periodically beside the run's output.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/ports.hpp"
#include "platform/process/tree.hpp"
#include "runtime/process/periodic.hpp"

namespace kovra::runtime::process {

// Sorted, without duplicates; never fails (what cannot be read contributes nothing).
std::vector<platform::process::Endpoint> list_job_listeners(platform::process::ProcessTree& tree);

// One endpoint a line ("127.0.0.1:5173", "[::1]:5173"), no final line break; "" for none.
std::string listener_text(const std::vector<platform::process::Endpoint>& endpoints);

// Runs a listener scan once per period on a thread of its own. A scan walks every open file of
// every process of the run, which takes long for a run with thousands of sockets; done on the
// runner's own thread it would hold up the output it drains. The runner takes the newest answer
// without waiting. The first scan runs one period after the start.
class ListenerWatch {
 public:
  using Scan = std::function<std::vector<platform::process::Endpoint>()>;

  // Throws std::system_error when no thread can be started.
  ListenerWatch(Scan scan, std::chrono::milliseconds period);
  ~ListenerWatch();  // stop()
  ListenerWatch(const ListenerWatch&) = delete;
  ListenerWatch& operator=(const ListenerWatch&) = delete;

  // The answer of the newest scan that finished since the last call, if any. Never waits for a scan.
  std::optional<std::vector<platform::process::Endpoint>> take();

  // Ends the watch: a scan in progress is finished, none starts after it; returns once the thread
  // has ended. Idempotent.
  void stop();

 private:
  std::mutex mutex_;
  std::optional<std::vector<platform::process::Endpoint>> newest_;
  PeriodicWork work_;  // last: its thread uses the members above
};

}  // namespace kovra::runtime::process
