/*
 * Sets the active run's stop flag, then polls the registry until that run is gone; the StoppedRun
 * from the first call is what the second waits on.
 */
#include "app/runs/run_stop.hpp"

#include <thread>

#include "app/activity.hpp"

namespace kovra::app {

std::expected<std::optional<StoppedRun>, std::string> request_run_stop(const std::shared_ptr<Runs>& runs,
                                                                       std::string_view project_id) {
  auto data = runs->lock();
  if (!data) return std::unexpected(std::string(kRuntimeNotReady));
  const std::optional<ActiveRun>& active = (*data)->active;
  if (!active || active->project_id != project_id || active->action != Action::Run)
    return std::optional<StoppedRun>{};
  // Set while the registry is still locked, so the run just matched cannot be swapped for another
  // in between.
  active->stop_flag->store(true);
  return std::optional<StoppedRun>(StoppedRun{active->run_id, runs});
}

std::expected<void, std::string> ensure_runtime_idle(const StoppedRun& stopped,
                                                     std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      // Locked for one look only and released before the sleep, so the registry can change between
      // looks.
      auto data = stopped.runs->lock();
      if (!data) return std::unexpected(std::string(kRuntimeNotReady));
      const std::optional<ActiveRun>& active = (*data)->active;
      if (!active || active->run_id != stopped.run_id) return {};
    }
    if (std::chrono::steady_clock::now() >= until) return std::unexpected(std::string(kRunNotClosed));
    std::this_thread::sleep_for(kRuntimeIdleStep);
  }
}

}  // namespace kovra::app
