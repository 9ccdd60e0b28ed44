// Where the command-line script of a package manager installed beside Node.js lies. npm and yarn keep
// theirs at one path ("bin/npm-cli.js", "bin/yarn.js"); pnpm has moved its own between releases
// ("bin/pnpm.cjs" up to 10, "bin/pnpm.mjs" in 11, a native program in 12 that keeps "bin/pnpm.mjs" as
// its Node.js entry), so pnpm's is read from its package's own package.json. `resolve_package_manager`
// (typescript_runtime.hpp) searches the folders; this module answers for one installed package.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::runtime {

// Most bytes of a package's package.json that is read for its command.
inline constexpr std::size_t kPackageManifestLimit = 1024 * 1024;

// pnpm's Node.js entry where its package.json names a native program for the command: the script that
// finds that program and hands over to it.
inline constexpr std::string_view kPnpmNodeEntry = "bin/pnpm.mjs";

// The real path of the script that starts the package's `command` under Node.js, for the package
// installed (by its real path) at `package_folder`: the file its package.json's "bin" names for the
// command (a text "bin" names the package's own command, which pnpm's is), when that is a ".cjs",
// ".mjs" or ".js" file; else kPnpmNodeEntry. The script must be a regular file inside the package, by
// real path. Nothing when the package.json cannot be read (missing, larger than
// kPackageManifestLimit, not JSON) or names no such command, or the script does not pass.
std::optional<std::string> package_command_script(const std::string& package_folder,
                                                  std::string_view command);

}  // namespace kovra::runtime
