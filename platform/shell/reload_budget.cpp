/*
 * Reload instants queue up oldest first: record appends at the back, wait_at expires from the
 * front.
 */
#include "platform/shell/reload_budget.hpp"

namespace kovra::platform::shell {

core::Millis ReloadBudget::wait_at(core::Instant now) {
  while (!reloads_.empty() && now - reloads_.front() >= window_) reloads_.pop_front();
  if (reloads_.size() < max_reloads_) return core::Millis(0);
  // Rounded up: 0.4 ms left gives 1 ms, since zero would allow the reload early.
  return std::chrono::ceil<core::Millis>(reloads_.front() + window_ - now);
}

void ReloadBudget::record(core::Instant now) { reloads_.push_back(now); }

}  // namespace kovra::platform::shell
