#include "runtime/files/writer.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <set>

#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "platform/folders/folders.hpp"
#include "platform/fs/checked.hpp"
#include "platform/fs/folder_entries.hpp"
#include "platform/fs/metadata.hpp"
#include "platform/fs/no_replace.hpp"
#include "platform/process/owner_tag.hpp"
#include "runtime/files/project_lock.hpp"

namespace kovra::runtime {
namespace fs = platform::fs;

namespace {

constexpr std::size_t kOriginalsLimit = 1'500'000;
// Read-back bound: a content longer than this never verifies.
constexpr std::size_t kReadBackLimit = 1'500'001;

constexpr std::string_view kMsgCancelledBefore = kMsgWriteCancelledBefore;
constexpr std::string_view kMsgCancelledAfter = kMsgWriteCancelledAfter;
constexpr std::string_view kMsgWriterRootReplaced = "โฟลเดอร์โปรเจกต์ถูกแทนที่ กรุณาเปิดโปรเจกต์ใหม่";
constexpr std::string_view kMsgBadPath = "เส้นทาง Apply ไม่ถูกต้อง";
constexpr std::string_view kMsgOutside = "Apply อยู่นอก Project Space";
constexpr std::string_view kMsgCannotCreate = "สร้างไฟล์ใหม่ไม่ได้ มีไฟล์อยู่แล้วหรือถูกล็อก";
constexpr std::string_view kMsgCannotOpen = "ไฟล์เดิมไม่พร้อมเขียน กรุณาตรวจ Project Space";
// Why an existing file could not be opened for writing, after kMsgCannotOpen and the file's path: it
// belongs to another user who has not let this one write it, or it is read-only to its owner.
constexpr std::string_view kMsgWhySeparator = " · ";
constexpr std::string_view kMsgOtherOwner = " เป็นของผู้ใช้อื่น (";
constexpr std::string_view kMsgOtherOwnerSuffix =
    ") และผู้ใช้นี้ไม่มีสิทธิ์เขียน · ให้เจ้าของไฟล์เปลี่ยนสิทธิ์หรือเจ้าของไฟล์นี้ แล้วลองอีกครั้ง";
constexpr std::string_view kMsgReadOnly = " เป็นไฟล์อ่านอย่างเดียว (สิทธิ์ ";
constexpr std::string_view kMsgReadOnlySuffix = ") · เพิ่มสิทธิ์เขียนให้ไฟล์นี้ (chmod u+w) แล้วลองอีกครั้ง";
constexpr std::string_view kMsgReadOnlyMount = " อยู่บนระบบไฟล์ที่ mount แบบอ่านอย่างเดียว";
constexpr std::string_view kMsgNotPlain = "Apply ปฏิเสธ link/hardlink/alias หรือไฟล์ที่ไม่ใช่ disk file";
constexpr std::string_view kMsgOriginalUnreadable = "อ่านต้นฉบับสำหรับ rollback ไม่ได้";
constexpr std::string_view kMsgChangedSinceDiff = "ไฟล์เปลี่ยนหลังดู Diff ยังไม่เขียน กรุณาส่งคำขอใหม่";
constexpr std::string_view kMsgRecovery = "Apply ไม่ครบและ rollback บางไฟล์ไม่สำเร็จ กรุณาตรวจไฟล์ใน Project Space";
constexpr std::string_view kMsgWriteFailed = "เขียนไฟล์ไม่สำเร็จ";
constexpr std::string_view kMsgSetSizeFailed = "ตั้งขนาดไฟล์ไม่สำเร็จ";
constexpr std::string_view kMsgFlushFailed = "ยืนยันการเขียนลง disk ไม่สำเร็จ";
constexpr std::string_view kMsgReadBackFailed = "ตรวจผลเขียนไม่ได้";
constexpr std::string_view kMsgMismatch = "ผลเขียนไม่ตรงกับแผน";
constexpr std::string_view kMsgWriterHandleInfo = "ตรวจ handle ของไฟล์ไม่ได้";
constexpr std::string_view kMsgWriterFileCount = "จำนวนไฟล์สำหรับ Apply ไม่ถูกต้อง";
constexpr std::string_view kMsgImportUnreadable = "ตรวจโฟลเดอร์นำเข้าไม่ได้";
constexpr std::string_view kMsgImportNotEmpty = "นำเข้าต้นร่างได้เฉพาะโฟลเดอร์ว่าง";
// Only this user's Kovra processes can hold the project's write lock: all that is known after the
// wait is that another write of Kovra into this project has not ended (in this window or another).
constexpr std::string_view kMsgOtherWriteRunning =
    "ยังไม่เขียนไฟล์: งานเขียนไฟล์อื่นของ Kovra ในโปรเจกต์นี้ยังไม่จบภายใน 30 วินาที กรุณาลองใหม่";
constexpr std::string_view kMsgWriteLockUnavailable = "ยังไม่เขียนไฟล์: ล็อกโปรเจกต์สำหรับเขียนไม่ได้";

// How long a write waits while another window writes into the same project. A write takes
// milliseconds; only a stuck or very large one holds the project this long.
constexpr std::chrono::milliseconds kWriteTurnWait{30'000};

WriteError error(std::string_view message) { return WriteError::create(std::string(message)); }

// The nine permission letters of a mode, as ls shows them ("r--r--r--").
std::string permission_text(mode_t mode) {
  std::string text = "---------";
  constexpr char kLetters[] = "rwx";
  for (int bit = 0; bit < 9; ++bit)
    if ((mode & (0400 >> bit)) != 0) text[static_cast<std::size_t>(bit)] = kLetters[bit % 3];
  return text;
}

// The refusal of an existing file the open for writing was denied (`failure`, its errno): which file,
// and why when the file itself says so: another user's file this one may not write, a file read-only
// to its owner, a read-only mount. Otherwise the refusal alone.
WriteError cannot_open(fs::Syscalls& sys, int dir, const std::string& name, std::string_view path,
                       int failure) {
  std::string why;
  if (failure == EROFS) {
    why = kMsgReadOnlyMount;
  } else if (failure == EACCES || failure == EPERM) {
    if (auto info = fs::describe_entry(sys, dir, name.c_str()); info && info->is_regular()) {
      if (info->owner != ::geteuid()) {
        why = std::string(kMsgOtherOwner) +
              platform::folders::account_name(info->owner).value_or(std::to_string(info->owner)) +
              std::string(kMsgOtherOwnerSuffix);
      } else if ((info->mode & S_IWUSR) == 0) {
        why = std::string(kMsgReadOnly) + permission_text(info->mode) + std::string(kMsgReadOnlySuffix);
      }
    }
  }
  if (why.empty()) return error(kMsgCannotOpen);
  return error(std::string(kMsgCannotOpen) + std::string(kMsgWhySeparator) + std::string(path) + why);
}

// One target of the write.
struct OpenedFile {
  int dir = -1;      // the held folder the target lives in (owned by the session's folder locks)
  std::string name;  // the target's name in that folder
  // Modify mode: the original target, open for reading and writing, held until the session ends.
  fs::UniqueFd handle;
  // Absent for a file this write creates; the checked bytes of the original otherwise.
  std::optional<std::string> original;
  bool written = false;  // set before the writer starts on this file
  mode_t mode = 0;       // permission bits the new content gets (the original's)
  fs::FileInfo checked;  // modify mode: the target as it was checked in the open pass
  // The file this write last put in place under `name`; what rollback must find there.
  std::optional<fs::FileInfo> placed;
};

struct ApplySession;
bool roll_back(ApplySession& session);

// A write in progress. Members are destroyed in reverse order: the files close before the folders.
struct ApplySession {
  explicit ApplySession(fs::Syscalls& s) : sys(s) {}
  ApplySession(const ApplySession&) = delete;
  ApplySession& operator=(const ApplySession&) = delete;
  // A session torn down unfinished (an exception in the middle of a write) still restores what it can.
  ~ApplySession() {
    if (!finished) roll_back(*this);
  }

  fs::Syscalls& sys;
  // The project's write lock (runtime/files/project_lock.hpp), released last, after every file and
  // folder of the write is closed again.
  fs::PrivateLock turn;
  FolderLocks folders;
  std::vector<OpenedFile> opened;
  std::set<int> changed_folders;  // folders whose entries changed since they were last flushed
  bool finished = false;
};

// The writer's mark and a random part: no two writers, in this process or another, pick one name.
std::string new_temp_name() {
  return std::string(kWriterTempPrefix) + platform::process::own_process_tag() + "-" +
         core::to_hex(core::random_bytes(16)) + std::string(kWriterTempSuffix);
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  TempFile(fs::Syscalls& sys, int dir) : sys_(sys), dir_(dir), name_(new_temp_name()) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_.valid() && !renamed_) {
      // Only the file this object made: the name could have been taken over in between.
      auto now = fs::describe_entry(sys_, dir_, name_.c_str());
      auto ours = fs::describe(sys_, fd_.get());
      if (now && ours && now->same_object(*ours)) sys_.unlink_at(dir_, name_.c_str());
    }
  }

