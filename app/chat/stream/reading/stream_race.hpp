// The work beside an open chat stream: the source broker, which serves the service's reads of project
// files for this request until the service starts generating code, and the code-web consent loop.
// Neither may outlive the stream or keep it waiting. Each side runs against the stream in a race
// that looks at the stream first; the loser is stopped through its token and has returned before
// the race does, so the turn reads its preview and flags only once nothing else writes them.
// When side work ends while the stream is still open, the request is cancelled here and at the
// service, since the stream cannot go on without it.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "api/client.hpp"
#include "api/keys.hpp"
#include "api/stream_events.hpp"
#include "app/chat/stream/reading/stream_events.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"

namespace kovra::app {

inline constexpr std::string_view kBrokerStoppedEarly = "Source broker หยุดก่อน worker เสร็จ";
inline constexpr std::string_view kConsentLoopStoppedEarly = "Code tool pump หยุดก่อน worker";

using StreamOutcome = std::expected<api::StreamResult, core::ApiError>;
// The stream of the request, read to its end or until the token fires.
using ChatStream = std::function<StreamOutcome(const core::CancellationToken&)>;
// Side work that ends only when it fails or has nothing more to do.
using SideWork = std::function<std::expected<void, core::ApiError>(const core::CancellationToken&)>;
// Side work that may never complete: nothing when its token fired before it had begun its work.
using WatchWork =
    std::function<std::optional<std::expected<void, core::ApiError>>(const core::CancellationToken&)>;

// The request the stream belongs to: what cancelling it here and at the service needs.
struct StreamOwner {
  const api::ApiClient& client;
  const api::RequestKeys& keys;
  std::string_view request_id;
  const core::CancellationToken& cancel;  // the request's own token
};

// The broker raced against its stop flag, the flag first: the broker's own end (its error, or
// success) when it ends first; nothing once the flag was raised, and then only after `token` fires.
std::optional<std::expected<void, core::ApiError>> serve_broker_during_stream(
    const SideWork& broker, const StreamFlag& broker_stop, const core::CancellationToken& token);

// The stream, with the broker beside it when one is given. A broker that ends first cancels the
// request (here and at the service) and its error, or "Source broker หยุดก่อน worker เสร็จ", becomes the
// result with outcome "unknown" (a NETWORK error then says that the result is not known, never that
// nothing was sent).
StreamOutcome stream_chat_with_cancel(const StreamOwner& owner, const core::CancellationToken& token,
                                      const ChatStream& stream, const SideWork* broker,
                                      const StreamFlag& broker_stop);

// The code-web consent loop: waits for the stream's consent signal, then runs the consent flow to its
// end and gives its result. It never completes while the signal stays unraised: when `token` fires
// first (the request was cancelled, or the stream won) it answers nothing, and the stream alone
// decides the turn.
std::optional<std::expected<void, core::ApiError>> watch_code_web_consent(
    const StreamFlag& consent_start, const SideWork& consent_flow, const core::CancellationToken& token);

// The chat turn's race: the stream (with its broker) first, the consent loop second. A consent loop
// that ends first cancels the request and gives its error, or INVALID_INPUT "Code tool pump หยุดก่อน
// worker" (not_sent); its NETWORK error of an exchange that was never sent reads as one whose result
// is not known, since the stream had reached the service. One that answers nothing leaves the turn to
// the stream. Without a consent loop the stream runs alone.
StreamOutcome poll_chat_turn_select(const StreamOwner& owner, const ChatStream& stream_with_cancel,
                                    const WatchWork* consent_loop);

// The end of a repair stream's race: the stream's outcome (index 0) or, when the broker ended first,
// the broker's own end (index 1).
using RepairRaceEnd = std::variant<StreamOutcome, std::expected<void, core::ApiError>>;

// A health round's repair stream with the broker beside it, the stream looked at first; without a
// broker the stream runs alone. The loser has returned before this does. Unlike the chat turn's race
// it decides nothing about the request: the round cancels it when the broker won.
RepairRaceEnd poll_repair_stream_select(const core::CancellationToken& token, const ChatStream& stream,
                                        const SideWork* broker, const StreamFlag& broker_stop);

}  // namespace kovra::app
