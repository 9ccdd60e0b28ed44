/*
 * Takes a confirmed web turn through its exchanges with the service and the native work between
 * them. `execute` must run first, since it fills the source context, the scope and the first
 * answer that the other steps read. From then on `run.answer` steers the flow: `run_web_execute`
 * reads its command, and a search or capture replaces it with the service's reply to the report.
 * `supply` comes last and moves the answer and the evidence out of the shared state. Permission is
 * checked again around the slow steps, and the Api lock is not held during an exchange.
 */
#include "app/chat/posted/web_execute.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/exchange.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/admission/generation_fields.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/web/code_web_search.hpp"
#include "core/result.hpp"
#include "core/scope_exit.hpp"
#include "runtime/web/capture_run.hpp"
#include "runtime/web/native_search.hpp"
#include "runtime/web/web_cache.hpp"

namespace kovra::app {
namespace {

using core::Json;

// The working state of one web execution.
struct WebExecution {
  // A reference, so the turn must outlive the run; changes to `working` made here are seen by the
  // caller.
  PostedTurn& turn;
  SourceContext context;
  // The same scope is used to take the draft, to look up cached evidence and to supply the new
  // evidence.
  runtime::web::WebScope scope;
  Json answer;                   // the current answer of the service
  std::optional<Json> evidence;  // the search or capture result to supply
  core::Instant executed_at{};
};

using core::text_or_empty;

Json intent_member(const PostedTurn& turn, std::string_view name) {
  return member_or_null(member_or_null(turn.working, "confirmed_intent"), name);
}

// Checks `run.context`, which comes from the matched receipt, so it means something only after
// `execute` has set it.
std::expected<void, core::ApiError> permission_current(const WebExecution& run) {
  const PostedTurn& turn = run.turn;
  return check_permission_current(run.context, turn.states.projects, turn.admission.settings.origin,
                                  turn.working, turn.states.clock);
}

// One exchange with the outgoing request of the route; the key fields are wiped however it ends.
std::expected<Json, core::ApiError> post(const PostedTurn& turn, std::string_view route, Json body) {
  // `body` is the function's own value, so the added key fields end up in `outgoing` and not in
  // `turn.working`, which later reports read again.
  OutgoingRequest outgoing = KOVRA_TRY(add_generation_fields(turn.admission, route, std::move(body), Json()));
  core::ScopeExit wipe([&outgoing] { wipe_key_fields(outgoing.body); });
  return api::exchange_json(turn.admission.client, route, outgoing.body, outgoing.keys,
                            turn.admission.cancel);
}

// The permission is taken from the current answer, so the report must be built before that answer
// is replaced. A capture that follows a search therefore reports the permission from the search
// report's reply.
Json completion_report(const WebExecution& run, Json data) {
  const Json& body = run.turn.working;
  return Json{{"project_id", member_or_null(body, "project_id")},
              {"raw_intent", member_or_null(body, "raw_intent")},
              {"confirmed_intent", member_or_null(body, "confirmed_intent")},
              {"permission", member_or_null(run.answer, "permission")},
              {"data", std::move(data)}};
}

// The execute exchange: the turn's source receipt and permission, the web draft the user approved
// (with its cached evidence for a reuse), and the request that asks the service what to run.
std::expected<void, core::ApiError> execute(WebExecution& run) {
  PostedTurn& turn = run.turn;
  const Json binding = intent_member(turn, "execution_binding");
  run.context = KOVRA_TRY(match_source_receipt(turn.states.sources, text_or_empty(binding),
                                               member_or_null(turn.working, "confirmed_intent")));
  KOVRA_TRY_VOID(permission_current(run));
  const Json project_id = member_or_null(turn.working, "project_id");
  if (!project_id.is_string()) return std::unexpected(invalid_input(std::string(kProjectIdMissing)));
  const Json request_id = member_or_null(turn.working, "desktop_web_request_id");
  if (!request_id.is_string()) return std::unexpected(invalid_input(std::string(kWebRequestIdMissing)));
  run.scope = {turn.admission.settings.origin, turn.admission.settings.profile,
               project_id.get<std::string>()};
  // The ID serves only to find the draft on the native side and is dropped from the body before it
  // is posted; `request_id` keeps its own copy.
  turn.working.erase("desktop_web_request_id");
  Json draft;
  {
    // The block releases the lock before the reuse branch takes it again and before the exchange
    // below.
    auto inner = KOVRA_TRY(lock_api(*turn.states.api));
    draft = KOVRA_TRY(runtime::web::take_web_draft(inner->web, request_id.get<std::string>(), run.scope,
                                                   turn.states.clock.now()));
  }
  const Json request = member_or_null(member_or_null(draft, "claims"), "request");
  // The evidence ID comes from the stored draft, not from the posted body. If the lookup fails,
  // the turn ends before anything is posted.
  if (text_is(member_or_null(request, "action"), "REUSE")) {
    auto inner = KOVRA_TRY(lock_api(*turn.states.api));
    turn.working["cache_receipt"] = KOVRA_TRY(runtime::web::find_cached_web_evidence(
        inner->web, text_or_empty(member_or_null(request, "evidence_id")), run.scope,
        turn.states.clock.now()));
  }
  turn.working["web_draft"] = std::move(draft);
  // Read before the post, so the issue time handed to the search is never later than the answer
  // that commands it.
  run.executed_at = turn.states.clock.now();
  run.answer = KOVRA_TRY(post(turn, turn.route, turn.working));
  return {};
}

// The native web search the execute answer commands, and its report.
std::expected<void, core::ApiError> search(WebExecution& run) {
  PostedTurn& turn = run.turn;
  KOVRA_TRY_VOID(permission_current(run));
  KOVRA_TRY_VOID(check_tool_permission_model(turn.admission.settings, run.answer));
  Json result;
  {
    // `search_run` is built from the exposed key, so the key must live until the search returns;
    // the block then ends its life before the report is posted.
    core::SecretString key = KOVRA_TRY(read_search_key(turn.admission.settings, turn.admission.fixture));
    const Api& api = *turn.states.api;
    // Consent counts only when the body holds the JSON value true; a missing member gives false.
    const runtime::web::NativeSearchRun search_run{
        .command = run.answer,
        .project_id = run.scope.project_id,
        .origin = turn.admission.settings.origin,
        .execution_binding = text_or_empty(intent_member(turn, "execution_binding")),
        .raw_intent_hash = text_or_empty(intent_member(turn, "raw_intent_hash")),
        .issued = run.executed_at,
        .search_key = key.expose(),
        .cancel = turn.admission.cancel,
        .network_consent = core::equal(member_or_null(turn.working, "user_web_consent"), Json(true)),
        .spent = api.spent_tool_permissions,
        .endpoint = api.web_search_endpoint,
        .clock = turn.states.clock};
    result = KOVRA_TRY(runtime::web::run_native_web_search(search_run));
  }
  // The search took time, so its result is reported only if the permission still holds and the
  // request was not cancelled.
  KOVRA_TRY_VOID(permission_current(run));
  if (turn.admission.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  // KOVRA_TRY is not used here because a failed report must still tell the caller what the
  // finished search consumed.
  auto reported = post(turn, kCaptureCompleteRoute, completion_report(run, result));
  if (!reported) {
    core::ApiError error = std::move(reported.error());
    // An error body that is already an object keeps its members and gains `web_usage`; anything
    // else is replaced by an empty object first.
    if (!error.body || !error.body->is_object()) error.body = Json::object();
    (*error.body)["web_usage"] = member_or_null(result, "usage");
    return std::unexpected(std::move(error));
  }
  run.answer = std::move(*reported);
  run.evidence = std::move(result);
  return {};
}

// The page capture the current answer commands, and its report.
std::expected<void, core::ApiError> capture(WebExecution& run) {
  PostedTurn& turn = run.turn;
  std::expected<Json, core::ApiError> captured =
      runtime::web::capture_web_page(run.answer, turn.admission.cancel);
  if (!captured) {
    // The service hears of a failed capture while the request is live and still permitted.
    if (!turn.admission.cancel.is_cancelled() && permission_current(run))
      (void)post(turn, kCaptureCompleteRoute, completion_report(run, Json{{"status", "CAPTURE_FAILED"}}));
    core::ApiError error = std::move(captured.error());
    error.body =
        Json{{"web_usage",
              {{"input_tokens", 0}, {"output_tokens", 0}, {"provider_attempts", 0}, {"search_requests", 0}}}};
    return std::unexpected(std::move(error));
  }
  KOVRA_TRY_VOID(permission_current(run));
  // The report gets a copy of the capture, because the original is moved into `run.evidence` next.
  run.answer = KOVRA_TRY(post(turn, kCaptureCompleteRoute, completion_report(run, *captured)));
  run.evidence = std::move(*captured);
  return {};
}

// `run.evidence` is still empty when the service asked for neither search nor capture. Both
// members are moved from, so nothing may read them afterwards.
std::expected<Json, core::ApiError> supply(WebExecution& run) {
  KOVRA_TRY_VOID(permission_current(run));
  auto inner = KOVRA_TRY(lock_api(*run.turn.states.api));
  return runtime::web::supply_web_evidence(inner->web, run.scope, std::move(run.answer),
                                           std::move(run.evidence), run.turn.states.clock.now());
}

}  // namespace

std::expected<PostedReply, core::ApiError> run_web_execute(PostedTurn& turn, core::Instant started) {
  WebExecution run{turn, {}, {}, Json(), std::nullopt, {}};
  KOVRA_TRY_VOID(execute(run));
  // After a search the command is read again from the new answer, and only a capture is followed;
  // a second search command would go straight to `supply`. An answer with neither command gets
  // there without any native work.
  if (text_is(member_or_null(run.answer, "command"), "INVOKE_NATIVE_TOOL")) {
    KOVRA_TRY_VOID(search(run));
    if (text_is(member_or_null(run.answer, "command"), "CAPTURE_PUBLIC_URL")) KOVRA_TRY_VOID(capture(run));
  } else if (text_is(member_or_null(run.answer, "command"), "CAPTURE_PUBLIC_URL")) {
    KOVRA_TRY_VOID(capture(run));
  }
  Json supplied = KOVRA_TRY(supply(run));
  return PostedReply{std::move(supplied), turn.ms_since(started)};
}

}  // namespace kovra::app
