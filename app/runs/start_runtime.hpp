// The Build, Test and Run command: takes the activity slot and the run slot, describes the open
// project to the service ("/v1/desktop/runtime/prepare": the catalogue with content hashes, the
// runtime facts, the size of the arguments but never their text, and the observations of earlier
// runs), accepts the service's record only while the files are still those it was shown, runs the
// pipeline on the blocking pool and, once it has ended, records what the Run did as an execution
// observation of the project, which the next prepare request carries back to the service.
//
// A task of the command pool; it blocks on the service and on the pipeline. Both slots travel into
// the pipeline and are free again before the observation is written.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runs/run_pipeline.hpp"
#include "app/runs/runs_failure.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

class Dispatcher;
struct Projects;

inline constexpr std::string_view kInputOfAnotherProject = "Input ไม่ตรงกับโปรเจกต์ กรุณาเลือกใหม่";
inline constexpr std::string_view kInventoryEncodeFailed = "Runtime inventory encode failed";
inline constexpr std::string_view kMissingSourceProjection = "Missing Server source projection";
inline constexpr std::string_view kRunInterrupted = "Runtime ถูกขัดจังหวะ กรุณาตรวจสถานะก่อนรันใหม่";

// The command's arguments, absent flags read as false.
struct StartRuntimeRequest {
  std::string run_id;
  std::string project_id;
  Action action = Action::Build;
  std::vector<std::string> args;
  std::optional<std::string> input_id;
  bool pipeline = false;
  bool install_dependencies = false;
};

struct StartRuntimeStates {
  std::shared_ptr<Api> api;
  std::shared_ptr<Projects> projects;
  std::shared_ptr<Runs> runs;
  std::shared_ptr<Activity> activity;
  BrowserOpener opener;                      // the web review's way to the user's browser
  core::TaskPool& pool = core::task_pool();  // the blocking pool of the facts and the pipeline
};

// "sha256:" + hex SHA-256 of the compact JSON array [{"content_hash","path"}, ...] of the catalogue in
// its order, leaving out every entry whose path is exactly one of `mutable_source_paths`.
std::string run_snapshot_hash(const std::vector<runtime::FileHash>& catalogue,
                              const std::vector<std::string>& mutable_source_paths);

// The Run's result, or the message of the step that refused or failed it. `channel` carries the
// Run's numbered messages; `confirm` shows the warning question (not asked in fixture mode). A refusal
// before the prepare request left is a text; the exchange's failure is its record, and a refusal once
// the service answered, up to the start of the first program, is marked as made after the answer
// (runs_failure.hpp). What fails once a program has started is a text again: the answer was acted on.
std::expected<runtime::process::RunResult, RunsFailure> start_runtime(const StartRuntimeStates& states,
                                                                      StartRuntimeRequest request,
                                                                      runtime::runs::RunEventChannel channel,
                                                                      RunConfirm confirm);

// Registers start_runtime.
void register_start_runtime(Dispatcher& dispatcher);

}  // namespace kovra::app
