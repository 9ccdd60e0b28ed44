// One Build, Test or Run at a time: admission into the registry's single slot under a UUID run id, the
// guard that empties the slot when the run is over, stops asked by the page (also before the run was
// admitted), the addresses the running program listens on and the page found among them, and the exit
// block that keeps new runs out while the application closes. Every operation takes the registry's
// lock briefly and never waits for a program while holding it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runs/runtime.hpp"

namespace kovra::app {

inline constexpr std::size_t kMaxPendingStops = 64;
inline constexpr std::chrono::seconds kPendingStopExpiry{120};
inline constexpr std::size_t kMaxRunListeners = 64;

inline constexpr std::string_view kRunIdNotUuid = "Runtime ID ต้องเป็น UUID";
inline constexpr std::string_view kAppClosingNoRun = "กำลังปิดแอป ยังไม่เริ่ม Runtime ใหม่";
inline constexpr std::string_view kRunBusy = "มีงาน Runtime ที่ยังไม่เสร็จ";
inline constexpr std::string_view kStopListFull = "รายการ Stop เต็ม";
inline constexpr std::string_view kRunIdMismatch = "Runtime ID ไม่ตรงกับงานที่กำลังรัน";

// Held by the start of a run for as long as the run lasts; its end releases the run: the program's
// standard input is closed and the slot emptied, on every road out, failures included.
class RunGuard {
 public:
  RunGuard(std::shared_ptr<Runs> runs, std::string run_id)
      : runs_(std::move(runs)), run_id_(std::move(run_id)) {}
  RunGuard(RunGuard&& other) noexcept = default;
  RunGuard& operator=(RunGuard&&) = delete;
  RunGuard(const RunGuard&) = delete;
  ~RunGuard();
  const std::string& run_id() const { return run_id_; }

 private:
  friend void release_run(RunGuard& guard);
  std::shared_ptr<Runs> runs_;
  std::string run_id_;
};

// What an admitted run works with: its guard, the stop flag shared with everyone who may stop it, and
// the slot where the runner puts the program's standard input.
struct AdmittedRun {
  RunGuard guard;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<runtime::process::StdinSlot> stdin_slot;
};

// Fills the empty slot. The run id must be a UUID in one of its usual text forms; it is kept as
// given, so two spellings of one UUID are two run ids. A stop the page asked for this run id before
// it was admitted (within 120 s) makes the run start with its stop flag set.
std::expected<AdmittedRun, std::string> admit_run(const std::shared_ptr<Runs>& runs, std::string_view run_id,
                                                  std::string_view project_id, Action action);

// Empties the slot when it still holds the guard's run, closing the program's input first. Safe to
// call more than once; the guard's end calls it.
void release_run(RunGuard& guard);

// The stop button: sets the active run's stop flag; with no active run, remembers the stop for a
// run that may be admitted within 120 s (at most 64 remembered). Returns at once.
std::expected<void, std::string> stop_runtime(Runs& runs, std::string_view run_id);

// Replaces the run's listening addresses with those of the report: lines "http://<address>/" or
// the bare socket address, IPv4 or bracketed IPv6 with a port; other lines are skipped, at most 64
// kept. Nothing happens for another run id.
void record_run_listeners(Runs& runs, std::string_view run_id, std::string_view report);

// The run's listening addresses while it is the active run and not stopping; nothing otherwise.
std::optional<std::vector<platform::process::Endpoint>> active_run_listeners(Runs& runs,
                                                                             std::string_view run_id);

// Keeps the page the web review opened, when its address is one the run listens on and the run is
// not stopping; false (and the URL dropped) otherwise.
bool record_preview_url(Runs& runs, std::string_view run_id, std::string url,
                        const platform::process::Endpoint& address);

// The run half of the ordered exit: the exit block (no run is admitted while it is set) that also
// asks the active run to stop, the idle question, and the reopening.
std::expected<void, std::string> block_runs_for_exit(Runs& runs);
void reopen_runs(Runs& runs);
std::expected<bool, std::string> runs_idle(Runs& runs);

}  // namespace kovra::app
