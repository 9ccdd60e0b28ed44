// The temporary folder of the steps this application session runs: TMPDIR, TMP and TEMP of every
// program a step starts. Tools keep code there under names anyone can guess (a test runner's cache
// of transformed sources is /tmp/jest_<uid in base 36> by default), so it is never a folder others
// may write, such as /tmp: one folder per session, "steps-<pid>-<start>" (the process's tag,
// platform/process/owner_tag.hpp) in the private cache folder (private_cache_folder(): closed to
// others up to "/", 0700), made 0700 when first needed and kept while the application runs, so the
// tools' caches last from press to press. The folders of sessions that ended without removing theirs
// (a crash, a kill) are removed when a session makes its own; the ordered exit removes the session's
// own. Whatever lies there is judged before every start like every other place the tools reach
// (runtime/process/tool_places.hpp); this module only makes, finds and removes the folder.
#pragma once
#include <expected>
#include <filesystem>
#include <string_view>

namespace kovra::platform::folders {

inline constexpr std::string_view kStepTempPrefix = "steps-";

// This session's folder: made 0700 in the private cache folder when missing (the cache folder is
// then made or judged as private_cache_folder() does, and the folders of ended sessions beside it
// are removed); a real folder of this user, not a link. An existing folder is handed back as it is:
// the check before each start judges who may change it. errno when it cannot be had: ENOENT when no
// cache folder is known, EPERM when a folder above it is one others may change or when something
// not a real folder of this user stands in its place.
std::expected<std::filesystem::path, int> step_temp_folder();

// Where this session's folder is, only resolved (for messages); ENOENT when no cache folder is known.
std::expected<std::filesystem::path, int> step_temp_folder_location();

// The folder of the session tagged `tag` in the cache folder `cache`, which exists: made 0700 when
// missing, and then the folders of ended sessions in `cache` removed. step_temp_folder() in a folder
// and for a session of the caller's choice.
std::expected<std::filesystem::path, int> step_temp_folder_in(const std::filesystem::path& cache,
                                                              std::string_view tag);

// Removes this session's folder with everything in it (folders a tool left without write permission
// included; links are removed, never followed). For the ordered exit; a failure leaves what could not
// be removed to the next session's clean-up.
void remove_step_temp_folder();

}  // namespace kovra::platform::folders
