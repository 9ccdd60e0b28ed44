/*
 * Computes the hash that ties an observation to one state of the project's files, and maintains
 * each project's observation list inside the shared run registry. The source-check and
 * code-applied records built here are both stored through append_runtime_observation, which takes
 * the registry lock for the append and the trim. A reset takes the same lock for its whole work.
 * Hashing touches no shared state, so callers compute the hash first and pass it in.
 */
#include "app/runs/runtime.hpp"

#include <algorithm>

#include "core/hash.hpp"
#include "runtime/kinds/subprojects.hpp"

namespace kovra::app {
namespace {

constexpr std::string_view kCargoLockName = "Cargo.lock";
constexpr std::string_view kPackageJson = "package.json";
constexpr std::string_view kKindCodeApplied = "CODE_APPLIED";
constexpr std::string_view kKindSourceCheck = "SOURCE_CHECK";

// A lock file that cargo regenerates beside a Cargo manifest that may be a build's manifest: the root
// one, or one in a folder where a Node manifest would be acceptable. It tells nothing about the
// sources, so it does not take part in the snapshot.
bool is_regenerated_cargo_lock(std::string_view path) {
  if (path == kCargoLockName) return true;
  if (path.size() <= kCargoLockName.size() || !path.ends_with(kCargoLockName)) return false;
  // "…Cargo.lock" beside "…Cargo.toml" is acceptable when "…package.json" would be.
  std::string node_manifest(path.substr(0, path.size() - kCargoLockName.size()));
  // "server/Cargo.lock" loses its last 10 characters and becomes "server/package.json"; the folder
  // rules then come from is_node_manifest_path alone.
  node_manifest += kPackageJson;
  return runtime::is_node_manifest_path(node_manifest);
}

core::Json snapshot_record(std::string_view kind, std::string_view hash) {
  core::Json record = core::Json::object();
  record["kind"] = kind;
  record["snapshot_policy"] = kSnapshotPolicy;
  // Both members get the same hash because the record describes one snapshot, not a change between
  // two.
  record["before_snapshot_hash"] = hash;
  record["after_snapshot_hash"] = hash;
  return record;
}

bool is_kept_on_reset(const core::Json& record) {
  if (!record.is_object()) return false;
  auto kind = record.find("kind");
  // The type test must precede get_ref, which throws on a value that is not text. A record without
  // a readable kind counts as not kept, so a reset drops it.
  if (kind == record.end() || !kind->is_string()) return false;
  const auto& text = kind->get_ref<const std::string&>();
  return text == kKindCodeApplied || text == kKindSourceCheck;
}

}  // namespace

std::string source_snapshot_hash(std::span<const SnapshotFile> files) {
  core::Json snapshot = core::Json::array();
  for (const SnapshotFile& file : files) {
    if (is_regenerated_cargo_lock(file.path)) continue;
    // The array keeps the caller's order, so the same files listed in another order give another
    // hash.
    snapshot.push_back({{"content_hash", file.content_hash}, {"path", file.path}});
  }
  return core::sha256_label(core::canonical(snapshot));
}

std::expected<void, std::string> append_runtime_observation(Runs& runs, std::string_view project_id,
                                                            core::Json record) {
  auto data = runs.lock();
  if (!data) return std::unexpected(std::string(kObservationsUnavailable));
  auto& list = (*data)->observations[std::string(project_id)];
  // With 32 records already held this makes 33, and the loop drops one from the front. The lock is
  // held until return, so no other holder of it sees the longer list.
  list.push_back(std::move(record));
  while (list.size() > kMaxObservationsPerProject) list.pop_front();
  return {};
}

std::expected<void, std::string> push_runtime_observation(Runs& runs, std::string_view project_id,
                                                          std::string_view status, std::string_view hash) {
  core::Json record = snapshot_record(kKindSourceCheck, hash);
  record["source_check_required"] = true;
  record["source_check_status"] = status;
  return append_runtime_observation(runs, project_id, std::move(record));
}

namespace detail {
std::expected<void, std::string> append_apply_observation(Runs& runs, std::string_view project_id,
                                                          std::string_view hash) {
  return append_runtime_observation(runs, project_id, snapshot_record(kKindCodeApplied, hash));
}
}  // namespace detail

std::expected<void, std::string> reset_runtime_observations(Runs& runs, std::string_view project_id) {
  auto data = runs.lock();
  if (!data) return std::unexpected(std::string(kObservationsUnavailable));
  RunsData& d = **data;
  // A run of any project refuses the reset, and the refusal comes before the first clear, so a
  // refused reset leaves everything as it was.
  if (d.active.has_value()) return std::unexpected(std::string(kRunStillActive));
  d.picked_inputs.clear();
  d.stop_requests.clear();
  // A lookup with find adds no empty list for a project that has no observations yet.
  auto it = d.observations.find(std::string(project_id));
  if (it != d.observations.end()) {
    std::erase_if(it->second, [](const core::Json& record) { return !is_kept_on_reset(record); });
  }
  return {};
}

}  // namespace kovra::app
