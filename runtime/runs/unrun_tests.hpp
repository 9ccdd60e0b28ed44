// Why a Python Test ran none of the project's tests, or could not run the ones it has. The Test step
// runs unittest discovery: it looks for `test_*.py` files in its start folder ("tests" when sources lie
// there, else the project root), each a module that unittest imports, holding classes derived from
// `unittest.TestCase` whose methods are named `test…`. Tests written for pytest (plain `test_`
// functions, `import pytest`) are not unittest's: discovery finds none of their functions, and a module
// that imports pytest fails to import where pytest is not installed, whatever a repair of the code
// changes. Read from the Test's own output, as both of its scripts print it: the count line "Kovra
// unittest cases: 0" of a discovery that found nothing, unittest's "Start directory is not importable"
// of a start folder without `__init__.py`, and "No module named 'pytest'" of a test module; and from
// the test sources, which are looked at for the ones written for pytest. Blocking file access (the
// test sources are read): call it on the task pool.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::runs {

// The kinds: discovery found no test; discovery could not start in its folder; test modules failed to
// import pytest.
inline constexpr std::string_view kTestsNoneFound = "none_found";
inline constexpr std::string_view kTestsStartNotImportable = "start_not_importable";
inline constexpr std::string_view kTestsWrittenForPytest = "written_for_pytest";

// At most this many test sources are read, and named in the reading.
inline constexpr std::size_t kTestSourcesRead = 128;
inline constexpr std::size_t kPytestFilesNamed = 8;

// What the output alone says: the kind, and the start folder as unittest printed it (empty unless
// the start was not importable).
struct UnrunTestsSign {
  std::string_view kind;
  std::string folder;
  bool operator==(const UnrunTestsSign&) const = default;
};
std::optional<UnrunTestsSign> unrun_tests_sign(std::string_view test_output);

// Whether a test source is written for pytest: it imports pytest, or defines test functions at module
// level, which unittest never runs.
bool written_for_pytest(std::string_view source);

// The reading of a failed Test of `project` ({"kind", "folder", "pytest_files", "pytest_file_count"}:
// the start folder, "." for the project root; the test sources under it written for pytest, the first
// kPytestFilesNamed of them, and how many there are), or nothing when the output shows the tests ran.
std::optional<core::Json> unrun_tests(const ProjectSpace& project, const CatalogSnapshot& scan,
                                      std::string_view test_output);

}  // namespace kovra::runtime::runs
