// The self-contained steps of the executor request check: the bounds of the user's run arguments,
// run input and operation list, and the expansion of an operation's tokens into an argument vector.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/process/command.hpp"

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

}  // namespace kovra::runtime::process
