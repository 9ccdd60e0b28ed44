// The temporary folder every program of a step gets (TMPDIR, TMP and TEMP): this session's private
// folder of steps (platform/folders/step_temp.hpp), never the desktop's own TMPDIR, nor /tmp, where
// another user may have made the folder a tool caches its code in under a name anyone can guess.
// When the folder cannot be had, nothing starts with a shared one in its place: the refusal says what
// was not made, why, and what to do.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace kovra::runtime::process {

// The folder's path, made when missing; else the refusal that names `what` (a tool, or the steps the
// panel speaks of) as not started.
std::expected<std::string, std::string> step_temp_folder_for(std::string_view what);

// The refusal when the folder at `location` (empty: no cache folder is known) could not be had for
// `error` (errno), naming `what` as not started.
std::string step_temp_refusal(const std::string& location, int error, std::string_view what);

}  // namespace kovra::runtime::process
