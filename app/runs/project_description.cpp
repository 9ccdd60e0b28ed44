/*
 * Takes the open project out of the shared record, describes it, and later tells whether that
 * description still holds. A caller first copies the project by id, then has the copy scanned on
 * the pool, and builds the request body from the scan. The scan's manifest must be kept, because
 * the second catalogue is compared with it once the service has answered. Errors travel as texts
 * ready to show, and the caller chooses the wording for a changed project.
 */
#include "app/runs/project_description.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/kinds/jar_classes.hpp"
#include "runtime/runs/records.hpp"

namespace kovra::app {

std::expected<runtime::ProjectSpace, std::string> copy_open_project(Projects& projects,
                                                                    std::string_view project_id,
                                                                    std::string_view unavailable,
                                                                    std::string_view changed) {
  auto held = projects.space.lock();
  if (!held) return std::unexpected(std::string(unavailable));
  // The empty case is tested first, since the id can be read only when a project is open.
  if (!**held || (**held)->id != project_id) return std::unexpected(std::string(changed));
  // The copy is made while `held` still owns the lock, so the caller gets a record that later
  // changes to the shared one don't touch.
  return ***held;
}

std::expected<runtime::runs::RequirementScan, std::string> describe_project_on_pool(
    core::TaskPool& pool, const runtime::ProjectSpace& project) {
  // The task borrows `project` by reference, which holds only because this call waits for the task
  // before returning.
  auto described =
      core::wait_on_pool(pool, [&project] { return runtime::runs::scan_for_requirements(project); });
  // Two results are nested here: the outer one fails when the task itself broke off, the inner one
  // carries the scan's own message and is passed on whole.
  if (!described) return std::unexpected(std::string(kFactsInterrupted));
  return std::move(*described);
}

core::Json current_files_value(std::span<const runtime::FileHash> files) {
  core::Json out = core::Json::array();
  for (const runtime::FileHash& file : files)
    out.push_back(core::Json{{"path", file.path}, {"content_hash", file.content_hash}});
  return out;
}

core::Json jar_files_value(const runtime::CatalogSnapshot& scan) {
  core::Json out = core::Json::array();
  for (std::string& path : runtime::jar_paths(scan)) out.push_back(std::move(path));
  return out;
}

core::Json runtime_request_body(const RunRequestSummary& summary,
                                const runtime::runs::RequirementScan& described) {
  std::uint64_t bytes = 0;
  // size() counts bytes, not characters, so "é" adds 2.
  for (const std::string& arg : summary.args) bytes += arg.size();
  const bool has_nul = std::ranges::any_of(
      summary.args, [](const std::string& arg) { return arg.find('\0') != std::string::npos; });

  core::Json body = core::Json::object();
  body["project_id"] = summary.project_id;
  body["run_id"] = summary.run_id;
  body["action"] = runtime::runs::action_to_value(summary.action);
  body["current_files"] = current_files_value(described.catalogue.manifest);
  body["argument_count"] = static_cast<std::uint64_t>(summary.args.size());
  body["argument_bytes"] = bytes;
  body["arguments_have_nul"] = has_nul;
  body["has_input"] = summary.has_input;
  if (described.runtime_facts.is_object() && described.runtime_facts.contains("has_bin"))
    body["runtime_facts"] = described.runtime_facts;
  // Left out rather than sent as false, so a plain request has no such member.
  if (summary.pipeline) body["pipeline"] = true;
  return body;
}

std::expected<void, std::string> ensure_project_unchanged(const runtime::ProjectSpace& project,
                                                          std::span<const runtime::FileHash> described,
                                                          std::string_view changed) {
  auto again = runtime::scan_project_space(project);
  if (!again) return std::unexpected(std::move(again).error());
  // The comparison goes position by position, so the same files in another order also count as
  // changed.
  if (!std::ranges::equal(again->manifest, described)) return std::unexpected(std::string(changed));
  return {};
}

}  // namespace kovra::app
