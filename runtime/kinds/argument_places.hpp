// The places an operation's arguments name for the package tool they are given to: the values of the
// options, and the operands, through which the tool reads or writes a folder, a file or a
// configuration, or starts a program. One table says, per tool, which options those are and how
// their names and values are spelled; every other argument (a URL path, a name, the arguments the
// project's own program gets after "--") is the tool's or the program's own business and passes.
// What follows "--" of a command that hands it to another tool ("cargo rustc --": the compiler) is
// read by that tool's own rules.
//
// A place must resolve inside the project. The operation boundary looks at the places' texts alone;
// the executor check follows the same places on the disk, so a link or a mount on the way cannot lead
// out either. Both take the places from here, so the two checks cannot drift apart.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::runtime {

// One way of reading an argument's value as a path, relative to the folder the tool runs in. A value
// may be read several ways (a quoted text, a "file:" address, the part after "=", the parts of a
// comma list); every reading must stay inside.
struct NamedPlace {
  std::string path;
  // A program the tool starts: a bare name would be looked up on PATH, outside the project, so the
  // path must hold a "/" (or be a whole "$ROOT/" token, which the executor makes absolute).
  bool program = false;
  bool rooted = false;  // the argument was a whole "$ROOT/" token; `path` is what follows it
};

// Every place the arguments name for `tool` ("node", "vite", "pnpm", "yarn", "tsc", "npm", "cargo",
// "trunk" or "vitest"), or a short description when an argument cannot be read: a cargo "--config"
// value that is neither a file nor one readable setting, or an option whose value would be the
// run arguments' placeholder.
std::expected<std::vector<NamedPlace>, std::string> places_named_by(std::string_view tool,
                                                                    std::span<const std::string> arguments);

// Whether the place, read from `folder` (the working folder, relative to the project root: "" for
// the root), stays inside the project by its text: no absolute or home path, no climbing above the
// project root, no "${...}" for a tool to fill in, and a program named by a path.
bool place_stays_inside(const NamedPlace& place, std::string_view folder);

// Whether the folders the place passes through below the project root `root` are plain folders on
// the root's own device: no link and no mount on the way. A part that does not exist yet (a folder
// the build makes) ends the walk.
bool place_stays_on_disk(const NamedPlace& place, const std::string& root, std::string_view folder);

}  // namespace kovra::runtime
