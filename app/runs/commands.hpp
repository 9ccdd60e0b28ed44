// The run commands that act on a run already going or over: the stop button (stop_runtime), a line
// for the running program's input (runtime_input) and the reset of a project's runtime session after
// a stopped run (reset_runtime_session).
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/projects/projects.hpp"
#include "app/runs/runtime.hpp"

namespace kovra::app {

class Dispatcher;

inline constexpr std::string_view kProjectUnavailable = "Project unavailable";
inline constexpr std::string_view kSessionProjectChanged = "Project changed";
inline constexpr std::string_view kInputNotOneLine = "stdin ต้องเป็นหนึ่งบรรทัด ไม่เกิน 8192 UTF-8 bytes";
inline constexpr std::string_view kNoRunOfProject = "ไม่พบ Runtime ของโปรเจกต์นี้";
inline constexpr std::string_view kInputInterrupted = "ส่ง stdin ถูกขัดจังหวะ";
inline constexpr std::size_t kMaxInputLineBytes = 8192;

// Refused unless the given id is the open project's; then the observations reset of that project.
// The open-project lock is let go before the registry's is taken.
std::expected<void, std::string> reset_runtime_session(Projects& projects, Runs& runs,
                                                       std::string_view project_id);

// One line (no NUL, line feed or carriage return, at most 8192 bytes) for the program of the active
// run of that run id and project, or, with no text, the end of its input. The registry's lock is let
// go before the write, which may wait until the program reads.
std::expected<void, std::string> runtime_input(Runs& runs, std::string_view run_id,
                                               std::string_view project_id,
                                               const std::optional<std::string>& text);

// Registers stop_runtime, runtime_input, reset_runtime_session and the commands of the run modules
// (check_runtime_requirements, pick_runtime_input, open_runtime_preview, runtime_ui_decision).
void register_run_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
