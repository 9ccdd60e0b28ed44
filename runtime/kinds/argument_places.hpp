// The places an operation's arguments name for the package tool they are given to, read by the
// tool's own rules from one allow-list (argument_options.hpp): the values of the options, and the
// operands, through which the tool reads or writes a folder, a file or a configuration, or starts a
// program. An option, a command or a setting the list does not know is refused, and so is one that
// hands the tool code or a command line to run; values that name no place (a URL path, a name) and
// the arguments the project's own script or program gets (after "npm run build --", "cargo run --")
// pass. What a tool hands on to another program (the compiler's options after "cargo rustc --", in a
// "--config" rustflags setting, node's options in npm's --node-options, the tool "npm exec" runs) is
// read by that program's own rules.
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
// "trunk" or "vitest"), or the reason they are refused, a short Thai text that names the option,
// command, setting or program and the tool: one the list does not know, one that hands the tool code
// to run, a cargo "--config" value that is neither a file nor one readable setting, or an option
// whose value would be the run arguments' placeholder.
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
