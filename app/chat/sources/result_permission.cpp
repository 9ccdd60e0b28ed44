/*
 * Turns the finalization ticket inside a chat result into a permission with a limited life, and
 * later decides whether that permission still holds. The time already used is worked out first by
 * finalization_allowance and is meant to be passed as `spent` to check_desktop_finalization, which
 * compares the ticket with the request, the answer and the recorded manifest. Success leaves the
 * permission in the SourceContext, the state the two checks share. check_result_permission then
 * reads it there, and without one it falls back to the ordinary permission check.
 */
#include "app/chat/sources/result_permission.hpp"

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "app/chat/admission/admission.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

// Compares b with the room left above a, because a + b itself would wrap around before it could be
// tested.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// A ticket time: a JSON integer of 0 or more that fits the arithmetic below.
std::optional<std::int64_t> ticket_time(const core::Json& value) {
  const std::optional<std::uint64_t> v = non_negative_integer(value);
  // The upper bound keeps the cast exact, and with both times at 0 or more their difference cannot
  // overflow a signed 64-bit integer.
  if (!v || *v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

using core::is_text;

bool is_uuid_value(const core::Json& value) {
  return value.is_string() && core::parses_as_uuid(value.get_ref<const std::string&>());
}

bool is_hex64_text(const core::Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Upper and lower case digits both pass. The cast matters because std::isxdigit is undefined for
  // a negative char.
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool one_of(const core::Json& value, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (is_text(value, t)) return true;
  }
  return false;
}

// The finalization ticket is this turn's own: it names this project, session, request, task and issue,
// and the confirmed intent it grants is a project-wide change. False at the first member that differs.
bool ticket_matches(const core::Json& ticket, const SourceContext& context, const core::Json& body,
                    const core::Json& result) {
  const core::Json intent = member_or_null(body, "confirmed_intent");
  const core::Json project_id = member_or_null(ticket, "project_id");
  const core::Json task_version = member_or_null(ticket, "task_version");
  const std::optional<std::uint64_t> version = non_negative_integer(task_version);
  // Equality alone is not enough for the ids: the UUID, string and non-zero version checks also
  // refuse values that agree on both sides but are malformed.
  return core::equal(member_or_null(ticket, "schema_version"), 1) &&
         is_text(member_or_null(ticket, "authority"), "SERVER_DESKTOP_FINALIZATION") &&
         is_text(member_or_null(ticket, "purpose"), "PREPARE_DIFF_AND_USER_APPLY") &&
         is_text(project_id, context.project_id) &&
         core::equal(project_id, member_or_null(body, "project_id")) &&
         core::equal(member_or_null(ticket, "session_id"), member_or_null(body, "session_id")) &&
         core::equal(member_or_null(ticket, "client_request_id"),
                     member_or_null(body, "client_request_id")) &&
         core::equal(member_or_null(ticket, "request_id"), member_or_null(result, "request_id")) &&
         is_uuid_value(member_or_null(ticket, "client_request_id")) &&
         is_uuid_value(member_or_null(ticket, "request_id")) &&
         is_uuid_value(member_or_null(ticket, "task_id")) &&
         core::equal(member_or_null(ticket, "task_id"),
                     member_or_null(member_or_null(result, "trace"), "task_id")) &&
         version && *version != 0 &&
         core::equal(member_or_null(ticket, "issue_id"), member_or_null(result, "issue_id")) &&
         member_or_null(result, "issue_id").is_string() &&
         core::equal(member_or_null(ticket, "execution_binding"),
                     member_or_null(intent, "execution_binding")) &&
         core::equal(member_or_null(ticket, "raw_intent_hash"), member_or_null(intent, "raw_intent_hash")) &&
         core::equal(member_or_null(intent, "requires_mutation"), true) &&
         one_of(member_or_null(intent, "intent_class"), {"CONTINUE", "COMMAND"}) &&
         one_of(member_or_null(intent, "action"), {"MODIFY_BEHAVIOR", "CREATE_NEW"}) &&
         is_text(member_or_null(intent, "scope"), "PROJECT");
}

}  // namespace

std::uint64_t finalization_allowance(std::uint64_t local_ms, std::uint64_t stream_total_ms,
                                     const core::Json& result) {
  const std::optional<std::uint64_t> service_ms =
      non_negative_integer(member_or_null(member_or_null(result, "trace"), "total_ms"));
  // A missing or unusable total_ms falls back to the whole stream time, so the difference is 0 and
  // only local_ms counts. With local_ms 200, a stream of 5000 and a reported 4200, the result is
  // 200 + 800 = 1000. A report longer than the stream also adds 0 instead of wrapping below zero.
  const std::uint64_t reported = service_ms.value_or(stream_total_ms);
  return add_saturating(local_ms, stream_total_ms > reported ? stream_total_ms - reported : 0);
}

// This text is hashed, so its exact bytes matter: changing the member order, the spacing or the
// order of the manifest entries gives another hash and the ticket is refused.
std::string manifest_text(const SourceContext& context) {
  core::OrderedJson guards = core::OrderedJson::array();
  for (const runtime::FileHash& file : context.snapshot.manifest) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["content_hash"] = file.content_hash;
    entry["path"] = file.path;
    guards.push_back(std::move(entry));
  }
  return core::compact(guards);
}

