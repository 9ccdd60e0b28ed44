// The run registry's state and the runtime observations it keeps per project.
//
// `Runs` holds, behind one lock, the active run slot, the observations of each project (what the
// application saw of a project since it was opened: applied plans, source checks, runs), the stop
// requests that arrived before their run, the run inputs the user picked, and the exit block. The
// service decides which actions it offers from the observations, each tied to the exact state of
// the project's files by the source snapshot hash.
#pragma once
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "platform/process/ports.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/runs/observation_paths.hpp"

namespace kovra::app {

// Build, test or run: the process runner's own action type.
using Action = runtime::process::Action;

// The page of a running program that the web review found and opened: its address and the listener
// it belongs to.
struct PreviewRecord {
  std::string url;
  platform::process::Endpoint address;
};

// The run in the registry's single slot. The stop flag is shared with the pipeline and the process
// runner, which read it without the registry's lock; the stdin slot has a lock of its own, so that a
// line written to a slow program never holds the registry.
struct ActiveRun {
  std::string run_id;  // as given at admission, byte for byte
  std::string project_id;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  Action action = Action::Build;
  std::vector<platform::process::Endpoint> listeners;  // at most 64, replaced by each report
  std::optional<PreviewRecord> preview;
  std::shared_ptr<runtime::process::StdinSlot> stdin_slot;
};

// A run input the user picked, looked up by input id when a run starts.
struct RunInputEntry {
  std::string project_id;
  std::string path;
};

inline constexpr std::size_t kMaxObservationsPerProject = 32;
inline constexpr std::string_view kSnapshotPolicy = "SOURCE_EXCEPT_CARGO_LOCK_V1";
inline constexpr std::string_view kObservationsUnavailable = "Runtime observations unavailable";
inline constexpr std::string_view kRunStillActive = "Runtime ยังไม่หยุด กรุณารอ process จบก่อนรีเซ็ต";

struct RunsData {
  std::optional<ActiveRun> active;
  // Project id -> observations, oldest first, at most 32 each.
  std::unordered_map<std::string, std::deque<core::Json>> observations;
  // Run id -> when a stop was asked for a run that was not (yet) the active one.
  std::unordered_map<std::string, core::Instant> stop_requests;
  // Input id -> picked input.
  std::unordered_map<std::string, RunInputEntry> picked_inputs;
  bool closing = false;  // the exit block: no run is admitted while set
};

class Runs {
 public:
  explicit Runs(const core::Clock& clock = core::system_clock()) : clock_(&clock) {}
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

  std::expected<core::Guarded<RunsData>::Locked, core::BrokenLock> lock() { return data_.lock(); }
  const core::Clock& clock() const { return *clock_; }

 private:
  const core::Clock* clock_;
  core::Guarded<RunsData> data_;
};

// One scanned file as the snapshot hash sees it.
struct SnapshotFile {
  std::string_view path;
  std::string_view content_hash;
};

// "sha256:" + hex SHA-256 of the compact JSON array [{"content_hash","path"}, ...] of the scanned
// files in scan order, leaving out Cargo lock files that the build regenerates (the root one, and
// one beside a Cargo manifest in an ordinary project folder). An empty project hashes "[]".
std::string source_snapshot_hash(std::span<const SnapshotFile> files);

// The same for any scan list whose entries have `path` and `content_hash` text members.
template <std::ranges::input_range Files>
requires requires(const std::ranges::range_value_t<Files>& f) {
  {std::string_view(f.path)};
  {std::string_view(f.content_hash)};
}
std::string source_snapshot_hash(const Files& files) {
  std::vector<SnapshotFile> entries;
  for (const auto& file : files)
    entries.push_back({std::string_view(file.path), std::string_view(file.content_hash)});
  return source_snapshot_hash(std::span<const SnapshotFile>(entries));
}

// Appends one record to the project's observations, dropping the oldest beyond 32; a broken lock
// gives "Runtime observations unavailable".
std::expected<void, std::string> append_runtime_observation(Runs& runs, std::string_view project_id,
                                                            core::Json record);

// Appends a "SOURCE_CHECK" observation of the given status for the snapshot `hash`.
std::expected<void, std::string> push_runtime_observation(Runs& runs, std::string_view project_id,
                                                          std::string_view status, std::string_view hash);

namespace detail {
// Appends a "CODE_APPLIED" observation for the snapshot `hash` taken after a plan was written.
std::expected<void, std::string> append_apply_observation(Runs& runs, std::string_view project_id,
                                                          std::string_view hash);
}  // namespace detail

// Scans the project with `scan` (a callable returning the scan's file list or its failure text),
// hashes the snapshot with the scan released, then records it. The scan's failure text is returned
// and nothing is recorded. The registry's lock is never held while the scan reads files.
template <typename Scan>
std::expected<void, std::string> record_source_observation(Runs& runs, std::string_view project_id,
                                                           std::string_view status, Scan&& scan) {
  std::string hash;
  {
    auto files = std::forward<Scan>(scan)();
    if (!files) return std::unexpected(std::string(files.error()));
    hash = source_snapshot_hash(*files);
  }
  return push_runtime_observation(runs, project_id, status, hash);
}

template <typename Scan>
std::expected<void, std::string> record_apply_observation(Runs& runs, std::string_view project_id,
                                                          Scan&& scan) {
  std::string hash;
  {
    auto files = std::forward<Scan>(scan)();
    if (!files) return std::unexpected(std::string(files.error()));
    hash = source_snapshot_hash(*files);
  }
  return detail::append_apply_observation(runs, project_id, hash);
}

// Starts a project's runtime session afresh: refused while any run is active; otherwise drops every
// pending stop and picked input (all projects) and keeps of the project's observations only the
// "CODE_APPLIED" and "SOURCE_CHECK" records, in order.
std::expected<void, std::string> reset_runtime_observations(Runs& runs, std::string_view project_id);

// The observation form of runtime facts lives with the step runner that compares it.
using runtime::runs::strip_mutable_observation_paths;

}  // namespace kovra::app
