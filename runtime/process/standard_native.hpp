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
#include "runtime/kinds/standard_project.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// The limit's own words first, then how many sources were found and what counts as one, then what a
// user can do: the limit is the application's, not the project's, so the panel says where it stops
// and how a larger project still runs. The count takes every source Build names, of the three
// languages together: C++ headers, and the files too large or not UTF-8 to be sent to the check.
inline constexpr std::string_view kTooManyStandardSources = "โปรเจกต์มาตรฐานเกิน 128 source files";
std::string too_many_standard_sources(std::size_t found);
// Whether a facts collection failed for that limit: its message is too_many_standard_sources's.
inline bool is_too_many_standard_sources(std::string_view message) {
  return message.starts_with(kTooManyStandardSources);
}

// JSON null when the project holds no C++, Java or Python source; otherwise
// {"configuration", "files", "python_environment", "schema_version": 1, "tools"} with members in
// byte order. "files" describes every source Build, Test and Run name, in byte order of the paths:
// the catalogue's, and those it cannot hold but a command may name (runtime/kinds/held_sources.hpp),
// each of the latter with the hash of all its bytes and "sent": false; a source too large to parse or
// not UTF-8 is "syntax_valid" false, and its entries are those the reading without the grammar finds
// (none for Java and Python). Fails, with the underlying message and no partial facts, when the scan, a
// source's or the project file's read, or the Python environment read fails, and with
// too_many_standard_sources past 128 sources. Sources that do not parse, a project file that is not JSON and
// missing toolchains are facts, not failures.
std::expected<core::Json, std::string> collect_standard_facts(const ProjectSpace& project);

// The same from a scan the caller made, so that one walk of the project gives both the facts and
// the file list they are checked against.
std::expected<core::Json, std::string> collect_standard_facts(const ProjectSpace& project,
                                                              const CatalogSnapshot& scan);

}  // namespace kovra::runtime
