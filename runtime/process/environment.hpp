// The environment of every child a run starts: only an allow-list of the application's variables
// passes (so proxies, Node options, Java homes and the like never reach a build), PATH holds only
// absolute folders, plus three fixed variables that keep tool output plain and the project's own: no
// colours from cargo, a dumb terminal, and no npm notice of its own updates (nor the registry request
// behind it). The temporary folder is the session's private folder of steps (step_temp.hpp) in
// TMPDIR, TMP and TEMP alike, whatever the application's own TMPDIR says: tools keep code there.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::runtime::process {

// True when the Unicode upper-case form of the name is on the allow-list.
bool is_allowed_child_env(std::string_view name);

// Builds the block from the given "NAME=value" entries (in the system's order): the allowed ones,
// then CARGO_TERM_COLOR=never, TERM=dumb, NPM_CONFIG_UPDATE_NOTIFIER=false, and TEMP, TMP and TMPDIR
// naming `temp_folder` (none for an empty one: a block only judged, never handed to a child), stably
// sorted by upper-cased name as UTF-8 bytes.
// Names and values are copied exactly as read, but for PATH: only its absolute folders are kept (an
// empty entry, "." or another relative one would find programs wherever a program runs), and PATH is
// left out when none is left.
std::vector<std::string> build_child_environment_from(std::span<const std::string> entries,
                                                      std::string_view temp_folder);

// Why a block has no temporary folder: the refusal naming what is not started, and the block without
// one, which the check before a start still judges, so that what else would refuse the start (a home
// folder others may change, say, which the cache folder lies in) is said first. It is never handed
// to a child.
struct NoStepTemp {
  std::string refusal;
  std::vector<std::string> judged;
};

// The same over the application's environment at the moment of the call, with the session's folder
// of steps, made when missing; when that folder cannot be had, why (naming `what`, the tool or the
// steps the panel speaks of, as not started).
std::expected<std::vector<std::string>, NoStepTemp> build_child_environment(std::string_view what);

}  // namespace kovra::runtime::process