  bool create(mode_t mode) {
    int fd = sys_.open_at(dir_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode,
                          fs::kResolveStrict);
    if (fd < 0) return false;
    fd_.reset(fd);
    return true;
  }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  void mark_renamed() { renamed_ = true; }

 private:
  fs::Syscalls& sys_;
  int dir_;
  std::string name_;
  fs::UniqueFd fd_;
  bool renamed_ = false;
};

// Moves the temporary file over the name, whatever is there. errno on failure.
std::expected<void, int> place_over(fs::Syscalls& sys, int dir, const std::string& temp,
                                    const std::string& name) {
  if (sys.rename_at(dir, temp.c_str(), dir, name.c_str(), 0) != 0) return std::unexpected(errno);
  return {};
}

int flush_retrying(fs::Syscalls& sys, int fd) {
  for (;;) {
    if (sys.flush(fd) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Writes `bytes` over the open original itself: from offset 0, the end of file set at their length,
// flushed and read back. Only for a writable file in a folder that refuses the temporary file; the
// name must still hold the file this write checked (or, when restoring, last left), unchanged since.
std::expected<void, WriteError> write_in_place(fs::Syscalls& sys, OpenedFile& entry, std::string_view bytes,
                                               const fs::FileInfo& expected) {
  auto now = fs::describe_entry(sys, entry.dir, entry.name.c_str());
  auto held = fs::describe(sys, entry.handle.get());
  if (!now || !held || !now->is_plain_file() || !now->unchanged_since(expected) || !now->same_object(*held)) {
    return std::unexpected(error(kMsgCannotOpen));
  }
  auto written = [&]() -> std::expected<void, WriteError> {
    if (!fs::write_all(sys, entry.handle.get(), bytes)) return std::unexpected(error(kMsgWriteFailed));
    if (sys.set_size(entry.handle.get(), static_cast<off_t>(bytes.size())) != 0) {
      return std::unexpected(error(kMsgSetSizeFailed));
    }
    if (flush_retrying(sys, entry.handle.get()) != 0) return std::unexpected(error(kMsgFlushFailed));
    auto back = fs::read_bounded(sys, entry.handle.get(), kReadBackLimit);
    if (!back) return std::unexpected(error(kMsgReadBackFailed));
    if (*back != bytes) return std::unexpected(error(kMsgMismatch));
    return {};
  }();
  // Whatever the write left under the name, finished or half done, is what rollback must find there.
  auto left = fs::describe(sys, entry.handle.get());
  entry.placed = left ? *left : *held;
  if (written && !left) return std::unexpected(error(kMsgWriterHandleInfo));
  return written;
}

// Replaces the content under entry.name with `bytes`: a temporary file in the same folder is written,
// flushed and read back; then the name is confirmed to still hold `expected` (or nothing, when
// `expected` is empty) and the temporary file is renamed over it. entry.placed is updated as soon as
// the rename has happened. The folder is added to `renamed_in`; the caller flushes those folders once
// all its renames are done (each file is whole either way; the folder flush makes the new names last).
std::expected<void, WriteError> write_and_verify(fs::Syscalls& sys, OpenedFile& entry, std::string_view bytes,
                                                 const std::optional<fs::FileInfo>& expected,
                                                 std::set<int>& renamed_in) {
  TempFile temp(sys, entry.dir);
  // A new file gets the usual permissions through the umask; a replacement keeps the original's.
  if (!temp.create(expected ? 0600 : 0666)) {
    // A folder the user may not write to can still hold a file the user may write: such a file is
    // written in place through its checked handle, as the atomic replace cannot be made there.
    const bool folder_refused = errno == EACCES || errno == EPERM;
    if (folder_refused && expected && entry.handle.valid())
      return write_in_place(sys, entry, bytes, *expected);
    return std::unexpected(error(kMsgWriteFailed));
  }
  if (expected) {
    // Owner, group, extended attributes and ACLs of the replaced inode go to the new one where this
    // process may set them; the permission bits follow, as a change of owner can clear some of them.
    fs::carry_over_metadata(entry.handle.get(), temp.fd());
    if (sys.set_mode(temp.fd(), entry.mode) != 0) return std::unexpected(error(kMsgWriteFailed));
  }
  if (!fs::write_all(sys, temp.fd(), bytes)) return std::unexpected(error(kMsgWriteFailed));
  if (flush_retrying(sys, temp.fd()) != 0) return std::unexpected(error(kMsgFlushFailed));
  auto back = fs::read_bounded(sys, temp.fd(), kReadBackLimit);
  if (!back) return std::unexpected(error(kMsgReadBackFailed));
  if (*back != bytes) return std::unexpected(error(kMsgMismatch));

  if (expected) {
    // The target must still be the file that was checked: nobody replaced, linked or changed it.
    auto now = fs::describe_entry(sys, entry.dir, entry.name.c_str());
    if (!now || !now->is_plain_file() || !now->unchanged_since(*expected)) {
      return std::unexpected(error(entry.original ? kMsgCannotOpen : kMsgCannotCreate));
    }
  }
  // A new file never replaces one that took its name after the check.
  auto moved =
      expected ? place_over(sys, entry.dir, temp.name(), entry.name)
               : fs::rename_no_replace(sys, entry.dir, temp.name().c_str(), entry.dir, entry.name.c_str());
  if (!moved) return std::unexpected(error(moved.error() == EEXIST ? kMsgCannotCreate : kMsgWriteFailed));
  temp.mark_renamed();
  renamed_in.insert(entry.dir);
  // Described after the rename, which itself changes the file's status time.
  auto placed = fs::describe(sys, temp.fd());
  if (!placed) {
    // The new content is in place but cannot be recognised again; rollback must not touch it blindly.
    entry.placed = fs::FileInfo{};
    return std::unexpected(error(kMsgWriterHandleInfo));
  }
  entry.placed = *placed;
  return {};
}

// Flushes every folder in which names were replaced, created or removed. True when all succeeded.
bool flush_folders(fs::Syscalls& sys, std::set<int>& folders) {
  bool all_done = true;
  for (int dir : folders) {
    if (!fs::flush_folder(sys, dir)) all_done = false;
  }
  folders.clear();
  return all_done;
}

// Puts back what the write changed, last opened first. A failed step does not stop the others.
bool roll_back(ApplySession& session) {
  bool all_done = true;
  for (auto it = session.opened.rbegin(); it != session.opened.rend(); ++it) {
    OpenedFile& entry = *it;
    if (!entry.placed) continue;  // nothing of this write is under the target's name
    const fs::FileInfo ours = *entry.placed;
    if (!entry.original) {
      // Created by this write: remove it, but only if it is still the file this write made.
      auto now = fs::describe_entry(session.sys, entry.dir, entry.name.c_str());
      if (!now || !now->unchanged_since(ours) || session.sys.unlink_at(entry.dir, entry.name.c_str()) != 0) {
        all_done = false;
        continue;
      }
      session.changed_folders.insert(entry.dir);
      entry.placed.reset();
    } else if (entry.written) {
      if (!write_and_verify(session.sys, entry, *entry.original, ours, session.changed_folders))
        all_done = false;
    }
  }
  if (!flush_folders(session.sys, session.changed_folders)) all_done = false;
  return all_done;
}

// Takes away the folders this write made, deepest first, once everything written in them is gone
// again: only a folder that is still the very one made here and is empty (a file or folder someone
// else put there keeps it, and its parents). Best effort.
void remove_made_folders(ApplySession& session) {
  const std::vector<std::string>& made = session.folders.made();
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const std::string& folder = *it;
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos || slash + 1 >= folder.size()) continue;
    const std::string parent = slash == 0 ? std::string("/") : folder.substr(0, slash);
    const std::string name = folder.substr(slash + 1);
    const int parent_fd = session.folders.find(parent);
    const int held = session.folders.find(folder);
    if (parent_fd < 0 || held < 0) continue;
    auto now = fs::describe_entry(session.sys, parent_fd, name.c_str());
    auto ours = fs::describe(session.sys, held);
    if (!now || !ours || !now->same_object(*ours)) continue;
    if (session.sys.remove_folder_at(parent_fd, name.c_str()) == 0) session.changed_folders.insert(parent_fd);
  }
  flush_folders(session.sys, session.changed_folders);
}

// Removes temporary files that a killed writer left in `dir`; runs only after a successful write. Best
// effort: a leftover is hidden from the Project Space listing anyway. A temporary file whose writer
// still runs (another instance of the application writing into the same folder, or another write of
// this one) is in use and stays.
void remove_leftover_temps(fs::Syscalls& sys, int dir) {
  int fd = sys.open_at(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, 0);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> leftovers;
  while (dirent* entry = ::readdir(listing)) {
    const auto owner = writer_temp_owner(entry->d_name);
    if (owner && platform::process::process_tag_ended(*owner)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : leftovers) {
    // A temporary file of this writer is a plain file with one name; anything else under such a
    // name was not made here and stays.
    auto info = fs::describe_entry(sys, dir, name.c_str());
    if (info && info->is_plain_file()) sys.unlink_at(dir, name.c_str());
  }
}

bool cancelled(const core::CancellationToken* cancel) { return cancel != nullptr && cancel->is_cancelled(); }

// Waits for this write's turn in the project: every write of every window of the application into one
// project holds the project's lock from the check of its first original to its last rename (or its
// rollback), so two writes made from the same original can never both be told they were written.
std::expected<void, WriteError> take_write_turn(ApplySession& session, const std::string& root,
                                                const core::CancellationToken* cancel) {
  auto lock = lock_project_for_writing(session.folders.find(root), kWriteTurnWait, cancel);
  if (lock) {
    session.turn = std::move(*lock);
    return {};
  }
  switch (lock.error().failure) {
    case fs::LockFailure::kCancelled:
      return std::unexpected(error(kMsgCancelledBefore));
    case fs::LockFailure::kBusy:
      return std::unexpected(error(kMsgOtherWriteRunning));
    case fs::LockFailure::kUnavailable:
      break;
  }
  // What stands in the way of the lock, and what to do about it, follows the refusal.
  return std::unexpected(error(std::string(kMsgWriteLockUnavailable) + lock.error().obstacle));
}

// Whether the folder of `fd` (taken over and closed) holds no entry at all, a hidden one included;
// nothing when it cannot be listed.
std::optional<bool> folder_is_empty(int fd) {
  DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
  if (listing == nullptr) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  const bool empty = platform::fs::holds_no_entries(listing);
  ::closedir(listing);
  return empty;
}

// True when the checked root holds no entry at all.
bool root_is_empty(const ApplySession& session, const std::string& root) {
  return folder_is_empty(::openat(session.folders.find(root), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
      .value_or(false);
}

// The write itself, once the drive is known local and the list non-empty: the root is still the folder
// the project opened, every folder is locked, every target opened and its original checked against its
// hash, and only then is anything written. Any error goes back to the caller, which rolls back.
std::expected<std::vector<std::string>, WriteError> run_write(ApplySession& session,
                                                              const ProjectRoot& project,
                                                              std::span<const PlanFile> files,
                                                              const core::CancellationToken* cancel,
                                                              bool into_empty_root) {
  fs::Syscalls& sys = session.sys;
  KOVRA_TRY_VOID(check_root_identity(session.folders, project, kMsgWriterRootReplaced, sys));
  const bool create_mode = !files.front().original_content_hash.has_value();
  const std::string root = *path_text::normalize_folder(project.root);
  KOVRA_TRY_VOID(take_write_turn(session, root, cancel));
  // An import checked the folder empty before it waited; another window may have filled it meanwhile.
  if (into_empty_root && !root_is_empty(session, root)) return std::unexpected(error(kMsgImportNotEmpty));

  // Folder pass: lock (and in create mode make) every folder down to each target. Opens no file.
  struct Target {
    std::string folder;
    std::string name;
  };
  std::vector<Target> targets;
  std::set<std::string> cleaned;
  for (const PlanFile& file : files) {
    const auto parts = split_project_path(file.relative_path);
    if (file.relative_path.empty() || parts.back().empty()) return std::unexpected(error(kMsgBadPath));
    if (file.relative_path.front() == '/') return std::unexpected(error(kMsgOutside));
    for (std::string_view part : parts) {
      if (part == "." || part == "..") return std::unexpected(error(kMsgOutside));
      if (part.empty() || part.find('\0') != std::string_view::npos)
        return std::unexpected(error(kMsgBadPath));
    }
    std::string folder = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      folder = path_text::join(folder, parts[i]);
      KOVRA_TRY_VOID(lock_folder_chain(session.folders, folder, create_mode, sys));
    }
    cleaned.insert(folder);
    targets.push_back({folder, std::string(parts.back())});
  }

  // Open pass: open and check every target, read and check every original.
  std::size_t originals_total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (cancelled(cancel)) return std::unexpected(error(kMsgCancelledBefore));
    OpenedFile entry;
    entry.dir = session.folders.find(targets[i].folder);
    entry.name = targets[i].name;
    if (create_mode) {
      // The name must be free now; the final rename refuses to replace anything that appears later.
      auto existing = fs::describe_entry(sys, entry.dir, entry.name.c_str());
      if (existing || existing.error() != ENOENT) return std::unexpected(error(kMsgCannotCreate));
      session.opened.push_back(std::move(entry));
      continue;
    }
    // Opened for writing, so that a read-only or busy file is refused before anything is written.
    int fd = sys.open_at(entry.dir, entry.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0,
                         fs::kResolveStrict);
    if (fd < 0) {
      const int failure = errno;
      if (failure == ELOOP || failure == EISDIR) return std::unexpected(error(kMsgNotPlain));
      return std::unexpected(cannot_open(sys, entry.dir, entry.name, files[i].relative_path, failure));
    }
    entry.handle.reset(fd);
    entry.original.emplace();
    session.opened.push_back(std::move(entry));
    OpenedFile& opened = session.opened.back();

    auto info = file_identity(opened.handle.get(), sys);
    if (!info) return std::unexpected(info.error());
    if (!info->is_plain_file()) return std::unexpected(error(kMsgNotPlain));
    for (std::size_t j = 0; j + 1 < session.opened.size(); ++j) {
      if (session.opened[j].checked.same_object(*info)) return std::unexpected(error(kMsgNotPlain));
    }
    opened.checked = *info;
    opened.mode = info->mode & 07777;

    auto bytes = fs::read_bounded(sys, opened.handle.get(), kOriginalsLimit + 1);
    if (!bytes) return std::unexpected(error(kMsgOriginalUnreadable));
    originals_total += bytes->size();
    if (originals_total > kOriginalsLimit) return std::unexpected(error(kMsgChangedSinceDiff));
    const auto& expected_hash = files[i].original_content_hash;
    if (!expected_hash || *expected_hash != core::sha256_label(*bytes)) {
      return std::unexpected(error(kMsgChangedSinceDiff));
    }
    opened.original = std::move(*bytes);
  }

  // Write pass.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (cancelled(cancel)) return std::unexpected(error(kMsgCancelledAfter));
    OpenedFile& entry = session.opened[i];
    entry.written = true;
    const std::optional<fs::FileInfo> expected =
        create_mode ? std::nullopt : std::optional<fs::FileInfo>(entry.checked);
    KOVRA_TRY_VOID(write_and_verify(sys, entry, files[i].content, expected, session.changed_folders));
  }
  if (!flush_folders(sys, session.changed_folders)) return std::unexpected(error(kMsgFlushFailed));
  // A cancel that arrived while the last file was verified still undoes the whole write.
  if (cancelled(cancel)) return std::unexpected(error(kMsgCancelledAfter));
  // Only a write that passed every check and is in place tidies its folders: a refused or rolled
  // back write leaves the project exactly as it found it.
  for (const std::string& folder : cleaned) remove_leftover_temps(sys, session.folders.find(folder));

  std::vector<std::string> written;
  written.reserve(files.size());
  for (const PlanFile& file : files) written.push_back(file.relative_path);
  return written;
}

}  // namespace

std::optional<std::string_view> writer_temp_owner(std::string_view name) {
  constexpr std::size_t kHexDigits = 32;
  if (!name.starts_with(kWriterTempPrefix) || !name.ends_with(kWriterTempSuffix)) return std::nullopt;
  const std::string_view middle = name.substr(
      kWriterTempPrefix.size(), name.size() - kWriterTempPrefix.size() - kWriterTempSuffix.size());
  if (middle.size() < kHexDigits + 2 || middle[middle.size() - kHexDigits - 1] != '-') return std::nullopt;
  const std::string_view hex = middle.substr(middle.size() - kHexDigits);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  const std::string_view owner = middle.substr(0, middle.size() - kHexDigits - 1);
  if (!platform::process::is_process_tag(owner)) return std::nullopt;
  return owner;
}

bool is_writer_temp_name(std::string_view name) { return writer_temp_owner(name).has_value(); }

namespace {

// A write of `files`; with `import`, the root must still be empty once the write has its turn, and a
// write that failed and was put back completely also takes away the folders it made for its files.
std::expected<std::vector<std::string>, WriteError> write_files(const ProjectRoot& project,
                                                                std::span<const PlanFile> files,
                                                                const core::CancellationToken* cancel,
                                                                fs::Syscalls& sys, bool import) {
  KOVRA_TRY_VOID(check_local_drive(project.root));
  if (cancelled(cancel)) return std::unexpected(error(kMsgCancelledBefore));
  // Callers never pass an empty list; refuse one the way the plan checks do.
  if (files.empty()) return std::unexpected(error(kMsgWriterFileCount));

  ApplySession session(sys);
  auto result = run_write(session, project, files, cancel, import);
  if (result) {
    session.finished = true;
    return result;
  }
  const bool restored = session.opened.empty() || roll_back(session);
  session.finished = true;
  if (!restored) return std::unexpected(WriteError{std::string(kMsgRecovery), false, true});
  if (import) remove_made_folders(session);
  return result;
}

}  // namespace

std::expected<std::vector<std::string>, WriteError> secure_apply(const ProjectRoot& project,
                                                                 std::span<const PlanFile> files,
                                                                 const core::CancellationToken* cancel,
                                                                 fs::Syscalls& sys) {
  return write_files(project, files, cancel, sys, false);
}

std::expected<std::vector<std::string>, WriteError> apply_plan_files(const ProjectRoot& project,
                                                                     std::span<const PlanFile> files,
                                                                     const core::CancellationToken* cancel,
                                                                     fs::Syscalls& sys) {
  KOVRA_TRY_VOID(validate_apply_plan(files));
  return secure_apply(project, files, cancel, sys);
}

std::expected<std::vector<std::string>, WriteError> write_import_files(const ProjectRoot& project,
                                                                       std::span<const PlanFile> files,
                                                                       const core::CancellationToken* cancel,
                                                                       fs::Syscalls& sys) {
  KOVRA_TRY_VOID(validate_import_plan(files));
  const std::optional<bool> empty =
      folder_is_empty(::open(project.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!empty) return std::unexpected(error(kMsgImportUnreadable));
  if (!*empty) return std::unexpected(error(kMsgImportNotEmpty));
  return write_files(project, files, cancel, sys, true);
}

}  // namespace kovra::runtime
