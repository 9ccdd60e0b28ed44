#include "app/chat/stream/reading/stream_race.hpp"

#include <utility>

#include "api/network_error.hpp"
#include "app/chat/admission/cancel.hpp"
#include "core/tasks.hpp"

namespace kovra::app {
namespace {

constexpr std::string_view kCancelledCode = "CANCELLED";  // the code of core::cancelled_error()

// The side work ended while the stream was open: the request cannot go on.
void cancel_request(const StreamOwner& owner) {
  owner.cancel.cancel();
  post_server_cancel(owner.client, owner.keys, owner.request_id);
}

// The broker-stop flag raced against the broker (the flag first): the broker's end when it ended
// first, nothing when the flag (or the owner's token) stopped it.
std::optional<std::expected<void, core::ApiError>> watch_source_broker(const SideWork& broker,
                                                                       const StreamFlag& broker_stop,
                                                                       const core::CancellationToken& token) {
  std::optional<std::expected<void, core::ApiError>> ended;
  const int winner = core::biased_race(
      token, [&broker_stop](const core::CancellationToken& own) { (void)broker_stop.wait(own); },
      [&broker, &ended](const core::CancellationToken& own) { ended = broker(own); });
  if (winner == 1) return ended;
  return std::nullopt;
}

// A stream raced against the source broker beside it (the stream first). `broker_end` is kept only
// when the broker ended while the stream was still open; otherwise the stream's end decides.
struct StreamSelectEnd {
  std::optional<StreamOutcome> streamed;
  std::optional<std::expected<void, core::ApiError>> broker_end;
};

StreamSelectEnd poll_stream_select(const core::CancellationToken& token, const ChatStream& stream,
                                   const SideWork& broker, const StreamFlag& broker_stop) {
  StreamSelectEnd end;
  const int winner = core::biased_race(
      token, [&](const core::CancellationToken& own) { end.streamed = stream(own); },
      [&](const core::CancellationToken& own) {
        end.broker_end = serve_broker_during_stream(broker, broker_stop, own);
      });
  // The broker side never completes once the broker-stop flag was seen: it only returned because its
  // token fired (the request was cancelled), and the stream's own end decides then.
  if (winner == 0 || !end.broker_end) end.broker_end.reset();
  return end;
}

}  // namespace

std::optional<std::expected<void, core::ApiError>> serve_broker_during_stream(
    const SideWork& broker, const StreamFlag& broker_stop, const core::CancellationToken& token) {
  if (auto ended = watch_source_broker(broker, broker_stop, token)) return ended;
  // Stopped by the flag (or by the owner): from here on only the stream decides.
  while (!token.wait_for(std::chrono::hours(24))) {
  }
  return std::nullopt;
}

StreamOutcome stream_chat_with_cancel(const StreamOwner& owner, const core::CancellationToken& token,
                                      const ChatStream& stream, const SideWork* broker,
                                      const StreamFlag& broker_stop) {
  if (broker == nullptr) return stream(token);
  StreamSelectEnd end = poll_stream_select(token, stream, *broker, broker_stop);
  if (!end.broker_end) return std::move(*end.streamed);
  cancel_request(owner);
  // The stream was open, so the service had the request: a supply it could not send does not make
  // the work one that left nothing there.
  core::ApiError error =
      !*end.broker_end
          ? api::after_service_answered(std::move(end.broker_end->error()))
          : core::ApiError::create("INVALID_INPUT", std::string(kBrokerStoppedEarly), core::kOutcomeNotSent);
  error.outcome = core::kOutcomeUnknown;
  return std::unexpected(std::move(error));
}

std::optional<std::expected<void, core::ApiError>> watch_code_web_consent(
    const StreamFlag& consent_start, const SideWork& consent_flow, const core::CancellationToken& token) {
  if (!consent_start.wait(token)) return std::nullopt;
  return consent_flow(token);
}

StreamOutcome poll_chat_turn_select(const StreamOwner& owner, const ChatStream& stream_with_cancel,
                                    const WatchWork* consent_loop) {
  if (consent_loop == nullptr) return stream_with_cancel(owner.cancel);
  std::optional<StreamOutcome> streamed;
  std::optional<std::expected<void, core::ApiError>> consent_end;
  const int winner = core::biased_race(
      owner.cancel, [&](const core::CancellationToken& own) { streamed = stream_with_cancel(own); },
      [&](const core::CancellationToken& own) { consent_end = (*consent_loop)(own); });
  // A consent loop that answered nothing never started its flow: it only returned because its token
  // fired, and the stream, which the race waited for, decides the turn. No second cancel goes to the
  // service, and an ordered exit is not held up by one.
  if (winner == 0 || !consent_end) return std::move(*streamed);
  // A running consent flow also ends when the request's token fires. When the stream side fired it
  // itself (its broker failed and it cancelled the request), the flow's CANCELLED only echoes that:
  // the stream side's own error is the turn's, and the service has already been told. The loser has
  // returned, so `streamed` is set.
  if (!*consent_end && consent_end->error().code == kCancelledCode && streamed && !*streamed &&
      streamed->error().code != kCancelledCode)
    return std::move(*streamed);
  cancel_request(owner);
  // The consent flow only runs once the service asked for it on the open stream: an exchange of the
  // flow that could not be sent still belongs to a request the service has.
  if (!*consent_end) return std::unexpected(api::after_service_answered(std::move(consent_end->error())));
  return std::unexpected(
      core::ApiError::create("INVALID_INPUT", std::string(kConsentLoopStoppedEarly), core::kOutcomeNotSent));
}

RepairRaceEnd poll_repair_stream_select(const core::CancellationToken& token, const ChatStream& stream,
                                        const SideWork* broker, const StreamFlag& broker_stop) {
  if (broker == nullptr) return RepairRaceEnd(std::in_place_index<0>, stream(token));
  StreamSelectEnd end = poll_stream_select(token, stream, *broker, broker_stop);
  if (!end.broker_end) return RepairRaceEnd(std::in_place_index<0>, std::move(*end.streamed));
  return RepairRaceEnd(std::in_place_index<1>, std::move(*end.broker_end));
}

}  // namespace kovra::app
