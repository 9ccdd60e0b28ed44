/*
 * Turns a confirmed project test into one or two decision rounds with the service. One request
 * object is built from the turn and sent for a first record, which either completes the workflow
 * or orders a health check. After a check the same object gets a new stage, the workflow id and
 * the evidence, and is sent again. The turn's context is rechecked between the check and that
 * second round, and turn memory is stored last, once the final summary was accepted. The activity
 * slot and the cancel watcher are locals of the entry method, so both last until it returns.
 */
#include "app/chat/stream/test_workflow.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/chat/admission/admission.hpp"
#include "app/chat/admission/cancel.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/records/turn_memory.hpp"
#include "app/chat/records/workflow_records.hpp"
#include "app/chat/sources/environment_receipt.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "app/health/health_summary.hpp"
#include "app/health/proposal_health.hpp"
#include "app/states.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

// The search resumes after the inserted text, so a replacement that contains the searched phrase
// is not replaced again. The searched phrase must not be empty, because an empty one matches at
// every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Only a confirmed, project-wide test that changes nothing, with a fresh binding and the hash of
// this very raw intent.
bool passes_entry_test(const StreamTurn& turn) {
  const core::Json intent = member_or_null(turn.body, "confirmed_intent");
  // This test runs before run_project_test has looked for a context, so the context may still be
  // absent here and must not be dereferenced unguarded.
  const std::optional<core::Instant> granted =
      turn.context ? turn.context->permission_granted_at : std::nullopt;
  const core::Json raw = member_or_null(turn.body, "raw_intent");
  // A raw intent that is not a string is hashed as empty text, since get would throw on another
  // type.
  const std::string raw_text = raw.is_string() ? raw.get<std::string>() : std::string();
  return text_is(member_or_null(intent, "intent_class"), "COMMAND") &&
         text_is(member_or_null(intent, "scope"), "PROJECT") &&
         core::equal(member_or_null(intent, "requires_mutation"), core::Json(false)) &&
         check_execution_binding(intent, turn.admission.fixture, granted, turn.states.clock) &&
         text_is(member_or_null(intent, "raw_intent_hash"), core::sha256_hex(raw_text));
}

// Needs turn.context to be set, which run_project_test checks before calling. It works on a copy
// of the body, so turn.body stays as the page sent it for the later session checks and the turn
// memory.
core::Json workflow_request(const StreamTurn& turn) {
  core::Json request = turn.body;
  request["current_files"] = source_guards_value(*turn.context);
  // The session id recorded in the context wins over the one in the body, which serves as the
  // fallback.
  request["session_id"] = turn.context->session_id ? core::Json(*turn.context->session_id)
                                                   : member_or_null(turn.body, "session_id");
  // The stage, workflow_id and evidence members are first-round values. run_project_test
  // overwrites these three after a check and leaves the rest as it is.
  return core::Json{{"request", std::move(request)},
                    {"issue_id", turn.admission.request_id},
                    {"proposed_response", ""},
                    {"original_files", core::Json::array()},
                    {"stage", "INITIAL"},
                    {"workflow_id", nullptr},
                    {"evidence", nullptr}};
}

// Both rounds go through here, so the second record is held against its request by the same check
// as the first. The request passed in must be the one that was sent.
std::expected<core::Json, core::ApiError> decide(const StreamTurn& turn, const core::Json& request) {
  const RequestAdmission& admission = turn.admission;
  core::Json record = KOVRA_TRY(
      decide_workflow(admission.client, admission.settings, admission.fixture, request, admission.cancel));
  KOVRA_TRY_VOID(check_workflow_record(request, record));
  return record;
}

// The check the service ordered, on the project as it stands.
std::expected<runtime::HealthCheck, core::ApiError> check_project(StreamTurn& turn, const core::Json& record,
                                                                  const ActivityGuard& activity,
                                                                  const CancelWatcher& watcher) {
  // The recipe is checked before any input is gathered, so a record that fails here starts no
  // build or test.
  KOVRA_TRY_VOID(check_native_executor_recipe(record));
  HealthCheckInputs inputs;
  inputs.project = KOVRA_TRY(recorded_project_space(*turn.context));
  inputs.baseline = turn.context->snapshot;
  inputs.continuation = record;
  inputs.activity = activity;
  inputs.stop = watcher.cancelled;
  inputs.progress = turn.channel;
  // Consent is marked as required just for a JSON true. A text such as "true" does not count.
  inputs.requires_user_consent =
      core::equal(member_or_null(record, "requires_user_consent"), core::Json(true));
  inputs.dialog_suppressed = turn.admission.fixture;
  // Without an app there is nothing to show a dialog on, so ask_consent stays unset.
  if (turn.states.app != nullptr)
    inputs.ask_consent = native_consent_dialog(*turn.states.app, turn.admission.cancel);
  return run_proposal_health_check(std::move(inputs));
}

// Before the tests run: still the same project and session, and the service's permission under 300
// seconds old, so a stale grant never runs the project's code.
std::expected<void, core::ApiError> recheck_context(const StreamTurn& turn) {
  const SourceContext& context = *turn.context;
  KOVRA_TRY_VOID(
      ensure_same_project_session(context, turn.states.projects, turn.admission.settings.origin, turn.body));
  // A context without a grant time has no age to measure, so the project and session check above
  // is all it gets.
  if (!context.permission_granted_at) return {};
  const core::Instant now = turn.states.clock.now();
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *context.permission_granted_at);
  // The age is cut to whole seconds. With a limit of 300, a grant 299.9 seconds old counts as 299
  // and passes, while one of exactly 300 seconds is refused. A grant time later than now, as after
  // the clock was set back, is not treated as expired.
  if (now >= *context.permission_granted_at && age.count() >= kSourcePermissionSeconds)
    return std::unexpected(source_context_error(std::string(kSourcePermissionExpired)));
  return {};
}

