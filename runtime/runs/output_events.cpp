#include "runtime/runs/output_events.hpp"

#include <algorithm>

#include "runtime/runs/records.hpp"

namespace kovra::runtime::runs {
namespace {

std::uint64_t add_saturating_bytes(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool is_output_stream(std::string_view name) { return name == "stdout" || name == "stderr"; }

}  // namespace

bool emit_run_output(RunOutputEmitter& emitter, std::string_view kind, std::optional<std::string_view> stream,
                     std::string_view text, std::optional<std::string_view> url) {
  if (kind == "phase") {
    // Taken and let go before the counter's lock: the two are never held together.
    auto phases = emitter.phases_->lock();
    if (!phases) return true;
    if ((*phases)->size() < kMaxKeptPhases) (*phases)->emplace_back(text);
  }
  auto sequence = emitter.sequence_.lock();
  if (!sequence) return true;
  const std::uint64_t number = (**sequence)++;
  core::Json message;
  try {
    message = run_output_event_to_value(emitter.run_id_, number, kind, stream, text, url);
  } catch (const std::exception&) {
    return true;
  }
  // Delivered under the lock, so the page receives the numbers in increasing order.
  return !emitter.channel_(message);
}

void capture_failure_output(FailureCapture& capture, std::string_view name, std::string_view text) {
  if (!is_output_stream(name)) return;
  const std::size_t room =
      capture.text.size() < kFailureCaptureBytes ? kFailureCaptureBytes - capture.text.size() : 0;
  std::size_t n = std::min(room, text.size());
  if (n < text.size()) {
    // Back to the start of the character the cut falls into.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    capture.truncated = true;
  }
  capture.text.append(text.substr(0, n));
}

bool on_run_event(RunEventSink& sink, std::string_view name, std::string_view text) {
  capture_failure_output(sink.capture, name, text);
  if (name == "phase") return emit_run_output(*sink.emitter, "phase", std::nullopt, text);
  if (name == "listener") {
    if (sink.record_listeners) sink.record_listeners(text);
    return false;
  }
  if (sink.run_output_count) {
    // The count keeps the new value, so every later output of the run is refused too.
    *sink.run_output_count = add_saturating_bytes(*sink.run_output_count, text.size());
    if (*sink.run_output_count > kRunOutputBudget) return true;
  }
  if (sink.review_links) find_http_url(*sink.review_links, name, text);
  return emit_run_output(*sink.emitter, "output", name, text);
}

bool limit_output(OutputLimiter& limiter, const process::RunSink& sink, std::string_view name,
                  std::string_view text) {
  if (is_output_stream(name)) {
    const std::uint64_t total = add_saturating_bytes(limiter.command_output, text.size());
    if (total > kRunOutputBudget) {
      limiter.output_limit = true;
      limiter.stop.store(true);
      return true;
    }
    limiter.command_output = total;
  }
  return sink(name, text);
}

}  // namespace kovra::runtime::runs
