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
#include "runtime/project_scan.hpp"

namespace kovra::runtime {

inline constexpr std::size_t kStandardSourcesMax = 128;
inline constexpr int kStandardFactsSchemaVersion = 1;
inline constexpr std::string_view kStandardProjectFile = "kovra.project.json";
inline constexpr std::string_view kTooManyStandardSources = "โปรเจกต์มาตรฐานเกิน 128 source files";
inline constexpr std::string_view kPythonLauncherMissing = "ไม่พบ Python3 หรือ python ใน PATH";

// The interpreter standard Python commands start with: the path as the tool lookup found it (a
// program outside the project; run under that name, see find_tool_in_cargo_or_path) and the
// arguments that go before all others. No Linux interpreter needs a version switch, so the
// arguments are empty; they stay part of the record so that command builders place them uniformly.
struct PythonLauncher {
  std::string program;
  std::vector<std::string> arguments;
  bool operator==(const PythonLauncher&) const = default;
};

// "python3", else "python", looked up outside `captured_root`; kPythonLauncherMissing when neither
// is installed (the lookups' own messages are dropped: which name was missing does not help).
std::expected<PythonLauncher, std::string> find_python_launcher(std::string_view captured_root);

// JSON null when the catalogue holds no C++, Java or Python source; otherwise
// {"configuration", "files", "python_environment", "schema_version": 1, "tools"} with members in
// byte order. Fails, with the underlying message and no partial facts, when the scan, a source's
// or the project file's read, or the Python environment read fails, and with
// kTooManyStandardSources on a 129th source. Sources that do not parse, a project file that is not
// JSON and missing toolchains are facts, not failures.
std::expected<core::Json, std::string> collect_standard_facts(const ProjectSpace& project);

}  // namespace kovra::runtime
