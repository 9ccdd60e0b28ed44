#include "runtime/files/file_access.hpp"

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <variant>
#include <vector>

#include "core/byte_count.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"

namespace kovra::runtime {
namespace fs = platform::fs;

namespace {

constexpr std::string_view kMsgLocalOnly = "Secure Apply รองรับ local Linux project เท่านั้น";
constexpr std::string_view kMsgNeedsLocalDisk = "Apply ต้องใช้ local disk";
constexpr std::string_view kMsgRemoteDrive = "Apply ไม่รองรับ network/mapped remote drive";
constexpr std::string_view kMsgFolderCreate = "สร้างโฟลเดอร์สำหรับ Apply ไม่ได้";
constexpr std::string_view kMsgFolderLock = "ล็อกโฟลเดอร์ไม่ได้ กรุณาปิดโปรแกรมที่กำลังเขียนหรือย้ายโฟลเดอร์นี้";
constexpr std::string_view kMsgFolderLink = "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์";
constexpr std::string_view kMsgHandleInfo = "ตรวจ handle ของไฟล์ไม่ได้";
constexpr std::string_view kMsgRootOpen = "เปิด handle ของ Project Space ไม่ได้";
constexpr std::string_view kMsgRootNotFolder = "Project Space ต้องเป็น directory จริง";

constexpr std::string_view kMsgEvidencePath = "Evidence path ไม่ปลอดภัย";
constexpr std::string_view kMsgEvidenceRootReplaced = "Project root ถูกแทนที่";
constexpr std::string_view kMsgEvidenceOpen = "Evidence อ่าน/ล็อกไม่ได้";
constexpr std::string_view kMsgEvidencePlain = "Evidence ต้องเป็นไฟล์จริงที่ไม่มี hardlink/junction";
constexpr std::string_view kMsgEvidenceRead = "อ่าน Evidence ไม่สำเร็จ";
constexpr std::string_view kMsgEvidenceTooLarge = "Evidence เกินขนาด ไม่มีเนื้อหาถูกตัด";

constexpr std::string_view kMsgManifestPath = "เส้นทาง manifest สำหรับรันไม่อยู่ใน Project Space";
constexpr std::string_view kMsgManifestRootReplaced = "โฟลเดอร์โปรเจกต์ถูกแทนที่ กรุณาเปิดใหม่ก่อนรัน";
constexpr std::string_view kMsgManifestOpen = "เปิด manifest สำหรับรันไม่ได้";
constexpr std::string_view kMsgManifestPlain = "manifest สำหรับรันต้องเป็นไฟล์จริง ไม่ใช่ link/hardlink";
constexpr std::string_view kMsgManifestRead = "อ่าน manifest ไม่ได้";
constexpr std::string_view kMsgManifestChanged = "manifest เปลี่ยนก่อนเริ่มรัน กรุณากดใหม่";

constexpr std::string_view kMsgTrunkOpen = "Trunk.toml ล็อกไม่ได้";
constexpr std::string_view kMsgTrunkPlain = "Trunk.toml ต้องเป็นไฟล์จริง ไม่ใช่ link/hardlink";
constexpr std::string_view kMsgTrunkRead = "อ่าน Trunk.toml ไม่ได้";
constexpr std::string_view kMsgTrunkChanged = "Trunk.toml เปลี่ยนก่อนเริ่มรัน กรุณากดใหม่";

// Flags of every checked read: the last component is never followed, and opening a FIFO cannot block.
constexpr int kCheckedReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::unexpected<WriteError> write_error(std::string_view message) {
  return std::unexpected(WriteError::create(std::string(message)));
}

std::unexpected<std::string> text_error(std::string_view message) {
  return std::unexpected(std::string(message));
}

// A file over the maximum: which file, how large it is and what the limit is, and what to do. The
// size is the file's length when it was opened; a file that grew past the limit while it was read
// is only known to be larger than the limit.
std::unexpected<std::string> checked_read_too_large(std::string_view relative_path, std::uint64_t size,
                                                    std::size_t maximum) {
  const std::string limit = core::byte_count_text(maximum);
  const std::string found = size > maximum ? "มี " + core::byte_count_text(size) : "มีมากกว่า " + limit;
  return std::unexpected(std::string(kMsgEvidenceTooLarge) + ": " + std::string(relative_path) + " " + found +
                         " เกินเพดาน " + limit + " · เลือกไฟล์ที่ไม่เกิน " + limit + " หรือแบ่งเนื้อหาเป็นไฟล์ที่เล็กลง");
}

// Every rule of the project path test applies except the list of file kinds, which ".txt" meets.
bool passes_checked_path_rule(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  return last == ".gitignore" ? is_safe_project_path(relative_path)
                              : is_safe_project_path(std::string(relative_path) + ".txt");
}

// Locks every folder of `relative_path` except its last component below the project root, and returns
// the descriptor of the file's folder.
std::expected<int, WriteError> lock_parent_folders(FolderLocks& locks, const ProjectRoot& project,
                                                   const std::vector<std::string_view>& components,
                                                   fs::Syscalls& sys) {
  std::string folder = *path_text::normalize_folder(project.root);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    folder = path_text::join(folder, components[i]);
    KOVRA_TRY_VOID(lock_folder_chain(locks, folder, false, sys));
  }
  return locks.find(folder);
}

// A checked file opened, described and read in full, with the caller's message for each failure.
struct CheckedRead {
  fs::UniqueFd file;
  std::string bytes;
  std::uint64_t size = 0;  // the file's length when it was opened
};

struct ReadMessages {
  std::string_view open;
  std::string_view plain;
  std::string_view read;
  std::string_view replaced;  // the file was replaced again while it was read a second time
};

// The name stopped standing for the file that was opened while it was read: another program (or
// the writer) renamed a new file over it, or removed it. The bytes are of a file no longer there.
struct ReplacedWhileRead {};

std::expected<CheckedRead, std::variant<std::string, ReplacedWhileRead>> open_and_read_once(
    int dir, const std::string& leaf, std::size_t limit, const ReadMessages& messages, fs::Syscalls& sys) {
  int fd = sys.open_at(dir, leaf.c_str(), kCheckedReadFlags, 0, fs::kResolveStrict);
  if (fd < 0) {
    // A link, a socket (which cannot be opened at all) or anything else that is there but is not a
    // regular file gets the same answer as a FIFO that opened: not a real file.
    const int open_error = errno;
    auto entry = fs::describe_entry(sys, dir, leaf.c_str());
    return std::unexpected(
        std::string(open_error == ELOOP || (entry && !entry->is_regular()) ? messages.plain : messages.open));
  }
  CheckedRead result{fs::UniqueFd(fd), {}, 0};
  auto info = file_identity(result.file.get(), sys);
  if (!info) return std::unexpected(info.error().message);
  // A regular file without a name left was replaced between the open and the check: not a link.
  if (info->is_regular() && info->links == 0) return std::unexpected(ReplacedWhileRead{});
  if (!info->is_plain_file()) return std::unexpected(std::string(messages.plain));
  auto bytes = fs::read_bounded(sys, result.file.get(), limit);
  if (!bytes) return std::unexpected(std::string(messages.read));
  auto now = fs::describe_entry(sys, dir, leaf.c_str());
  if (!now || !now->same_object(*info)) return std::unexpected(ReplacedWhileRead{});
  result.bytes = std::move(*bytes);
  result.size = info->size;
  return result;
}

// Opens, checks and reads one file; a file replaced while it was read is read once more, by its
// name, so a save renaming a new version into place never reads as a link or a broken file.
std::expected<CheckedRead, std::string> open_and_read(int dir, std::string_view name, std::size_t limit,
                                                      const ReadMessages& messages, fs::Syscalls& sys) {
  const std::string leaf(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto read = open_and_read_once(dir, leaf, limit, messages, sys);
    if (read) return std::move(*read);
    if (auto* message = std::get_if<std::string>(&read.error())) return std::unexpected(std::move(*message));
  }
  return text_error(messages.replaced);
}

}  // namespace

