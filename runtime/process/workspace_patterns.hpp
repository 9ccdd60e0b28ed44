// The folders a Node workspace names, as the package managers read them: the patterns of the
// "workspaces" of a package.json (npm, yarn) and of the "packages" list of a pnpm-workspace.yaml, and
// how a pattern matches a folder. Pure text work: the folders themselves are listed by the caller.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kovra::runtime::process {

// One pattern, split into the folder names it matches in turn ("packages/*" is {"packages", "*"});
// a leading "./" and empty parts are dropped. `negated` for a pattern written with a leading "!",
// which takes the folders it matches out again.
struct WorkspacePattern {
  std::vector<std::string> parts;
  bool negated = false;
};

// The patterns of a parsed package.json's "workspaces": a list of texts, or an object whose
// "packages" is one. Braces are expanded ("apps/{web,api}" is two patterns); a pattern that is
// absolute or climbs with ".." names no folder of the project and is left out.
std::vector<WorkspacePattern> npm_workspace_patterns(const core::Json& manifest);

// The patterns of the "packages" list of a pnpm-workspace.yaml (a block list or a flow list, quoted
// or not, comments allowed), read by the same rules.
std::vector<WorkspacePattern> pnpm_workspace_patterns(std::string_view yaml);

// Whether one folder name matches one part of a pattern: "*" any run of characters, "?" one,
// "[abc]" / "[a-z]" / "[!a]" one of a set. A name starting with "." is matched only by a part that
// starts with "." too, as the package managers' globs do.
bool workspace_part_matches(std::string_view part, std::string_view name);

// Whether a project-relative folder, split into its names, matches a whole pattern; a "**" part
// matches any number of folders, none included.
bool workspace_pattern_matches(const WorkspacePattern& pattern, const std::vector<std::string>& folder);

}  // namespace kovra::runtime::process
