/*
 * Dispatches stream events by their variant type and turns them into channel messages, raised
 * flags or a stop request to the run registry. Answer text passes from the chat handler through
 * the preview limit and the numbering to the JSON framing, and then to the channel. The sink is
 * changed without a lock, so the events of one stream must be handled one after another. A step
 * that fails returns its error at once, and the later steps for that event do not run.
 */
#include "app/chat/stream/reading/stream_events.hpp"

#include <utility>
#include <variant>

#include "app/activity.hpp"

namespace kovra::app {
namespace {

core::ApiError error_of(std::string_view code, std::string_view message, std::string_view outcome) {
  return core::ApiError::create(std::string(code), std::string(message), std::string(outcome));
}

std::expected<void, core::ApiError> send_stream_message(const ChatStreamSink& sink, std::uint64_t sequence,
                                                        std::string_view event, const std::string* text) {
  std::optional<std::string> message = stream_message_text(sink.stream_id, sequence, event, text);
  // Framing fails before the channel is touched, so this error can say not_sent; a refused send
  // below leaves the outcome unknown.
  if (!message)
    return std::unexpected(error_of("INVALID_INPUT", kChannelFramingFailed, core::kOutcomeNotSent));
  if (!sink.channel->send_text(*message))
    return std::unexpected(error_of("RENDERER_CLOSED", kRendererClosed, core::kOutcomeUnknown));
  return {};
}

std::expected<void, core::ApiError> on_delta(ChatStreamSink& sink, const std::string& text) {
  if (sink.preview_enabled) {
    // Checked before anything changes, so a delta over the limit is neither kept, numbered nor
    // sent. With 1,999,999 bytes kept, one more byte still fits and two do not.
    if (sink.preview.size() + text.size() > kMaxPreviewBytes)
      return std::unexpected(error_of("OUTPUT_LIMIT", kPreviewOverLimit, core::kOutcomeResponseReceived));
    sink.preview.append(text);
  }
  const std::uint64_t sequence = sink.sequence++;
  return send_stream_message(sink, sequence, "delta", &text);
}

// Either sink: the run of the request's project is asked to stop, and the turn waits for it later.
template <typename Sink>
std::expected<void, core::ApiError> on_runtime_stop(Sink& sink) {
  auto stopped = request_run_stop(sink.runs, sink.project_id);
  if (!stopped)
    return std::unexpected(error_of("RUNTIME_STOP_FAILED", stopped.error(), core::kOutcomeResponseReceived));
  // An empty result means that no run was asked to stop; that counts as success and reports no
  // progress.
  sink.stopped_run = std::move(*stopped);
  if (sink.stopped_run) progress_event(*sink.channel, "runtime_stopping");
  return {};
}

}  // namespace

std::optional<std::string> stream_message_text(std::string_view stream_id, std::uint64_t sequence,
                                               std::string_view event, const std::string* text) {
  core::OrderedJson message = core::OrderedJson::object();
  message["streamId"] = std::string(stream_id);
  message["sequence"] = sequence;
  message["event"] = std::string(event);
  if (text != nullptr) message["text"] = *text;
  try {
    // dump() throws on invalid UTF-8, for example a text that ends after two of the three bytes of
    // a Thai letter.
    return message.dump();
  } catch (const core::OrderedJson::type_error&) {
    return std::nullopt;  // not UTF-8
  }
}

std::expected<void, core::ApiError> on_chat_stream_event(ChatStreamSink& sink,
                                                         const api::StreamEvent& event) {
  // The number is read without being advanced, so the first delta after this message carries the
  // same one.
  if (std::holds_alternative<api::Started>(event))
    return send_stream_message(sink, sink.sequence, "started", nullptr);
  if (const auto* delta = std::get_if<api::TextDelta>(&event)) return on_delta(sink, delta->text);
  if (std::holds_alternative<api::CodePolicyAccepted>(event)) {
    sink.broker_stop->raise();
    progress_event(*sink.channel, "code_receiving");
    return {};
  }
  if (std::holds_alternative<api::CodeWebConsentRequested>(event)) {
    sink.broker_stop->raise();
    sink.consent_start->raise();
    return {};
  }
  // Whatever was not matched above is treated as the stop order, so a new event type needs its own
  // branch before this line.
  return on_runtime_stop(sink);
}

std::expected<void, core::ApiError> on_repair_stream_event(RepairStreamSink& sink,
                                                           const api::StreamEvent& event) {
  if (std::holds_alternative<api::CodePolicyAccepted>(event)) {
    sink.broker_stop->raise();
    progress_event(*sink.channel, "code_receiving");
    return {};
  }
  if (std::holds_alternative<api::StopOwnedProjectRun>(event)) return on_runtime_stop(sink);
  return {};
}

}  // namespace kovra::app
