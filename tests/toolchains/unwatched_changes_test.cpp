// What the checks before each start remember of the places around a project is believed again only
// where a change would have been seen: where it could happen unseen (no inotify instance to be had, no
// watch left, a file with another name in another folder, a file system whose changes the kernel does
// not report to watches, a mount placed over a watched folder) the place is judged afresh at every
// start. Each row starts the check program (check_presses.cpp) in a child that sets up what the row
// needs (a user namespace, a mount namespace, a FUSE mirror), has it judge once (passes), makes the
// change, and has it judge again in the same process: it must refuse, naming the place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/private_scratch_test.hpp"
#include "platform/folders/access_test_support.hpp"
#include "tests/toolchains/surroundings_support.hpp"

namespace kovra::runtime::runs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using surroundings_testing::NamedCause;
using surroundings_testing::names_cause;

// A FUSE file system's magic number, as statfs reports it.
constexpr long kFuseMagic = 0x65735546;

// The check program, running, judged one line at a time: each answer "passed", "refused: " and the
// words, or what happened instead.
class Checks {
 public:
  Checks(const fs::path& project, const fs::path& program, const fs::path& environment_file,
         const fs::path& home) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      failure_ = "no pipe";
      return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> arguments{KOVRA_CHECK_PRESSES, project.string(), program.string(),
                                       environment_file.string()};
    std::vector<std::string> environment{"HOME=" + home.string(), "LANG=C.UTF-8",
                                         "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      failure_ = std::string("the check program cannot start: ") + std::strerror(spawned);
    }
  }
  ~Checks() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;

  const std::string& failure() const { return failure_; }

  std::string press() {
    if (::write(to_, "press\n", 6) != 6) return "(the check program is gone)";
    std::string line;
    char c = 0;
    while (::read(from_, &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("refused: ")) return line.empty() ? "(the check program ended)" : line;
    const core::Json words = core::Json::parse(line.substr(9), nullptr, false);
    return words.is_string() ? "refused: " + words.get<std::string>() : line;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string failure_;
};

// Waits, up to a few seconds, until `path` shows the mode bits `mode` (a FUSE mirror may keep what it
// showed for a while): false when it never does.
bool shows_mode(const fs::path& path, mode_t mode) {
  for (int tries = 0; tries < 100; ++tries) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == mode) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file of root's that only root may change (0755), in folders made as they are.
void put_program(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "#!/bin/sh\n";
  ::chmod(file.c_str(), 0755);
}

// Judged once, changed, judged again, the memory of the checks shared between the two as it is in
// the application, whatever the place:
//   * no inotify instance to be had (a user namespace allowing none: the 128 a user may have can all
//     be in use by other programs): root's chmod 777 of the step's program;
//   * past the watches the memory places (a PATH of 2,100 folders): chmod 777 of the file a link in
//     the last of them leads to;
//   * a hard link in another folder: chmod 777, or an ACL entry letting another user write, through
//     that other name (a folder's watch reports only the names in it);
//   * a FUSE mirror (bindfs, as a network home behaves): chmod 777 of the program beneath it, in the
//     folder it mirrors, which the kernel does not report to a watch on the mirror;
//   * a bind mount of a folder open to everyone placed over a watched folder of PATH.
// A row whose kernel or machine allows no such setting is left out, with why; none passes for it.
TEST(UnwatchedChanges, AChangeNoWatchReportedIsJudgedAtTheNextCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rows' namespaces, mounts and changes to root's files take root";
  test::PrivateScratch scratch;
  const fs::path base = scratch.path();
  const fs::path project = base / "proj";
  const fs::path home = base / "home";
  const fs::path empty_bin = base / "empty-bin";
  for (const fs::path& folder : {project, home, empty_bin}) fs::create_directories(folder);

  struct Row {
    std::string spelling;
    fs::path program;
    std::vector<fs::path> path;
    // In the child, before the checks start: what the row needs (a namespace, a mount); why it could
    // not, else "".
    std::function<std::string()> enter;
    // Between the two checks: the change; why it could not be made, else "".
    std::function<std::string()> change;
    // After the checks, in the child: what enter placed is taken away.
    std::function<void()> leave;
    NamedCause named;
  };
  const auto nothing_to_enter = [] { return std::string(); };
  const auto nothing_to_leave = [] {};
  const auto chmod_777 = [](const fs::path& path) {
    return [path] { return ::chmod(path.c_str(), 0777) == 0 ? std::string() : failed("chmod"); };
  };

  // No inotify instance: the program in a folder of root's.
  const fs::path lone = base / "no-instance/bin/tool";
  put_program(lone);

  // Past the watches: 2,100 folders of PATH, a link in the last to a file in a folder of its own.
  const fs::path many = base / "many";
  std::vector<fs::path> many_path;
  for (int n = 0; n < 2100; ++n) {
    many_path.push_back(many / "path" / std::to_string(n));
    fs::create_directories(many_path.back());
  }
  const fs::path target = many / "target/tool";
  put_program(target);
  const fs::path last_link = many_path.back() / "tool";
  fs::create_symlink(target, last_link);
  const fs::path many_program = many / "bin/prog";
  put_program(many_program);

  // Hard links: the program, and another name of it in another folder.
  const fs::path linked = base / "linked/bin/tool";
  const fs::path other_name = base / "linked/elsewhere/alias";
  put_program(linked);
  fs::create_directories(other_name.parent_path());
  fs::create_hard_link(linked, other_name);
  const fs::path acl_linked = base / "acl-linked/bin/tool";
  const fs::path acl_other_name = base / "acl-linked/elsewhere/alias";
  put_program(acl_linked);
  fs::create_directories(acl_other_name.parent_path());
  fs::create_hard_link(acl_linked, acl_other_name);

  // A FUSE mirror of a folder holding the program.
  const fs::path source = base / "fuse/source";
  const fs::path mirror = base / "fuse/mirror";
  put_program(source / "bin/tool");
  fs::create_directories(mirror);
  pid_t bindfs = -1;

  // A folder of PATH, and a folder open to everyone to be bound over it.
  const fs::path covered_bin = base / "covered/bin";
  const fs::path open_folder = base / "covered/open";
  fs::create_directories(covered_bin);
  fs::create_directories(open_folder);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  const fs::path covered_program = base / "covered/prog";
  put_program(covered_program);

  const std::vector<Row> rows = {
      {"no inotify instance to be had: root's chmod 777 of the step's program",
       lone,
       {empty_bin},
       [] {
         std::string entered = test::enter_user_namespace(0, 0, 0, 0);
         if (!entered.empty()) return entered;
         std::ofstream limit("/proc/sys/user/max_inotify_instances");
         if (!(limit << "0\n" << std::flush))
           return std::string("the namespace's inotify instances cannot be limited");
         limit.close();
         const int instance = ::inotify_init1(IN_CLOEXEC);
         if (instance >= 0) {
           ::close(instance);
           return std::string("the namespace still gives an inotify instance");
         }
         return std::string();
       },
       chmod_777(lone),
       nothing_to_leave,
       {{lone.string()}, "", "", {}}},
      {"past the watches the memory places: chmod 777 of a link's target in the 2,100th folder of PATH",
       many_program,
       many_path,
       nothing_to_enter,
       chmod_777(target),
       nothing_to_leave,
       {{target.string(), last_link.string()}, "", "", {}}},
      {"chmod 777 through a hard link in another folder",
       linked,
       {empty_bin},
       nothing_to_enter,
       chmod_777(other_name),
       nothing_to_leave,
       {{linked.string(), other_name.string()}, "", "", {}}},
      {"an ACL entry for another user set through a hard link in another folder",
       acl_linked,
       {empty_bin},
       nothing_to_enter,
       [&] { return test::set_access_acl(acl_other_name, "u::rwx,g::r-x,u:nobody:rwx,m::rwx,o::r-x"); },
       nothing_to_leave,
       {{acl_linked.string(), acl_other_name.string()}, "nobody", "", {}}},
      {"chmod 777 beneath a FUSE mirror (bindfs) of the program's folder",
       mirror / "bin/tool",
       {empty_bin},
       [&] {
         if (std::string entered = test::enter_mount_namespace(); !entered.empty()) return entered;
         if (::access("/dev/fuse", R_OK | W_OK) != 0) return failed("/dev/fuse cannot be opened");
         std::vector<std::string> arguments{"bindfs", "-f", source.string(), mirror.string()};
         std::vector<char*> argv;
         for (std::string& argument : arguments) argv.push_back(argument.data());
         argv.push_back(nullptr);
         if (::posix_spawnp(&bindfs, "bindfs", nullptr, nullptr, argv.data(), environ) != 0) {
           bindfs = -1;
           return std::string("bindfs cannot be started (scripts/install-deps.sh installs it)");
         }
         for (int tries = 0; tries < 100; ++tries) {
           struct statfs mounted {};
           if (::statfs(mirror.c_str(), &mounted) == 0 && mounted.f_type == kFuseMagic) return std::string();
           std::this_thread::sleep_for(50ms);
         }
         return std::string("bindfs mounted no FUSE mirror");
       },
       [&] {
         if (::chmod((source / "bin/tool").c_str(), 0777) != 0) return failed("chmod");
         return shows_mode(mirror / "bin/tool", 0777) ? std::string() : "the mirror never showed the change";
       },
       [&] {
         if (::umount2(mirror.c_str(), 0) != 0) ::umount2(mirror.c_str(), MNT_DETACH);
         if (bindfs > 0) {
           ::kill(bindfs, SIGTERM);
           int status = 0;
           ::waitpid(bindfs, &status, 0);
         }
       },
       {{(mirror / "bin/tool").string()}, "", "", {}}},
      {"a folder open to everyone bound over a watched folder of PATH",
       covered_program,
       {covered_bin},
       [] { return test::enter_mount_namespace(); },
       [&] {
         if (::mount(open_folder.c_str(), covered_bin.c_str(), nullptr, MS_BIND, nullptr) != 0)
           return failed("mount --bind");
         return shows_mode(covered_bin, 0777) ? std::string() : "the bound folder does not show";
       },
       [&] { ::umount2(covered_bin.c_str(), MNT_DETACH); },
       {{covered_bin.string()}, "", "", {}}},
  };

  // The memory believes a status only once its change time lies some seconds back (file systems
  // stamp changes with a coarse clock): every place is older than that before the first check, or
  // each check would look at it afresh anyway and no row would show what the memory believes.
  std::this_thread::sleep_for(2500ms);

  std::vector<std::string> left_out;
  int written = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    const fs::path environment_file = base / ("environment-" + std::to_string(written++));
    {
      std::ofstream environment(environment_file);
      std::string path;
      for (const fs::path& folder : row.path) path += (path.empty() ? "" : ":") + folder.string();
      environment << "PATH=" << path << "\nHOME=" << home.string() << "\n";
    }
    // The child does both checks itself, in one fresh check program: the memory is process-wide and
    // holds an inotify descriptor, which a forked child would share with this process.
    const std::string got = test::in_child([&]() -> std::string {
      if (std::string entered = row.enter(); !entered.empty()) {
        row.leave();
        return "left out: " + entered;
      }
      std::string first;
      std::string changed;
      std::string second;
      {
        Checks checks(project, row.program, environment_file, home);
        if (!checks.failure().empty()) {
          row.leave();
          return "left out: " + checks.failure();
        }
        first = checks.press();
        changed = row.change();
        if (changed.empty()) second = checks.press();
      }
      row.leave();
      if (!changed.empty()) return "left out: " + changed;
      return first + "\n" + second;
    });
    if (got.starts_with("left out: ")) {
      left_out.push_back(row.spelling + ": " + got.substr(10));
      continue;
    }
    std::istringstream lines(got);
    std::string first;
    std::string second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first, "passed") << "before the change";
    if (!second.starts_with("refused: ")) {
      ADD_FAILURE() << "after the change: " << second;
      continue;
    }
    EXPECT_TRUE(names_cause(second, row.named)) << second;
  }
  if (left_out.empty()) return;
  std::string why;
  for (const std::string& row : left_out) why += "\n  " + row;
  std::cout << "rows the machine allows no setting for:" << why << "\n";
  if (!HasFailure()) GTEST_SKIP() << "rows the machine allows no setting for:" << why;
}

}  // namespace
}  // namespace kovra::runtime::runs
