/*
 * Decides whether a chat turn may go on, by comparing the request body and its recorded
 * SourceContext with the state held now; a refusal comes back as a source_context_error.
 * ensure_same_project_session is the base: check_permission_current runs it and then looks at the
 * age of the grant, and check_attachment_parts runs that before it fills the body.
 * check_ticket_time_policy picks between the timed path and check_repair_offer_ticket, which
 * starts from the same base. check_host_context_parts has to see the body before
 * check_attachment_parts does, because the "images" and "user_references" written there are
 * members it refuses once they are filled.
 */
#include "app/chat/sources/source_checks.hpp"

#include <array>
#include <chrono>
#include <string>

#include "app/chat/admission/chat_errors.hpp"
#include "app/evidence/drafts.hpp"
#include "app/product.hpp"
#include "core/result.hpp"
#include "runtime/memory/sessions.hpp"

namespace kovra::app {
namespace {

// Refused only when filled, so a page may send these as empty lists. The size is written out: a
// new name needs the 7 raised too, and a size larger than the list would add empty names to the
// lookup.
constexpr std::array<std::string_view, 7> kSourceListParts = {
    "raw_files",      "current_files",   "source_files", "candidates",
    "context_routes", "user_references", "user_evidence"};
// Stricter than the list above: here even [], "" or false is refused, and only a missing member or
// null passes.
constexpr std::array<std::string_view, 22> kSessionParts = {"web_evidence",
                                                            "web_draft",
                                                            "web_catalogue",
                                                            "cache_receipt",
                                                            "source_catalogue",
                                                            "source_requests",
                                                            "source_selection_version",
                                                            "project_selected",
                                                            "project_access",
                                                            "project_folder_policy_version",
                                                            "short_note_context",
                                                            "handoff_context",
                                                            "previous_input",
                                                            "previous_input_hash",
                                                            "continuation_receipt",
                                                            "input_turn",
                                                            "latest_input",
                                                            "route_facts",
                                                            "desktop_memory_policy",
                                                            "workflow_id",
                                                            "_native_finalization_receipt",
                                                            "desktop_finalization"};

using core::member;

// Emptiness is tested for arrays alone, so [] counts as not filled while {}, "" and 0 count as
// filled and lead to a refusal.
bool filled_list(const core::Json* value) {
  return value != nullptr && !value->is_null() && !(value->is_array() && value->empty());
}

std::string host_message(std::string_view head) { return std::string(head) + " " + kHostLabel + " host"; }

}  // namespace

long long whole_seconds_between(core::Instant then, core::Instant now) {
  // A clock that was set back counts as no time passed, which keeps a negative age out of the
  // comparisons with a limit.
  if (now <= then) return 0;
  // The cast drops the fraction: 299,999 ms gives 299 and 300,000 ms gives 300.
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

std::expected<void, core::ApiError> check_host_context_parts(const core::Json& body) {
  if (!body.is_object()) return {};
  // The order of the three checks decides the message: a body with both a filled "current_files"
  // and a "web_evidence" is answered with the source list text. The lookup covers top-level
  // members only, so {"nested":{"current_files":[1]}} passes.
  for (std::string_view name : kSourceListParts) {
    if (filled_list(member(body, name))) {
      return std::unexpected(source_context_error(host_message("รายชื่อและเนื้อหา source ต้องมาจาก")));
    }
  }
  if (filled_list(member(body, "images"))) {
    return std::unexpected(source_context_error("Image ต้องมาจาก native file picker"));
  }
  for (std::string_view name : kSessionParts) {
    const core::Json* found = member(body, name);
    if (found != nullptr && !found->is_null()) {
      return std::unexpected(source_context_error(host_message("Session/memory context ต้องมาจาก")));
    }
  }
  return {};
}

// Origin, project id and open space are gathered into one flag, so a mismatch in one or several of
// them gives the same message. The memory session is looked at last and has a message of its own.
// This takes the Projects lock itself; scan_project_sources lets go of its own hold before it
// calls here.
std::expected<void, core::ApiError> ensure_same_project_session(const SourceContext& context,
                                                                Projects& projects, std::string_view origin,
                                                                const core::Json& body) {
  auto open = projects.space.lock();
  if (!open) return std::unexpected(source_context_error(std::string(kProjectsNotReady)));
  const core::Json* project_id = member(body, "project_id");
  // The order of the tests matters: the text is fetched only after the member is known to exist
  // and to be a string, so a missing, null or numeric "project_id" ends as a plain mismatch.
  bool same = origin == context.origin && project_id != nullptr && project_id->is_string() &&
              project_id->get_ref<const std::string&>() == context.project_id;
  // Must agree in both directions. A context made with no space open is refused once one is open,
  // and a context made under a space is refused once that space is closed or replaced by one with
  // another id.
  if (**open) {
    same = same && context.project_space && context.project_space->id == (**open)->id;
  } else {
    same = same && !context.project_space;
  }
  if (!same) return std::unexpected(source_context_error(std::string(kProjectOrConnectionChanged)));
  // Compared only when the context holds both a namespace and a session id; with either one absent
  // there is no recorded session to hold the store's answer against.
  if (context.memory_namespace && context.session_id) {
    // Still under the Projects lock, so the project cannot change while the memory store answers.
    auto session = runtime::memory::open_local_session(context.memory_namespace->store_root,
                                                       context.project_id, origin, core::CancellationToken());
    if (!session) return std::unexpected(source_context_error(std::move(session.error())));
    if (*session != *context.session_id)
      return std::unexpected(source_context_error(std::string(kSessionChanged)));
  }
  return {};
}

std::expected<void, core::ApiError> check_permission_current(const SourceContext& context, Projects& projects,
                                                             std::string_view origin, const core::Json& body,
                                                             const core::Clock& clock) {
  // Runs before the age test, so a turn whose project changed and whose grant is also too old is
  // told about the project.
  KOVRA_TRY_VOID(ensure_same_project_session(context, projects, origin, body));
  if (context.permission_granted_at &&
      whole_seconds_between(*context.permission_granted_at, clock.now()) >= kSourcePermissionSeconds) {
    return std::unexpected(source_context_error(std::string(kSourcePermissionExpired)));
  }
  return {};
}

std::expected<void, core::ApiError> check_ticket_time_policy(const SourceContext& context, Projects& projects,
                                                             std::string_view origin, const core::Json& body,
                                                             const std::optional<core::Json>& holder,
                                                             const core::Clock& clock) {
  if (holder) {
    const core::Json* ticket = member(*holder, "ticket");
    // Each step down is guarded, so a missing ticket, a ticket that is no object or a policy that
    // is no string falls through to the timed check. Leaving out the time limit takes an exact
    // match: "until_revoked" in lower case still gets the 300 seconds.
    const core::Json* policy = ticket && ticket->is_object() ? member(*ticket, "time_policy") : nullptr;
    if (policy && policy->is_string() && policy->get_ref<const std::string&>() == "UNTIL_REVOKED") {
      return check_repair_offer_ticket(context, projects, origin, body, *holder);
    }
  }
  return check_permission_current(context, projects, origin, body, clock);
}

// The comparisons are collected in ok and answered with one message, so the caller does not learn
// which member differed. The body supplies the project and session ids, while its
// "confirmed_intent" supplies the execution binding and the raw hash.
std::expected<void, core::ApiError> check_repair_offer_ticket(const SourceContext& context,
                                                              Projects& projects, std::string_view origin,
                                                              const core::Json& body,
                                                              const core::Json& holder) {
  KOVRA_TRY_VOID(ensure_same_project_session(context, projects, origin, body));
  const core::Json ticket = member_or_null(holder, "ticket");
  const core::Json intent = member_or_null(body, "confirmed_intent");
  const core::Json authority = member_or_null(ticket, "authority");
  bool ok = core::equal(authority, "SERVER_REJECTED_DRAFT_REPAIR") ||
            core::equal(authority, "SERVER_SYNTAX_REPAIR");
  // The session check above has already proved the body's "project_id" to be a string equal to the
  // context's, so a ticket without a project id cannot match here.
  ok = ok && core::equal(member_or_null(ticket, "project_id"), member_or_null(body, "project_id"));
  ok = ok &&
       core::equal(member_or_null(ticket, "execution_binding"), member_or_null(intent, "execution_binding"));
  const core::Json session = member_or_null(ticket, "session_id");
  // Binds only when the ticket names a session: a ticket with "s1" needs "s1" in the body, while a
  // ticket with null accepts whatever session the body has. The raw intent hash below follows the
  // same rule.
  ok = ok && (!session.is_string() || core::equal(session, member_or_null(body, "session_id")));
  const core::Json raw_hash = member_or_null(ticket, "raw_intent_hash");
  ok = ok && (!raw_hash.is_string() || core::equal(raw_hash, member_or_null(intent, "raw_intent_hash")));
  if (!ok) return std::unexpected(source_context_error(std::string(kRepairOfferMismatch)));
  return {};
}

std::expected<void, core::ApiError> check_attachment_parts(const SourceContext& context, Projects& projects,
                                                           std::string_view origin, core::Json& body,
                                                           const core::Clock& clock) {
  // Nothing is written before this passes, so a turn refused here keeps its body as it was.
  KOVRA_TRY_VOID(check_permission_current(context, projects, origin, body, clock));
  // A turn without chat evidence succeeds and its body is left alone; no empty "images" or
  // "user_references" is added.
  if (!context.chat_evidence) return {};
  // Files attached from disk are read again: what goes out is what the user attached, unchanged.
  const auto& items = context.chat_evidence->items;
  if (auto fresh = runtime::evidence::check_project_evidence(items, context.project_space); !fresh) {
    return std::unexpected(source_context_error(std::move(fresh.error())));
  }
  // Assignment replaces what the body held under these names, so only parts built from the checked
  // items remain. This has to stay after the evidence check, or items that no longer match would
  // already be in the body.
  body["images"] = runtime::evidence::evidence_image_parts(items);
  body["user_references"] = runtime::evidence::user_references_value(items);
  // Save As replaces the references written just above with a single name and content pair. When
  // no text item is found the body has already been changed, so a caller must drop it after this
  // error.
  if (member_or_null(member_or_null(body, "confirmed_intent"), "attachment_output_name").is_string()) {
    auto text = runtime::evidence::first_text_evidence(items);
    if (!text) return std::unexpected(source_context_error(std::string(kSaveAsNeedsText)));
    body["user_references"] =
        core::Json::array({core::Json{{"name", text->first}, {"content", text->second}}});
  }
  return {};
}

// Hands out a copy of the space recorded with the context, not the one open now, and takes no
// lock. Whether the two are still the same is answered by ensure_same_project_session.
std::expected<runtime::ProjectSpace, core::ApiError> recorded_project_space(const SourceContext& context) {
  if (!context.project_space)
    return std::unexpected(source_context_error(std::string(kOpenProjectBeforeApply)));
  return *context.project_space;
}

}  // namespace kovra::app
