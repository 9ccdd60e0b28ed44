// For tests of who may write a folder: access ACLs set from their text form, and part of a test run
// as another account, on the host or in a user namespace of its own that maps only that account (as
// a rootless container does), since the judgement depends on who the process is and what it sees.
#pragma once
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::test {

// Sets the access ACL of `path` from its short text ("u::rwx,g::r-x,u:1000:rwx,m::rwx,o::r-x"), as
// setfacl does; the reason when it could not, else empty.
inline std::string set_access_acl(const std::filesystem::path& path, const std::string& text) {
  acl_t acl = ::acl_from_text(text.c_str());
  if (acl == nullptr) return "not an ACL: " + text;
  const int set = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  const int error = errno;
  ::acl_free(acl);
  return set == 0 ? std::string() : "setting the ACL " + text + " failed: " + std::strerror(error);
}

// Sets the default ACL of the folder `path` (what is made in it later inherits) from its short text
// ("u::rwx,g::r-x,u:1001:rwx,m::rwx,o::r-x"), as setfacl -d does; the reason when it could not, else
// empty.
inline std::string set_default_acl(const std::filesystem::path& path, const std::string& text) {
  acl_t acl = ::acl_from_text(text.c_str());
  if (acl == nullptr) return "not an ACL: " + text;
  const int set = ::acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, acl);
  const int error = errno;
  ::acl_free(acl);
  return set == 0 ? std::string() : "setting the default ACL " + text + " failed: " + std::strerror(error);
}

// Where the account sees the files from: the host; a user namespace of its own that maps only it, so
// that every file of another owner shows as the overflow user's (unshare --user --map-user); or such
// a namespace nested in one whose root it is, as toolbox's containers run in one nested in podman's,
// whose map then names an outside id 0 that is not the host's root.
enum class Seen { kOnTheHost, kInOwnUserNamespace, kNestedInOneWhereItIsRoot };

// What a child returns when it could not become the account or make its namespace; the test skips.
inline constexpr std::string_view kCannotBecome = "cannot become the account: ";

// In a child: enters a new user namespace in which the uid `outside_user` and the gid `outside_group`
// of the current one are `inside_user` and `inside_group`; the reason when it could not, else empty.
inline std::string enter_user_namespace(uid_t inside_user, uid_t outside_user, gid_t inside_group,
                                        gid_t outside_group) {
  auto write_file = [](const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return written;
  };
  // Changing ids made the process undumpable, which gives its /proc files to root: the maps could
  // not be written.
  if (::prctl(PR_SET_DUMPABLE, 1) != 0 || ::unshare(CLONE_NEWUSER) != 0)
    return std::string("the kernel allows no user namespace here (unshare: ") + std::strerror(errno) + ")";
  auto map = [](unsigned inside, unsigned outside) {
    return std::to_string(inside) + " " + std::to_string(outside) + " 1";
  };
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", map(inside_user, outside_user)) ||
      !write_file("/proc/self/gid_map", map(inside_group, outside_group)))
    return std::string("the namespace's ids cannot be mapped: ") + std::strerror(errno);
  return {};
}

