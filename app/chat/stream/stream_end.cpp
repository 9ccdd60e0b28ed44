#include "app/chat/stream/stream_end.hpp"

#include <string>
#include <utility>

#include "api/client.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/records/retained_drafts.hpp"
#include "app/chat/records/turn_memory.hpp"
#include "app/chat/records/turn_usage.hpp"
#include "app/chat/sources/result_permission.hpp"
#include "app/chat/web/code_web_consent.hpp"
#include "app/health/consented_check.hpp"
#include "app/health/repair_round.hpp"
#include "app/plans/plan_checks.hpp"
#include "app/states.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

ReplyTiming reply_timing(const api::StreamTiming& timing) {
  return ReplyTiming{timing.total_ms, timing.first_text_ms, timing.server_ack_ms, timing.max_text_gap_ms,
                     timing.chunks};
}

core::Json plan_error(std::string_view code, std::string_view message) {
  return core::Json{{"code", std::string(code)}, {"message", std::string(message)}};
}

// Waits for the program the service had stopped; its failure text, or nothing.
std::optional<std::string> wait_for_stopped_run(StreamTurn& turn) {
  if (!turn.sink.stopped_run) return std::nullopt;
  auto idle = ensure_runtime_idle(*turn.sink.stopped_run);
  if (!idle) return std::move(idle.error());
  turn.progress("runtime_stopped");
  return std::nullopt;
}

// After a chat stream's final result: the service's finalization ticket, the result permission and then
// the proposal the result may carry (check_plan_intent). The first refusal is kept in the
// result as desktop_plan_error; a stored proposal's id becomes desktop_proposal_id. The turn itself
// goes on either way.
void check_finalization(StreamTurn& turn, core::Json& result, std::uint64_t allowance) {
  SourceContext none;  // without a project no ticket can be bound to the request
  SourceContext& context = turn.context ? *turn.context : none;
  auto checked = check_desktop_finalization(context, turn.body, result, allowance, turn.states.clock);
  if (checked && turn.context) {
    checked = check_result_permission(*turn.context, turn.states.projects, turn.admission.settings.origin,
                                      turn.body, turn.states.clock);
  }
  if (!checked) {
    result["desktop_plan_error"] = plan_error(checked.error().code, checked.error().message);
    return;
  }
  // The proposal keeps its own copy of the context; the descriptors stay shared with the turn.
  auto proposal = check_plan_intent(turn.states.plans, context, turn.body, result);
  if (!proposal) {
    result["desktop_plan_error"] = plan_error(proposal.error().code, proposal.error().message);
  } else if (*proposal) {
    result["desktop_proposal_id"] = **proposal;
  }
}

// A proposal that creates a project holds its first files only in the turn's text until it is
// applied: that text (the streamed preview, else the final answer) is kept as a private draft the
// user can recover, and the page learns where it went.
void save_creation_draft(StreamTurn& turn, core::Json& result) {
  if (!member_or_null(result, "desktop_proposal_id").is_string()) return;
  if (!is_create_intent(member_or_null(turn.body, "confirmed_intent"))) return;
  std::string_view text = turn.sink.preview;
  const core::Json& answer = member_or_null(result, "answer");
  if (text.empty() && answer.is_string()) text = answer.get_ref<const std::string&>();
  if (text.empty()) return;
  const DraftStorage storage = save_streamed_draft_text(turn.states.api->settings_path, text);
  result["desktop_creation_draft_storage"] = core::to_sorted(serialize_draft_storage(storage));
}

// The health round of the proposal the turn stored. A failed round never fails the turn: it is
// folded into the result.
void run_repair_round(StreamTurn& turn, core::Json& result) {
  const core::Json proposal_id = member_or_null(result, "desktop_proposal_id");
  if (!proposal_id.is_string()) return;
  const RequestAdmission& admission = turn.admission;
  const core::CancellationToken& cancel = admission.cancel;
  RepairConsentDialog ask_consent;
  if (turn.states.app != nullptr) ask_consent = native_consent_dialog(*turn.states.app, cancel);
  const RepairTurn repair{.client = admission.client,
                          .settings = admission.settings,
                          .cancel = cancel,
                          .fixture = admission.fixture,
                          .request_id = admission.request_id,
                          .api = turn.states.api,
                          .projects = turn.states.projects,
                          .plans = turn.states.plans,
                          .runs = turn.states.runs,
                          .activity = turn.states.activity,
                          .turn_request = turn.body,
                          .channel = turn.channel,
                          .ask_consent = std::move(ask_consent)};
  auto round = run_health_repair(repair, proposal_id.get<std::string>(), result);
  // The stream was answered: whatever stopped the round, nothing of the turn went unsent.
  if (!round) fold_repair_failure(result, api::press_error(admission.client, round.error()));
}

