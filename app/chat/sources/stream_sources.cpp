#include "app/chat/sources/stream_sources.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

std::unexpected<core::ApiError> refuse(std::string_view message) {
  return std::unexpected(source_context_error(std::string(message)));
}

// One target checked against those before it and the manifest, then read for the service. The
// manifest's hash is the one the read insists on, so a file changed since the snapshot is refused.
std::expected<core::Json, core::ApiError> read_review_target(const SourceContext& context, Projects& projects,
                                                             std::string_view origin, const core::Json& body,
                                                             const core::Json& target,
                                                             std::set<std::string>& seen,
                                                             const core::CancellationToken& cancel,
                                                             const core::Clock& clock) {
  if (!core::equal(member_or_null(target, "artifact_type"), "File")) return refuse(kFunctionLevelTarget);
  const core::Json hint = member_or_null(target, "location_hint");
  if (!non_empty_text(hint)) return refuse(kSourceContractIncomplete);
  const std::string& path = hint.get_ref<const std::string&>();
  if (!seen.insert(path).second) return refuse(kDuplicateTarget);
  const auto& manifest = context.snapshot.manifest;
  const auto listed = std::ranges::find(manifest, path, &runtime::FileHash::path);
  if (listed == manifest.end()) return refuse(kTargetOutsideManifest);
  return read_project_sources(origin, context, projects, body, SourceReadMode::kPermissionWindow, path,
                              listed->content_hash, cancel, clock);
}

// The files a review names, read in target order. Nothing is cut to fit the budget: the first target
// past it ends the turn, and what was read before it is dropped with the body.
std::expected<core::Json, core::ApiError> read_review_targets(
    const SourceContext& context, Projects& projects, std::string_view origin, const core::Json& body,
    const core::Json& intent, const core::CancellationToken& cancel, const core::Clock& clock) {
  const core::Json targets = member_or_null(intent, "targets");
  if (!targets.is_array()) return refuse(kNoTargetList);
  if (targets.empty() && core::equal(member_or_null(intent, "intent_class"), "COMMAND")) {
    return refuse(kNoReviewTargets);
  }
  core::Json read = core::Json::array();
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const core::Json& target : targets) {
    core::Json reply =
        KOVRA_TRY(read_review_target(context, projects, origin, body, target, seen, cancel, clock));
    const core::Json content = member_or_null(reply, "content");
    const std::size_t content_bytes = content.is_string() ? content.get_ref<const std::string&>().size() : 0;
    total += member_or_null(target, "location_hint").get_ref<const std::string&>().size() + content_bytes;
    if (total > kReviewReadBudgetBytes) return refuse(kReviewBudgetExceeded);
    read.push_back(std::move(reply));
  }
  return read;
}

}  // namespace

std::expected<bool, core::ApiError> prepare_stream_sources(const SourceContext& context, Projects& projects,
                                                           std::string_view origin, core::Json& body,
                                                           const core::CancellationToken& cancel,
                                                           const core::Clock& clock) {
  // The project/session check and the 300-second permission of a context that carries a grant.
  KOVRA_TRY_VOID(check_permission_current(context, projects, origin, body, clock));
  const core::Json intent = member_or_null(body, "confirmed_intent");
  const core::Json action = member_or_null(intent, "action");
  if (!non_empty_text(action)) return refuse(kSourceContractIncomplete);
  body["context_routes"] = context.selected_routes;

  const std::string& name = action.get_ref<const std::string&>();
  if (name == "MODIFY_BEHAVIOR" && core::equal(member_or_null(intent, "scope"), "PROJECT")) {
    body["current_files"] = source_guards_value(context);
    return !context.snapshot.manifest.empty();
  }
  if (name == "LOCATE_EXISTING" || name == "CREATE_NEW") {
    body["current_files"] = source_guards_value(context);
    return false;
  }
  if (name == "REVIEW_ONLY") {
    body["raw_files"] =
        KOVRA_TRY(read_review_targets(context, projects, origin, body, intent, cancel, clock));
    return false;
  }
  return refuse(kActionNotSupported);
}

}  // namespace kovra::app
