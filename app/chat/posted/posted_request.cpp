#include "app/chat/posted/posted_request.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/exchange.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/admission/generation_fields.hpp"
#include "app/chat/posted/attachments.hpp"
#include "app/chat/posted/intent_analysis.hpp"
#include "app/chat/posted/question_confirmation.hpp"
#include "app/chat/posted/question_first.hpp"
#include "app/chat/posted/route_gate.hpp"
#include "app/chat/posted/turn_context.hpp"
#include "app/chat/posted/web_execute.hpp"
#include "app/chat/records/turn_usage.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "core/result.hpp"
#include "core/scope_exit.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/web/native_tools.hpp"

namespace kovra::app {
namespace {

bool is_intent_route(std::string_view route) {
  return route == kAnalyzeRoute || route == kConfirmQuestionRoute;
}

// What the body carries beyond the user's words: the project's source context (announced first, as the
// scan may take a while), the attachment, the turn and memory context, and the analysis members.
std::expected<void, core::ApiError> prepare_body(PostedTurn& turn) {
  const bool analyze = turn.route == kAnalyzeRoute;
  const bool names_project = turn.working.contains("project_id");
  if (names_project && !is_intent_route(turn.route)) {
    auto open = turn.states.projects.space.lock();
    if (!open) return std::unexpected(projects_lock_error());
    if (**open) {
      turn.progress("source_scan");
      turn.scan_announced = turn.states.clock.now();
    }
  }
  if (names_project && turn.route == kConfirmQuestionRoute) {
    turn.context = KOVRA_TRY(question_first_context(turn.states.sources, turn.working));
  } else if (names_project) {
    turn.context = KOVRA_TRY(
        scan_project_sources(turn.admission.settings.origin, turn.states.projects, turn.working, analyze));
  }
  if (analyze) KOVRA_TRY_VOID(bind_attachment(turn));
  KOVRA_TRY_VOID(prepare_turn_context(turn));
  KOVRA_TRY_VOID(complete_source_context(turn));
  if (analyze) KOVRA_TRY_VOID(add_analysis_members(turn));
  return {};
}

// The checks of a JSON answer that need the source context: the permission still current, the
// analysis bound to the project and attachment it was asked about, and a cancel that arrived meanwhile
// keeps the answer in the error it returns.
std::expected<void, core::ApiError> check_answer(PostedTurn& turn, const OutgoingRequest& outgoing,
                                                 core::Json& answer, core::Instant sent_at) {
  if (!turn.context) return {};
  if (turn.admission.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  KOVRA_TRY_VOID(check_permission_current(*turn.context, turn.states.projects, turn.admission.settings.origin,
                                          outgoing.body, turn.states.clock));
  if (turn.route == kAnalyzeRoute) KOVRA_TRY_VOID(check_analysis_project_access(turn, outgoing, answer));
  if (turn.admission.cancel.is_cancelled()) {
    core::ApiError error = core::cancelled_error();
    error.outcome = core::kOutcomeResponseReceived;
    error.body = answer;
    return std::unexpected(std::move(error));
  }
  turn.context->permission_granted_at = classifier_timing(sent_at, answer, turn.states.clock);
  if (turn.route == kAnalyzeRoute) KOVRA_TRY_VOID(check_attachment_authority(turn, answer));
  KOVRA_TRY_VOID(check_question_first_pending(turn.states.sources, *turn.context, answer));
  if (turn.route == kConfirmQuestionRoute)
    KOVRA_TRY_VOID(settle_question_first_receipt(turn.states.sources, outgoing.body, answer));
  return {};
}

// The receipts this answer left for the next request of the turn carry the number the analysis gave
// the turn: the turn's memory record is written under it. A receipt already gone needs nothing.
void carry_input_turn(Sources& sources, const core::Json& answer, std::uint64_t input_turn) {
  const core::Json keys[] = {member_or_null(member_or_null(answer, "confirmed_intent"), "execution_binding"),
                             member_or_null(answer, "question_first_receipt")};
  auto table = sources.lock();
  if (!table) return;
  for (const core::Json& key : keys) {
    if (!key.is_string()) continue;
    auto found = (*table)->find(key.get<std::string>());
    if (found != (*table)->end()) found->second.context.input_turn = input_turn;
  }
}

// A successful intent analysis moves the project's input turn on to the number the analysis was sent;
// the rest of the turn reads that number. The service has answered by then, so a failure says so and
// carries the answer.
std::expected<void, core::ApiError> advance_project_input_turn(const PostedTurn& turn,
                                                               const core::Json& answer) {
  const std::shared_ptr<const MemoryNamespace>& memory = turn.context->memory_namespace;
  if (!memory) return {};
  const std::uint64_t number = *turn.context->input_turn;
  auto claimed = runtime::memory::claim_input_turn(memory->store_root, turn.context->project_id, number,
                                                   turn.admission.cancel);
  if (claimed) {
    carry_input_turn(turn.states.sources, answer, number);
    return {};
  }
  core::ApiError error = memory_unavailable_error(std::move(claimed.error()));
  error.outcome = core::kOutcomeResponseReceived;
  error.body = answer;
  return std::unexpected(std::move(error));
}

// The posted request after its admission: the body prepared, sent and its answer checked.
std::expected<PostedReply, core::ApiError> run_posted(PostedTurn& turn, core::Instant started) {
  const PostedStates& states = turn.states;
  const RequestAdmission& admission = turn.admission;
  const std::string& route = turn.route;
  const bool analyze = route == kAnalyzeRoute;
  if (route == kWebExecuteRoute) return run_web_execute(turn, started);
  KOVRA_TRY_VOID(prepare_body(turn));
  OutgoingRequest outgoing =
      KOVRA_TRY(add_generation_fields(admission, route, std::move(turn.working),
                                      analyze ? runtime::web::native_tool_definitions() : core::Json()));
  // The key members of the body are wiped however the request ends.
  core::ScopeExit wipe([&outgoing] { wipe_key_fields(outgoing.body); });
  if (analyze) KOVRA_TRY_VOID(inspect_documents(turn, outgoing));

  const core::Instant sent_at = states.clock.now();
  turn.progress("sending_request");
  std::expected<core::Json, core::ApiError> reply =
      api::exchange_json(admission.client, route, outgoing.body, outgoing.keys, admission.cancel);
  if (analyze) KOVRA_TRY_VOID(check_analysis_answer(turn, outgoing, reply));
  if (reply) turn.progress("result_received", turn.ms_since(sent_at));
  if (!reply) return std::unexpected(std::move(reply.error()));

  core::Json answer = std::move(*reply);
  KOVRA_TRY_VOID(check_answer(turn, outgoing, answer, sent_at));
  if (turn.context && turn.context->input_turn) {
    if (analyze) KOVRA_TRY_VOID(advance_project_input_turn(turn, answer));
    if (answer.is_object()) answer["desktop_input_turn"] = *turn.context->input_turn;
  }
  return PostedReply{std::move(answer), turn.ms_since(started)};
}

}  // namespace

std::expected<PostedReply, core::ApiError> api_post(const PostedStates& states, std::string_view request_id,
                                                    std::string_view route, const core::Json& body,
                                                    const platform::shell::Channel& channel) {
  const core::Instant started = states.clock.now();
  const bool analyze = route == kAnalyzeRoute;
  std::optional<ActivityGuard> activity;
  if (analyze && member_or_null(body, "evidence_id").is_string()) {
    auto claimed = begin_activity(states.activity, kAttachmentActivity);
    if (!claimed) return std::unexpected(invalid_input(std::move(claimed.error())));
    activity = std::move(*claimed);
  }
  RequestAdmission admission =
      KOVRA_TRY(admit_route_request(states.api, states.sources, request_id, route, body, false));
  KOVRA_TRY_VOID(check_host_context_parts(body));
  if (analyze) {
    const core::Json project_id = member_or_null(body, "project_id");
    if (project_id.is_string())
      KOVRA_TRY_VOID(forget_project_plans(states.plans, project_id.get<std::string>()));
  }

  PostedTurn turn{states, admission, channel, std::string(route), body, std::nullopt, std::nullopt};
  // The context, the document inspection and the route itself may be several requests: the press's
  // error says how far they got.
  auto reply = run_posted(turn, started);
  if (!reply) return std::unexpected(api::press_error(admission.client, std::move(reply.error())));
  return reply;
}

}  // namespace kovra::app
