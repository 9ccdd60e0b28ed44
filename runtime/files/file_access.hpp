// Handle-checked access to the files of a Project Space.
//
// Every project file is reached through folder descriptors, never by re-resolving a path string:
//   * the folder chain from "/" down to the target's folder is opened one component at a time,
//     each component relative to its parent's descriptor, without following a symbolic link, and
//     each must be a real folder (`lock_folder_chain`);
//   * below the project root no folder may be a mount point: the chain never crosses into another
//     mount (a network or FUSE file system, a bind mount) that the root's own check would refuse;
//   * the project root that the chain reaches must be the very folder that was opened as the
//     Project Space: its (st_dev, st_ino, birth time) is compared with the RootIdentity captured at
//     opening (`check_root_identity`);
//   * the file itself is opened with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
//     RESOLVE_NO_MAGICLINKS) and O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, then fstat'ed: it must be a
//     regular file with exactly one link. FIFOs, sockets and devices are refused before anything
//     reads from them, so nothing here can block on a special file.
// Reads are bounded before they start (maximum + 1 bytes) and refused above their limit, never cut.
//
// Linux has no sharing modes: holding a folder descriptor does not stop another program from
// renaming or deleting the folder. What the held descriptors do guarantee is that everything after
// the check happens in the folders that were checked, and the writer re-checks a target's identity
// before it replaces it.
//
// All functions block; run them on the task pool. Messages are the user-facing Thai texts.
//
// Readers built on top of this (the Project Space scan and preview, evidence, static serving):
//   - `open_checked(project, path, maximum)` returns the whole content of one project file, or a
//     message. It applies the project path rule itself.
//   - `read_manifest_checked(project, path, hash)` returns a ManifestLock that keeps the checked
//     file and its folders open while a run depends on them; its `content` is the checked bytes.
//   - `open_project_root_handle(folder)` gives the RootIdentity to keep in the Project Space record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/checked.hpp"
#include "platform/fs/syscalls.hpp"
#include "platform/fs/unique_fd.hpp"
#include "runtime/files/plan_validation.hpp"

namespace kovra::runtime {

// The identity of the Project Space root folder: its volume (st_dev), its file number on that
// volume (st_ino) and, where the file system reports it, its birth time: ext4 gives a folder made
// again under the same name the freed inode number at once, and only the birth time tells the two
// apart. Captured when the folder is opened; every checked access compares the folder it reached
// with it.
struct RootIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::int64_t> birth_ns;
  friend bool operator==(const RootIdentity&, const RootIdentity&) = default;
};

// What checked access needs of an open Project Space: its canonical absolute root path and the
// identity captured when it was opened.
struct ProjectRoot {
  std::string root;
  RootIdentity identity;
};

// Most bytes of a manifest or configuration file that a run depends on.
inline constexpr std::size_t kManifestByteLimit = 1'500'000;

// Open folder descriptors of one operation, keyed by the folder's absolute path ("/" separated,
// no trailing slash). Dropping the value closes them all. Never shared between threads.
class FolderLocks {
 public:
  // The descriptor held for `folder`, or -1. `folder` is compared after normalization.
  int find(std::string_view folder) const;
  bool holds(std::string_view folder) const { return find(folder) >= 0; }
  std::size_t size() const { return held_.size(); }
  // The folders that lock_folder_chain itself created, in the order made (a parent before its
  // children): the only folders a write may ever take away again.
  const std::vector<std::string>& made() const { return made_; }

 private:
  // Set once the chain has reached the project root (`check_root_identity`, `lock_target_dir`):
  // folders below it must be on the root's own mount.
  std::string project_root_;
  friend std::expected<void, WriteError> lock_folder_chain(FolderLocks&, std::string_view, bool,
                                                           platform::fs::Syscalls&);
  friend std::expected<void, WriteError> check_root_identity(FolderLocks&, const ProjectRoot&,
                                                             std::string_view, platform::fs::Syscalls&);
  friend std::expected<void, std::string> lock_target_dir(FolderLocks&, std::string_view);
  std::map<std::string, platform::fs::UniqueFd, std::less<>> held_;
  std::vector<std::string> made_;
};

// The file of a run's manifest, checked and kept open with its folders for as long as the run
// needs it unchanged. `content` holds the exact bytes that matched the expected hash.
struct ManifestLock {
  FolderLocks folders;
  platform::fs::UniqueFd file;
  std::string content;
};

// The caller-owned slot that keeps "Trunk.toml" open once it has been checked.
struct ConfigSlot {
  platform::fs::UniqueFd file;
};

// Refuses a project whose root is not on a local disk. A root that is not an absolute path gives
// "Apply ต้องใช้ local disk"; one written with the network form "//host/..." gives the "local project
// only" text; a file system outside the local allow-list (NFS, SMB, FUSE, ...) or one that cannot be
// asked gives "Apply ไม่รองรับ network/mapped remote drive".
std::expected<void, WriteError> check_local_drive(std::string_view root);

// The components of a "/"-separated project path, empty ones included (callers refuse those).
std::vector<std::string_view> split_project_path(std::string_view path);

// True when `path` is `base` or lies below it, compared by whole components (both lexically normal).
bool path_within(const std::filesystem::path& base, const std::filesystem::path& path);

