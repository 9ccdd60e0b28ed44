/*
 * Drives one streamed turn from the page's body to its reply, with a single StreamTurn passed by
 * reference through every phase. Each preparing phase either extends the turn's body or ends the
 * turn with an error, so a later phase can rely on what the earlier ones added. The prepared body
 * then goes out on the stream, while a source broker and a consent watcher may run beside it and
 * share the turn's flags, sink and facts. The outcome is handed to the failure or the success
 * ending, after the key fields have been wiped from the body.
 */
#include "app/chat/stream/stream_turn.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "api/stream.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/admission/generation_fields.hpp"
#include "app/chat/sources/source_broker.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "app/chat/sources/stream_sources.hpp"
#include "app/chat/stream/environment_facts.hpp"
#include "app/chat/stream/reading/stream_race.hpp"
#include "app/chat/stream/stream_context.hpp"
#include "app/chat/stream/stream_end.hpp"
#include "app/chat/stream/test_workflow.hpp"
#include "app/chat/web/code_web_consent.hpp"
#include "app/states.hpp"
#include "core/result.hpp"
#include "core/scope_exit.hpp"

namespace kovra::app {
namespace {

core::Json intent_member(const StreamTurn& turn, std::string_view name) {
  return member_or_null(member_or_null(turn.body, "confirmed_intent"), name);
}

using core::is_text;

// The chat route's review of named files: the number of targets, or nothing for any other turn.
std::optional<std::uint64_t> review_targets(const StreamTurn& turn) {
  // An empty target list counts as no review, so the source progress events are sent only for one
  // or more targets.
  if (!turn.chat_route() || !is_text(intent_member(turn, "action"), "REVIEW_ONLY")) return std::nullopt;
  const core::Json targets = intent_member(turn, "targets");
  if (!targets.is_array() || targets.empty()) return std::nullopt;
  return targets.size();
}

// What the turn tells the service about the project's files before the stream opens.
std::expected<void, core::ApiError> add_sources(StreamTurn& turn) {
  if (!turn.context) return {};
  // The two kinds of route diverge here. The chat route prepares its sources and learns whether
  // the broker should run; any other route only has its permission checked and sends the source
  // guards as "current_files". There `broker_flag` stays false, so no broker starts.
  if (turn.chat_route()) {
    turn.broker_flag =
        KOVRA_TRY(prepare_stream_sources(*turn.context, turn.states.projects, turn.admission.settings.origin,
                                         turn.body, turn.admission.cancel, turn.states.clock));
    return {};
  }
  KOVRA_TRY_VOID(check_permission_current(*turn.context, turn.states.projects, turn.admission.settings.origin,
                                          turn.body, turn.states.clock));
  turn.body["current_files"] = source_guards_value(*turn.context);
  return {};
}

std::expected<void, core::ApiError> read_sources(StreamTurn& turn) {
  turn.started_at = turn.states.clock.now();
  const std::optional<std::uint64_t> targets = review_targets(turn);
  // The empty duration leaves only the file count: a review of three targets reports 3 files.
  if (targets) turn.progress("source_read", std::nullopt, *targets);
  KOVRA_TRY_VOID(add_sources(turn));
  if (targets) {
    // Read after add_sources, so the closing event counts the "raw_files" the body holds by then,
    // which need not equal the number of targets. Without an array the count is left out.
    const core::Json raw_files = member_or_null(turn.body, "raw_files");
    turn.progress("source_read_ready", turn.ms_since(turn.started_at),
                  raw_files.is_array() ? std::optional<std::uint64_t>(raw_files.size()) : std::nullopt);
  }
  return {};
}

// The chat route asks the service whether the answer needs facts of the coding environment.
std::expected<void, core::ApiError> add_environment_facts(StreamTurn& turn) {
  const EnvironmentTurn environment{.client = turn.admission.client,
                                    .keys = turn.keys,
                                    .cancel = turn.admission.cancel,
                                    .origin = turn.admission.settings.origin,
                                    .context = turn.context ? &*turn.context : nullptr,
                                    .projects = turn.states.projects,
                                    .progress = [&turn](std::string_view stage) { turn.progress(stage); },
                                    .clock = turn.states.clock};
  return prepare_environment_facts(environment, turn.body);
}

// Must run before the stream opens, since the event callback writes through this sink.
void prepare_sink(StreamTurn& turn) {
  ChatStreamSink& sink = turn.sink;
  // Also read at the end of the turn: a failed stream's preview is kept as a draft only when this
  // is set.
  sink.preview_enabled = core::equal(intent_member(turn, "requires_mutation"), core::Json(true));
  sink.runs = turn.states.runs;
  const core::Json project_id = member_or_null(turn.body, "project_id");
  sink.project_id = project_id.is_string() ? project_id.get<std::string>() : std::string();
  // These pointers lead into the turn itself, so the turn must stay at the same address until the
  // stream and its side work have finished.
  sink.channel = &turn.channel;
  sink.broker_stop = &turn.broker_stop;
  sink.consent_start = &turn.consent_start;
  sink.stream_id = turn.admission.request_id;
}

// The native consent question, asked through the window; none without one (every question then
// answers "N").
CodeWebDialog consent_dialog(const StreamTurn& turn) {
  AppHandle* app = turn.states.app;
  if (app == nullptr) return {};
  // Captures the window pointer alone, so the dialog does not depend on the turn, but the window
  // must outlive it.
  return [app](const platform::shell::ConfirmDialog& dialog, const core::CancellationToken& token) {
    return app->confirm(dialog, token);
  };
}

// The stream with the work beside it. The source broker runs beside the stream only when the source
// phase enabled it; on the chat route the code-web consent flow waits beside it for the stream's
// consent signal and never completes without one.
StreamOutcome run_stream_phase(StreamTurn& turn) {
  // The closures below capture locals of this function by reference and are passed on by address.
  // They stay valid because poll_chat_turn_select is called, and returns, before this function
  // does.
  turn.progress("sending_request");
  prepare_sink(turn);
  const RequestAdmission& admission = turn.admission;
  const StreamOwner owner{admission.client, turn.keys, admission.request_id, admission.cancel};
  const api::StreamCallback on_event = [&turn](api::StreamEvent event) {
    return on_chat_stream_event(turn.sink, event);
  };
  // The innermost of three layers: the exchange is wrapped together with the broker by
  // `stream_with_cancel`, which in turn runs beside the consent watch. Each layer uses the token
  // it is handed, not the admission's own.
  const ChatStream stream = [&](const core::CancellationToken& token) {
    return api::exchange_stream(admission.client, turn.route, turn.body, turn.keys, token, on_event);
  };
  const SideWork broker = [&](const core::CancellationToken& token) {
    return run_source_broker(*turn.context, turn.states.projects, admission.client, turn.keys, token,
                             admission.request_id, turn.body);
  };
  // Both conditions are needed, because the broker dereferences the context. A null pointer means
  // the stream runs without a broker.
  const SideWork* beside = turn.broker_flag && turn.context ? &broker : nullptr;
  const ChatStream stream_with_cancel = [&](const core::CancellationToken& token) {
    return stream_chat_with_cancel(owner, token, stream, beside, turn.broker_stop);
  };
  const CodeWebFlow flow{.admission = admission,
                         .keys = turn.keys,
                         .body = turn.body,
                         .channel = turn.channel,
                         .api = turn.states.api,
                         .context = turn.context ? &*turn.context : nullptr,
                         .projects = turn.states.projects,
                         .facts = turn.code_web,
                         .ask = consent_dialog(turn),
                         .clock = turn.states.clock};
  const SideWork consent_flow = [&flow](const core::CancellationToken& token) {
    return run_code_web_consent(flow, token);
  };
  // The watcher gets the same `consent_start` flag the sink points to, which is how an event on
  // the stream can start the consent flow.
  const WatchWork consent_loop = [&turn, &consent_flow](const core::CancellationToken& token) {
    return watch_code_web_consent(turn.consent_start, consent_flow, token);
  };
  return poll_chat_turn_select(owner, stream_with_cancel, turn.chat_route() ? &consent_loop : nullptr);
}

}  // namespace

std::uint64_t StreamTurn::ms_since(core::Instant then) const {
  const core::Instant now = states.clock.now();
  // Guards the unsigned cast: a negative difference would wrap to a huge figure. Fractions are
  // dropped, so 1.9 ms gives 1.
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

std::expected<StreamReply, core::ApiError> run_stream_turn(const StreamStates& states,
                                                           RequestAdmission admission, std::string_view route,
                                                           core::Json body,
                                                           std::optional<SourceContext> context,
                                                           const platform::shell::Channel& channel) {
  // The turn refers to `admission`, this function's own parameter, and to the caller's `states`
  // and `channel`, so it must not outlive this call.
  StreamTurn turn{states, admission, channel, std::string(route), std::move(body), std::move(context)};
  KOVRA_TRY_VOID(add_turn_context(turn));
  // A project test leaves here, after the attachment checks and the web evidence but before
  // memory, sources and keys are added.
  if (is_project_test(turn)) return run_project_test(turn);
  KOVRA_TRY_VOID(add_memory_context(turn));
  KOVRA_TRY_VOID(read_sources(turn));
  // The body is moved away here and replaced two lines down by the prepared one; nothing may read
  // `turn.body` in between. Memory and source members must already be in it by now.
  OutgoingRequest prepared =
      KOVRA_TRY(add_generation_fields(admission, route, std::move(turn.body), core::Json()));
  turn.body = std::move(prepared.body);
  turn.keys = std::move(prepared.keys);
  // Covers every exit from here on, including a failure while environment facts are gathered. It
  // is declared after `turn`, so it runs while the body still exists.
  core::ScopeExit wipe([&turn] { wipe_key_fields(turn.body); });
  if (turn.chat_route()) KOVRA_TRY_VOID(add_environment_facts(turn));
  StreamOutcome outcome = run_stream_phase(turn);
  // Wiped right after the stream instead of waiting for the scope to end, because the ending
  // functions still use the body, for example to store the turn's memory. The guard above then
  // wipes it once more.
  wipe_key_fields(turn.body);
  if (!outcome) return std::unexpected(finish_failed_stream(turn, std::move(outcome.error())));
  return finish_stream(turn, std::move(*outcome));
}

}  // namespace kovra::app
