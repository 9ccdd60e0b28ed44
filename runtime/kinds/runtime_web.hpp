// The routes a project's own front end reads with a plain GET, found statically in its JavaScript
// and TypeScript sources, so that a running program can be probed for exactly those paths. Only
// literal "/api/..." paths count; dynamic paths, other methods and requests with a body are never
// probed, because probing them could change the program's data.
#pragma once
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

inline constexpr std::string_view kWebProbeScope =
    "Literal default fetch GET or explicit GET calls; dynamic paths and mutations are not probed";

// 5 to 512 bytes, starting with "/api/", only ASCII letters, digits, "-", "/" and "_".
bool is_probe_api_path(std::string_view path);

// The accepted paths of one source text (parsed as JavaScript, or TypeScript when `javascript` is
// false): the first argument of a call when it is a plain string literal, and the call is `fetch`
// with no options or with options naming neither a method nor a body, or any call whose options
// name exactly one method, 'GET' or "GET", and no body.
std::set<std::string> find_api_get_paths(std::string_view text, bool javascript);

// {"api_paths", "files": [{"api_paths", "content_hash", "path"}], "scope"} over the ".ts", ".js",
// ".mjs" and ".cjs" files of the scan, test files and test folders left out. Fails with the scan's
// message or that of the first file that cannot be read; never with a partial result.
std::expected<core::Json, std::string> find_runtime_web_probes(const ProjectSpace& project);

}  // namespace kovra::runtime
