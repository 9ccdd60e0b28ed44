/*
 * Turns the service's first workflow record into a finished round, a held activity slot or an
 * error, in that order of checks.
 */
#include "app/health/repair_command.hpp"

#include <string>
#include <utility>

#include "app/chat/records/workflow_records.hpp"
#include "core/result.hpp"

namespace kovra::app {

std::expected<std::optional<ActivityGuard>, core::ApiError> check_repair_command(
    const core::Json& request, const core::Json& record, const std::shared_ptr<Activity>& activity) {
  KOVRA_TRY_VOID(check_workflow_record(request, record));
  // A missing, non-string or differently spelt command, such as "complete", is not an error here;
  // it falls through to the recipe check.
  const auto command = record.find("command");
  if (command != record.end() && command->is_string() && command->get_ref<const std::string&>() == "COMPLETE")
    return std::optional<ActivityGuard>();
  KOVRA_TRY_VOID(check_native_executor_recipe(record));
  auto guard = begin_activity(activity, kActivityCheckProposal);
  if (!guard)
    return std::unexpected(
        core::ApiError::create("INVALID_INPUT", std::move(guard.error()), core::kOutcomeNotSent));
  return std::optional<ActivityGuard>(std::move(*guard));
}

}  // namespace kovra::app
