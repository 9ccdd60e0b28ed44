/*
 * Decides whether a service reply may be acted on, through a chain of checks that ends at the
 * first refusal. check_runtime_authority first ties the record to the request, then checks the
 * executor protocol, and only then looks at what is granted: a check-only answer, one list of
 * operations, or pipeline steps. The stages share no state; each reads the two JSON values and
 * returns either nothing or an error. Missing members are read as null, so absence is handled by
 * the same comparisons as a wrong value.
 */
#include "app/runs/runtime_authority.hpp"

#include <algorithm>
#include <optional>

#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/sources/environment_receipt.hpp"
#include "app/runs/explicit_operations.hpp"
#include "core/hash.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/kinds/subprojects.hpp"
#include "runtime/python/python_operations.hpp"

namespace kovra::app {
namespace {

using core::Json;
using Check = std::expected<void, core::ApiError>;

constexpr std::string_view kCargoManifest = "Cargo.toml";
constexpr std::string_view kCargoLock = "Cargo.lock";

core::ApiError refusal(std::string_view message) { return invalid_input_from_error(std::string(message)); }

bool has_member(const Json& value, const char* name) { return value.is_object() && value.contains(name); }

using core::is_text;

// The record's member is a text equal to the binding hash of the request's member.
bool bound(const Json& record, const char* hash_member, const Json& request, const char* member) {
  // A record without the hash member fails, since null is not text. A request without its member
  // is hashed as null, not skipped; callers that want to skip it test for the member first.
  return is_text(member_or_null(record, hash_member), binding_hash(member_or_null(request, member)));
}

// Only the boolean true counts. A missing member, a null or a text such as "no" all read as false.
bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// The record answers this request: the same project, run and action, and hashes of exactly the files,
// facts and observations the request showed the service.
Check check_bindings(const Json& request, const Json& record) {
  // The number's type matters as well as its value: a schema version of 1.0 or "1" is not equal to
  // the integer 1.
  bool same = is_text(member_or_null(record, "authority"), kRuntimeAuthority) &&
              core::equal(member_or_null(record, "schema_version"), Json(1));
  // A member absent on both sides compares equal as null, so this proves agreement and not
  // presence.
  for (const char* name : {"project_id", "run_id", "action"}) {
    same = same && core::equal(member_or_null(record, name), member_or_null(request, name));
  }
  if (!same || !bound(record, "snapshot_hash", request, "current_files")) {
    return std::unexpected(refusal(kRuntimeCommandBinding));
  }
  // Presence decides here, not content: a request that carries the member with a null value still
  // needs the matching hash in the record.
  if (has_member(request, "runtime_facts") && !bound(record, "facts_hash", request, "runtime_facts")) {
    return std::unexpected(refusal(kRuntimeFactsBinding));
  }
  if (has_member(request, "execution_observations") &&
      !bound(record, "execution_observations_hash", request, "execution_observations")) {
    return std::unexpected(refusal(kRuntimeObservationsBinding));
  }
  return {};
}

// The record names the executor protocol, its snapshot policy and the Python environment contract the
// executor follows; a record without them would leave the desktop guessing what to run.
Check check_protocol(const Json& request, const Json& record) {
  // This looks at the request's own facts. The observations member only has to exist; its value
  // may be null.
  if (!has_member(member_or_null(request, "runtime_facts"), "observations")) {
    return std::unexpected(refusal(kMissingExplicitProtocol));
  }
  const Json current_files = member_or_null(request, "current_files");
  // A Rust project with a Node front end needs the front end built first; Cargo alone is not a plan.
  if (is_text(member_or_null(record, "recipe"), kCargoFixedArgumentsRecipe) &&
      has_node_manifest(current_files)) {
    return std::unexpected(refusal(kCargoWithoutFrontend));
  }
  if (!core::equal(member_or_null(record, "executor_schema_version"), Json(2))) {
    return std::unexpected(refusal(kExplicitOperationsRequired));
  }
  // The paths are compared as an ordered array, so the right lock files in another order are
  // refused too.
  if (!is_text(member_or_null(record, "snapshot_policy"), kExecutorSnapshotPolicy) ||
      !core::equal(member_or_null(record, "mutable_source_paths"),
                   expected_mutable_source_paths(current_files))) {
    return std::unexpected(refusal(kSnapshotEncodingMismatch));
  }
  if (auto mismatch = runtime::python_environment_contract(request, record)) {
    return std::unexpected(invalid_input_from_error(std::move(*mismatch)));
  }
  return {};
}

Check check_pipeline(const Json& request, const Json& record) {
  if (!is_true(member_or_null(record, "pipeline")) ||
      !is_text(member_or_null(record, "pipeline_policy"), kPipelinePolicy) ||
      !is_text(member_or_null(record, "consent_source"), kPipelineConsentSource)) {
    return std::unexpected(refusal(kPipelinePermissionMismatch));
  }
  const Json steps = member_or_null(record, "pipeline_steps");
  // From 1 to 16 steps are accepted; a single object in place of the array is refused like an
  // empty list.
  if (!steps.is_array() || steps.empty() || steps.size() > kMaxPipelineSteps) {
    return std::unexpected(refusal(kPipelineMissing));
  }
  for (const Json& step : steps) {
    const Json action = member_or_null(step, "action");
    if (!action.is_string() || !runtime::process::action_from_text(action.get_ref<const std::string&>())) {
      return std::unexpected(refusal(kUnknownExecutorAction));
    }
    // A step is checked in full before the next one is looked at, so bad operations in the first
    // step are reported even when the second has an unknown action.
    if (auto checked = check_explicit_operations(request, record, member_or_null(step, "operations"));
        !checked) {
      return checked;
    }
  }
  return {};
}

// An execution grant, for exactly the automation and installation the user asked for; an UNSUPPORTED
// answer passes the service's own message to the user.
Check check_execution(const Json& request, const Json& record) {
  const Json command = member_or_null(record, "command");
  // This has to come before the grant test, which would otherwise turn the answer into
  // kInvalidExecutionGrant and lose the service's message.
  if (is_text(command, "UNSUPPORTED")) {
    const Json message = member_or_null(record, "message");
    return std::unexpected(message.is_string() ? invalid_input_from_error(message.get<std::string>())
                                               : refusal(kRuntimeNotApproved));
  }
  // The whole object is compared, so an additional member in the record's condition is refused as
  // well as a different status or exit code.
  const Json continuation = {{"exit_code", 0}, {"status", "COMPLETED"}};
  const bool granted = is_text(command, "EXECUTE") &&
                       is_true(member_or_null(record, "requires_user_consent")) &&
                       is_true(member_or_null(record, "install_dependencies")) ==
                           is_true(member_or_null(request, "install_dependencies")) &&
                       core::equal(member_or_null(record, "continuation_condition"), continuation);
  if (!granted) return std::unexpected(refusal(kInvalidExecutionGrant));

  // The request's flag picks the branch, never the record's. Below this line the user asked for
  // one action, so a pipeline flag or a non-empty step list is refused, while an empty list
  // passes.
  if (is_true(member_or_null(request, "pipeline"))) return check_pipeline(request, record);
  const Json steps = member_or_null(record, "pipeline_steps");
  if (is_true(member_or_null(record, "pipeline")) || (steps.is_array() && !steps.empty())) {
    return std::unexpected(refusal(kUnrequestedAutomation));
  }
  return check_explicit_operations(request, record, member_or_null(record, "operations"));
}

}  // namespace

std::string binding_hash(const Json& value) { return core::sha256_label(core::canonical(value)); }

Json expected_mutable_source_paths(const Json& current_files) {
  // The root lock is listed even when the project has no Cargo manifest at all.
  Json paths = Json::array({kCargoLock});
  if (!current_files.is_array()) return paths;
  for (const Json& entry : current_files) {
    const Json path = member_or_null(entry, "path");
    if (!path.is_string()) continue;
    const auto& text = path.get_ref<const std::string&>();
    // The root manifest is skipped because its lock file is already the first entry; without this
    // it would be listed twice if the sibling test accepted it.
    if (text == kCargoManifest || !text.ends_with(kCargoManifest) ||
        !runtime::node_manifest_beside_cargo(text)) {
      continue;
    }
    // "server/Cargo.toml" has 17 characters; cutting the manifest's 10 leaves "server/", which
    // gives "server/Cargo.lock".
    paths.push_back(text.substr(0, text.size() - kCargoManifest.size()) + std::string(kCargoLock));
  }
  return paths;
}

std::expected<void, core::ApiError> check_runtime_authority(const Json& request, const Json& record) {
  // Bindings come first, so the later stages only judge a record that answers this request.
  if (auto bindings = check_bindings(request, record); !bindings) return bindings;
  if (auto protocol = check_protocol(request, record); !protocol) return protocol;
  // A check-only request never reaches check_execution. An EXECUTE or UNSUPPORTED reply to it is
  // therefore kInvalidCheckOnly, while a ready value of false is a valid answer.
  if (is_true(member_or_null(request, "check_only"))) {
    const bool answered = is_text(member_or_null(record, "command"), "CHECK_ONLY") &&
                          core::equal(member_or_null(record, "requires_user_consent"), Json(false)) &&
                          member_or_null(record, "ready").is_boolean();
    if (!answered) return std::unexpected(refusal(kInvalidCheckOnly));
    return {};
  }
  return check_execution(request, record);
}

}  // namespace kovra::app
