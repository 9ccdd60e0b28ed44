/*
 * Passes a run's process ids to the platform's port listing and joins the endpoints into text. The
 * watch's periodic thread leaves each scan's answer in one mutex-guarded slot, which take()
 * empties.
 */
#include "runtime/process/listeners.hpp"

#include <utility>

namespace kovra::runtime::process {

std::vector<platform::process::Endpoint> list_job_listeners(platform::process::ProcessTree& tree) {
  auto pids = tree.members();
  return platform::process::list_listeners(pids);
}

std::string listener_text(const std::vector<platform::process::Endpoint>& endpoints) {
  std::string text;
  for (const auto& endpoint : endpoints) {
    if (!text.empty()) text += '\n';
    text += platform::process::endpoint_text(endpoint);
  }
  return text;
}

ListenerWatch::ListenerWatch(Scan scan, std::chrono::milliseconds period)
    : work_(
          [this, scan = std::move(scan)] {
            // Scanned before the lock is taken, so take() can wait only for the brief move below,
            // never for a scan. An answer nobody took is overwritten.
            auto endpoints = scan();
            std::lock_guard lock(mutex_);
            newest_ = std::move(endpoints);
          },
          period, period) {}

ListenerWatch::~ListenerWatch() { stop(); }

std::optional<std::vector<platform::process::Endpoint>> ListenerWatch::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(newest_, std::nullopt);
}

void ListenerWatch::stop() { work_.stop(); }

}  // namespace kovra::runtime::process
