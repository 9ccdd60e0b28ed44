/*
 * Carries a session rollover from admission to the stored hand-off, and holds the checks that
 * decide whether the service's answer may be used. `rollover_session` gathers the open project,
 * its pending draft count, its memory session and a file manifest, makes one exchange with the
 * service and passes the reply to `check_rollover_answer`. Only a prepared answer goes on to the
 * second project scan and then to `keep_rollover`, which does the storing. The manifest taken
 * before the request serves twice: as the base of that comparison and as the file state kept with
 * the hand-off.
 */
#include "app/chat/records/rollover.hpp"

#include <utility>
#include <vector>

#include "api/exchange.hpp"
#include "app/api/credentials.hpp"
#include "app/api/settings.hpp"
#include "app/chat/admission/admission.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "core/result.hpp"
#include "runtime/memory/sessions.hpp"

namespace kovra::app {
namespace {

constexpr std::string_view kRolloverAuthority = "SERVER_SESSION_ROLLOVER";
constexpr std::string_view kDeferredDecision = "DEFERRED_SAFE_CHECKPOINT";
constexpr std::string_view kPreparedDecision = "PREPARED";
constexpr std::string_view kServerBindingPrefix = "v1.";

core::ApiError rollover_refusal(std::string_view message) { return invalid_input(std::string(message)); }

using core::is_text;

using ProjectsLock = core::Guarded<std::optional<runtime::ProjectSpace>>::Locked;

// The Projects lock, or INVALID_INPUT "Project Space ไม่พร้อม" when a failure broke it.
std::expected<ProjectsLock, core::ApiError> rollover_lock_error(Projects& projects) {
  auto locked = projects.space.lock();
  if (!locked) return std::unexpected(projects_lock_error());
  // The move hands the held lock to the caller, so the Projects state stays locked for as long as
  // the returned value lives.
  return std::move(*locked);
}

// A copy of the open Project Space, taken under a short holding of the lock.
std::expected<runtime::ProjectSpace, core::ApiError> rollover_open_project(Projects& projects) {
  ProjectsLock open = KOVRA_TRY(rollover_lock_error(projects));
  if (!*open) return std::unexpected(rollover_refusal(kRolloverNoProject));
  // The copy is made before `open` is destroyed, so the caller can scan and use the project
  // through the whole exchange without holding the lock.
  return **open;
}

// The scan's files as [{"content_hash","path"}...], the form the chat requests' source guards take.
std::expected<core::Json, core::ApiError> project_manifest(const runtime::ProjectSpace& project) {
  auto scanned = runtime::scan_project_space(project);
  if (!scanned) return std::unexpected(invalid_input(std::move(scanned.error())));
  return manifest_value(scanned->manifest);
}

// Under the Projects lock, so the project cannot be switched between this check and the record.
std::expected<void, core::ApiError> ensure_rollover_project_unchanged(Projects& projects,
                                                             const runtime::ProjectSpace& project,
                                                             const core::Json& manifest) {
  ProjectsLock open = KOVRA_TRY(rollover_lock_error(projects));
  // The id is compared before the scan, so a closed or switched project is refused without reading
  // its files again.
  if (!*open || (*open)->id != project.id) return std::unexpected(rollover_refusal(kRolloverProjectChanged));
  const core::Json again = KOVRA_TRY(project_manifest(project));
  // The manifests are compared as whole values: one differing hash or path is enough to refuse,
  // even though the service has already prepared the session.
  if (!core::equal(again, manifest)) return std::unexpected(rollover_refusal(kRolloverProjectChanged));
  return {};
}

// The draft count is the only live part of the checkpoint. With 2 pending drafts it reads
// `test_run_in_flight` false, `pending_applied_drafts` 2 and an empty `active_issue_states`.
core::Json rollover_request(const std::string& project_id, const std::string& session_id,
                            std::size_t pending_drafts) {
  core::Json checkpoint = core::Json::object();
  checkpoint["test_run_in_flight"] = false;
  checkpoint["pending_applied_drafts"] = pending_drafts;
  checkpoint["active_issue_states"] = core::Json::array();
  core::Json request = core::Json::object();
  request["project_id"] = project_id;
  request["current_session_id"] = session_id;
  request["checkpoint"] = std::move(checkpoint);
  return request;
}

// The memory record, then the hand-off, then the plans: a refusal later on leaves what is done.
std::expected<void, core::ApiError> keep_rollover(const RolloverStates& states,
                                                  const RequestAdmission& admission,
                                                  const std::string& project_id, const std::string& previous,
                                                  const RolloverAnswer& answer, core::Json manifest) {
  // Dereferencing the store root relies on the caller having checked it, as `rollover_session`
  // does before it opens the session.
  auto recorded = runtime::memory::record_session_rollover(*states.api->local_store_root, project_id,
                                                           admission.settings.origin, previous,
                                                           answer.session_id, answer.stub, admission.cancel);
  if (!recorded) return std::unexpected(invalid_input(std::move(recorded.error())));
  {
    // The inner block releases the Api lock before `forget_project_plans` runs, so the lock is not
    // held across the work on the plans.
    ApiLock inner = KOVRA_TRY(lock_api(*states.api));
    // Keyed by project id, so a newer rollover replaces a hand-off still waiting for the same
    // project. The clock reading is where the hand-off's limited lifetime starts.
    inner->rollover_handoffs[project_id] =
        PendingHandoff{answer.session_id, answer.handoff_context, std::move(manifest), states.clock.now()};
  }
  return forget_project_plans(states.plans, project_id);
}

}  // namespace

std::optional<std::string> is_rollover_stub(const core::Json& handoff_context) {
  // The type test has to come first, because `get_ref` below needs a value that really is a
  // string.
  if (!handoff_context.is_string()) return std::nullopt;
  const std::string& text = handoff_context.get_ref<const std::string&>();
  // Bytes count here, not characters. After the 33-byte marker 32,735 bytes are left, which is
  // room for 10,911 Thai letters of three UTF-8 bytes each.
  if (text.size() > kRolloverStubMaxBytes || !text.starts_with(kRolloverStubMarker)) return std::nullopt;
  return text;
}

std::expected<RolloverAnswer, core::ApiError> check_rollover_answer(const core::Json& answer) {
  if (!is_text(member_or_null(answer, "authority"), kRolloverAuthority))
    return std::unexpected(rollover_refusal(kRolloverAuthorityMismatch));
  const core::Json decision = member_or_null(answer, "decision");
  // Returning here means a deferral needs no session id, hand-off text or stub. An unknown
  // decision is not refused yet: it falls through and is caught only with the stub checks.
  if (is_text(decision, kDeferredDecision)) return RolloverAnswer{true, {}, {}, nullptr};
  const core::Json session_id = member_or_null(answer, "session_id");
  if (!session_id.is_string()) return std::unexpected(rollover_refusal(kRolloverSessionIncomplete));
  std::optional<std::string> handoff = is_rollover_stub(member_or_null(answer, "handoff_context"));
  if (!handoff) return std::unexpected(rollover_refusal(kRolloverHandoffIncomplete));
  const core::Json stub = member_or_null(answer, "stub");
  // A missing stub gives a null binding, which then fails the string test below with the same
  // refusal as a malformed one.
  const core::Json binding = member_or_null(stub, "server_binding");
  // The order inside the condition matters: `is_string` guards the `get_ref` after it. The schema
  // version must be the integer 1; 1.0 and "1" are refused.
  if (!is_text(decision, kPreparedDecision) || !core::equal(member_or_null(stub, "schema_version"), 1) ||
      !binding.is_string() || !binding.get_ref<const std::string&>().starts_with(kServerBindingPrefix)) {
    return std::unexpected(rollover_refusal(kRolloverStubInvalid));
  }
  return RolloverAnswer{false, session_id.get<std::string>(), std::move(*handoff), stub};
}

std::expected<core::OrderedJson, core::ApiError> rollover_session(const RolloverStates& states,
                                                                  std::string_view request_id) {
  auto activity = begin_activity(states.activity, kActivityRolloverSession);
  if (!activity) return std::unexpected(invalid_input(std::move(activity.error())));
  // Declared after the activity guard, so the request leaves the table before the slot is freed.
  const RequestAdmission admission =
      KOVRA_TRY(register_api_request(states.api, request_id, kRolloverTag, core::Json::object()));

  const runtime::ProjectSpace project = KOVRA_TRY(rollover_open_project(states.projects));
  const std::size_t pending_drafts = KOVRA_TRY(count_pending_applied_drafts(states.plans, project.id));
  // This check is what allows the store root to be dereferenced below and again in
  // `keep_rollover`.
  if (!states.api->local_store_root) return std::unexpected(rollover_refusal(kRolloverNoMemoryStore));
  // The id opened here is sent as `current_session_id` and later recorded as the session that the
  // new one replaces.
  auto session = runtime::memory::open_local_session(*states.api->local_store_root, project.id,
                                                     admission.settings.origin, admission.cancel);
  if (!session) return std::unexpected(invalid_input(std::move(session.error())));
  // Scanned before the request goes out, so edits made while the service works show up in the
  // later comparison.
  core::Json manifest = KOVRA_TRY(project_manifest(project));

  const core::Json request = rollover_request(project.id, *session, pending_drafts);
  const api::RequestKeys keys = KOVRA_TRY(load_request_keys(admission.settings, false, admission.fixture));
  core::Json reply =
      KOVRA_TRY(api::exchange_json(admission.client, kRolloverPrepareRoute, request, keys, admission.cancel));
  // The service has answered, but the user no longer wants the new session: it is never used.
  if (admission.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());

  const RolloverAnswer answer = KOVRA_TRY(check_rollover_answer(reply));
  // A deferral ends the command before the second scan: no memory record, no hand-off, and the
  // plans stay as they are.
  if (answer.deferred) return core::to_ordered(reply);
  KOVRA_TRY_VOID(ensure_rollover_project_unchanged(states.projects, project, manifest));
  // The manifest may be moved away only now, after the comparison has used it.
  KOVRA_TRY_VOID(keep_rollover(states, admission, project.id, *session, answer, std::move(manifest)));

  core::OrderedJson out = core::OrderedJson::object();
  out["status"] = kPreparedDecision;
  out["sessionId"] = answer.session_id;
  // A fixed 0, not a value read from the service's reply.
  out["providerAttempts"] = 0;
  out["message"] = kRolloverDone;
  return out;
}

}  // namespace kovra::app
