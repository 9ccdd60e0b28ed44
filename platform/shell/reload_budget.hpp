// How often a crashed page is loaded again. A page whose web process ends (a crash, the memory
// limit, a kill) is reloaded so that the window never stays blank; a page that keeps crashing gets
// at most `max_reloads` reloads in any `window` of time, and the next one waits until the oldest
// of them has left the window. The budget is per window of time, never per life of the
// application: a crash an hour after three others is reloaded at once.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>

#include "core/clock.hpp"

namespace kovra::platform::shell {

class ReloadBudget {
 public:
  static constexpr std::size_t kMaxReloads = 3;
  static constexpr std::chrono::seconds kWindow{60};

  explicit ReloadBudget(std::size_t max_reloads = kMaxReloads, core::Millis window = kWindow)
      : max_reloads_(max_reloads), window_(window) {}

  // How long the next reload must wait at `now`; zero when it may happen at once.
  core::Millis wait_at(core::Instant now);
  // Counts a reload made at `now`.
  void record(core::Instant now);

 private:
  std::size_t max_reloads_;
  core::Millis window_;
  std::deque<core::Instant> reloads_;  // the instants of the reloads still inside the window
};

}  // namespace kovra::platform::shell
