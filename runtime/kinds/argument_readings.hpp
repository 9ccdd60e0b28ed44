// The ways a tool may read one argument's value as a place: the value itself, the path of a "file:"
// address, the part after "=", the parts of a comma list, a linker's options word by word, a package
// reference at every level of its name and aliases, a pnpm selector; and how it reads a module's
// name: as code, as a path, or as a package's name. The argument boundary
// (argument_places.hpp) takes every reading of a value that names a place, and every one must stay
// inside the project, so a tool that reads the value another way than expected still cannot leave.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kinds/argument_places.hpp"

namespace kovra::runtime::argument_readings {

// The text without one pair of surrounding quotes (" or ').
std::string_view unquoted(std::string_view text);

// The text without white space at either end.
std::string_view trimmed(std::string_view text);

// The words of a text, split at white space.
std::vector<std::string_view> words(std::string_view text);

// A value as a path: itself (without one pair of quotes), the path of a "file:" address, the part
// after the first "=" (KEY=VALUE settings), and each part of a comma list. `program` and `rooted`
// mark the value itself (NamedPlace).
void add_readings(std::string_view value, bool program, bool rooted, std::vector<NamedPlace>& out);

// A program with its arguments, as one text: the first word is the program.
void add_command_readings(std::string_view text, std::vector<NamedPlace>& out);

// Options for the linker, as one text: each word, what follows a one-letter option ("-B/x/", "-L/x"),
// a response file ("@/x"), and each part of a comma list ("-Wl,-rpath,/x").
void add_linker_readings(std::string_view text, std::vector<NamedPlace>& out);

// A package reference as the package managers read one: a path, the rest after a package name and
// "@" ("x@/y", "x@ file:../y"), and whatever follows a protocol that names a place on this machine
// anywhere in it ("x@npm:y@npm:z@link:../z").
void add_package_readings(std::string_view ref, std::vector<NamedPlace>& out);

// A pnpm selector: a name pattern or a folder, with "!", "...", "^" around it, a folder in braces
// ("{../x}"), a git reference in brackets.
void add_selector_readings(std::string_view selector, std::vector<NamedPlace>& out);

// Whether a module a tool loads is given as code rather than a file or a package: an address with
// a protocol other than "file:" and "node:" ("data:text/javascript,...", "https://...").
bool names_code(std::string_view module);

// Whether a module a tool loads is given as a path rather than by a package's name: relative to the
// folder ("./x", "../x"), absolute, in the home folder, or a "file:" address.
bool names_path(std::string_view module);

// The package's name and the path below it in a bare module name ("@scope/name/sub" is "@scope/name"
// and "sub"); false when it is no package's name: an empty, "." or ".." part, a "\", or a character
// no package name has.
bool split_package_name(std::string_view name, std::string& package, std::string& subpath);

}  // namespace kovra::runtime::argument_readings
