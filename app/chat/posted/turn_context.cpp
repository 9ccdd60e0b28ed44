/*
 * Gathers what the project's memory knows about a turn, lets the service choose among the memory
 * routes, and writes the outcome into both the outgoing body (`turn.working`) and the source
 * context. `prepare_turn_context` works in a strict order: memory facts, the service's decision, a
 * new permission check, the local session, and then the hand-off, which depends on that session.
 * `complete_source_context` belongs after it, because it copies the selected routes into the body.
 * An error part way leaves the fields already written in place.
 */
#include "app/chat/posted/turn_context.hpp"

#include <string>
#include <utility>
#include <vector>

#include "api/exchange.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/admission/generation_fields.hpp"
#include "app/chat/posted/context_decision.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "core/result.hpp"
#include "runtime/memory/routes.hpp"
#include "runtime/memory/sessions.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/turn_context.hpp"

namespace kovra::app {
namespace {

// Both routes get the memory context, but only `kAnalyzeRoute` raises the turn number further
// down.
bool is_intent_analysis_route(std::string_view route) {
  return route == kAnalyzeRoute || route == kConfirmQuestionRoute;
}

// What the project's memory says about the turn.
struct MemoryFacts {
  std::uint64_t input_turn = 0;
  std::vector<core::Json> route_inventory;
  core::Json latest_input;  // null when there is none
};

// Stops at the first failed read, and either failure becomes a memory-unavailable error.
// `latest_input` stays null here; `prepare_turn_context` reads it later.
std::expected<MemoryFacts, core::ApiError> read_memory_facts(const std::filesystem::path& store_root,
                                                             const std::string& project_id,
                                                             const core::CancellationToken& cancel) {
  MemoryFacts facts;
  auto turn = runtime::memory::read_input_turn(store_root, project_id, cancel);
  if (!turn) return std::unexpected(memory_unavailable_error(std::move(turn.error())));
  facts.input_turn = *turn;
  auto inventory = runtime::memory::read_route_inventory(store_root, project_id, cancel);
  if (!inventory) return std::unexpected(memory_unavailable_error(std::move(inventory.error())));
  facts.route_inventory = std::move(*inventory);
  return facts;
}

// The hand-off of a rollover, used only within 240 s, for this session and for the same files. A
// broken Api lock leaves it out: the posted request goes on without it.
void add_handoff(PostedTurn& turn, const std::string& project_id) {
  // The session must already be in the context when this runs: a null session ID never matches a
  // pending hand-off.
  const core::Json session =
      turn.context->session_id ? core::Json(*turn.context->session_id) : core::Json(nullptr);
  auto handoff = pending_handoff_context(*turn.states.api, project_id, session,
                                         source_guards_value(*turn.context), turn.states.clock.now());
  // The outer test covers a failed lock and the inner one a hand-off that is missing, too old or
  // made for something else; in these cases the field is not set.
  if (handoff && *handoff) turn.working["handoff_context"] = **handoff;
}

}  // namespace

std::expected<std::optional<std::string>, core::ApiError> pending_handoff_context(
    Api& api, const std::string& project_id, const core::Json& session_id, const core::Json& current_files,
    core::Instant now) {
  // `handoff` below refers to an entry inside the map, so the lock has to be held until the text
  // has been copied into the return value.
  auto inner = KOVRA_TRY(lock_api(api));
  auto found = inner->rollover_handoffs.find(project_id);
  if (found == inner->rollover_handoffs.end()) return std::nullopt;
  const PendingHandoff& handoff = found->second;
  // The limit itself is already too late: 239 whole seconds pass, 240 do not.
  if (whole_seconds_between(handoff.created, now) >= kHandoffSeconds) return std::nullopt;
  if (!session_id.is_string() || session_id.get_ref<const std::string&>() != handoff.session_id)
    return std::nullopt;
  // The hand-off speaks about the files as they were when it was made, so a changed manifest makes
  // it useless for this turn.
  if (!core::equal(handoff.manifest, current_files)) return std::nullopt;
  return handoff.handoff_context;
}

std::expected<void, core::ApiError> prepare_turn_context(PostedTurn& turn) {
  const Api& api = *turn.states.api;
  if (!is_intent_analysis_route(turn.route) || !api.local_store_root || !turn.context ||
      !turn.context->project_space) {
    return {};
  }
  const core::Json project_id = member_or_null(turn.working, "project_id");
  if (!project_id.is_string()) {
    return std::unexpected(
        core::ApiError::create("INVALID_INPUT", std::string(kProjectIdIncomplete), core::kOutcomeNotSent));
  }
  const std::string id = project_id.get<std::string>();
  const core::CancellationToken& cancel = turn.admission.cancel;
  MemoryFacts facts = KOVRA_TRY(read_memory_facts(*api.local_store_root, id, cancel));
  // One turn, one number. The intent analysis admits a new turn: it is sent the number that its
  // success will give the turn (the counter moves on only then), and everything after it in the same
  // turn (the question-first confirmation, the stream, the memory record) reads that number back.
  if (turn.route == kAnalyzeRoute) facts.input_turn += 1;
  // With a stored counter of 7 the analysis sends 8; once its success has moved the counter to 8,
  // the question confirmation reads 8 and sends it unchanged.
  turn.working["input_turn"] = facts.input_turn;
  turn.context->input_turn = facts.input_turn;
  turn.context->route_inventory = facts.route_inventory;

  const RequestAdmission& admission = turn.admission;
  // The keys are loaded before progress is reported, so a key failure ends the turn without
  // announcing a request that is never made.
  const api::RequestKeys keys = KOVRA_TRY(load_request_keys(admission.settings, false, admission.fixture));
  auto latest = runtime::memory::read_latest_input(*api.local_store_root, id, cancel);
  if (!latest) return std::unexpected(invalid_input(std::move(latest.error())));
  // Having no earlier input is a normal case and goes out as null; a failed read has already ended
  // the turn above.
  facts.latest_input = latest->value_or(core::Json(nullptr));
  core::Json request = core::Json::object();
  request["project_id"] = id;
  request["current_files"] = source_guards_value(*turn.context);
  request["route_facts"] = facts.route_inventory;
  request["input_turn"] = facts.input_turn;
  request["latest_input"] = facts.latest_input;
  // The turn's first request to the service: the page is told before the connection is made, so a
  // connection or TLS handshake that stalls reads as connecting, not as the service classifying.
  turn.progress("context_request");
  const core::Json decision =
      KOVRA_TRY(api::exchange_json(admission.client, kContextPrepareRoute, request, keys, admission.cancel));

  // The exchange can take a while, and the permission may have lapsed or the project changed
  // meanwhile, so this is checked again before the decision is used.
  KOVRA_TRY_VOID(check_permission_current(*turn.context, turn.states.projects, admission.settings.origin,
                                          turn.working, turn.states.clock));
  // The decision is checked against the same inventory that was sent with the request.
  turn.context->selected_routes = KOVRA_TRY(check_context_decision(id, facts.route_inventory, decision));

  turn.context->memory_namespace = std::make_shared<MemoryNamespace>(MemoryNamespace{*api.local_store_root});
  auto session =
      runtime::memory::open_local_session(*api.local_store_root, id, admission.settings.origin, cancel);
  if (!session) return std::unexpected(memory_unavailable_error(std::move(session.error())));
  // The session goes to two places: the context copy is what `add_handoff` compares, the body copy
  // is what the service receives.
  turn.context->session_id = *session;
  turn.working["session_id"] = *session;
  add_handoff(turn, id);

  const core::Json previous = member_or_null(decision, "previous_input");
  if (!previous.is_null()) {
    const core::Json input = member_or_null(previous, "input");
    const core::Json hash = member_or_null(previous, "hash");
    // Input and hash go together: if either is not a string the turn ends, so this step does not
    // add an input without its hash.
    if (!input.is_string() || !hash.is_string()) {
      return std::unexpected(core::ApiError::create("INVALID_INPUT", std::string(kPreviousInputIncomplete),
                                                    core::kOutcomeNotSent));
    }
    turn.working["previous_input"] = input;
    turn.working["previous_input_hash"] = hash;
  }
  return {};
}

std::expected<void, core::ApiError> complete_source_context(PostedTurn& turn) {
  // This comes before the context test, so an announced scan gets its closing event even when no
  // context came of it; the file count is then 0.
  if (turn.scan_announced) {
    turn.progress("source_ready", turn.ms_since(*turn.scan_announced),
                  turn.context ? turn.context->snapshot.manifest.size() : 0);
  }
  if (!turn.context) return {};
  KOVRA_TRY_VOID(ensure_same_project_session(*turn.context, turn.states.projects,
                                             turn.admission.settings.origin, turn.working));
  // A context without a grant time skips the age check. With one, 299 whole seconds pass and 300
  // are refused.
  if (turn.context->permission_granted_at &&
      whole_seconds_between(*turn.context->permission_granted_at, turn.states.clock.now()) >=
          kSourcePermissionSeconds) {
    return std::unexpected(source_context_error(std::string(kSourcePermissionExpired)));
  }
  // Written only after the checks have passed, and by assignment, so values the posted body
  // already had under these names are replaced.
  turn.working["current_files"] = source_guards_value(*turn.context);
  turn.working["context_routes"] = turn.context->selected_routes;
  return {};
}

}  // namespace kovra::app
