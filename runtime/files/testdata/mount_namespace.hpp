// Real mount points inside a test project, without touching the machine's own mounts: the check runs
// in a forked child that has a mount namespace of its own, with a fresh tmpfs mounted on each given
// folder, or each given file or folder bind-mounted on another. The child writes its findings as text to a pipe; the parent gets that text back.
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra::runtime::testing {

namespace mount_detail {

// The child's exit status when this machine allows no mount namespace or no tmpfs mount in it.
inline constexpr int kUnavailable = 77;

inline bool write_proc(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// A mount namespace for this (single-threaded, freshly forked) process: directly when privileged,
// else inside a user namespace that maps the caller's ids.
inline bool enter_mount_namespace() {
  if (::unshare(CLONE_NEWNS) == 0) return true;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  return write_proc("/proc/self/setgroups", "deny") &&
         write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

}  // namespace mount_detail

// The check's report, run after `mount` made its mounts in a mount namespace of its own; nothing when
// this machine allows no mount namespace or `mount` returns false (the caller skips). The mounts end
// with the child that made them.
inline std::optional<std::string> with_own_mounts(const std::function<bool()>& mount,
                                                  const std::function<std::string()>& check) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(channel[0]);
    if (!mount_detail::enter_mount_namespace()) ::_exit(mount_detail::kUnavailable);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(mount_detail::kUnavailable);
    if (!mount()) ::_exit(mount_detail::kUnavailable);
    const std::string report = check();
    std::size_t done = 0;
    while (done < report.size()) {
      const ssize_t n = ::write(channel[1], report.data() + done, report.size() - done);
      if (n <= 0) ::_exit(1);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only the child's own "unavailable" skips: a check that crashed is a failure, never a skip.
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) == mount_detail::kUnavailable) return std::nullopt;
  if (WEXITSTATUS(status) != 0) return "child failed with status " + std::to_string(WEXITSTATUS(status));
  return report;
}

// A fresh tmpfs on each of `folders` while `check` runs.
inline std::optional<std::string> with_tmpfs_mounted(const std::vector<std::filesystem::path>& folders,
                                                     const std::function<std::string()>& check) {
  return with_own_mounts(
      [&folders] {
        for (const auto& folder : folders) {
          if (::mount("kovra-test", folder.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
        }
        return true;
      },
      check);
}

// Each {source, target} pair bind-mounted (a file on a file, or a folder on a folder) while `check`
// runs.
inline std::optional<std::string> with_bind_mounts(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& binds,
    const std::function<std::string()>& check) {
  return with_own_mounts(
      [&binds] {
        for (const auto& [source, target] : binds) {
          if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
        }
        return true;
      },
      check);
}

}  // namespace kovra::runtime::testing
