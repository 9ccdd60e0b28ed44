/*
 * Builds the SourceContext of a turn from the open project, encodes its snapshot as JSON and reads
 * single files against it. scan_project_sources comes first, since its snapshot is what the guards
 * and the catalogue are made from, what read_project_sources holds a file to and what
 * verify_project_snapshot compares with a new scan. The project can change between these steps, so
 * the scan ends with a session check and a read is enclosed by two permission checks.
 */
#include "app/chat/sources/source_reading.hpp"

#include <string>
#include <utility>

#include "app/chat/sources/result_permission.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "core/result.hpp"
#include "runtime/memory/routes.hpp"
#include "runtime/scan/source_catalogue.hpp"

namespace kovra::app {
namespace {

// Maps the caller's mode to one check, so that both calls in read_project_sources apply the same
// rule. A new mode needs its own case here, because the return after the switch reports success.
std::expected<void, core::ApiError> check_source_permission(const SourceContext& context, Projects& projects,
                                                            std::string_view origin, const core::Json& body,
                                                            SourceReadMode mode, const core::Clock& clock) {
  switch (mode) {
    case SourceReadMode::kPermissionWindow:
      return check_permission_current(context, projects, origin, body, clock);
    case SourceReadMode::kSameSession:
      return ensure_same_project_session(context, projects, origin, body);
    case SourceReadMode::kResultGrant:
      return check_result_permission(context, projects, origin, body, clock);
  }
  return {};
}

}  // namespace

std::expected<SourceContext, core::ApiError> scan_project_sources(std::string_view origin, Projects& projects,
                                                                  const core::Json& body, bool use_cached) {
  const auto project_id = body.find("project_id");
  if (project_id == body.end() || !project_id->is_string() ||
      project_id->get_ref<const std::string&>().empty()) {
    return std::unexpected(source_context_error(std::string(kSourceContractIncomplete)));
  }
  // The space is copied out in a block of its own, so the Projects lock is free during the scan,
  // which may take long, and is no longer held when ensure_same_project_session locks it again.
  std::optional<runtime::ProjectSpace> open;
  {
    auto held = projects.space.lock();
    if (!held) return std::unexpected(source_context_error(std::string(kProjectsNotReady)));
    open = **held;
  }
  SourceContext context;
  context.project_id = project_id->get<std::string>();
  context.origin = std::string(origin);
  if (open) {
    // Compared before scanning, so a body that names another project costs no walk through the
    // folder.
    if (open->id != context.project_id) {
      return std::unexpected(source_context_error(std::string(kProjectSpaceChangedResend)));
    }
    auto snapshot = use_cached ? runtime::read_catalog_snapshot(*open) : runtime::scan_project_space(*open);
    if (!snapshot) return std::unexpected(source_context_error(std::move(snapshot.error())));
    context.snapshot = std::move(*snapshot);
  }
  context.project_space = std::move(open);
  // The scan ran without the lock, so the project may have been switched meanwhile; this catches
  // it. The recorded space has to be set before this call, as the check compares it with the open
  // one.
  KOVRA_TRY_VOID(ensure_same_project_session(context, projects, origin, body));
  return context;
}

core::Json manifest_value(const std::vector<runtime::FileHash>& manifest) {
  // Starts as an array so that an empty manifest becomes [] and not null.
  core::Json out = core::Json::array();
  for (const runtime::FileHash& file : manifest) {
    out.push_back(core::Json{{"path", file.path}, {"content_hash", file.content_hash}});
  }
  return out;
}

core::Json source_guards_value(const SourceContext& context) {
  return manifest_value(context.snapshot.manifest);
}

std::expected<core::Json, core::ApiError> build_code_free_catalogue(const SourceContext& context) {
  std::vector<runtime::SourceCatalogueEntry> entries;
  entries.reserve(context.snapshot.entries.size());
  for (const runtime::SharedCatalogueEntry& entry : context.snapshot.entries) {
    // The snapshot's entries are shared, so each is copied before its soft_bread is cleared;
    // clearing through the pointer would change the entry for its other holders.
    entries.push_back(*entry);
    entries.back().soft_bread.clear();
  }
  // Without a memory namespace the entries go out with an empty soft_bread. A store that fails to
  // answer refuses the whole catalogue instead of sending it half filled.
  if (context.memory_namespace) {
    auto records =
        runtime::memory::read_soft_catalogue(context.memory_namespace->store_root, context.project_id,
                                             context.selected_routes, core::CancellationToken());
    if (!records) return std::unexpected(source_context_error(std::move(records.error())));
    for (const runtime::memory::SoftCatalogueItem& record : *records) {
      auto entry = std::ranges::find(entries, record.path, &runtime::SourceCatalogueEntry::path);
      // A record can outlive its file: one for "old.py" is skipped when the snapshot no longer
      // lists that path. Several records for one path are appended in the order the store returned
      // them.
      if (entry == entries.end()) continue;
      entry->soft_bread.push_back({record.seed, record.identity, record.relation, record.intent});
    }
  }
  return runtime::source_catalogue_json(entries);
}

std::expected<core::Json, core::ApiError> read_project_sources(
    std::string_view origin, const SourceContext& context, Projects& projects, const core::Json& body,
    SourceReadMode mode, std::string_view path, std::string_view content_hash,
    const core::CancellationToken& cancel, const core::Clock& clock) {
  if (cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  KOVRA_TRY_VOID(check_source_permission(context, projects, origin, body, mode, clock));
  if (!context.project_space) return std::unexpected(source_context_error(std::string(kNoProjectSpaceOpen)));
  // The read is one bounded file of at most 1.5 MB; the token is looked at again right after it, so a
  // cancel that came meanwhile still wins over the content.
  auto file = runtime::ensure_file_unchanged_since_manifest(*context.project_space, context.snapshot, path,
                                                            content_hash);
  // Looked at before the file's own error, so a cancelled read reports the cancellation even when
  // the read failed too.
  if (cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  if (!file) return std::unexpected(source_context_error(std::move(file.error())));
  // Time passes during the read: one begun at 299 seconds and done at 301 is refused here and its
  // content dropped. The token is checked once more below, because this check can take time as
  // well.
  KOVRA_TRY_VOID(check_source_permission(context, projects, origin, body, mode, clock));
  if (cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  core::Json reply = core::Json::object();
  reply["uri"] = file->path;
  reply["content"] = std::move(file->content);
  return reply;
}

// Compares whole manifests, so an added, removed or renamed file is refused just like an edited
// one. It looks at the folder alone; origin, session and permission have to be checked separately.
std::expected<void, core::ApiError> verify_project_snapshot(const SourceContext& context) {
  const runtime::ProjectSpace project = KOVRA_TRY(recorded_project_space(context));
  auto fresh = runtime::scan_project_space(project);
  if (!fresh) return std::unexpected(source_context_error(std::move(fresh.error())));
  if (fresh->manifest != context.snapshot.manifest) {
    return std::unexpected(source_context_error(std::string(kSnapshotChanged)));
  }
  return {};
}

}  // namespace kovra::app