namespace path_text {

std::optional<std::string> normalize_folder(std::string_view folder) {
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  std::string out;
  for (std::string_view part : split_project_path(folder.substr(1))) {
    if (part.empty()) continue;  // doubled or trailing slash
    if (part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    out += '/';
    out += part;
  }
  if (out.empty()) out.push_back('/');
  return out;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace path_text

int FolderLocks::find(std::string_view folder) const {
  auto key = path_text::normalize_folder(folder);
  if (!key) return -1;
  auto it = held_.find(*key);
  return it == held_.end() ? -1 : it->second.get();
}

std::expected<void, WriteError> check_local_drive(std::string_view root) {
  // "//host/share" is the one path form POSIX leaves to the system (network shares on some).
  if (root.starts_with("//")) return write_error(kMsgLocalOnly);
  if (!root.starts_with("/")) return write_error(kMsgNeedsLocalDisk);
  if (fs::filesystem_kind(std::string(root)) != fs::FilesystemKind::kLocal)
    return write_error(kMsgRemoteDrive);
  return {};
}

std::expected<void, WriteError> lock_folder_chain(FolderLocks& locks, std::string_view folder, bool create,
                                                  fs::Syscalls& sys) {
  auto key = path_text::normalize_folder(folder);
  if (!key) return write_error(kMsgFolderLock);
  if (locks.holds(*key)) return {};

  // Above the project root the chain may cross mounts (the root's own file system was checked when
  // it was opened); below it, a mount point is refused like a link.
  const bool below_root = !locks.project_root_.empty() && key->size() > locks.project_root_.size() &&
                          path_within(locks.project_root_, *key);
  int fd = -1;
  int parent_fd = -1;
  bool made = false;
  if (*key == "/") {
    fd = sys.open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, 0);
  } else {
    const std::size_t slash = key->rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : key->substr(0, slash);
    const std::string name = key->substr(slash + 1);
    KOVRA_TRY_VOID(lock_folder_chain(locks, parent, false, sys));
    parent_fd = locks.find(parent);
    if (create) {
      if (sys.mkdir_at(parent_fd, name.c_str(), 0777) == 0) {
        made = true;
        // The new entry must survive a crash before anything is written below it.
        if (!fs::flush_folder(sys, parent_fd)) return write_error(kMsgFolderCreate);
      } else if (errno != EEXIST) {
        return write_error(kMsgFolderCreate);
      }
    }
    // O_PATH | O_NOFOLLOW opens a link as itself, so it is refused below as "not a folder" instead of
    // being followed.
    fd = sys.open_at(parent_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0,
                     below_root ? fs::kResolveStrict : fs::kResolveNoLinks);
  }
  if (fd < 0) return write_error(errno == EXDEV ? kMsgFolderLink : kMsgFolderLock);
  fs::UniqueFd handle(fd);
  auto info = file_identity(handle.get(), sys);
  if (!info) return std::unexpected(info.error());
  if (!info->is_directory()) return write_error(kMsgFolderLink);
  if (below_root) {
    // Where openat2 is missing the open above cannot refuse a mount; another device still shows it.
    auto parent_info = file_identity(parent_fd, sys);
    if (!parent_info) return std::unexpected(parent_info.error());
    if (parent_info->device != info->device) return write_error(kMsgFolderLink);
  }
  if (made) locks.made_.push_back(*key);
  locks.held_.insert_or_assign(std::move(*key), std::move(handle));
  return {};
}

std::expected<void, WriteError> check_root_identity(FolderLocks& locks, const ProjectRoot& project,
                                                    std::string_view replaced_message, fs::Syscalls& sys) {
  KOVRA_TRY_VOID(lock_folder_chain(locks, project.root, false, sys));
  auto identity = root_identity(locks.find(project.root), sys);
  if (!identity) return std::unexpected(identity.error());
  if (*identity != project.identity) return write_error(replaced_message);
  locks.project_root_ = *path_text::normalize_folder(project.root);
  return {};
}

std::expected<fs::FileInfo, WriteError> file_identity(int fd, fs::Syscalls& sys) {
  auto info = fs::describe(sys, fd);
  if (!info) return write_error(kMsgHandleInfo);
  return *info;
}

std::expected<RootIdentity, WriteError> root_identity(int fd, fs::Syscalls& sys) {
  auto info = file_identity(fd, sys);
  if (!info) return std::unexpected(info.error());
  return RootIdentity{info->device, info->inode, fs::birth_time_ns(fd)};
}

std::expected<RootIdentity, std::string> open_project_root_handle(std::string_view folder) {
  fs::Syscalls& sys = fs::real_syscalls();
  const std::string path(folder);
  // The last component is opened as itself: a link to a folder is not a real folder.
  int fd = path.empty() ? -1 : sys.open_at(AT_FDCWD, path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, 0);
  if (fd < 0) return text_error(kMsgRootOpen);
  fs::UniqueFd handle(fd);
  auto info = fs::describe(sys, handle.get());
  if (!info) return text_error(kMsgHandleInfo);
  if (!info->is_directory()) return text_error(kMsgRootNotFolder);
  return RootIdentity{info->device, info->inode, fs::birth_time_ns(handle.get())};
}

std::expected<std::string, std::string> open_checked(const ProjectRoot& project,
                                                     std::string_view relative_path, std::size_t maximum,
                                                     fs::Syscalls& sys) {
  if (!passes_checked_path_rule(relative_path)) return text_error(kMsgEvidencePath);
  const auto components = split_project_path(relative_path);

  FolderLocks locks;
  if (auto checked = check_root_identity(locks, project, kMsgEvidenceRootReplaced, sys); !checked) {
    return std::unexpected(checked.error().message);
  }
  auto dir = lock_parent_folders(locks, project, components, sys);
  if (!dir) return std::unexpected(dir.error().message);
  const std::size_t limit = maximum == std::numeric_limits<std::size_t>::max() ? maximum : maximum + 1;
  auto read =
      open_and_read(*dir, components.back(), limit,
                    {kMsgEvidenceOpen, kMsgEvidencePlain, kMsgEvidenceRead, kMsgFileReplacedWhileRead}, sys);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->bytes.size() > maximum) return checked_read_too_large(relative_path, read->size, maximum);
  return std::move(read->bytes);
}

ProjectFileReader::ProjectFileReader(const ProjectRoot& project, fs::Syscalls& sys)
    : project_(project), sys_(&sys) {
  if (auto checked = check_root_identity(locks_, project_, kMsgEvidenceRootReplaced, sys); !checked) {
    root_failure_ = checked.error().message;
    return;
  }
  root_ = locks_.find(project_.root);
}

bool ProjectFileReader::read_beneath(std::string_view relative_path, std::size_t limit, std::string& out,
                                     std::uint64_t& size) const {
  const std::string path(relative_path);
  const int fd = sys_->open_at(root_, path.c_str(), kCheckedReadFlags, 0, fs::kResolveStrict);
  if (fd < 0) return false;
  const fs::UniqueFd file(fd);
  auto info = fs::describe(*sys_, file.get());
  if (!info || !info->is_plain_file()) return false;
  if (!fs::read_bounded_into(*sys_, file.get(), limit, info->size, out)) return false;
  size = info->size;
  // The name must still stand for the file that was read (open_and_read_once's test); a save that
  // renamed a new version into place meanwhile is left to open_checked.
  auto now = fs::describe_entry(*sys_, root_, path.c_str());
  return now && now->same_object(*info);
}

bool ProjectFileReader::opens_as_plain_file(std::string_view relative_path, std::uint64_t size) const {
  if (root_failure_ || !passes_checked_path_rule(relative_path)) return false;
  const std::string path(relative_path);
  const int fd = sys_->open_at(root_, path.c_str(), kCheckedReadFlags, 0, fs::kResolveStrict);
  if (fd < 0) return false;
  const fs::UniqueFd file(fd);
  auto info = fs::describe(*sys_, file.get());
  return info && info->is_plain_file() && info->size == size;
}

std::expected<void, std::string> ProjectFileReader::read(std::string_view relative_path, std::size_t maximum,
                                                         std::string& out) const {
  out.clear();
  if (!passes_checked_path_rule(relative_path)) return text_error(kMsgEvidencePath);
  if (root_failure_) return text_error(*root_failure_);
  const std::size_t limit = maximum == std::numeric_limits<std::size_t>::max() ? maximum : maximum + 1;
  std::uint64_t size = 0;
  if (read_beneath(relative_path, limit, out, size)) {
    if (out.size() > maximum) {
      out.clear();
      return checked_read_too_large(relative_path, size, maximum);
    }
    return {};
  }
  auto bytes = open_checked(project_, relative_path, maximum, *sys_);
  if (!bytes) {
    out.clear();
    return text_error(bytes.error());
  }
  out = std::move(*bytes);
  return {};
}

std::expected<ManifestLock, std::string> read_manifest_checked(const ProjectRoot& project,
                                                               std::string_view relative_path,
                                                               std::string_view expected_hash) {
  fs::Syscalls& sys = fs::real_syscalls();
  // Callers pass names from the project's own records, but the path still comes from outside this
  // function: it must not leave the project, whatever the folder chain would resolve.
  const auto components = split_project_path(relative_path);
  for (std::string_view part : components) {
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return text_error(kMsgManifestPath);
    }
  }

