#include "runtime/process/prestart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace kovra::runtime::process {

using platform::process::UniqueFd;

namespace {

std::vector<std::string_view> split_components(std::string_view rel) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = rel.find('/', start);
    parts.push_back(
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

int openat2_beneath(int dirfd, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool inside(const std::filesystem::path& base, const std::filesystem::path& p) {
  auto b = base.begin();
  auto q = p.begin();
  for (; b != base.end(); ++b, ++q) {
    if (b->empty()) continue;  // a trailing separator
    if (q == p.end() || *b != *q) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> check_runtime_path(const std::string& root, std::string_view rel) {
  const std::string kInvalid = "Node runtime path invalid";
  if (rel.empty() || rel.find('\\') != std::string_view::npos) return std::unexpected(kInvalid);
  for (auto part : split_components(rel)) {
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return std::unexpected(kInvalid);
    }
  }
  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return std::unexpected("Node runtime file unavailable");
  UniqueFd fd(openat2_beneath(root_fd.get(), std::string(rel), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected("Node runtime does not follow links");
    if (errno == EXDEV) return std::unexpected("Node runtime path outside project");
    return std::unexpected("Node runtime file unavailable");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected("Node runtime file unavailable");
  // O_PATH with O_NOFOLLOW opens a final link itself instead of failing.
  if (S_ISLNK(st.st_mode)) return std::unexpected("Node runtime does not follow links");
  if (!S_ISREG(st.st_mode)) return std::unexpected("Node runtime path outside project");
  return root + "/" + std::string(rel);
}

std::expected<std::string, std::string> dependency_tool_path(const std::string& root, std::string_view rel) {
  constexpr std::string_view kPrefix = "node_modules/";
  if (!rel.starts_with(kPrefix) || rel.find('\0') != std::string_view::npos) {
    return std::unexpected("Dependency tool path invalid");
  }
  for (auto part : split_components(rel)) {
    if (part.empty() || part == "..") return std::unexpected("Dependency tool path invalid");
  }
  const std::string modules = root + "/node_modules";
  struct stat st {};
  if (::lstat(modules.c_str(), &st) != 0) return std::unexpected("Dependencies unavailable");
  if (S_ISLNK(st.st_mode)) return std::unexpected("node_modules cannot be an external link");
  char resolved[PATH_MAX];
  if (::realpath((root + "/" + std::string(rel)).c_str(), resolved) == nullptr) {
    return std::unexpected("Dependency tool unavailable");
  }
  char modules_real[PATH_MAX];
  if (::realpath(modules.c_str(), modules_real) == nullptr)
    return std::unexpected("Dependency tool unavailable");
  if (!inside(modules_real, resolved) || ::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("Dependency tool outside node_modules");
  }
  return std::string(resolved);
}

std::expected<void, std::string> check_operation_paths(const RunCommand& command) {
  for (const auto& path : command.required_paths) {
    auto checked = path.starts_with("node_modules/") ? dependency_tool_path(command.working_dir, path)
                                                     : check_runtime_path(command.working_dir, path);
    if (!checked) return std::unexpected(checked.error());
  }
  return {};
}

std::expected<void, std::string> lock_target_dir(HeldHandles& held, const std::string& working_dir) {
  const std::string kLink = "Apply ไม่ผ่าน symbolic link/junction หรือไฟล์ที่แทนโฟลเดอร์";
  const std::string kLock = "ล็อกโฟลเดอร์ไม่ได้ กรุณาปิดโปรแกรมที่กำลังเขียนหรือย้ายโฟลเดอร์นี้";
  const std::string kIdentity = "ตรวจ handle ของไฟล์ไม่ได้";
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
    if (::mkdirat(root->get(), "target", 0777) != 0 && errno != EEXIST) {
      return std::unexpected("สร้างโฟลเดอร์สำหรับ Apply ไม่ได้");
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(kLink);
  }
  auto target = open_folder(root->get(), "target");
  if (!target) return std::unexpected(target.error());
  if (!held.contains(working_dir)) held[working_dir] = std::move(*root);
  held[working_dir + "/target"] = std::move(*target);
  return {};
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
    if (++visits > 5000) return std::unexpected("Standard output tree exceeds limit");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // not there yet: acceptable
    if (S_ISLNK(st.st_mode)) return std::unexpected("Standard output cannot follow links");
    if (!inside(target, path)) return std::unexpected("Standard output outside target");
    if (S_ISDIR(st.st_mode)) {
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      DIR* dir = fd ? ::fdopendir(fd.get()) : nullptr;
      if (dir == nullptr) return std::unexpected("Output directory unavailable");
      fd.release();
      for (;;) {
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
