// The steps of a health check: the service's continuation record (a condition and 1 to 16 steps,
// each an action with its operation list) read and checked as a whole before anything runs, then
// each step run in the workspace copy through the executor check and the process runner exactly as
// a Build or Test runs, with its output kept in a small bounded capture. The first step that does
// not succeed ends the run; afterwards the copy is scanned again so that a build that rewrote a
// source is reported as such. The result is "OBSERVED": the service judges what the desktop saw.
//
// Blocking, on the check's own thread. The stop flag may be raised from any thread at any time.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/health/health_check.hpp"
#include "runtime/health/health_workspace.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/process/runner.hpp"

namespace kovra::runtime {

inline constexpr std::uint64_t kHealthOutputBytes = 64'000;
inline constexpr std::size_t kMaxHealthSteps = 16;

inline constexpr std::string_view kMsgMissingCondition = "Missing Server health continuation condition";
inline constexpr std::string_view kMsgMissingOperations = "Missing Server health operations";
inline constexpr std::string_view kMsgInvalidAction = "Invalid Server health action";
inline constexpr std::string_view kMsgInvalidOperations = "Invalid Server health operations";
inline constexpr std::string_view kMsgRescanFailed = "ตรวจ hash หลัง Build/Test ไม่สำเร็จ";
inline constexpr std::string_view kMsgSourcesChanged = "Build/Test เปลี่ยน source ในสำเนา ผลตรวจไม่ตรงกับข้อเสนอ";
inline constexpr std::string_view kMsgHandedToService = "ส่งผลการตรวจให้ Kovra ตัดสิน";

// A step succeeded when its last command ended "COMPLETED" with exit code 0 and all its output kept;
// the next step runs only after one that succeeded.
bool health_step_succeeded(const HealthStep& step);

// The output one step keeps: both streams together at most 64,000 bytes.
struct HealthCapture {
  std::string stdout_text;
  std::string stderr_text;
  bool complete = true;
};

// The sink of a step's run: keeps "stdout" and "stderr" text, drops other events. Text that would
// take the kept bytes past 64,000 is dropped, the capture marked incomplete and true returned (the
// runner then stops the tree and raises the check's stop flag).
bool capture_health_output(HealthCapture& capture, std::string_view event, std::string_view text);

// What a continuation reports and runs with.
struct HealthStepContext {
  process::StopFlag& stop;
  std::function<void(std::string_view stage)> progress;  // "health_build" / "health_test"
  process::RunnerLimits limits = {};                     // only tests change them
};

// Runs one prepared command and its follow-up commands (each after a clean end of the one before,
// while the stop flag stays down), with a fresh standard input that is never written.
std::expected<HealthStep, std::string> run_health_step(process::Action action, process::RunCommand command,
                                                       const HealthStepContext& context);

// Reads the record, runs its steps in the copy and settles the status ("CANCELLED", "STALE" or
// "OBSERVED"); a message when the record is refused before anything ran.
std::expected<HealthCheck, std::string> run_health_continuation(PreparedHealthCopy& copy,
                                                                const core::Json& continuation,
                                                                const HealthStepContext& context);

}  // namespace kovra::runtime
