/*
 * Fills the turn's JSON body with context held on this machine, editing it in place and stopping
 * at the first error. The attachment and web evidence step applies to every turn, while the memory
 * step leaves the body alone unless the turn is on the chat route and has a source context. Within
 * the memory step the order matters, because the hand-off lookup needs the session id stored just
 * before it.
 */
#include "app/chat/stream/stream_context.hpp"

#include <string>
#include <utility>

#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/posted/turn_context.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "core/result.hpp"
#include "runtime/memory/sessions.hpp"
#include "runtime/memory/turn_context.hpp"

namespace kovra::app {
namespace {

using core::text_or_empty;

// The member is removed whatever its value; only a text names evidence to take.
std::expected<void, core::ApiError> take_named_web_evidence(StreamTurn& turn) {
  if (!turn.body.is_object()) return {};
  auto named = turn.body.find("web_evidence_id");
  if (named == turn.body.end()) return {};
  // Moved out before the erase, which invalidates the iterator `named`.
  const core::Json id = std::move(*named);
  turn.body.erase("web_evidence_id");
  if (!id.is_string()) return {};
  const runtime::web::WebScope scope{turn.admission.settings.origin, turn.admission.settings.profile,
                                     text_or_empty(member_or_null(turn.body, "project_id"))};
  // Declared outside the block so that the API lock is released before the body is changed. If the
  // lock or the lookup fails, the function returns with "web_evidence_id" already removed.
  core::Json evidence;
  {
    auto inner = KOVRA_TRY(lock_api(*turn.states.api));
    evidence = KOVRA_TRY(
        runtime::web::take_web_evidence(inner->web, id.get<std::string>(), scope, turn.states.clock.now()));
  }
  turn.body["web_evidence"] = std::move(evidence);
  return {};
}

}  // namespace

std::expected<void, core::ApiError> add_turn_context(StreamTurn& turn) {
  if (turn.context) {
    KOVRA_TRY_VOID(check_attachment_parts(*turn.context, turn.states.projects, turn.admission.settings.origin,
                                          turn.body, turn.states.clock));
  }
  return take_named_web_evidence(turn);
}

std::expected<void, core::ApiError> add_memory_context(StreamTurn& turn) {
  if (!turn.chat_route() || !turn.context) return {};
  const core::Json intent = member_or_null(turn.body, "confirmed_intent");
  // Checked before the local store root, so a CONTINUE turn without a receipt is refused even
  // where no local memory is configured.
  if (core::equal(member_or_null(intent, "intent_class"), core::Json("CONTINUE"))) {
    if (!turn.context->continuation_receipt)
      return std::unexpected(
          core::ApiError::create("INVALID_INPUT", std::string(kContinueNeedsReceipt), core::kOutcomeNotSent));
    turn.body["continuation_receipt"] = *turn.context->continuation_receipt;
  }
  const std::optional<std::filesystem::path>& root = turn.states.api->local_store_root;
  if (!root) return {};
  const core::Json project_id = member_or_null(turn.body, "project_id");
  if (!project_id.is_string())
    return std::unexpected(
        core::ApiError::create("INVALID_INPUT", std::string(kProjectIdIncomplete), core::kOutcomeNotSent));
  // Refers to the local copy `project_id`, not to the body, so it stays valid while members are
  // added to the body below.
  const std::string& id = project_id.get_ref<const std::string&>();
  const core::CancellationToken& cancel = turn.admission.cancel;
  auto note = runtime::memory::short_note_context(*root, id, cancel);
  if (!note) return std::unexpected(memory_unavailable_error(std::move(note.error())));
  turn.body["short_note_context"] = std::move(*note);
  auto session = runtime::memory::open_local_session(*root, id, turn.admission.settings.origin, cancel);
  if (!session) return std::unexpected(memory_unavailable_error(std::move(session.error())));
  turn.body["session_id"] = std::move(*session);
  // Looks up the hand-off with the session id just written and the guards of the current sources,
  // so it has to follow the session step. Finding none is not an error and simply leaves
  // "handoff_context" unset.
  const std::optional<std::string> handoff =
      KOVRA_TRY(pending_handoff_context(*turn.states.api, id, turn.body["session_id"],
                                        source_guards_value(*turn.context), turn.states.clock.now()));
  if (handoff) turn.body["handoff_context"] = *handoff;
  return {};
}

}  // namespace kovra::app
