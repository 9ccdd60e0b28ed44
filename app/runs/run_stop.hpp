// Stopping the project's running program when the service orders it during a chat turn, and waiting
// for that program to close before the turn prepares a diff. Only a run (never a build or a test) of
// the request's own project is stopped; the stop flag is the one the process runner already watches.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/runs/runtime.hpp"

namespace kovra::app {

inline constexpr std::string_view kRunNotClosed = "Run ยังปิดไม่เสร็จ กรุณาหยุด Run ก่อนเตรียม Diff";
inline constexpr std::chrono::milliseconds kRuntimeIdleLimit{10'000};
inline constexpr std::chrono::milliseconds kRuntimeIdleStep{20};

// The run that was asked to stop, with a handle on the registry to wait on.
struct StoppedRun {
  std::string run_id;
  std::shared_ptr<Runs> runs;
};

// Sets the stop flag of the active run when it is a run of project_id and returns it; nothing when no
// such run is active; "Runtime ไม่พร้อม" when the registry's lock is broken.
std::expected<std::optional<StoppedRun>, std::string> request_run_stop(const std::shared_ptr<Runs>& runs,
                                                                       std::string_view project_id);

// Waits, looking every 20 ms, until the registry no longer holds that run as the active one; after
// `limit` (10 s) "Run ยังปิดไม่เสร็จ กรุณาหยุด Run ก่อนเตรียม Diff".
std::expected<void, std::string> ensure_runtime_idle(const StoppedRun& stopped,
                                                     std::chrono::milliseconds limit = kRuntimeIdleLimit);

}  // namespace kovra::app
