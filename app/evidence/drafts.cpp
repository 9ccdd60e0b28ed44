/*
 * Holds the files attached to the next chat message as a draft in a locked table, and answers
 * changes with JSON for the page. Adding or removing builds a new item list and stores it under a
 * new uuid, so an id from before the change finds nothing. A chat request binds the draft by id,
 * and while that binding stands the draft refuses both. Adding and removing finish their checks
 * before they touch the table, and failures come back as message strings.
 */
#include "app/evidence/drafts.hpp"

#include <algorithm>
#include <utility>

#include "app/api/api.hpp"
#include "app/api/api_gates.hpp"
#include "app/projects/projects.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

using runtime::evidence::EvidenceItem;

using core::fail;

}  // namespace

std::expected<ProjectKey, std::string> current_project_space(Projects& projects,
                                                             const std::shared_ptr<Api>& api) {
  std::optional<runtime::ProjectSpace> open;
  {
    auto held = projects.space.lock();
    if (!held) return fail(kProjectsNotReady);
    open = **held;
  }
  // Braced initialisers run left to right, so the id is copied before the record is moved into the
  // result.
  if (open) return ProjectKey{open->id, std::move(open)};
  if (!api) return fail(kApiNotReady);
  return ProjectKey{api->workspace_id, std::nullopt};
}

core::OrderedJson chat_evidence_update(std::string_view id, std::string_view project_key,
                                       const std::vector<EvidenceItem>& items) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const EvidenceItem& item : items) list.push_back(runtime::evidence::evidence_item_json(item));
  core::OrderedJson update = core::OrderedJson::object();
  update["id"] = std::string(id);
  update["projectId"] = std::string(project_key);
  update["evidence"] = core::OrderedJson{{"items", std::move(list)}};
  return update;
}

std::expected<core::OrderedJson, std::string> add_chat_evidence(Drafts& drafts, std::string_view project_key,
                                                                std::vector<EvidenceItem> items) {
  const std::string id = core::new_uuid_v4();
  auto table = drafts.drafts.lock();
  if (!table) return fail(kEvidenceCacheNotReady);
  {
    auto bound = drafts.bound.lock();
    // The table is still locked here, so the draft that the binding names cannot vanish between
    // this check and the replacement below.
    if (!bound) return fail(kEvidenceDraftNotReady);
    // A bound id whose draft is gone (cleared, replaced) no longer protects anything.
    if (**bound && (*table)->contains(***bound)) return fail(kEvidenceBoundNoAdd);
  }
  // Stays empty when the held draft belongs to another project, so the result then has only the
  // new items.
  std::vector<EvidenceItem> existing;
  for (const auto& [draft_id, draft] : **table) {
    if (draft.project_key == project_key) existing = draft.items;
  }
  // A refused merge returns before the table is cleared; `existing` is a copy, so the old draft
  // keeps its id and items.
  auto merged = runtime::evidence::check_evidence_limits(std::move(existing), std::move(items));
  if (!merged) return std::unexpected(std::move(merged.error()));
  // Built before the move below empties the merged list.
  core::OrderedJson update = chat_evidence_update(id, project_key, *merged);
  (*table)->clear();
  (*table)->emplace(id, EvidenceDraft{std::string(project_key), std::move(*merged)});
  return update;
}

std::expected<std::vector<EvidenceItem>, std::string> bind_chat_evidence(
    Drafts& drafts, std::string_view draft_id, std::string_view project_id,
    const std::optional<runtime::ProjectSpace>& project) {
  auto table = drafts.drafts.lock();
  if (!table) return fail(kEvidenceCacheNotReady);
  auto found = (*table)->find(std::string(draft_id));
  if (found == (*table)->end()) return fail(kEvidenceGone);
  if (found->second.project_key != project_id) return fail(kEvidenceOtherProject);
  // Files picked from disk are read again: a request never carries a file that changed since.
  if (auto fresh = runtime::evidence::check_project_evidence(found->second.items, project); !fresh) {
    return std::unexpected(std::move(fresh.error()));
  }
  // Taken last, so a failed check leaves an earlier binding as it was; a successful bind replaces
  // it, whatever id it held.
  auto bound = drafts.bound.lock();
  if (!bound) return fail(kEvidenceDraftNotReady);
  **bound = std::string(draft_id);
  return found->second.items;
}

std::expected<core::OrderedJson, std::string> remove_chat_evidence(Drafts& drafts, Projects& projects,
                                                                   const std::shared_ptr<Api>& api,
                                                                   std::string_view id,
                                                                   std::string_view path) {
  if (auto gate = ensure_no_active_request(api); !gate) return std::unexpected(gate.error());
  auto current = current_project_space(projects, api);
  if (!current) return std::unexpected(std::move(current.error()));
  auto table = drafts.drafts.lock();
  if (!table) return fail(kEvidenceDraftNotReady);
  {
    auto bound = drafts.bound.lock();
    if (!bound) return fail(kEvidenceDraftNotReady);
    if (**bound == id) return fail(kEvidenceBound);
  }
  auto found = (*table)->find(std::string(id));
  if (found == (*table)->end()) return fail(kEvidenceRemoved);
  if (found->second.project_key != current->key) return fail(kEvidenceWrongProject);
  // Edits a copy, so a path that matches nothing leaves the draft under its old id.
  std::vector<EvidenceItem> items = found->second.items;
  const auto dropped = std::erase_if(items, [path](const EvidenceItem& item) { return item.path == path; });
  if (dropped == 0) return fail(kEvidenceNoSuchItem);
  // Takes the project key out before the erase below destroys the entry and invalidates `found`.
  EvidenceDraft draft{std::move(found->second.project_key), std::move(items)};
  (*table)->erase(found);
  // The last item is gone: the entry is already erased, and no empty draft is stored under a new
  // id.
  if (draft.items.empty()) return core::OrderedJson(nullptr);
  const std::string new_id = core::new_uuid_v4();
  core::OrderedJson update = chat_evidence_update(new_id, draft.project_key, draft.items);
  (*table)->emplace(new_id, std::move(draft));
  return update;
}

std::expected<void, std::string> clear_chat_evidence(Drafts& drafts, const std::shared_ptr<Api>& api,
                                                     std::string_view id) {
  if (auto gate = ensure_no_active_request(api); !gate) return gate;
  {
    // The table lock ends with this block, before the binding is locked; erasing an unknown id
    // does nothing.
    auto table = drafts.drafts.lock();
    if (!table) return fail(kEvidenceDraftNotReady);
    (*table)->erase(std::string(id));
  }
  auto bound = drafts.bound.lock();
  if (!bound) return fail(kEvidenceDraftNotReady);
  // A binding to a different draft stays; an empty optional never equals an id, so nothing happens
  // when nothing is bound.
  if (**bound == id) (*bound)->reset();
  return {};
}

std::expected<void, std::string> release_chat_evidence(Drafts& drafts, const std::shared_ptr<Api>& api,
                                                       std::string_view id) {
  if (auto gate = ensure_no_active_request(api); !gate) return gate;
  auto bound = drafts.bound.lock();
  if (!bound) return fail(kEvidenceDraftNotReady);
  // Only the binding goes; the draft stays in the table and can be bound again under the same id.
  if (**bound == id) (*bound)->reset();
  return {};
}

}  // namespace kovra::app
