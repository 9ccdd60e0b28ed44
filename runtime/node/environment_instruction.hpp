// The observations of a Node project's coding environment that the service asked for in a signed
// environment ticket. The service only names what it wants: each probe is a name from a fixed list,
// and each name runs one fixed command of an installed tool found outside the project (never a
// program of the project, never a command text the service wrote); reads are whole project files
// reached through checked access, at most 1,000,000 bytes each and 2,000,000 in all. Blocks the
// calling thread (tool runs of at most two seconds each); run it on the task pool.
#pragma once
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

inline constexpr std::size_t kEnvironmentMaxFileBytes = 1'000'000;
inline constexpr std::size_t kEnvironmentMaxTotalBytes = 2'000'000;

inline constexpr std::string_view kEnvironmentInstructionUnsupported =
    "Server environment instruction unsupported";
inline constexpr std::string_view kEnvironmentReadNotText = "Environment read is not UTF-8 text";
inline constexpr std::string_view kEnvironmentReadsTooLarge = "Environment reads exceed 2,000,000 bytes";

// The probes the desktop answers: "node_version", "npm_version", "pnpm_version", "yarn_version"
// (the tool's "--version" output, null when it is not installed or does not answer) and
// "lock_files" (which of the package managers' lock files lie at the project root).
bool is_environment_probe(std::string_view probe);

// {"probes": {name: answer, ...}, "reads": [{"path", "content"}, ...]} in the order asked. An
// unknown probe refuses the whole instruction before anything runs; a read that checked access
// refuses gives its message.
std::expected<core::Json, std::string> node_environment_instruction(const ProjectSpace& project,
                                                                    std::span<const std::string> probes,
                                                                    std::span<const std::string> reads);

}  // namespace kovra::runtime
