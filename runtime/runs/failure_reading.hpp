// What a failed step's output tells of the repair a change of the code could make. A repair is
// written by the service from the files it was sent, so an error that lies in a source the service
// was never sent (too large, not UTF-8, a link, a name the project cannot hold) is one no repair
// can see, and an import that fails because the project keeps its package under `src/` (which the
// standard Python steps do not put on the module path) is one no change of the code mends. The
// output is read as the tools print their errors: g++, clang++ and javac ("path:line[:col]: error:"),
// tsc ("path(line,col): error TS…"), rustc ("error…" then " --> path:line:col") and Python
// (the innermost project frame of a traceback, "File \"path\", line N", and the "in file path on
// line N" of a source Python cannot decode). Nothing is run and no file is written.
#pragma once
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/runs/output_events.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::runs {

// Members of a run's observation, present only when the reading found something: the sources the
// errors lie in that the service was never sent ([{"path", "reason"}], reason as the source check
// names it), and the modules an import could not find that the project keeps under "src/"
// ([{"module", "package"}], package "src/<module>" or "src/<module>.py"), the Java packages and
// classes the errors could not find that a .jar of the project holds ([{"name", "jar"}]), the Java
// packages they use that no source or .jar of the project holds ([{"package"}], java_libraries.hpp),
// why a Python Test ran no test ({"kind", "folder", "pytest_files", "pytest_file_count"},
// unrun_tests.hpp), and, for a program started without arguments, the line of its output that shows it
// wanted some ({"sign"}).
inline constexpr std::string_view kUnsentErrorSources = "unsent_error_sources";
inline constexpr std::string_view kModulesUnderSrc = "modules_under_src";
inline constexpr std::string_view kJarErrorClasses = "jar_error_classes";
inline constexpr std::string_view kMissingJavaLibraries = "missing_java_libraries";
inline constexpr std::string_view kTestsNotRun = "tests_not_run";
inline constexpr std::string_view kArgumentsWanted = "arguments_wanted";

// The reading is the desktop's own: what the program printed (lines, names, paths read from its
// output) reaches the service only as evidence the user sends, never in a run's record. Each of these
// members stays in the record the desktop keeps and is taken out of every copy the service is sent.
inline constexpr std::array<std::string_view, 6> kFailureReadingMembers = {
    kUnsentErrorSources,   kModulesUnderSrc, kJarErrorClasses,
    kMissingJavaLibraries, kTestsNotRun,     kArgumentsWanted};

// `record` without the members of kFailureReadingMembers (a record that is no object, unchanged).
core::Json without_failure_reading(core::Json record);

// The step of a run that failed, with its own part of the capture (a sequence's capture holds every
// step's output, the failed step's last).
struct FailedStep {
  process::Action action = process::Action::Build;
  std::string_view output;
  // A Run that handed its program no arguments: its output is read for the arguments it wanted.
  bool without_arguments = false;
};

// The project-relative paths the output places its errors in, in the order first met, each once.
// A path written absolute counts when it lies below `root`; a relative one is taken from the project
// root (where the steps run). Paths that leave the project ("..", another folder) are dropped.
std::vector<std::string> error_places(std::string_view output, std::string_view root);

// The top-level names of the modules Python could not import ("No module named 'a.b'" gives "a"), in
// the order first met, each once.
std::vector<std::string> missing_python_modules(std::string_view output);

// The reading of a failed step's captured output for `project` as it is now: an object with the
// members above that hold anything (an empty object when none does). `step`, where known, is the step
// that failed: a Run without arguments is read for the arguments its program wanted, a Test for the
// tests it could not run, each from that step's own output and only where the capture was not cut
// short (its end would not be the step's last word). Fails with the scan's message.
std::expected<core::Json, std::string> read_failure(const ProjectSpace& project,
                                                    const FailureCapture& capture,
                                                    std::optional<FailedStep> step);

}  // namespace kovra::runtime::runs
