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
    : thread_([this, scan = std::move(scan), period]() mutable { loop(std::move(scan), period); }) {}

ListenerWatch::~ListenerWatch() { stop(); }

void ListenerWatch::loop(Scan scan, std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, period, [&] { return stopping_; })) return;
    lock.unlock();
    auto endpoints = scan();
    lock.lock();
    newest_ = std::move(endpoints);
  }
}

std::optional<std::vector<platform::process::Endpoint>> ListenerWatch::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(newest_, std::nullopt);
}

void ListenerWatch::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kovra::runtime::process
