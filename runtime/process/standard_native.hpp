// The standard project facts: what the C++, Java and Python part of the open project looks like
// right now (its sources, their entry points, the project file, the private Python environment) and
// which toolchains the machine has. The same value goes to the service, which plans Build, Test and
// Run from it, and is computed again locally whenever a plan is checked, so every plan is compared
// with the files as they are, never with what the service was told earlier.
//
// Nothing is cached and nothing is written: each call re-reads and re-parses every standard source.
// The source count bound and the parser limits keep that work small.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/kinds/standard_project.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// The limit's own words first, then what a user can do: the limit is the application's, not the
// project's, so the panel says where it stops and how a larger project still runs.
inline constexpr std::string_view kTooManyStandardSources =
    "โปรเจกต์มาตรฐานเกิน 128 source files · Build/Test/Run ของโปรเจกต์ Python, C++ หรือ Java ที่ไม่มี build "
    "system รับไฟล์ source ของภาษาได้ไม่เกิน 128 ไฟล์ (ไม่นับไฟล์ในโฟลเดอร์ dist, build, target, vendor, "
    "node_modules, โฟลเดอร์ที่ชื่อขึ้นต้นด้วยจุด และ virtual environment ของ Python) · ย้ายไฟล์ที่ไม่ได้ใช้ออกจาก"
    "โปรเจกต์ หรือเปิดโฟลเดอร์ย่อยที่มีไม่เกิน 128 ไฟล์เป็นโปรเจกต์";

// JSON null when the catalogue holds no C++, Java or Python source; otherwise
// {"configuration", "files", "python_environment", "schema_version": 1, "tools"} with members in
// byte order. Fails, with the underlying message and no partial facts, when the scan, a source's
// or the project file's read, or the Python environment read fails, and with
// kTooManyStandardSources on a 129th source. Sources that do not parse, a project file that is not
// JSON and missing toolchains are facts, not failures.
std::expected<core::Json, std::string> collect_standard_facts(const ProjectSpace& project);

}  // namespace kovra::runtime
