// The observations of a project's coding environment that the service asked for in a signed
// environment ticket. The service only names what it wants from two fixed lists: each probe runs one
// installed tool found outside the project with "--version" (never a program of the project, never a
// command text the service wrote), and each read is one manifest file reached through the Project
// Space, at most 1,000,000 bytes each and 2,000,000 in all. Only reads. Blocks the calling thread
// (tool runs of at most two seconds each); run it on the task pool.
#pragma once
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

inline constexpr std::size_t kEnvironmentMaxProbes = 4;
inline constexpr std::size_t kEnvironmentMaxReads = 5;
inline constexpr std::size_t kEnvironmentMaxFileBytes = 1'000'000;
inline constexpr std::size_t kEnvironmentMaxTotalBytes = 2'000'000;

inline constexpr std::string_view kEnvironmentInstructionUnsupported =
    "Server environment instruction unsupported";

// {"files": [{"path", "status": "READ", "content", "content_hash"} | {"path", "status": "TOO_LARGE"} |
// {"path", "status": "UNREADABLE"}, ...] in the order asked, "probes": {tool: trimmed "--version"
// output or null}}. Probes are "npm", "rustc", "cargo", "node" and reads "Cargo.toml", "Cargo.lock",
// "package.json", "package-lock.json", "npm-shrinkwrap.json", each at most once; anything else
// refuses the whole instruction before a tool runs or a file is read.
std::expected<core::Json, std::string> node_environment_instruction(const ProjectSpace& project,
                                                                    std::span<const std::string> probes,
                                                                    std::span<const std::string> reads);

}  // namespace kovra::runtime
