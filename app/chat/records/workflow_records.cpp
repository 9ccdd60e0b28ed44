/*
 * Posts a decide request and judges the workflow record that comes back, in separate steps the
 * caller must run in order. decide_workflow returns the reply as it arrived; check_workflow_record
 * then compares it with the same request object. check_native_executor_recipe looks at command and
 * recipe alone, so it says nothing about which request a record belongs to. No state is kept
 * between the calls.
 */
#include "app/chat/records/workflow_records.hpp"

#include "api/exchange.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

using core::is_text;

// member_or_null makes an absent member and an explicit null alike, so a project or issue id
// missing on both sides counts as equal. The proposal hash is computed here from the request's own
// text and then compared with the record's.
bool record_binds(const core::Json& request, const core::Json& record) {
  const core::Json proposed = member_or_null(request, "proposed_response");
  const std::string proposal_hash =
      core::sha256_label(proposed.is_string() ? proposed.get_ref<const std::string&>() : std::string());
  const core::Json workflow_id = member_or_null(record, "workflow_id");
  const core::Json asked_id = member_or_null(request, "workflow_id");
  // The is_string test must stay ahead of get_ref, which throws on a JSON value of another type. A
  // null asked_id, as on the first request, accepts any UUID.
  return is_text(member_or_null(record, "authority"), kWorkflowAuthority) &&
         non_negative_integer(member_or_null(record, "schema_version")) == 1u &&
         core::equal(member_or_null(record, "project_id"),
                     member_or_null(member_or_null(request, "request"), "project_id")) &&
         core::equal(member_or_null(record, "issue_id"), member_or_null(request, "issue_id")) &&
         is_text(member_or_null(record, "proposal_hash"), proposal_hash) &&
         core::equal(member_or_null(record, "stage"), member_or_null(request, "stage")) &&
         workflow_id.is_string() && core::parses_as_uuid(workflow_id.get_ref<const std::string&>()) &&
         (asked_id.is_null() || core::equal(workflow_id, asked_id));
}

}  // namespace

std::expected<core::Json, core::ApiError> decide_workflow(const api::ApiClient& client,
                                                          const Settings& settings, bool fixture,
                                                          const core::Json& request,
                                                          const core::CancellationToken& cancel) {
  // A failure to load the keys ends the call here, before anything is posted.
  const api::RequestKeys keys = KOVRA_TRY(load_request_keys(settings, false, fixture));
  return api::exchange_json(client, kWorkflowDecideRoute, request, keys, cancel);
}

std::expected<void, core::ApiError> check_workflow_record(const core::Json& request,
                                                          const core::Json& record) {
  if (!record_binds(request, record))
    return std::unexpected(invalid_input(std::string(kWorkflowBindingDiffers)));
  return {};
}

std::expected<void, core::ApiError> check_native_executor_recipe(const core::Json& record) {
  if (!is_text(member_or_null(record, "command"), "CHECK") ||
      !is_text(member_or_null(record, "recipe"), kNativeExecutorRecipe)) {
    return std::unexpected(invalid_input(std::string(kNoNativeExecutorCommand)));
  }
  return {};
}

}  // namespace kovra::app