  ManifestLock lock;
  if (auto checked = check_root_identity(lock.folders, project, kMsgManifestRootReplaced, sys); !checked) {
    return std::unexpected(checked.error().message);
  }
  auto dir = lock_parent_folders(lock.folders, project, components, sys);
  if (!dir) return std::unexpected(dir.error().message);
  auto read =
      open_and_read(*dir, components.back(), kManifestByteLimit + 1,
                    {kMsgManifestOpen, kMsgManifestPlain, kMsgManifestRead, kMsgManifestChanged}, sys);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->bytes.size() > kManifestByteLimit || core::sha256_label(read->bytes) != expected_hash) {
    return text_error(kMsgManifestChanged);
  }
  lock.file = std::move(read->file);
  lock.content = std::move(read->bytes);
  return lock;
}

std::expected<void, std::string> read_trunk_config(ConfigSlot& slot, const ProjectRoot& project,
                                                   std::string_view expected_hash) {
  fs::Syscalls& sys = fs::real_syscalls();
  int root_fd = project.root.empty()
                    ? -1
                    : sys.open_at(AT_FDCWD, project.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, 0);
  if (root_fd < 0) return text_error(kMsgTrunkOpen);
  fs::UniqueFd root(root_fd);
  auto read = open_and_read(root.get(), "Trunk.toml", kManifestByteLimit + 1,
                            {kMsgTrunkOpen, kMsgTrunkPlain, kMsgTrunkRead, kMsgTrunkChanged}, sys);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->bytes.size() > kManifestByteLimit || core::sha256_label(read->bytes) != expected_hash) {
    return text_error(kMsgTrunkChanged);
  }
  slot.file = std::move(read->file);
  return {};
}

std::expected<void, std::string> lock_target_dir(FolderLocks& locks, std::string_view project_root) {
  if (locks.project_root_.empty()) {
    auto root = path_text::normalize_folder(project_root);
    if (!root) return std::unexpected(std::string(kMsgFolderLock));
    locks.project_root_ = std::move(*root);
  }
  auto locked = lock_folder_chain(locks, path_text::join(project_root, "target"), true);
  if (!locked) return std::unexpected(std::move(locked.error().message));
  return {};
}

std::vector<std::string_view> split_project_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool path_within(const std::filesystem::path& base, const std::filesystem::path& path) {
  auto b = base.begin();
  auto q = path.begin();
  for (; b != base.end(); ++b, ++q) {
    if (b->empty()) continue;  // a trailing separator
    if (q == path.end() || *b != *q) return false;
  }
  return true;
}

}  // namespace kovra::runtime
