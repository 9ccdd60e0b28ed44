// The private Python environment of a project, as seen without running anything.
//
// A Python project with a root "requirements.txt" builds, tests and runs only inside its own virtual
// environment in "target/kovra-python-venv". The environment's executor creates, fills and seals it,
// and leaves small JSON records beside the interpreter: who owns it, what it was sealed for (the
// requirements' hash, the interpreter's and pyvenv.cfg's hashes, every installed package's metadata
// hash) and whether each requirement imported. `read_python_environment` re-hashes all of that
// against the current files and reports one facts object that says whether the environment may be
// used. It never starts Python, never writes, and counts every missing, linked, oversized or
// inconsistent record as "not ready" rather than as an error: the only errors are a failed project
// scan and an unreadable "requirements.txt".
//
// Nothing is cached: a package's metadata or the interpreter may change between two readings, and
// each facts collection must see the files as they are. The reads are bounded (see the limits).
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

inline constexpr std::string_view kPythonEnvironmentDirectory = "target/kovra-python-venv";
inline constexpr std::string_view kPythonEnvironmentContract = "KOVRA_PYTHON_ENVIRONMENT_V1";
inline constexpr std::string_view kPythonRunPolicy = "SNAPSHOT_NO_FLASK_RELOADER_OR_DEBUGGER_V1";
inline constexpr std::string_view kPythonImportPolicy = "KOVRA_INSTALLED_PACKAGE_IMPORTS_V1";
inline constexpr std::string_view kRequirementsManifest = "requirements.txt";

// Files of the environment, relative to the project root. The interpreter is the venv's own copy
// (the venv is made with copies, not links, so it can be hashed and checked as a plain file).
inline constexpr std::string_view kPythonOwnerRecordPath = "target/kovra-python-venv/.kovra-owner.json";
inline constexpr std::string_view kPythonReceiptPath = "target/kovra-python-venv/kovra-receipt.json";
inline constexpr std::string_view kPythonImportReportPath =
    "target/kovra-python-venv/kovra-import-validation.json";
inline constexpr std::string_view kPythonInstallFailurePath =
    "target/kovra-python-venv/kovra-install-failure.json";
inline constexpr std::string_view kPythonConfigurationPath = "target/kovra-python-venv/pyvenv.cfg";
inline constexpr std::string_view kPythonInterpreterPath = "target/kovra-python-venv/bin/python";

// Read limits, in bytes (one byte more is read to see an overrun).
inline constexpr std::size_t kPythonRecordMaxBytes = 128'000;
inline constexpr std::size_t kPythonInterpreterMaxBytes = 32'000'000;
inline constexpr std::size_t kPythonConfigurationMaxBytes = 16'000;
inline constexpr std::size_t kPythonMetadataMaxBytes = 2'000'000;
inline constexpr std::size_t kPythonReceiptMaxPackages = 128;
inline constexpr std::size_t kPythonMaxCheckedModules = 128;
inline constexpr std::size_t kPythonInstallFailureMessageMaxBytes = 8'000;

inline constexpr std::string_view kPythonEnvironmentReady =
    "Python venv และ receipt ตรงกับ requirements ปัจจุบัน; ยังต้องใช้ผล Test/Run จริง";
inline constexpr std::string_view kPythonEnvironmentNotReady =
    "ยังไม่มี venv/receipt ที่ตรงกับ requirements ปัจจุบัน หรือ dependencies เปลี่ยนแล้ว กรุณาติดตั้ง "
    "dependencies; ไม่มีการติดตั้งหรือรัน Python ระหว่างตรวจ";
inline constexpr std::string_view kPythonEnvironmentInstallFailed =
    "การติดตั้งครั้งก่อนล้มเหลวตาม requirements เดิม ดูสาเหตุด้านล่างก่อนเลือกลองติดตั้งอีกครั้ง; ยังไม่เริ่ม "
    "Build/Test/Run";

// The shared content hash: "sha256:" and 64 lower-case hex digits of the bytes' SHA-256.
std::string sha256_text(std::string_view bytes);

// "sha256:" of the project's canonical root path in display form. The executor is given the same
// root and recomputes it, so an environment copied with its project to another folder is not
// taken for that folder's own.
std::string compute_project_binding(std::string_view root);

// At most `limit` bytes of an environment file. The path goes through the runtime path check first
// (inside the project, every component present, no links; its message is returned unchanged); then
// "Python environment file unavailable", "Python environment read failed" or "Python environment
// metadata exceeds bound".
std::expected<std::string, std::string> read_environment_file(const std::string& root,
                                                              std::string_view relative_path,
                                                              std::size_t limit);

// An environment record (at most 128,000 bytes) parsed as JSON; text that is not one JSON value
// gives "Invalid Python environment receipt".
std::expected<core::Json, std::string> read_environment_json(const std::string& root,
                                                             std::string_view relative_path);

// The "python_environment" facts of the project: null when the project root holds no
// "requirements.txt", else the facts object (members in byte order). Fails only with the message of
// the project scan or of reading "requirements.txt".
std::expected<core::Json, std::string> read_python_environment(const ProjectSpace& project);

}  // namespace kovra::runtime
