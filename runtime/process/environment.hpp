// The environment of every child a run starts: only an allow-list of the application's variables
// passes (so proxies, Node options, Java homes and the like never reach a build), PATH holds only
// absolute folders, plus three fixed variables that keep tool output plain and the project's own: no
// colours from cargo, a dumb terminal, and no npm notice of its own updates (nor the registry request
// behind it).
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::runtime::process {

// True when the Unicode upper-case form of the name is on the allow-list.
bool is_allowed_child_env(std::string_view name);

// Builds the block from the given "NAME=value" entries (in the system's order): the allowed ones,
// then CARGO_TERM_COLOR=never, TERM=dumb and NPM_CONFIG_UPDATE_NOTIFIER=false, stably sorted by
// upper-cased name as UTF-8 bytes.
// Names and values are copied exactly as read, but for PATH: only its absolute folders are kept (an
// empty entry, "." or another relative one would find programs wherever a program runs), and PATH is
// left out when none is left.
std::vector<std::string> build_child_environment_from(std::span<const std::string> entries);

// The same over the application's environment at the moment of the call.
std::vector<std::string> build_child_environment();

}  // namespace kovra::runtime::process
