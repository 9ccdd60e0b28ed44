/*
 * Readies a project's "target" folder for a run: opens or creates it, locks it for the
 * environment's use, and walks what already stands at the expected outputs. The first step leaves
 * its open descriptors in the caller's held handles, and the lock step finds the "target" one
 * there under the same working folder path, so it has to come second. The output check uses no
 * held handle and works from paths alone. Each refusal comes back as the text of the error.
 */
#include "runtime/process/prestart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "runtime/files/file_access.hpp"

namespace kovra::runtime::process {

using platform::process::UniqueFd;

std::expected<void, std::string> lock_target_dir(HeldHandles& held, const std::string& working_dir) {
  const std::string kLink = "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์";
  const std::string kLock = "ล็อกโฟลเดอร์ไม่ได้ กรุณาปิดโปรแกรมที่กำลังเขียนหรือย้ายโฟลเดอร์นี้";
  const std::string kIdentity = "ตรวจ handle ของไฟล์ไม่ได้";
  // O_NOFOLLOW concerns the last part of the name only: a link there fails the open with ELOOP or
  // ENOTDIR, which gets the link text, while other errors get the lock text.
  auto open_folder = [&](int dirfd, const char* name) -> std::expected<UniqueFd, std::string> {
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(kLink);
      return std::unexpected(kLock);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(kIdentity);
    return fd;
  };
  auto root = open_folder(AT_FDCWD, working_dir.c_str());
  if (!root) return std::unexpected(root.error());
  struct stat st {};
  if (::fstatat(root->get(), "target", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(kLock);
    // EEXIST is accepted because another process may create the folder between the look and this
    // call; the open below still refuses whatever is not a real folder.
    if (::mkdirat(root->get(), "target", 0777) != 0 && errno != EEXIST) {
      return std::unexpected("สร้างโฟลเดอร์สำหรับ Apply ไม่ได้");
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(kLink);
  }
  auto target = open_folder(root->get(), "target");
  if (!target) return std::unexpected(target.error());
  // A "target" that is a mount point (another device than the project) is refused like a link.
  struct stat root_st {};
  struct stat target_st {};
  if (::fstat(root->get(), &root_st) != 0 || ::fstat(target->get(), &target_st) != 0) {
    return std::unexpected(kIdentity);
  }
  if (root_st.st_dev != target_st.st_dev) return std::unexpected(kLink);
  // A working folder handle already held is kept, but that of "target" is replaced, and a lock
  // taken through the older one goes with it. Lock only after the last call of this.
  if (!held.contains(working_dir)) held[working_dir] = std::move(*root);
  held[working_dir + "/target"] = std::move(*target);
  return {};
}

std::expected<void, std::string> lock_private_environment(const HeldHandles& held,
                                                          const std::string& working_dir,
                                                          EnvironmentUse use) {
  if (use == EnvironmentUse::kNone) return {};
  const auto target = held.find(working_dir + "/target");
  if (target == held.end()) return std::unexpected("ล็อกโฟลเดอร์ไม่ได้ กรุณาปิดโปรแกรมที่กำลังเขียนหรือย้ายโฟลเดอร์นี้");
  const bool changes = use == EnvironmentUse::kChanges;
  int rc;
  do {
    // The lock belongs to the open file, not to the process, so two separate opens of "target"
    // conflict even within one process.
    rc = ::flock(target->second.get(), (changes ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  return std::unexpected(std::string(changes ? kEnvironmentBusyForInstall : kEnvironmentBusyForUse));
}

std::expected<void, std::string> check_target_outputs(const std::string& root,
                                                      const std::vector<std::string>& outputs) {
  namespace fs = std::filesystem;
  if (outputs.empty()) return {};
  const fs::path target = (fs::path(root) / "target").lexically_normal();
  std::vector<fs::path> stack;
  for (const auto& output : outputs) stack.push_back((fs::path(root) / output).lexically_normal());
  std::size_t visits = 0;
  while (!stack.empty()) {
    fs::path path = std::move(stack.back());
    stack.pop_back();
    // Folders and outputs not there yet count too: for one folder of 5001 files the folder is
    // visit 1, 4999 files bring it to 5000, and the next path is refused.
    if (++visits > 5000) return std::unexpected("Standard output tree exceeds limit");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // not there yet: acceptable
    if (S_ISLNK(st.st_mode)) return std::unexpected("Standard output cannot follow links");
    if (!path_within(target, path)) return std::unexpected("Standard output outside target");
    if (S_ISDIR(st.st_mode)) {
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
      if (dir == nullptr) return std::unexpected("Output directory unavailable");
      // The stream owns the descriptor from here and closedir closes it; without the release it
      // would be closed twice.
      fd.release();
      for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
          if (errno != 0) {
            ::closedir(dir);
            return std::unexpected("Output entry unavailable");
          }
          break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        stack.push_back(path / std::string(name));
      }
      ::closedir(dir);
      continue;
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::unexpected("Output identity unavailable");
    struct stat fst {};
    if (::fstat(file.get(), &fst) != 0 || fst.st_nlink != 1) {
      return std::unexpected("Standard output hardlink rejected");
    }
  }
  return {};
}

}  // namespace kovra::runtime::process