// Opens and holds every folder from "/" down to `folder` (an absolute path), the top first, reusing
// folders that `locks` already holds. With `create`, a missing `folder` itself (only the last one;
// the parents are locked without creation) is made and its parent flushed. Refuses a link or a
// non-folder anywhere on the way, and below the project root that `locks` has reached, a mount
// point. On failure the folders above stay in `locks`.
std::expected<void, WriteError> lock_folder_chain(
    FolderLocks& locks, std::string_view folder, bool create,
    platform::fs::Syscalls& sys = platform::fs::real_syscalls());

// Locks the chain to the project root and compares the root reached with project.identity. A
// different folder gives `replaced_message`; the root stays held in `locks` afterwards.
std::expected<void, WriteError> check_root_identity(
    FolderLocks& locks, const ProjectRoot& project, std::string_view replaced_message,
    platform::fs::Syscalls& sys = platform::fs::real_syscalls());

// fstat of an open descriptor, or "ตรวจ handle ของไฟล์ไม่ได้".
std::expected<platform::fs::FileInfo, WriteError> file_identity(
    int fd, platform::fs::Syscalls& sys = platform::fs::real_syscalls());

// The RootIdentity of an open folder, or "ตรวจ handle ของไฟล์ไม่ได้".
std::expected<RootIdentity, WriteError> root_identity(
    int fd, platform::fs::Syscalls& sys = platform::fs::real_syscalls());

// The identity of a folder about to become a Project Space: it must be a real folder, not a link.
// Nothing stays open.
std::expected<RootIdentity, std::string> open_project_root_handle(std::string_view folder);

// open_checked's message for a file that was replaced by another one (a save renaming its new
// version into place) while it was read, twice in a row.
inline constexpr std::string_view kMsgFileReplacedWhileRead = "ไฟล์เปลี่ยนระหว่างอ่าน กรุณาลองใหม่";

// The whole content of one project file, at most `maximum` bytes. The path must pass the project
// path rule (file kinds aside); the root must still be the project's; folders and the file must not
// be links; the file must be a regular file with one link. A file replaced while it was read is read
// once more by its name. A file over the maximum is refused with its path, its size and the limit.
// Everything is released on return. `sys` is the system-call seam.
std::expected<std::string, std::string> open_checked(
    const ProjectRoot& project, std::string_view relative_path, std::size_t maximum,
    platform::fs::Syscalls& sys = platform::fs::real_syscalls());

// Many checked reads of one Project Space, for the scan: the folder chain is locked and the root's
// identity compared once, when the reader is made, and each file is then opened with one openat2
// beneath the root's descriptor (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS |
// RESOLVE_NO_XDEV): the kernel's own form of the folder-by-folder check, refusing links, "..",
// anything outside the root and other mounts at every component. A file that this quick path does
// not read cleanly (refused, not a plain file, replaced while read, an old kernel) is read again
// with open_checked, so every refusal and every message is exactly open_checked's.
class ProjectFileReader {
 public:
  // Locks the chain down to the root and compares its identity. A failure is kept and given by
  // every read after its path test, where open_checked would give it.
  explicit ProjectFileReader(const ProjectRoot& project,
                             platform::fs::Syscalls& sys = platform::fs::real_syscalls());

  // The result of open_checked(project, relative_path, maximum), the bytes in `out` (its storage is
  // reused; it is left empty on failure). Safe to call from several threads at once.
  std::expected<void, std::string> read(std::string_view relative_path, std::size_t maximum,
                                        std::string& out) const;

  // True when the file opens beneath the root as a plain file of `size` bytes, so that read() with
  // a maximum of at least `size` would give its bytes; false says nothing, and read() tells. For a
  // caller that needs to know only that a file can be read, at the cost of an open.
  bool opens_as_plain_file(std::string_view relative_path, std::uint64_t size) const;

 private:
  // True when the quick path read the whole file (or found it over the maximum) without doubt;
  // `size` is then the file's length when it was opened.
  bool read_beneath(std::string_view relative_path, std::size_t limit, std::string& out,
                    std::uint64_t& size) const;

  ProjectRoot project_;
  platform::fs::Syscalls* sys_;
  FolderLocks locks_;  // held, never changed after construction
  std::optional<std::string> root_failure_;
  int root_ = -1;  // the root's descriptor, owned by locks_
};

// Reads a manifest a run depends on and requires it to hash to `expected_hash` and to be at most
// 1,500,000 bytes. The path must stay inside the project: an absolute path or a ".", ".." or empty
// component is refused before anything is opened.
std::expected<ManifestLock, std::string> read_manifest_checked(const ProjectRoot& project,
                                                               std::string_view relative_path,
                                                               std::string_view expected_hash);

// Checks "Trunk.toml" in the project root against `expected_hash`; on success the slot keeps the
// file open (a handle it held before is closed). On failure the slot keeps what it held.
std::expected<void, std::string> read_trunk_config(ConfigSlot& slot, const ProjectRoot& project,
                                                   std::string_view expected_hash);

// Makes sure `<project_root>/target` exists as a real folder and holds it and every folder above it
// in `locks` for as long as the caller keeps them.
std::expected<void, std::string> lock_target_dir(FolderLocks& locks, std::string_view project_root);

// Folder-path helpers shared with the writer.
namespace path_text {
// Absolute, "/"-separated, no empty, "." or ".." component; returns the normal form ("/" for the
// top, no trailing slash) or nothing.
std::optional<std::string> normalize_folder(std::string_view folder);
std::string join(std::string_view folder, std::string_view name);
}  // namespace path_text

}  // namespace kovra::runtime
