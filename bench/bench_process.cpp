// Process runner figures against plain floors, measured in the same run and interleaved in rounds so
// that the load of a shared machine falls on both alike:
//   1. start and reap 500 `true` processes: run_process_tree vs posix_spawn + waitpid, and vs a plain
//      start through a second process (the hop floor below): the runner starts every program from
//      a holder process of its run, forked by its keeper, so what the hop itself costs on this
//      machine is shown apart;
//      The check before a start is timed alone too (what it read remembered, as at every start but the
//      first after a change);
//   2. stream 100 MB through a child's stdout: run_process_tree (the runner's own reads, decoding,
//      sink) vs posix_spawn + a plain read loop of the runner's read size (64 KiB), and of 4 KiB.
// Every start through the runner is judged first (runtime/process/surroundings.hpp): the program, the
// folders of the PATH the child gets and every link in them, the toolchain's homes. A developer's PATH
// is long, so the starts run with a PATH of 12 folders: the system's six (/usr/local/sbin, /usr/local/bin,
// /usr/sbin, /usr/bin, /sbin, /bin, those that exist) and the user's own, made in a private folder of
// the home folder, each holding 20 links to programs of /usr/bin as a version manager's folder does.
// Prints the times, the ratios and the load average. Run: build/release/bench/bench_process
// The first start of a fresh process is timed too, this program started again for each one (31 times; the
// median counts): it starts the runner's keeper and reads everything the check reads. As root it is also
// timed with a PATH one of whose folders a group no account holds may write, so that the judgement rests
// on who holds a group, with the machine's account database and with N more accounts in it (5,000, or
// --accounts=N), each process in a mount namespace of its own showing its database, the two in turns:
// their ratio is what a large account database costs the first start.
// Options: --spawn-only runs the starts (1 above) alone; --only=runner or --only=hop runs them through that
// side alone (for a trace or a profile of one side; its ratios then mean nothing). --accounts=N (as root)
// runs in a mount namespace of its own whose account database is the machine's plus N accounts, each with a
// group of its own, and a group no account holds that may write one of the user's PATH folders, so that every
// judgement rests on who holds a group: the first start (which reads the database) is timed apart.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/fresh_process.hpp"
#include "bench/window_bench.hpp"
#include "platform/folders/accounts.hpp"
#include "runtime/process/environment.hpp"
#include "runtime/process/runner.hpp"
#include "runtime/process/surroundings.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kovra::runtime::process::Action;
using kovra::runtime::process::RunCommand;
using kovra::runtime::process::RunnerLimits;
using kovra::runtime::process::StdinSlot;
using kovra::runtime::process::StopFlag;

constexpr int kSpawns = 500;
constexpr int kSpawnRounds = 5;  // kSpawns / kSpawnRounds starts per round and side
constexpr long kStreamBytes = 100L * 1000 * 1000;
constexpr int kStreamRounds = 5;  // the best round of each side counts

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

double floor_spawn(const std::string& program, int count) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    pid_t pid;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status;
    ::waitpid(pid, &status, 0);
  }
  return seconds_since(start);
}

// The hop floor: a helper process, forked before anything else, takes a request that carries the
// child's stdout over a unix socket, starts the program with posix_spawn, answers its pid, waits
// for its end and sends the wait status. The caller reads the child's stdout to its end, as any
// runner must. The runner does this and more: a holder forked for each run (its subreaper), a
// process group, three descriptors, a pidfd, the release.
struct HopReply {
  std::int32_t error = 0;
  std::int32_t pid = 0;
};

bool send_fd(int socket, int fd) {
  char byte = 'r';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

int receive_fd(int socket) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

bool read_exactly(int socket, void* data, std::size_t size) {
  return ::recv(socket, data, size, MSG_WAITALL) == static_cast<ssize_t>(size);
}

[[noreturn]] void hop_serve(int socket, const std::string& program) {
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  for (;;) {
    const int out = receive_fd(socket);
    if (out < 0) ::_exit(0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    pid_t pid = 0;
    HopReply reply;
    reply.error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    reply.pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    if (::send(socket, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) ::_exit(1);
    std::int32_t status = -1;
    if (reply.error == 0) ::waitpid(pid, &status, 0);
    if (::send(socket, &status, sizeof status, MSG_NOSIGNAL) != sizeof status) ::_exit(1);
  }
}

// The helper's socket, or -1. Called before any thread starts, so the fork copies only this one.
int start_hop(const std::string& program) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(pair[0]);
    hop_serve(pair[1], program);
  }
  ::close(pair[1]);
  return pair[0];
}

double hop_spawn(int socket, int count) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const bool sent = send_fd(socket, fds[1]);
    ::close(fds[1]);
    HopReply reply;
    if (!sent || !read_exactly(socket, &reply, sizeof reply) || reply.error != 0) return -1;
    char buffer[256];
    while (::read(fds[0], buffer, sizeof buffer) > 0) {
    }
    ::close(fds[0]);
    std::int32_t status;
    if (!read_exactly(socket, &status, sizeof status)) return -1;
  }
  return seconds_since(start);
}

