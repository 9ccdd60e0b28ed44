// Build, Test and Run of a Python project that has a root "requirements.txt".
//
// Such a project only ever runs through the environment executor: the dependency install starts it
// with the system Python, every other step with the project's own venv interpreter. The service's
// operation is accepted only when it equals the one this desktop would plan for the current files,
// and only when the environment facts allow it (supported requirements, the same requirements file
// as the facts saw, and for everything but the install a ready environment). The command carries the
// requirements hash of that moment, so the executor refuses to act if the file changes before it
// starts. Nothing is kept between calls.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/kinds/standard_project.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

inline constexpr std::string_view kPythonInstallTool = "python-install";

inline constexpr std::string_view kPythonRequirementsUnsupported =
    "Python requirements ไม่รองรับ; ไม่ติดตั้งหรือแก้ไฟล์โปรเจกต์";
inline constexpr std::string_view kPythonRequirementsChanged = "Python requirements changed";
inline constexpr std::string_view kInvalidPythonOperation = "Invalid Python operation";
inline constexpr std::string_view kPythonOperationMismatch =
    "Python operation does not match explicit request/source";
inline constexpr std::string_view kPythonDependenciesNotReady =
    "Python dependencies ยังไม่พร้อม ต้องติดตั้งใน venv ก่อน Test/Run";
inline constexpr std::string_view kPythonRuntimeVersionMismatch =
    "KOVRA_RUNTIME_VERSION_MISMATCH: Desktop กับ Server รองรับ Python venv คนละรุ่น ต้องอัปเดตทั้งคู่ก่อน "
    "Build/Test/Run; ยังไม่ได้รันคำสั่ง ไม่ต้องใช้ Fix Error แก้โปรเจกต์";

// The install operation the desktop expects: "python-install", no arguments, "requirements.txt" as
// manifest and the project's required paths.
Operation python_install_operation(const StandardProject& standard);

// Checks the service's `operation` for `action` against the current project and the environment
// `facts` (the "python_environment" object) and builds the executor command for it. Every refusal is
// one message; nothing is written and nothing runs.
std::expected<process::RunCommand, std::string> plan_python_operation(
    const ProjectSpace& project, process::Action action, std::span<const std::string> application_arguments,
    const std::optional<std::string>& input_path, const Operation& operation, const StandardProject& standard,
    const core::Json& facts);

// The confirmation text of an executor command; nullopt for any other command (whose "-c" program,
// if any, is not exactly the executor's).
std::optional<std::string> describe_python_operation(const process::RunCommand& command);

// nullopt when the service's runtime `record` speaks this desktop's Python environment contract, or
// when the contract does not apply (no standard Python project with "requirements.txt" in the
// `request` the desktop sent); otherwise kPythonRuntimeVersionMismatch.
std::optional<std::string> python_environment_contract(const core::Json& request, const core::Json& record);

}  // namespace kovra::runtime