// Runs `act` in a forked child and returns what it returned, read through a pipe. The child has only
// the calling thread: `act` must not wait on pool threads.
inline std::string in_child(const std::function<std::string()>& act) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string out = act();
    for (std::string_view left = out; !left.empty();) {
      const ssize_t n = ::write(fds[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; pid > 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return pid > 0 ? out : "fork failed";
}

// Where a child of as_account sees the test's folder. The tests' private folder may lie below a
// folder other accounts cannot enter (root's own home folder, 0700, when the checkout lies below /tmp),
// so the child sees it, in a mount namespace of its own, at a place every account reaches through
// folders only root may change: "/" and the folder itself (0755, root's). The system's own /tmp is
// untouched outside the child.
inline const std::filesystem::path kShownAt = "/tmp";

// In a child that is still root: a mount namespace of its own, whose mounts stay its own; the reason
// when it could not, else empty.
inline std::string enter_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no mount namespace of its own (") + std::strerror(errno) + ")";
  return {};
}

// In a child in a mount namespace of its own: `folder` seen at kShownAt; the reason when it could
// not, else empty.
inline std::string show_at_reachable_place(const std::filesystem::path& folder) {
  if (::mount(folder.c_str(), kShownAt.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("the test's folder cannot be shown at a reachable place (") + std::strerror(errno) +
           ")";
  return {};
}

// An account database of a test's own, in the files' own text: what a child sees in place of the
// machine's /etc/passwd, /etc/group and /etc/nsswitch.conf, so that who holds a group is what the
// test says on any machine. The files are written into `folder` and may be changed there in place
// while a child runs (a bind mount shows the same file).
struct AccountDatabase {
  std::filesystem::path folder;
  std::string passwd;
  std::string group;
  std::string nsswitch = "passwd: files\ngroup: files\n";

  std::filesystem::path file(std::string_view name) const { return folder / name; }

  // Writes the three files; the reason when it could not, else empty.
  std::string write() const {
    std::filesystem::create_directories(folder);
    for (const auto& [name, text] : {std::pair<std::string_view, const std::string&>{"passwd", passwd},
                                     {"group", group},
                                     {"nsswitch.conf", nsswitch}}) {
      const std::filesystem::path path = file(name);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const bool written =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      if (!written) return "cannot write " + path.string() + ": " + std::strerror(errno);
    }
    return {};
  }

  // In a child in a mount namespace of its own: the files bound over the machine's; the reason when
  // it could not, else empty.
  std::string bind() const {
    for (const char* name : {"passwd", "group", "nsswitch.conf"}) {
      const std::string system = std::string("/etc/") + name;
      if (::mount(file(name).c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return "cannot show the test's " + std::string(name) + " (" + std::strerror(errno) + ")";
    }
    return {};
  }

  // Writes one of the files anew in place (the same file, as a bind mount shows it), as an
  // administrator's editor may do.
  bool rewrite(std::string_view name, const std::string& text) const {
    const int fd = ::open(file(name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return written;
  }
};

// Runs `act` in a forked child (in_child) that has become uid `user` and gid `group` with no other
// groups, seeing the files as `seen` says, `shown` (when given) at kShownAt, and the account database
// `database` (when given) in place of the machine's; returns what `act` returned, or kCannotBecome
// and why.
inline std::string as_account(uid_t user, gid_t group, Seen seen, const std::function<std::string()>& act,
                              const std::filesystem::path& shown = {},
                              const AccountDatabase* database = nullptr) {
  return in_child([&]() -> std::string {
    if (!shown.empty() || database != nullptr) {
      std::string failed = enter_mount_namespace();
      if (failed.empty() && !shown.empty()) failed = show_at_reachable_place(shown);
      if (failed.empty() && database != nullptr) failed = database->bind();
      if (!failed.empty()) return std::string(kCannotBecome) + failed;
    }
    std::string failed;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
        ::setresuid(user, user, user) != 0) {
      failed = std::string("setresuid: ") + std::strerror(errno);
    } else if (seen == Seen::kInOwnUserNamespace) {
      failed = enter_user_namespace(user, user, group, group);
    } else if (seen == Seen::kNestedInOneWhereItIsRoot) {
      failed = enter_user_namespace(0, user, 0, group);
      if (failed.empty()) failed = enter_user_namespace(user, 0, group, 0);
    }
    return failed.empty() ? act() : std::string(kCannotBecome) + failed;
  });
}

// Makes `entries` in `folder` as the account `user` (group `group`) does on the host: each a path
// relative to `folder`, a folder when it ends in "/" (0755), else a file holding its text (0644, 0755
// when it starts with "#!"). What another user makes is theirs as the system records it, owner, group
// and mode, rather than given away afterwards (chown). The account must be able to write `folder`
// (open to everyone, say); the test may move what was made from there to where its case needs it.
// The reason when it could not, else empty (kCannotBecome and why, when the child could not become
// the account).
inline std::string make_as_account(uid_t user, gid_t group, const std::filesystem::path& folder,
                                   const std::vector<std::pair<std::string, std::string>>& entries) {
  return as_account(
      user, group, Seen::kOnTheHost,
      [&]() -> std::string {
        ::umask(022);
        for (const auto& [rel, text] : entries) {
          const std::filesystem::path at = kShownAt / rel;
          if (rel.ends_with('/')) {
            if (::mkdir(at.c_str(), 0755) != 0) return "cannot make " + rel + ": " + std::strerror(errno);
            continue;
          }
          const mode_t mode = text.starts_with("#!") ? 0755 : 0644;
          const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
          const bool written =
              fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
          const int error = errno;
          if (fd >= 0) ::close(fd);
          if (!written) return "cannot make " + rel + ": " + std::strerror(error);
        }
        return {};
      },
      folder);
}

}  // namespace kovra::test
