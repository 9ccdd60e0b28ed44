// Runs one prepared command as a process tree and blocks until the tree has ended: last path checks,
// a start in a process group of its own with three pipes, both output pipes read on the caller's
// thread, decoding, the output cap, the Build/Test time-out, the shared stop flag and, during a Run,
// a scan of listening ports. A program that may have started is never reported as not started: when
// how it ended cannot be known (its holder was lost), the result is PROCESS_ERROR without an exit
// code, with the output that came.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "runtime/kinds/command.hpp"

namespace kovra::runtime::process {

inline constexpr std::uint64_t kOutputCap = 4'194'304;

// Start failures that are no fault of the program: it did not run, and will not run later.
inline constexpr std::string_view kMsgStartNotAnswered =
    "เริ่มโปรแกรมไม่สำเร็จ: ตัวเริ่มโปรแกรมของ Kovra ไม่ตอบภายในเวลาที่กำหนด ยังไม่ได้รันโปรแกรมและจะไม่รันภายหลัง "
    "สั่งใหม่ได้";
inline constexpr std::string_view kMsgStartAttributesChanged =
    "เริ่มโปรแกรมไม่สำเร็จ: ค่า limit หรือ priority ของ Kovra ถูกเปลี่ยนไปจากตอนเปิดแอป ยังไม่ได้รันโปรแกรม "
    "กรุณาปิดแล้วเปิด Kovra ใหม่";
inline constexpr std::chrono::seconds kBuildTestTimeout{900};
inline constexpr std::chrono::milliseconds kSupervisionWait{20};
inline constexpr std::chrono::milliseconds kListenerScanPeriod{200};

// The runner's limits; only tests pass anything but the defaults.
struct RunnerLimits {
  std::chrono::milliseconds timeout = kBuildTestTimeout;  // Build and Test only; strictly longer ends
  std::uint64_t output_cap = kOutputCap;                  // both streams together, inclusive
};

// Events: ("phase", "running") once after the start; ("stdout"/"stderr", text) per admitted chunk
// that yields text; ("listener", endpoints) during a Run when the list changes; the decoders' rest at
// the end. A true answer (but to the final two) sets the stop flag.
std::expected<RunResult, std::string> run_process_tree(RunCommand command, StopFlag& stop,
                                                       StdinSlot& stdin_slot, const RunSink& sink,
                                                       const RunnerLimits& limits = {});

}  // namespace kovra::runtime::process
