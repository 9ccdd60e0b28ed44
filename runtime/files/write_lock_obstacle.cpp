#include "runtime/files/write_lock_obstacle.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "platform/folders/folders.hpp"

namespace kovra::runtime {
namespace {

namespace stdfs = std::filesystem;
namespace folders = platform::folders;

constexpr std::string_view kNoConfigHome = ": ไม่พบโฟลเดอร์ตั้งค่าของผู้ใช้ (XDG_CONFIG_HOME และ HOME)";
// The configuration folder's path stands between the two.
constexpr std::string_view kConfigHomeMissing = ": โฟลเดอร์ตั้งค่า ";
constexpr std::string_view kConfigHomeMissingEnd = " ไม่มีอยู่และสร้างไม่ได้";
constexpr std::string_view kSetHome =
    " · ตั้ง HOME หรือ XDG_CONFIG_HOME เป็นโฟลเดอร์ของผู้ใช้นี้ที่เขียนได้ แล้วเปิด Kovra ใหม่";
// A folder's path, its owner and this user's name, then the command that gives it back.
constexpr std::string_view kFolder = ": โฟลเดอร์ ";
constexpr std::string_view kOwnedBy = " เป็นของผู้ใช้ ";
constexpr std::string_view kNotThisUser = " ไม่ใช่ของผู้ใช้นี้ (";
constexpr std::string_view kGiveBack = ") · คืนโฟลเดอร์ให้ผู้ใช้นี้ด้วย sudo chown -R ";
constexpr std::string_view kTryAgain = " แล้วลองใหม่";
// A folder's path and mode, then the command that mends it.
constexpr std::string_view kHasMode = " มีสิทธิ์ ";
constexpr std::string_view kClosedToThisUser = " ผู้ใช้นี้เขียนหรือเข้าไม่ได้ · แก้ด้วย chmod u+rwx ";
constexpr std::string_view kOpenToOthers = " ผู้ใช้อื่นเข้าได้ · แก้ด้วย chmod 700 ";
// What stands where the application makes a folder of its own.
constexpr std::string_view kIsLinkTo = " เป็นลิงก์ไปที่ ";
constexpr std::string_view kRemoveLink = " ไม่ใช่โฟลเดอร์ · ลบลิงก์ด้วย rm ";
constexpr std::string_view kNotAFolder = " ไม่ใช่โฟลเดอร์ · ย้ายหรือลบ ";
constexpr std::string_view kMadeAgain = " แล้วลองใหม่ Kovra จะสร้างโฟลเดอร์นี้ให้เอง";
// The lock file's path, its owner and mode, why it is there, and the command that removes it.
constexpr std::string_view kLockFile = ": ไฟล์ล็อก ";
constexpr std::string_view kCannotOpen = " ผู้ใช้นี้เปิดไม่ได้";
constexpr std::string_view kLeftByOtherUser = " (เหลือจาก Kovra ที่รันเป็นผู้ใช้อื่น เช่นด้วย sudo)";
constexpr std::string_view kNotPlain = " ไม่ใช่ไฟล์ธรรมดา";
constexpr std::string_view kRemoveLock = " · ถ้าไม่มี Kovra อื่นกำลังเขียนอยู่ ให้ลบไฟล์ด้วย rm -f ";
// A folder on a file system mounted read-only: no chmod, chown or rm in it can work.
constexpr std::string_view kReadOnly =
    " อยู่บนระบบไฟล์ที่ mount แบบอ่านอย่างเดียว (read-only) จึงสร้างหรือเขียนไฟล์ล็อกในนั้นไม่ได้ · mount ระบบไฟล์นั้นใหม่ให้เขียนได้"
    " หรือตั้ง XDG_CONFIG_HOME เป็นโฟลเดอร์ของผู้ใช้นี้ที่เขียนได้ แล้วเปิด Kovra ใหม่";
// A folder where the lock file should be: rm -f does not remove a folder.
constexpr std::string_view kLockIsFolder =
    " เป็นโฟลเดอร์ ไม่ใช่ไฟล์ · ถ้าไม่มี Kovra อื่นกำลังเขียนอยู่ ให้ย้ายโฟลเดอร์นี้ออกไปที่อื่นด้วย mv หรือลบด้วย rm -r ";

std::string user_name(uid_t user) {
  return folders::account_name(user).value_or("uid " + std::to_string(user));
}

// This user as chown takes it: the name, or the number when the password database has none.
std::string chown_user() { return folders::account_name(::getuid()).value_or(std::to_string(::getuid())); }

std::string mode_text(const struct stat& st) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

std::string owned_by_other(const stdfs::path& folder, const struct stat& st) {
  return std::string(kFolder) + folder.string() + std::string(kOwnedBy) + user_name(st.st_uid) +
         std::string(kNotThisUser) + user_name(::getuid()) + std::string(kGiveBack) + chown_user() + " " +
         folder.string() + std::string(kTryAgain);
}

std::string mode_wrong(const stdfs::path& folder, const struct stat& st, std::string_view mend) {
  return std::string(kFolder) + folder.string() + std::string(kHasMode) + mode_text(st) + std::string(mend) +
         folder.string() + std::string(kTryAgain);
}

std::string not_a_folder(const stdfs::path& path) {
  return std::string(kFolder) + path.string() + std::string(kNotAFolder) + path.string() +
         std::string(kMadeAgain);
}

bool on_read_only_mount(const stdfs::path& folder) {
  struct statvfs fs {};
  return ::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

std::string read_only(const stdfs::path& folder) {
  return std::string(kFolder) + folder.string() + std::string(kReadOnly);
}

// A folder on the way that this user may not enter, or may not make a folder in (`make`): a read-only
// file system when that is why a folder cannot be made, else its owner when that is another user, else
// its mode.
std::optional<std::string> closed_folder(const stdfs::path& folder, const struct stat& st, bool make) {
  if (::access(folder.c_str(), make ? (W_OK | X_OK) : X_OK) == 0) return std::nullopt;
  if (make && on_read_only_mount(folder)) return read_only(folder);
  if (st.st_uid != ::getuid()) return owned_by_other(folder, st);
  return mode_wrong(folder, st, kClosedToThisUser);
}

bool path_taken(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The lock folder itself must be a real folder of this user that no one else may enter.
std::optional<std::string> lock_folder_obstacle(const stdfs::path& locks) {
  struct stat st {};
  if (::lstat(locks.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    std::error_code error;
    const stdfs::path target = stdfs::read_symlink(locks, error);
    return std::string(": ") + locks.string() + std::string(kIsLinkTo) + target.string() +
           std::string(kRemoveLink) + locks.string() + std::string(kMadeAgain);
  }
  if (!S_ISDIR(st.st_mode)) return not_a_folder(locks);
  // The lock file is made or opened for writing in it: on a read-only mount nothing else can help.
  if (on_read_only_mount(locks)) return read_only(locks);
  if (st.st_uid != ::getuid()) return owned_by_other(locks, st);
  if ((st.st_mode & 077) != 0) return mode_wrong(locks, st, kOpenToOthers);
  if ((st.st_mode & 0700) != 0700) return mode_wrong(locks, st, kClosedToThisUser);
  return std::nullopt;
}

// The lock file must be a plain file of this user that it may open for reading and writing.
std::optional<std::string> lock_file_obstacle(const stdfs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  std::string said = std::string(kLockFile) + file.string();
  if (S_ISDIR(st.st_mode)) return said + std::string(kLockIsFolder) + file.string() + std::string(kTryAgain);
  if (!S_ISREG(st.st_mode)) {
    said += kNotPlain;
  } else if (st.st_uid != ::getuid() || ::access(file.c_str(), R_OK | W_OK) != 0) {
    said += std::string(kOwnedBy) + user_name(st.st_uid) + std::string(kHasMode) + mode_text(st) +
            std::string(kCannotOpen);
    if (st.st_uid != ::getuid()) said += kLeftByOtherUser;
  } else {
    return std::nullopt;
  }
  return said + std::string(kRemoveLock) + file.string() + std::string(kTryAgain);
}

}  // namespace

std::string write_lock_obstacle(std::string_view lock_name) {
  auto home = folders::config_home();
  if (!home) return std::string(kNoConfigHome) + std::string(kSetHome);
  const stdfs::path config = *home;
  const stdfs::path app = config / std::string(folders::kAppIdentifier);
  const stdfs::path locks = app / std::string(folders::kLockFolderName);
  struct stat st {};
  if (::stat(config.c_str(), &st) != 0)
    return std::string(kConfigHomeMissing) + config.string() + std::string(kConfigHomeMissingEnd) +
           std::string(kSetHome);
  if (!S_ISDIR(st.st_mode)) return not_a_folder(config);
  if (auto closed = closed_folder(config, st, !path_taken(app))) return *closed;
  if (::stat(app.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return not_a_folder(app);
  // The application's folder holds nothing but the application's own files: another owner (a root
  // run made it) is named even while it still lets this user in.
  if (st.st_uid != ::getuid()) return owned_by_other(app, st);
  if (auto closed = closed_folder(app, st, !path_taken(locks))) return *closed;
  if (auto wrong = lock_folder_obstacle(locks)) return *wrong;
  return lock_file_obstacle(locks / std::string(lock_name)).value_or("");
}

}  // namespace kovra::runtime
