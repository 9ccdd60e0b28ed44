// The executor request check: the only place where an operation the service planned becomes a
// program path and an argument vector. A plan that does not fit the open project is refused here,
// before any process starts and before any project file changes.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kinds/command.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::process {

inline constexpr std::size_t kMaxRunArguments = 64;
inline constexpr std::size_t kMaxRunArgumentBytes = 16'384;
inline constexpr std::size_t kMaxOperations = 16;

// At most 64 arguments of at most 16,384 UTF-8 bytes in all without NUL; none for Build.
std::expected<void, std::string> check_run_arguments(Action action,
                                                     const std::vector<std::string>& arguments);

// The checks made before any operation is looked at: the run arguments, run input only for Run,
// and 1 to 16 operations.
std::expected<void, std::string> check_executor_bounds(Action action,
                                                       const std::vector<std::string>& arguments,
                                                       const std::optional<std::string>& run_input,
                                                       std::size_t operation_count);

// Expands an operation's tokens: "$USER_ARGUMENTS" becomes "--", the run arguments and the run input
// path (nothing when there are none); "$ROOT/rest" becomes the rest joined onto the project root for
// "cargo" and "trunk" and onto the working folder for every other tool; other tokens are copied.
std::expected<std::vector<std::string>, std::string> expand_operation_tokens(
    std::string_view tool, const std::vector<std::string>& tokens,
    const std::vector<std::string>& run_arguments, const std::optional<std::string>& run_input,
    const std::string& project_root, const std::string& working_dir);

// The program of the built-in static site, which callers serve themselves instead of starting it.
inline constexpr std::string_view kStaticSiteProgram = "kovra-builtin-static-html";

// Checks the operations against the open project and the user's request and turns them into one
// command (the first operation's first) carrying all the others, in order, as its companions; a
// standard operation may make more than one (a C++ Test compiles, then starts its test program).
// Blocking: it reads manifests, "Trunk.toml" and the input file, re-reads the sources of a standard
// project and looks for installed tools. The first refusal ends the check; commands already built
// are dropped with their held files.
std::expected<RunCommand, std::string> validate_executor_request(const ProjectSpace& project, Action action,
                                                                 std::vector<std::string> run_arguments,
                                                                 const std::optional<std::string>& run_input,
                                                                 const std::vector<Operation>& operations);

}  // namespace kovra::runtime::process
