// check_runtime_requirements: asks the service, check-only, whether the open project can be built,
// tested or run as the page asks, before anything is started. The service sees the project's files
// with their content hashes and the runtime facts, never the argument texts; its answer (checked by
// prepare_runtime_request against the request) is passed on unchanged, but only while the project's
// files are still those it was shown. Nothing is built, installed, started or written, and nothing
// is kept: the run id of the request lives only in the request and the reply.
//
// Runs as a task holding the activity slot for its whole length; the scan and the facts run on the
// task pool, and no lock is held across them or the request.
#pragma once
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity.hpp"
#include "app/api/api.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/runs_failure.hpp"
#include "app/runs/runtime.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "runtime/runs/records.hpp"

namespace kovra::app {

class Dispatcher;

inline constexpr std::string_view kToolsProjectChangedDuringCheck =
    "โปรเจกต์เปลี่ยนระหว่างตรวจเครื่องมือ กรุณาตรวจอีกครั้ง";

struct RequirementCheckStates {
  Projects& projects;
  std::shared_ptr<Api> api;
  std::shared_ptr<Activity> activity;
  core::TaskPool& pool = core::task_pool();
};

// The page's question: the action with its arguments and input as they would be run, the facts of
// the last failed run when the page asks for advice on it, and whether it is for the pipeline.
struct RequirementQuestion {
  std::string project_id;
  Action action = Action::Build;
  std::vector<std::string> args;
  bool has_input = false;
  std::optional<runtime::runs::RuntimeFailureFacts> failure_facts;
  bool pipeline = false;
};

// The service's check-only record, or a message: refused failure facts (before the slot is taken),
// the slot's busy message, the Project Space's, the scan's or the facts', the request's, or
// "โปรเจกต์เปลี่ยนระหว่างตรวจเครื่องมือ กรุณาตรวจอีกครั้ง" when the files changed meanwhile. The
// request's failure is its record, and the refusal once the service answered is marked so
// (runs_failure.hpp).
std::expected<core::Json, RunsFailure> check_runtime_requirements(const RequirementCheckStates& states,
                                                                  const RequirementQuestion& question);

void register_requirement_check_command(Dispatcher& dispatcher);

}  // namespace kovra::app
