#include "platform/folders/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "platform/folders/access_judge.hpp"
#include "platform/fs/no_replace.hpp"
#include "platform/fs/syscalls.hpp"
#include "platform/process/owner_tag.hpp"

namespace kovra::platform::folders {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of close itself (a delayed write error on some file systems).
  int close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_folder(const fs::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  if (::fsync(dir.get()) != 0) return errno;
  return 0;
}

// The tag in a temporary name of this writer: "." + the file's name + ".tmp-" + the writing process's
// tag + "-" + 16 lower-case hex digits. Nothing for any other name.
std::optional<std::string_view> temp_owner_of(std::string_view entry) {
  constexpr std::string_view kMid = ".tmp-";
  constexpr std::size_t kHexDigits = 16;
  if (entry.size() < 2 + kMid.size() + 4 + kHexDigits || entry.front() != '.') return std::nullopt;
  const std::string_view hex = entry.substr(entry.size() - kHexDigits);
  if (!std::all_of(hex.begin(), hex.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  entry.remove_suffix(kHexDigits);
  if (!entry.ends_with('-')) return std::nullopt;
  entry.remove_suffix(1);
  const std::size_t mid = entry.rfind(kMid);
  if (mid == std::string_view::npos || mid < 2) return std::nullopt;
  const std::string_view tag = entry.substr(mid + kMid.size());
  if (!process::is_process_tag(tag)) return std::nullopt;
  return tag;
}

// Removes what writers killed between creating and renaming a temporary file left in the folder: only
// regular files with this writer's temporary names whose writing process has ended. Another instance
// of the application may be saving into the same folder right now; its temporary file stays. A
// failure here never stops the write.
void remove_leftover_temps(int dir) {
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> leftovers;
  while (dirent* entry = ::readdir(listing)) {
    const auto owner = temp_owner_of(entry->d_name);
    if (owner && process::process_tag_ended(*owner)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : leftovers) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
}

// A member of a user's entry in the password database (pw_dir, pw_name); nothing when there is none.
std::optional<std::string> account_member(uid_t user, char* passwd::*member) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->*member == nullptr) {
    return std::nullopt;
  }
  return std::string(found->*member);
}

std::optional<std::string> own_account(char* passwd::*member) { return account_member(::getuid(), member); }

}  // namespace

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::string(home);
  if (auto dir = own_account(&passwd::pw_dir); dir && dir->starts_with('/')) return dir;
  return std::nullopt;
}

std::optional<std::string> account_name(uid_t user) { return account_member(user, &passwd::pw_name); }

std::expected<fs::path, std::string> config_home() {
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  auto home = home_folder();
  if (!home) return std::unexpected(std::string("ไม่พบโฟลเดอร์ตั้งค่าของผู้ใช้ (XDG_CONFIG_HOME และ HOME)"));
  return fs::path(*home) / ".config";
}

std::expected<fs::path, std::string> app_config_folder() {
  auto base = config_home();
  if (!base) return std::unexpected(base.error());
  return *base / std::string(kAppIdentifier);
}

std::expected<void, int> create_private_folders(const fs::path& folder) {
  if (folder.empty()) return std::unexpected(ENOENT);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ENOTDIR);
  }
  if (errno != ENOENT) return std::unexpected(errno);
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (auto made = create_private_folders(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  return {};
}

std::expected<void, int> make_private_folder(const fs::path& folder) {
  if (auto made = create_private_folders(folder); !made) return made;
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(errno);
  return {};
}

std::expected<fs::path, int> app_cache_folder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return fs::path(cache) / "kovra";
  }
  if (auto home = home_folder()) return fs::path(*home) / ".cache" / "kovra";
  return std::unexpected(ENOENT);
}

namespace {

// Makes the folder private and checks that it is our own real folder: a link planted in its place
// could lead the files anywhere.
std::expected<fs::path, int> own_private_folder(const fs::path& folder) {
  if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::unexpected(EPERM);
  return folder;
}

}  // namespace

std::expected<std::optional<FolderOpenness>, int> who_else_may_change(const fs::path& folder) {
  PlaceJudge judge;
  return judge.itself(folder);
}

std::expected<std::optional<OpenFolder>, FolderLookFailure> nearest_folder_others_may_change(
    const fs::path& path, FromWhere from) {
  PlaceJudge judge;
  return judge.place(path, from);
}

std::expected<std::optional<fs::path>, int> folder_others_may_change_above(const fs::path& folder) {
  auto open = nearest_folder_others_may_change(folder, FromWhere::kAbove);
  if (!open) return std::unexpected(open.error().error);
  if (!*open) return std::nullopt;
  return (*open)->folder;
}

std::expected<FolderOpenness, int> why_others_may_change(const fs::path& folder) {
  auto who = who_else_may_change(folder);
  if (!who) return std::unexpected(who.error());
  if (!*who) return std::unexpected(EINVAL);
  return std::move(**who);
}

namespace {

// own_private_folder for a folder no folder above which is open to others (EPERM otherwise). The
// folders above are judged before anything is made, so a refused folder is never created; once
// judged closed, no one else can change them.
std::expected<fs::path, int> private_folder_closed_above(const fs::path& folder) {
  auto open_above = folder_others_may_change_above(folder);
  if (!open_above) return std::unexpected(open_above.error());
  if (*open_above) return std::unexpected(EPERM);
  return own_private_folder(folder);
}

}  // namespace

std::expected<fs::path, int> private_cache_folder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return private_folder_closed_above(fs::path(cache) / "kovra" / "tmp");
  }
  if (auto home = home_folder())
    return private_folder_closed_above(fs::path(*home) / ".cache" / "kovra" / "tmp");
  return std::unexpected(ENOENT);
}

