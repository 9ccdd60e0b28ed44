// The project writer: the one way the application changes files inside a Project Space.
//
// It writes a set of whole files that are all new (create) or all existing (modify). Before the
// first byte it checks the disk, the root identity and every folder on the way, opens and checks
// every target, and reads every original it will replace, comparing it with the hash the caller
// expects (for a plan, the content the user saw in the diff). On any failure, and on cancellation,
// it puts back what it changed and reports whether that worked.
//
// Each file is replaced atomically: the new content goes to a hidden temporary file in the target's
// own folder (".kovra-write-<pid>-<start>-<hex>.tmp", marked with the writing process), is flushed and
// read back, and is renamed over the target only
// after the target is confirmed to be the same, unchanged file that was checked (a new file is renamed
// into a name that must still be free). Every changed folder is flushed once its renames are done. A
// crash at any moment leaves every file either wholly old or wholly new (or absent, for a new one); a
// leftover temporary file is hidden from the Project Space listing and removed by the next write in
// its folder once the process that made it has ended (another instance may be writing there). Rollback
// restores originals the same way (and removes created files), and new content keeps the replaced file's
// permission bits, and its owner, group, extended attributes and ACLs where the process may set them
// (platform/fs/metadata.hpp). Originals are held in memory only.
//
// One exception: a writable file in a folder that refuses new files (the user may write the file but
// not the folder) cannot be replaced by a rename. Such a file is written in place through its checked
// handle (write from the start, set the end of file, flush, read back), after the same identity and
// content checks, and restored the same way; a crash in the middle of that write can leave it torn.
//
// Writes into one project take turns, across every window (process) of the application: a write holds
// the project's write lock (runtime/files/project_lock.hpp, a lock only this user's processes can
// take) from the check of its first original to its last rename or rollback, so of two writes made
// from the same original the second finds the file changed and is refused. A write waits up to 30
// seconds for its turn (a cancel ends the wait), then is refused with nothing written.
//
// The writer blocks; callers run it on the task pool.
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/syscalls.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/files/plan_validation.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::runtime {

// Writes `files` (non-empty, already checked by the caller) into the project. The first file decides
// the mode: without `original_content_hash` every file is created, with it every file is replaced
// and must still hash to it. `cancel` may be null; when given it ends the wait for the project's
// write lock and is polled before anything is opened, before each open, before each write and after
// the last write, and a cancel rolls the whole write back. Returns the relative paths written, in plan order.
// `sys` is the system-call seam; only tests pass their own.
std::expected<std::vector<std::string>, WriteError> secure_apply(
    const ProjectRoot& project, std::span<const PlanFile> files, const core::CancellationToken* cancel,
    platform::fs::Syscalls& sys = platform::fs::real_syscalls());

// An approved plan: validate_apply_plan, then secure_apply.
std::expected<std::vector<std::string>, WriteError> apply_plan_files(
    const ProjectRoot& project, std::span<const PlanFile> files, const core::CancellationToken* cancel,
    platform::fs::Syscalls& sys = platform::fs::real_syscalls());

// The files of a raw draft import: validate_import_plan, then only into an empty root folder (a
// hidden entry counts), then secure_apply in create mode. An import that fails and is put back
// completely also takes away the folders it made (only those, and only while empty), so the target
// is as it was and ready for another try; a folder someone else made meanwhile stays.
std::expected<std::vector<std::string>, WriteError> write_import_files(
    const ProjectRoot& project, std::span<const PlanFile> files, const core::CancellationToken* cancel,
    platform::fs::Syscalls& sys = platform::fs::real_syscalls());

// What a write cancelled before it wrote anything answers (also while it waited for the project's
// write lock); callers that end such a write earlier, on the same cancel, say the same.
inline constexpr std::string_view kMsgWriteCancelledBefore = "ยกเลิก Apply ก่อนเขียนไฟล์";
// What a write cancelled once it had begun answers: every file it had replaced is put back.
inline constexpr std::string_view kMsgWriteCancelledAfter = "ยกเลิก Apply และคืนไฟล์เดิม";

// The names the writer gives its temporary files: the prefix, the writing process's tag
// (platform/process/owner_tag.hpp), "-", 32 lower-case hex digits and the suffix.
inline constexpr std::string_view kWriterTempPrefix = ".kovra-write-";
inline constexpr std::string_view kWriterTempSuffix = ".tmp";
bool is_writer_temp_name(std::string_view name);
// The tag of the process that made a writer temporary file of this name; nothing for another name.
std::optional<std::string_view> writer_temp_owner(std::string_view name);

}  // namespace kovra::runtime