// The final record's summary replaces the check's status, message and count: the service has the
// last word on what the test output means.
std::expected<void, core::ApiError> take_summary(runtime::HealthCheck& check, const core::Json& record) {
  // A record that orders another check after the second round fails here, which limits the
  // workflow to two rounds.
  if (!text_is(member_or_null(record, "command"), "COMPLETE"))
    return std::unexpected(invalid_input_from_error(std::string(kNoTestSummary)));
  const core::Json status = member_or_null(record, "health_status");
  if (!status.is_string())
    return std::unexpected(invalid_input_from_error(std::string(kTestStatusIncomplete)));
  const core::Json message = member_or_null(record, "health_message");
  if (!message.is_string())
    return std::unexpected(invalid_input_from_error(std::string(kTestMessageIncomplete)));
  // Status and message are both validated before the first assignment, so a refused record leaves
  // the check untouched.
  check.status = status.get<std::string>();
  check.message = message.get<std::string>();
  check.tests_passed = non_negative_integer(member_or_null(record, "tests_passed"));
  return {};
}

StreamReply answer_of(const runtime::HealthCheck& check, const core::Json& record) {
  core::Json body = {
      {"answer", check.message},
      {"desktop_health", health_summary_value(check)},
      {"desktop_memory_policy", member_or_null(record, "memory_policy")},
      {"turn_usage", {{"total_input_to_llm", 0}, {"output_tokens", 0}, {"provider_attempts", 0}}},
      {"authority", "SERVER_DESKTOP_WORKFLOW"},
      {"server_error", nullptr}};
  ReplyTiming timing;
  // Counts build and test time and leaves out the service rounds and the consent wait. A build of
  // 1200 ms and a test of 800 ms give 2000; if the test has no result, the total is 1200.
  timing.total_ms = (check.build ? check.build->elapsed_ms : 0) + (check.test ? check.test->elapsed_ms : 0);
  return StreamReply{std::move(body), timing};
}

}  // namespace

bool is_project_test(const StreamTurn& turn) {
  return turn.chat_route() &&
         text_is(member_or_null(member_or_null(turn.body, "confirmed_intent"), "action"), "TEST_EXISTING");
}

std::expected<StreamReply, core::ApiError> run_project_test(StreamTurn& turn) {
  if (!passes_entry_test(turn))
    return std::unexpected(invalid_input_from_error(std::string(kTestExistingOnly)));
  if (!turn.context) return std::unexpected(invalid_input_from_error(std::string(kOpenProjectBeforeTest)));
  KOVRA_TRY_VOID(check_permission_current(*turn.context, turn.states.projects, turn.admission.settings.origin,
                                          turn.body, turn.states.clock));
  // The slot is taken before the service is contacted, so a turn that cannot get it sends no
  // decision request.
  auto activity = begin_activity(turn.states.activity, kActivityCheckProject);
  if (!activity) return std::unexpected(invalid_input_from_error(std::move(activity.error())));
  // Kept as a local for the rest of the method, because check_project hands its cancelled member
  // to the running check as the stop signal.
  CancelWatcher watcher = spawn_cancel_watcher(turn.admission.cancel);
  core::Json request = workflow_request(turn);
  const core::Json first = KOVRA_TRY(decide(turn, request));
  const core::Json command = member_or_null(first, "command");
  runtime::HealthCheck check;
  if (text_is(command, "CHECK")) {
    check = KOVRA_TRY(check_project(turn, first, *activity, watcher));
  } else if (text_is(command, "COMPLETE")) {
    // The service wants no check, so a placeholder is made. take_summary later fills in its
    // status, message and count from this same first record.
    check = runtime::health_not_checked(std::string(kProjectNotChecked));
  } else {
    return std::unexpected(invalid_input_from_error(std::string(kTestCommandUnsupported)));
  }
  // The check is shared with proposals, so its wording about a proposal copy and unsaved files is
  // changed to speak of a project copy and unchanged project files. This has to happen before the
  // check is serialized as evidence; the answer itself shows the service's message, which
  // take_summary puts in place.
  replace_all(check.message, "สำเนาข้อเสนอ", "สำเนาโปรเจกต์");
  replace_all(check.message, "ยังไม่ได้บันทึกไฟล์", "ไฟล์โปรเจกต์ไม่ถูกเปลี่ยน");
  // A check can take long, and the project or session may have changed meanwhile. Failing here
  // keeps the result from being reported to the service or stored in memory.
  KOVRA_TRY_VOID(recheck_context(turn));
  core::Json final_record = first;
  if (text_is(command, "CHECK")) {
    request["stage"] = "AFTER_CHECK";
    // Ties the second round to the workflow that the first record opened.
    request["workflow_id"] = member_or_null(first, "workflow_id");
    request["evidence"] = serialize_health_check(check);
    // Evidence for which compact_size gives no size ends the turn here, before the second request
    // is sent.
    if (!compact_size(request["evidence"])) return std::unexpected(native_facts_encode_error());
    final_record = KOVRA_TRY(decide(turn, request));
  }
  KOVRA_TRY_VOID(take_summary(check, final_record));
  StreamReply reply = answer_of(check, final_record);
  // Reached after every failing step has passed, so a refused or cancelled test leaves no turn
  // memory behind.
  store_turn_memory(*turn.states.api, turn.body, reply.body, turn.context->input_turn,
                    turn.admission.request_id);
  return reply;
}

}  // namespace kovra::app