std::expected<fs::path, int> private_lock_folder() {
  auto config = app_config_folder();
  if (!config) return std::unexpected(ENOENT);
  return own_private_folder(*config / std::string(kLockFolderName));
}

namespace {

// $XDG_RUNTIME_DIR/kovra when XDG_RUNTIME_DIR is an absolute path.
std::optional<fs::path> runtime_temp_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    return fs::path(run) / "kovra";
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<FolderObstacle>, int> private_folder_obstacle(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    if (st.st_uid == ::getuid()) return std::nullopt;
    return FolderObstacle{FolderObstacle::Kind::kOtherOwner, {}, st.st_uid};
  }
  if (S_ISREG(st.st_mode)) return FolderObstacle{FolderObstacle::Kind::kFile, {}, st.st_uid};
  if (!S_ISLNK(st.st_mode)) return FolderObstacle{FolderObstacle::Kind::kOther, {}, st.st_uid};
  auto end = resolve_link_chain(folder);
  if (!end) return std::unexpected(end.error());
  struct stat target {};
  const bool exists = ::lstat(end->c_str(), &target) == 0;
  return FolderObstacle{exists ? FolderObstacle::Kind::kLink : FolderObstacle::Kind::kDanglingLink,
                        end->lexically_normal(), st.st_uid};
}

std::optional<LinkOnTheWay> link_above(const fs::path& folder) {
  for (fs::path at = folder.parent_path(); !at.empty() && at != at.root_path(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    auto end = resolve_link_chain(at);
    if (!end) return std::nullopt;
    return LinkOnTheWay{at, end->lexically_normal()};
  }
  return std::nullopt;
}

std::expected<fs::path, int> private_temp_folder() {
  if (auto run = runtime_temp_folder()) return private_folder_closed_above(*run);
  return private_cache_folder();
}

std::expected<fs::path, int> private_temp_folder_location() {
  if (auto run = runtime_temp_folder()) return *run;
  auto cache = app_cache_folder();
  if (!cache) return cache;
  return *cache / "tmp";
}

std::expected<void, AtomicWriteFailure> write_file_atomic_at(int dir, std::string_view name,
                                                             std::string_view bytes, WriteMode mode) {
  const std::string file_name(name);
  if (file_name.empty() || file_name.find('/') != std::string::npos || file_name == "." ||
      file_name == "..") {
    return std::unexpected(AtomicWriteFailure{WriteStage::kCreate, EINVAL});
  }
  remove_leftover_temps(dir);
  // The writer's tag and a random suffix keep two writers (or a stale leftover of a crash) from
  // sharing a temporary name, and tell a later writer whether this one still runs; the leading dot
  // keeps it out of casual listings.
  const std::string temp =
      "." + file_name + ".tmp-" + process::own_process_tag() + "-" + core::to_hex(core::random_bytes(8));
  Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(AtomicWriteFailure{WriteStage::kCreate, errno});
  auto fail = [&](WriteStage stage, int error) -> std::expected<void, AtomicWriteFailure> {
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(AtomicWriteFailure{stage, error});
  };
  // O_CREAT applies the umask; a stricter umask is fine, a looser mode is not possible, but set it
  // explicitly so the mode never depends on the caller's umask.
  if (::fchmod(fd.get(), 0600) != 0) return fail(WriteStage::kCreate, errno);
  if (int error = write_all(fd.get(), bytes); error != 0) return fail(WriteStage::kWrite, error);
  if (::fsync(fd.get()) != 0) return fail(WriteStage::kFlush, errno);
  if (int error = fd.close_checked(); error != 0) return fail(WriteStage::kFlush, error);
  if (mode == WriteMode::kCreateNew) {
    auto moved = platform::fs::rename_no_replace(platform::fs::real_syscalls(), dir, temp.c_str(), dir,
                                                 file_name.c_str());
    if (!moved) return fail(WriteStage::kPlace, moved.error());
  } else if (::renameat(dir, temp.c_str(), dir, file_name.c_str()) != 0) {
    return fail(WriteStage::kPlace, errno);
  }
  if (::fsync(dir) != 0) return std::unexpected(AtomicWriteFailure{WriteStage::kFlushFolder, errno});
  return {};
}

std::expected<void, int> write_file_atomic(const fs::path& file, std::string_view bytes, WriteMode mode) {
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(errno);
  auto written = write_file_atomic_at(dir.get(), file.filename().string(), bytes, mode);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

std::expected<fs::path, int> resolve_link_chain(const fs::path& file) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit for one path
  fs::path current = file;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;  // the end of the chain, not made yet
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

std::expected<void, int> rename_aside(const fs::path& file, std::string_view new_name) {
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  const fs::path target = folder / std::string(new_name);
  auto moved = platform::fs::rename_no_replace(platform::fs::real_syscalls(), AT_FDCWD, file.c_str(),
                                               AT_FDCWD, target.c_str());
  if (!moved) return std::unexpected(moved.error());
  if (int error = fsync_folder(folder); error != 0) return std::unexpected(error);
  return {};
}

std::expected<std::string, int> read_regular_file(const fs::path& file,
                                                  std::optional<std::size_t> max_bytes) {
  // O_NONBLOCK keeps a FIFO planted under the name from hanging the open; it is refused below.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  std::string out;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (max_bytes && out.size() > *max_bytes) return std::unexpected(EFBIG);
  }
  return out;
}

}  // namespace kovra::platform::folders