// The folder the runner's commands run in: an empty project of the benchmark's own in the user's cache
// folder, since every start judges the whole tree its command runs in (the machine's "/" is no project).
const std::string& bench_project() {
  struct Folder {
    std::string path = "/";
    Folder() {
      const char* cache = std::getenv("XDG_CACHE_HOME");
      const char* home = std::getenv("HOME");
      const std::string base = cache != nullptr && cache[0] == '/' ? std::string(cache)
                               : home != nullptr                   ? std::string(home) + "/.cache"
                                                                   : std::string(".");
      std::error_code ignored;
      std::filesystem::create_directories(base, ignored);
      std::string pattern = base + "/kovra-bench-process-XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Folder() {
      if (path != "/") ::rmdir(path.c_str());
    }
  };
  static const Folder folder;
  return folder.path;
}

double runner_spawn(const std::string& program, int count) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    RunCommand command;
    command.program = program;
    command.working_dir = bench_project();
    command.action = Action::Build;
    StopFlag stop{false};
    StdinSlot slot;
    auto result = run_process_tree(std::move(command), stop, slot, [](auto, auto) { return false; });
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return -1;
    }
  }
  return seconds_since(start);
}

double floor_stream(const std::string& head, std::size_t read_size, long* received) {
  auto start = Clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string count = std::to_string(kStreamBytes);
  char* argv[] = {const_cast<char*>(head.c_str()), const_cast<char*>("-c"), count.data(),
                  const_cast<char*>("/dev/zero"), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, head.c_str(), &actions, nullptr, argv, environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::vector<char> buffer(read_size);
  *received = 0;
  for (ssize_t n; (n = ::read(fds[0], buffer.data(), buffer.size())) > 0;) *received += n;
  ::close(fds[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return seconds_since(start);
}

double runner_stream(const std::string& head, long* received) {
  auto start = Clock::now();
  RunCommand command;
  command.program = head;
  command.arguments = {"-c", std::to_string(kStreamBytes), "/dev/zero"};
  command.working_dir = bench_project();
  command.action = Action::Build;
  StopFlag stop{false};
  StdinSlot slot;
  RunnerLimits limits;
  limits.output_cap = static_cast<std::uint64_t>(kStreamBytes) * 2;
  *received = 0;
  auto result = run_process_tree(
      std::move(command), stop, slot,
      [&](std::string_view stream, std::string_view text) {
        if (stream == "stdout") *received += static_cast<long>(text.size());
        return false;
      },
      limits);
  if (!result) return -1;
  return seconds_since(start);
}

constexpr int kPathFolders = 12;
constexpr int kLinksPerFolder = 20;
constexpr gid_t kBenchGroup = 59999;

// The user's own PATH folders are made here; removed at the end.
struct PathFolders {
  std::filesystem::path base;
  std::string path;
  int system = 0;
  ~PathFolders() {
    std::error_code ignored;
    if (!base.empty()) std::filesystem::remove_all(base, ignored);
  }
};

// Sets PATH to the system's folders that exist and the user's own made below a private folder of the
// home folder, kPathFolders in all; false when they could not be made. With `group_writable`, the
// first of the user's folders is one the bench group may write.
bool set_long_path(PathFolders& folders, bool group_writable) {
  namespace fs = std::filesystem;
  // In the home folder itself, as ~/.cargo/bin and ~/.local/bin lie: a cache folder that other
  // programs keep writing to would make every start read the folders below it again.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return false;
  std::error_code error;
  std::string pattern = (fs::path(home) / ".kovra-bench-path-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  folders.base = pattern;
  std::vector<std::string> programs;
  for (const auto& entry : fs::directory_iterator("/usr/bin", error)) {
    if (programs.size() == kLinksPerFolder) break;
    if (entry.is_regular_file(error)) programs.push_back(entry.path().string());
  }
  for (const char* system : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (!fs::is_directory(system, error)) continue;
    folders.path += (folders.path.empty() ? "" : ":") + std::string(system);
    ++folders.system;
  }
  for (int i = 0; folders.system + i < kPathFolders; ++i) {
    const fs::path bin = folders.base / ("tool-" + std::to_string(i)) / "bin";
    fs::create_directories(bin, error);
    if (error) return false;
    for (const std::string& program : programs)
      fs::create_symlink(program, bin / fs::path(program).filename(), error);
    if (i == 0 && group_writable &&
        (::chown(bin.c_str(), ::getuid(), kBenchGroup) != 0 || ::chmod(bin.c_str(), 02775) != 0))
      return false;
    folders.path += ":" + bin.string();
  }
  return ::setenv("PATH", folders.path.c_str(), 1) == 0;
}

// Writes into `folder` an account database that is the machine's plus `accounts` accounts, each with a
// group of its own, and the bench group, which no account holds; false when it could not.
bool write_account_database(const std::filesystem::path& folder, int accounts) {
  namespace fs = std::filesystem;
  const auto copy_with = [&](const char* system, const fs::path& copy, const std::string& more) {
    std::ifstream in(system);
    std::ofstream out(copy);
    out << in.rdbuf() << more;
    return static_cast<bool>(out);
  };
  std::string passwd;
  std::string group = "kovra-bench:x:" + std::to_string(kBenchGroup) + ":\n";
  for (int i = 0; i < accounts; ++i) {
    const std::string id = std::to_string(60000 + i);
    const std::string name = "bench" + std::to_string(i);
    passwd += name + ":x:" + id + ":" + id + "::/home/" + name + ":/usr/sbin/nologin\n";
    group += name + ":x:" + id + ":\n";
  }
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return copy_with("/etc/passwd", folder / "passwd", passwd) &&
         copy_with("/etc/group", folder / "group", group);
}

// Enters a mount namespace of its own whose account database is the one written in `folder`. The
// reason when it could not, else empty. Called before any thread starts.
std::string show_account_database(const std::filesystem::path& folder) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("no mount namespace of its own: ") + std::strerror(errno);
  for (const char* name : {"passwd", "group"}) {
    if (::mount((folder / name).c_str(), (std::string("/etc/") + name).c_str(), nullptr, MS_BIND, nullptr) !=
        0)
      return std::string("cannot show the account database: ") + std::strerror(errno);
  }
  return {};
}

// Enters a mount namespace of its own whose account database is the machine's plus `accounts`
// accounts (written in `folder`). The reason when it could not, else empty. Called before any thread
// starts.
std::string use_large_account_database(const std::filesystem::path& folder, int accounts) {
  if (!write_account_database(folder, accounts)) return "cannot write the account database";
  return show_account_database(folder);
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

constexpr int kFreshStarts = 31;  // per side
constexpr int kDefaultMoreAccounts = 5000;

// The measuring process: `--fresh-first-start [account database folder]`, one start through the runner
// with the PATH it was given, in a mount namespace showing that database when one is named.
int fresh_first_start(int argc, char** argv) {
  if (argc > 2) {
    if (std::string failed = show_account_database(argv[2]); !failed.empty()) {
      std::fprintf(stderr, "%s\n", failed.c_str());
      return 1;
    }
  }
  const double first = runner_spawn(find_program("true"), 1);
  if (first < 0) return 1;
  kovra::bench::print_figure("ms", first * 1000);
  kovra::bench::end_figures();
  return 0;
}

// The first starts of `kFreshStarts` fresh processes for each database folder given (none: the machine's,
// as this process sees it), in turns, in the order they were taken; empty when one failed.
std::vector<std::vector<double>> fresh_first_starts(const std::vector<std::string>& databases,
                                                    const std::string& path) {
  std::vector<std::vector<double>> starts(std::max<std::size_t>(1, databases.size()));
  for (int round = 0; round < kFreshStarts; ++round) {
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t side = round % 2 == 0 ? i : starts.size() - 1 - i;
      std::vector<std::string> arguments{"--fresh-first-start"};
      if (!databases.empty()) arguments.push_back(databases[side]);
      auto figures = kovra::bench::figures_of_fresh_run(arguments, {{"PATH", path}});
      if (!figures || !figures->contains("ms")) return {};
      starts[side].push_back(figures->at("ms"));
    }
  }
  return starts;
}

// "<median> ms (quartiles <q1>-<q3>)": the spread shows how far the load moved a fresh process's start.
std::string spread_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  char text[96];
  std::snprintf(text, sizeof text, "%.2f ms (quartiles %.1f-%.1f)", kovra::bench::median(ms),
                ms[ms.size() / 4], ms[ms.size() * 3 / 4]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--fresh-first-start") return fresh_first_start(argc, argv);
  bool spawn_only = false;
  bool floor_side = true;
  bool hop_side = true;
  bool runner_side = true;
  int accounts = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--accounts=")) {
      accounts = std::atoi(argv[i] + std::strlen("--accounts="));
      spawn_only = true;
    } else if (arg == "--spawn-only") {
      spawn_only = true;
    } else if (arg == "--only=runner" || arg == "--only=hop") {
      spawn_only = true;
      floor_side = false;
      hop_side = arg == "--only=hop";
      runner_side = !hop_side;
    } else {
      std::fprintf(stderr, "usage: %s [--spawn-only | --only=runner | --only=hop | --accounts=N]\n", argv[0]);
      return 2;
    }
  }
  PathFolders path_folders;
  if (!set_long_path(path_folders, accounts >= 0)) {
    std::fprintf(stderr, "cannot make the PATH folders\n");
    return 1;
  }
  // The first start in a fresh process with a large account database, side by side with the machine's,
  // as root: a PATH one of whose folders a group no account holds may write, and the two databases.
  const bool as_root = ::geteuid() == 0;
  const int more_accounts = accounts >= 0 ? accounts : kDefaultMoreAccounts;
  PathFolders group_path_folders;
  std::string group_path;
  std::vector<std::string> databases;
  if (as_root && runner_side) {
    const char* path_now = std::getenv("PATH");
    const std::string own_path = path_now != nullptr ? path_now : "";
    if (accounts < 0 && !set_long_path(group_path_folders, true)) {
      std::fprintf(stderr, "cannot make the PATH folders\n");
      return 1;
    }
    group_path = accounts < 0 ? group_path_folders.path : own_path;
    ::setenv("PATH", own_path.c_str(), 1);
    const std::filesystem::path base = accounts < 0 ? group_path_folders.base : path_folders.base;
    for (int more : {0, more_accounts}) {
      databases.push_back((base / ("accounts-" + std::to_string(more))).string());
      if (!write_account_database(databases.back(), more)) {
        std::fprintf(stderr, "cannot write the account database\n");
        return 1;
      }
    }
  }
  if (accounts >= 0) {
    if (::geteuid() != 0) {
      std::fprintf(stderr, "--accounts needs root (a mount namespace shows the larger database)\n");
      return 2;
    }
    if (std::string failed = use_large_account_database(path_folders.base, accounts); !failed.empty()) {
      std::fprintf(stderr, "%s\n", failed.c_str());
      return 1;
    }
    // What one reading of the database costs, once per change of it (the best of five).
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      const auto book = kovra::platform::folders::AccountBook::read_now();
      best = std::min(best, seconds_since(start));
    }
    std::printf("reading the account database: %.2f ms\n", best * 1000);
  }
  std::printf("PATH of %d folders: %d of the system's, %d of the user's with %d links each%s\n", kPathFolders,
              path_folders.system, kPathFolders - path_folders.system, kLinksPerFolder,
              accounts >= 0 ? (", the first writable by a group no account holds, " +
                               std::to_string(accounts) + " accounts more in the database")
                                  .c_str()
                            : "");
  // What the check reads is believed on its stamp only once it settled (two seconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const std::string true_program = find_program("true");
  const std::string head = find_program("head");
  const int hop = start_hop(true_program);
  if (hop < 0) return 1;
  std::printf("load average at the start: %.1f\n", load_average());
  if (runner_side) {
    // The first start reads what the check reads (and the account database, where it is needed).
    const double first = runner_spawn(true_program, 1);
    if (first < 0) {
      std::fprintf(stderr, "the runner refused the start: its check failed\n");
      return 1;
    }
    std::printf("first start through the runner: %.2f ms\n", first * 1000);
  }

  double floor_s = 0;
  double hop_s = 0;
  double runner_s = 0;
  for (int round = 0; round < kSpawnRounds; ++round) {
    const double f = floor_side ? floor_spawn(true_program, kSpawns / kSpawnRounds) : 0;
    const double h = hop_side ? hop_spawn(hop, kSpawns / kSpawnRounds) : 0;
    const double r = runner_side ? runner_spawn(true_program, kSpawns / kSpawnRounds) : 0;
    if (f < 0 || h < 0 || r < 0) return 1;
    floor_s += f;
    hop_s += h;
    runner_s += r;
  }
  ::close(hop);  // the helper ends at the end of its socket
  if (runner_side) {
    // The check before each start alone, as the runner makes it, with what it read remembered.
    constexpr int kChecks = 2000;
    RunCommand checked;
    checked.program = true_program;
    checked.working_dir = bench_project();
    const auto environment = kovra::runtime::process::build_child_environment("true");
    if (!environment) {
      std::fprintf(stderr, "%s\n", environment.error().refusal.c_str());
      return 1;
    }
    kovra::runtime::process::SurroundingsMemory memory;
    const auto start = Clock::now();
    for (int i = 0; i < kChecks; ++i) {
      if (!kovra::runtime::process::check_step_surroundings(checked, *environment, memory)) return 1;
    }
    std::printf("the check before a start alone: %.1f us each\n", seconds_since(start) * 1e6 / kChecks);
    const std::vector<std::vector<double>> fresh = fresh_first_starts({}, std::getenv("PATH"));
    if (fresh.empty()) return 1;
    std::printf("first start in a fresh process: %s, %d processes\n", spread_of(fresh[0]).c_str(),
                kFreshStarts);
    if (!databases.empty()) {
      const std::vector<std::vector<double>> sides = fresh_first_starts(databases, group_path);
      if (sides.size() != 2) return 1;
      // Each start with the larger database beside the one taken right before or after it, under the
      // same load.
      std::vector<double> paired;
      for (std::size_t i = 0; i < sides[0].size(); ++i) paired.push_back(sides[1][i] / sides[0][i]);
      const double ratio = kovra::bench::median(sides[1]) / kovra::bench::median(sides[0]);
      std::printf(
          "first start in a fresh process, a PATH folder a group no account holds may write: with %d more "
          "accounts %s, with the machine's %s, %d processes a side in turns: ratio of the medians %.2f (goal "
          "1.30), median of the ratios of the starts taken one after the other %.2f\n",
          more_accounts, spread_of(sides[1]).c_str(), spread_of(sides[0]).c_str(), kFreshStarts, ratio,
          kovra::bench::median(paired));
    } else {
      std::printf(
          "(the first start with %d more accounts is measured as root: a mount namespace shows the larger "
          "account database)\n",
          more_accounts);
    }
  }
  const auto each = [](double s) { return s * 1000 / kSpawns; };
  std::printf("spawn+reap %d x true: floor %.3f s (%.2f ms each), runner %.3f s (%.2f ms each), ratio %.2f\n",
              kSpawns, floor_s, each(floor_s), runner_s, each(runner_s), runner_s / floor_s);
  std::printf(
      "  through a second process (hop floor): %.3f s (%.2f ms each), %.2fx the floor; runner %.2fx the hop "
      "floor\n",
      hop_s, each(hop_s), hop_s / floor_s, runner_s / hop_s);
  if (spawn_only) {
    std::printf("load average at the end: %.1f\n", load_average());
    return 0;
  }

  double floor64_t = 1e9;
  double floor4_t = 1e9;
  double runner_t = 1e9;
  for (int round = 0; round < kStreamRounds; ++round) {
    long bytes[3] = {0, 0, 0};
    const double f64 = floor_stream(head, 65536, &bytes[0]);
    const double f4 = floor_stream(head, 4096, &bytes[1]);
    const double r = runner_stream(head, &bytes[2]);
    if (f64 < 0 || f4 < 0 || r < 0) return 1;
    for (long b : bytes) {
      if (b != kStreamBytes) return 1;
    }
    floor64_t = std::min(floor64_t, f64);
    floor4_t = std::min(floor4_t, f4);
    runner_t = std::min(runner_t, r);
  }
  const double mb = static_cast<double>(kStreamBytes) / 1e6;
  std::printf(
      "stream %ld bytes, best of %d: read loop 64 KiB %.3f s (%.0f MB/s), read loop 4 KiB %.3f s "
      "(%.0f MB/s), runner %.3f s (%.0f MB/s); ratio %.2f to the 64 KiB loop, %.2f to the 4 KiB loop\n",
      kStreamBytes, kStreamRounds, floor64_t, mb / floor64_t, floor4_t, mb / floor4_t, runner_t,
      mb / runner_t, runner_t / floor64_t, runner_t / floor4_t);
  std::printf("load average at the end: %.1f\n", load_average());
  return 0;
}
