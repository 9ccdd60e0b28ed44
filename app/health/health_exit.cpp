/*
 * Collects the workspace slots reachable from the plan tables and from the open Project Space,
 * then empties them one by one. Gathering comes first, so the Plans and Projects locks are
 * released before a slot is locked or a folder deleted.
 */
#include "app/health/health_exit.hpp"

#include <memory>
#include <vector>

#include "app/chat/sources/sources.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "app/states.hpp"
#include "runtime/health/health_workspace.hpp"

namespace kovra::app {
namespace {

using SlotList = std::vector<std::shared_ptr<runtime::HealthWorkspaceSlot>>;

void add_slot(SlotList& slots, const std::shared_ptr<const SourceContext>& context) {
  if (context && context->project_space && context->project_space->workspace) {
    slots.push_back(context->project_space->workspace);
  }
}

}  // namespace

void remove_health_workspaces_at_exit(AppStates& states) {
  SlotList slots;
  if (states.plans) {
    if (auto tables = states.plans->lock()) {
      for (const auto& [id, proposal] : (*tables)->proposals) add_slot(slots, proposal.source_context);
      for (const auto& [id, applied] : (*tables)->applied) add_slot(slots, applied.source_context);
    }
  }
  if (states.projects) {
    // A failed lock, no open project and a record without a workspace each add nothing.
    if (auto space = states.projects->space.lock(); space && **space && (**space)->workspace) {
      slots.push_back((**space)->workspace);
    }
  }
  // A slot may be listed twice when records share it; the second pass then moves out an empty
  // pointer.
  for (const auto& slot : slots) {
    std::shared_ptr<runtime::HealthWorkspace> cached;
    if (auto state = slot->lock()) cached = std::move((*state)->cached);
    // The folder is deleted here, without the slot's lock.
  }
}

}  // namespace kovra::app
