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
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/runs/output_events.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::runs {

// Members of a run's observation, present only when the reading found something: the sources the
// errors lie in that the service was never sent ([{"path", "reason"}], reason as the source check
// names it), and the modules an import could not find that the project keeps under "src/"
// ([{"module", "package"}], package "src/<module>" or "src/<module>.py"), the Java packages and
// classes the errors could not find that a .jar of the project holds ([{"name", "jar"}]), and, for a
// program started without arguments, the line of its output that shows it wanted some ({"sign"}).
inline constexpr std::string_view kUnsentErrorSources = "unsent_error_sources";
inline constexpr std::string_view kModulesUnderSrc = "modules_under_src";
inline constexpr std::string_view kJarErrorClasses = "jar_error_classes";
inline constexpr std::string_view kArgumentsWanted = "arguments_wanted";

// The project-relative paths the output places its errors in, in the order first met, each once.
// A path written absolute counts when it lies below `root`; a relative one is taken from the project
// root (where the steps run). Paths that leave the project ("..", another folder) are dropped.
std::vector<std::string> error_places(std::string_view output, std::string_view root);

// The top-level names of the modules Python could not import ("No module named 'a.b'" gives "a"), in
// the order first met, each once.
std::vector<std::string> missing_python_modules(std::string_view output);

// The reading of a failed step's captured output for `project` as it is now: an object with the
// members above that hold anything (an empty object when none does). `unargued_run`: where the step
// that failed is a Run that started its program without arguments, that program's own output (its
// part of the capture), read for the arguments it wanted; they are not read from a capture that was
// cut short, whose end is not the program's last word. Fails with the scan's message.
std::expected<core::Json, std::string> read_failure(const ProjectSpace& project, const FailureCapture& capture,
                                                    std::optional<std::string_view> unargued_run);

}  // namespace kovra::runtime::runs
