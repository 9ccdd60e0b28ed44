// Everything the page sees of a running Build, Test or Run: numbered messages on the run's event
// channel, in one order for the whole run whichever thread sends them. The run's event sink takes
// each event of the process runner, keeps the first part of the output for the failure review,
// records the listening addresses, holds the whole run to its output budget and forwards the rest;
// a per-command limiter stands in front of it. Nothing here produces an error text: a message that
// could not be delivered, or output past a budget, is answered "stop".
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/runs/output_links.hpp"

namespace kovra::runtime::runs {

inline constexpr std::uint64_t kRunOutputBudget = 4'194'304;  // bytes; exactly this much still passes
inline constexpr std::size_t kMaxKeptPhases = 128;
inline constexpr std::size_t kFailureCaptureBytes = 128'000;

// Delivers one message to the page; false when the channel is closed or refuses it.
using RunEventChannel = std::function<bool(const core::Json& message)>;

// The phase names of a run, kept (the first 128) for the record the run command writes afterwards.
using PhaseList = core::Guarded<std::vector<std::string>>;

// One per run, shared by every thread that reports on it.
class RunOutputEmitter {
 public:
  RunOutputEmitter(std::string run_id, RunEventChannel channel,
                   std::shared_ptr<PhaseList> phases = std::make_shared<PhaseList>())
      : run_id_(std::move(run_id)), channel_(std::move(channel)), phases_(std::move(phases)) {}
  RunOutputEmitter(const RunOutputEmitter&) = delete;
  RunOutputEmitter& operator=(const RunOutputEmitter&) = delete;

  const std::string& run_id() const { return run_id_; }
  const std::shared_ptr<PhaseList>& phases() const { return phases_; }

 private:
  friend bool emit_run_output(RunOutputEmitter& emitter, std::string_view kind,
                              std::optional<std::string_view> stream, std::string_view text,
                              std::optional<std::string_view> url);
  std::string run_id_;
  RunEventChannel channel_;
  core::Guarded<std::uint64_t> sequence_{0};  // the number the next message carries
  std::shared_ptr<PhaseList> phases_;
};

// Numbers the message and delivers it while holding the counter's lock, so messages leave in the
// order of their numbers. Kind "phase" also keeps the name (first 128). True when the message was
// not delivered (channel refused, a lock broken); a number once taken stays used.
bool emit_run_output(RunOutputEmitter& emitter, std::string_view kind, std::optional<std::string_view> stream,
                     std::string_view text, std::optional<std::string_view> url = std::nullopt);

// The first 128,000 bytes of a run's standard output and standard error, interleaved as they came,
// cut at a character boundary; the flag tells that something was left out.
struct FailureCapture {
  std::string text;
  bool truncated = false;
};

// Offers one runner event to the capture; names other than "stdout" and "stderr" are ignored.
void capture_failure_output(FailureCapture& capture, std::string_view name, std::string_view text);

// The context of a run's sink. The counters take no lock: the runner (or the run service) delivers all
// events of a command from one thread, and the commands of a run follow one another.
struct RunEventSink {
  std::shared_ptr<RunOutputEmitter> emitter;
  FailureCapture capture;
  // Receives every "listener" report (the run registry's record of the run's addresses).
  std::function<void(std::string_view report)> record_listeners;
  // Output bytes of the whole run; present in the sequence form (the steps of an automatic
  // sequence), absent in the plain form (a single operation).
  std::optional<std::uint64_t> run_output_count;
  // The links the web review of the run collects from its output; set while a review is attached.
  std::shared_ptr<OutputLinkState> review_links;
};

// The sink: false to let the command go on, true to ask the runner to stop it. A "phase" is sent, a
// "listener" report recorded (never sent or counted), anything else counted against the run's
// budget (sequence form), shown to the web review's link finder and sent as output of that stream.
bool on_run_event(RunEventSink& sink, std::string_view name, std::string_view text);

// One command's budget in front of the sink.
struct OutputLimiter {
  std::uint64_t command_output = 0;
  bool output_limit = false;  // set once the command's output passed the budget
  process::StopFlag& stop;
};

// Counts "stdout" and "stderr"; the event that takes the command past 4 MiB is dropped, the limit
// flag and the run's stop flag are set and true returned. Everything else goes on to the sink.
bool limit_output(OutputLimiter& limiter, const process::RunSink& sink, std::string_view name,
                  std::string_view text);

}  // namespace kovra::runtime::runs