std::expected<void, core::ApiError> check_desktop_finalization(SourceContext& context, const core::Json& body,
                                                               core::Json& result, std::uint64_t spent,
                                                               const core::Clock& clock) {
  // Cleared before anything can return, so a permission from an earlier result never survives a
  // refusal or a result without a ticket.
  context.result_permission.reset();
  // No ticket is not an error: the call succeeds and leaves no permission behind.
  if (!result.is_object() || !result.contains("desktop_finalization")) return {};
  core::Json ticket = std::move(result["desktop_finalization"]);
  result.erase("desktop_finalization");

  const std::optional<std::int64_t> issued = ticket_time(member_or_null(ticket, "issued_at_ms"));
  const std::optional<std::int64_t> expires = ticket_time(member_or_null(ticket, "expires_at_ms"));
  // The order of these tests matters: expires is known to be no earlier than issued before the
  // difference is cast to unsigned. A window equal to `spent` is refused too, as nothing would be
  // left. Issued at 1000 and expiring at 61000 gives 60000, so a spent of 60000 fails while 59000
  // leaves 1000.
  if (!issued || !expires || *expires < *issued || *expires - *issued > kFinalizationWindowMaxMs ||
      static_cast<std::uint64_t>(*expires - *issued) <= spent) {
    return std::unexpected(source_context_error(std::string(kResultGrantExpiredOrIncomplete)));
  }
  const std::int64_t window = *expires - *issued;
  const core::Json server_error = member_or_null(result, "server_error");
  // A result that reports a server error gets no permission, even if its ticket matches in full.
  if (!server_error.is_null() || !ticket_matches(ticket, context, body, result)) {
    return std::unexpected(source_context_error(std::string(kResultGrantMismatch)));
  }
  const core::Json answer = member_or_null(result, "answer");
  if (!answer.is_string()) return std::unexpected(source_context_error(std::string(kResultIncomplete)));
  // Ties the ticket to the exact answer text and to the files as the request's snapshot recorded
  // them; the disk is not read again here.
  if (!is_text(member_or_null(ticket, "proposal_hash"),
               core::sha256_label(answer.get_ref<const std::string&>())) ||
      !is_text(member_or_null(ticket, "manifest_hash"), core::sha256_label(manifest_text(context))) ||
      !is_hex64_text(member_or_null(ticket, "binding"))) {
    return std::unexpected(source_context_error(std::string(kResultGrantMismatch)));
  }
  auto permission = std::make_shared<ResultPermission>();
  // The lifetime runs from this reading of the desktop's clock. The ticket's own times serve only
  // to give a duration, so a difference between the service's clock and this one does not shift
  // the expiry.
  permission->granted_at = clock.now();
  permission->ticket = std::move(ticket);
  // `spent` is below the window, which is at most kFinalizationWindowMaxMs, so the cast is exact
  // and the lifetime is at least 1 ms.
  permission->lifetime = std::chrono::milliseconds(window - static_cast<std::int64_t>(spent));
  context.result_permission = std::move(permission);
  return {};
}

std::expected<void, core::ApiError> check_result_permission(const SourceContext& context, Projects& projects,
                                                            std::string_view origin, const core::Json& body,
                                                            const core::Clock& clock) {
  if (!context.result_permission) return check_permission_current(context, projects, origin, body, clock);
  KOVRA_TRY_VOID(ensure_same_project_session(context, projects, origin, body));
  const ResultPermission& permission = *context.result_permission;
  // The permission is already expired at the moment its age equals the lifetime.
  if (clock.now() - permission.granted_at >= permission.lifetime) {
    return std::unexpected(source_context_error(std::string(kResultPermissionExpired)));
  }
  const runtime::ProjectSpace project = KOVRA_TRY(recorded_project_space(context));
  // Scans again on each call, since files may have changed since the permission was granted or
  // last checked.
  auto fresh = runtime::scan_project_space(project);
  if (!fresh) return std::unexpected(source_context_error(std::move(fresh.error())));
  // Keying by path makes the comparison independent of scan order, while an added, removed,
  // renamed or edited file still makes the maps differ. If a path appears twice, the last hash
  // counts.
  auto hash_map = [](const std::vector<runtime::FileHash>& manifest) {
    std::map<std::string, std::string> out;
    for (const runtime::FileHash& file : manifest) out.insert_or_assign(file.path, file.content_hash);
    return out;
  };
  if (hash_map(fresh->manifest) != hash_map(context.snapshot.manifest)) {
    return std::unexpected(source_context_error(std::string(kResultFilesChanged)));
  }
  return {};
}

}  // namespace kovra::app
