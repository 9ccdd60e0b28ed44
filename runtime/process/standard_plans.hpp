// Build, Test and Run commands of a standard C++, Java or Python project.
//
// The service proposes an operation; nothing of it is run. The project is derived again from the
// files as they are now, the operation the current files call for is rebuilt, and only an identical
// proposal is accepted. The command line is then written here, from fixed compiler options and the
// project's own paths, never from the service's text. A Python project with a root
// "requirements.txt" is handed to the environment planner, which runs it inside its private venv.
//
// This module sits above both the facts (standard_native) and the Python environment planner
// (python_operations), which itself needs the facts' interpreter lookup; keeping the planner apart
// keeps those dependencies one-way.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kinds/command.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

inline constexpr std::string_view kStandardAppExecutable = "target/kovra-app";
inline constexpr std::string_view kStandardTestExecutable = "target/kovra-tests";
inline constexpr std::string_view kJavaClassFolder = "target/kovra-java";
inline constexpr std::string_view kCppIncludeFolder = "include";

inline constexpr std::string_view kMissingStandardProject = "Missing standard project";
inline constexpr std::string_view kInvalidStandardPlan = "Invalid standard plan";
inline constexpr std::string_view kStandardOperationMismatch =
    "Server operation does not match current source/config";
inline constexpr std::string_view kOnlyRunTakesArguments = "Only Run accepts application arguments/input";
inline constexpr std::string_view kUnsupportedStandardLanguage = "Unsupported standard language";

// Compiles each source named after it to "target/kovra-python-<index>.pyc" and stops at the first
// error. Runs with the project root as working folder.
inline constexpr std::string_view kPythonByteCompileScript =
    "import py_compile,sys,os; [(py_compile.compile(p,cfile=os.path.join('target','kovra-python-%d.pyc'%i),"
    "doraise=True)) for i,p in enumerate(sys.argv[1:])]";

// Discovers test_*.py under the folder named after it, prints the case count, exits 2 when there is
// none, else 0 when all pass and 1 when one fails. Runs with the project root as working folder.
inline constexpr std::string_view kPythonTestScript =
    "import sys,unittest; sys.path.insert(0,'.'); suite=unittest.defaultTestLoader.discover(sys.argv[1],"
    "pattern='test_*.py',top_level_dir='.'); n=suite.countTestCases(); print('Kovra unittest cases:',n,"
    "flush=True); sys.exit(2) if n==0 else None; result=unittest.TextTestRunner(verbosity=2).run(suite); "
    "sys.exit(0 if result.wasSuccessful() else 1)";

// "target/kovra-app" for "app", "target/kovra-tests" for "tests".
std::string_view standard_exe_path(std::string_view kind);

// True when the scanned file list holds "requirements.txt" at the project root.
bool has_root_requirements(std::span<const FileHash> files);

// The absolute form of a project-relative path, as command lines carry it.
std::string project_path_argument(const ProjectSpace& project, std::string_view relative);

// The class file a Java main class compiles to: "target/kovra-java/a/b/Main.class" for "a.b.Main".
std::string java_class_file(std::string_view class_name);

// Checks a "python-", "cpp-" or "java-" operation for `action` against the project as it is now and
// builds its command. A C++ Test is two: the compile of the test main, carrying as its one companion
// the start of the test program it writes ("target/kovra-tests"), which runs only after a clean
// compile and whose exit status decides the Test. Blocking: it scans the project, re-reads every
// standard source, looks for the toolchain and opens the manifest and the input file. Every refusal
// is one message; nothing is written and nothing runs.
std::expected<process::RunCommand, std::string> plan_standard_operation(
    const ProjectSpace& project, process::Action action, std::span<const std::string> application_arguments,
    const std::optional<std::string>& input_path, const Operation& operation);

}  // namespace kovra::runtime
