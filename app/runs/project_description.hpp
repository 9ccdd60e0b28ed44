// How a Build, Test or Run, and the check of whether one can run, describe the open project to the
// service: a copy of the Project Space the page names, its catalogue (every file with its content
// hash) and runtime facts read together on the task pool, the members of the prepare request that
// carry them with a summary of the user's arguments (never the texts themselves), and the second
// catalogue that tells whether the files stayed as described while the service answered.
//
// The Projects lock is held only to copy the record; the scans and fact collection work on the copy.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/projects/projects.hpp"
#include "app/runs/runtime.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "runtime/runs/run_facts.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

inline constexpr std::string_view kFactsInterrupted = "ตรวจเครื่องมือถูกขัดจังหวะ";

// The open project when its id is project_id: `unavailable` ("Project Space ไม่พร้อม" unless the
// caller speaks its own words) for a broken lock, `changed` ("Project Space เปลี่ยนแล้ว") when no
// project or another one is open.
std::expected<runtime::ProjectSpace, std::string> copy_open_project(
    Projects& projects, std::string_view project_id, std::string_view unavailable = kProjectsNotReady,
    std::string_view changed = kProjectChanged);

// scan_for_requirements of the copy on the pool, waited for: the catalogue and the facts, or
// the first failing step's message unchanged; "ตรวจเครื่องมือถูกขัดจังหวะ" when the work ended
// abnormally.
std::expected<runtime::runs::RequirementScan, std::string> describe_project_on_pool(
    core::TaskPool& pool, const runtime::ProjectSpace& project);

// [{"content_hash","path"}, ...] in catalogue order.
core::Json current_files_value(std::span<const runtime::FileHash> files);

// The paths of the .jar files (any case) the scan found, catalogued or not (a jar is no text), in
// byte order. Java's standard Build, Test and Run put none of them on the class path, so code that
// uses a class from one fails there on every press, and no repair of the code mends that: the
// service is told of them, as the runtime panel tells the user.
core::Json jar_files_value(const runtime::CatalogSnapshot& scan);

// What the page asked for, as the service may see it: the arguments only by count, size and NUL.
struct RunRequestSummary {
  std::string project_id;
  std::string run_id;
  Action action = Action::Build;
  std::span<const std::string> args;
  bool has_input = false;
  bool pipeline = false;
};

// The members of the prepare request both callers send: "project_id", "run_id", "action",
// "current_files", "argument_count", "argument_bytes" (UTF-8 bytes of all arguments),
// "arguments_have_nul", "has_input", "runtime_facts" (when the facts hold "has_bin", which they
// always do) and "pipeline": true only when asked. Each caller adds its own members.
core::Json runtime_request_body(const RunRequestSummary& summary,
                                const runtime::runs::RequirementScan& described);

// Catalogues the project again: the scan's message, or `changed` when the list differs from the
// described one (another length, or another path or content hash at any position).
std::expected<void, std::string> ensure_project_unchanged(const runtime::ProjectSpace& project,
                                                          std::span<const runtime::FileHash> described,
                                                          std::string_view changed);

}  // namespace kovra::app