// A failed turn after a failed code-web search reports the search: its code, its message and its
// diagnostic, whatever ended the stream.
void fold_search_failure(core::ApiError& error, const core::ApiError& search) {
  error.code = "CODE_WEB_SEARCH_FAILED";
  error.message = search.message;
  if (!error.body || !error.body->is_object()) error.body = core::Json::object();
  core::Json& body = *error.body;
  core::Json serialized;
  try {
    serialized = core::to_sorted(core::serialize_api_error(search));
  } catch (const core::Json::exception&) {
    serialized = nullptr;
  }
  body["code_web_error"] = std::move(serialized);
  const core::Json diagnostic = search.body ? member_or_null(*search.body, "web_diagnostic") : core::Json();
  body["web_diagnostic"] = diagnostic.is_object() ? diagnostic : web_diagnostic_or_default(std::nullopt, search.code);
  if (body.contains("error") && body["error"].is_object()) body["error"]["code"] = "CODE_WEB_SEARCH_FAILED";
}

// The turn's code-web facts in a successful result.
std::expected<void, core::ApiError> add_code_web_facts(StreamTurn& turn, core::Json& result) {
  auto facts = turn.code_web.lock();
  if (!facts) return std::unexpected(tool_facts_lock_error());
  if (!result.is_object()) return {};
  result["code_web_searches"] = (*facts)->searches;
  result["code_web_declined"] = (*facts)->declined;
  if (!(*facts)->sources.empty()) result["code_web_sources"] = (*facts)->sources;
  if ((*facts)->error) {
    try {
      result["code_web_error"] = core::to_sorted(core::serialize_api_error(*(*facts)->error));
    } catch (const core::Json::exception&) {
      return std::unexpected(tool_error_encode_error());
    }
  }
  return {};
}

}  // namespace

core::ApiError finish_failed_stream(StreamTurn& turn, core::ApiError error) {
  const Api& api = *turn.states.api;
  auto facts = turn.code_web.lock();
  if (!facts) return tool_facts_lock_error();
  if ((*facts)->error) fold_search_failure(error, *(*facts)->error);
  if (turn.sink.preview_enabled && !turn.sink.preview.empty()) {
    if (!error.body || !error.body->is_object()) error.body = core::Json::object();
    retain_streamed_preview(api, *error.body, turn.sink.preview);
  }
  if (error.body) record_turn_usage(api, *error.body, turn.states.clock);
  return error;
}

std::expected<StreamReply, core::ApiError> finish_stream(StreamTurn& turn, api::StreamResult streamed) {
  const Api& api = *turn.states.api;
  core::Json& result = streamed.body;
  record_turn_usage(api, result, turn.states.clock);
  KOVRA_TRY_VOID(add_code_web_facts(turn, result));
  const core::Instant stream_ended_at = turn.states.clock.now();
  const std::optional<std::string> stop_error = wait_for_stopped_run(turn);
  const std::uint64_t local_ms = turn.ms_since(stream_ended_at);
  for (std::string_view key : kDesktopOwnedKeys) result.erase(std::string(key));
  if (turn.admission.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  retain_rejected_server_draft(api, result);
  if (member_or_null(result, "server_error").is_string() && turn.sink.preview_enabled)
    retain_streamed_preview(api, result, turn.sink.preview);
  result.erase("syntax_repair_offer");
  result.erase("desktop_syntax_repair_id");
  StreamReply reply{std::move(result), reply_timing(streamed.timing)};
  if (stop_error) {
    reply.body.erase("desktop_finalization");
    reply.body["desktop_plan_error"] = plan_error("RUNTIME_STOP_FAILED", *stop_error);
    return reply;
  }
  if (!turn.chat_route()) return reply;
  check_finalization(turn, reply.body,
                     finalization_allowance(local_ms, streamed.timing.total_ms, reply.body));
  save_creation_draft(turn, reply.body);
  // The turn is remembered whatever the proposal's health round wrote.
  run_repair_round(turn, reply.body);
  store_turn_memory(*turn.states.api, turn.body, reply.body,
                    turn.context ? turn.context->input_turn : std::nullopt, turn.admission.request_id);
  return reply;
}

}  // namespace kovra::app
