// The CPU the application spends while its window shows a project and nobody touches it: the page
// rescans the project every 2 seconds (its files, and the runtime panel's judgement of where the
// project lies, which walks the project's whole tree). The real window (kovra-desktop-driven: the
// application with the end-to-end hooks and idle_project_driver.js) opens the project the folder
// dialog answers with; once its files are listed and the first rescans are past, the CPU time of the
// application's process (every thread) and of all its processes (WebKit's web and network processes
// too) is read from /proc over a minute. Measured for a C++ project of 20,000 files in 2,000 folders
// (bench/project_shapes.hpp; what the Project Space lists of it is its 1,500 sources and tests), and
// for a small project of three files as the floor, in turns, each window with a private home; the
// projects lie in a scratch folder of the user's cache.
// Needs a display: tests/wrappers/with-display.sh build/release/bench/bench_idle_window [rounds]
//   [--seconds=N] (default: one round of each, 60 seconds)
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/project_shapes.hpp"
#include "bench/window_bench.hpp"
#include "tests/shell/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using kovra::bench::kill_tree;
using kovra::bench::load_average;
using kovra::bench::median;
using kovra::bench::process_tree;
using kovra::tests::ChildProcess;

constexpr int kDepth = 8;
constexpr auto kOpenLimit = std::chrono::seconds(240);
// The first rescans after the open read what the open left for them (the scan's cache, the cuts).
constexpr auto kAfterOpen = std::chrono::seconds(10);

// User and system CPU time of a process (all its threads, those ended too), in seconds; nothing when
// it is gone.
std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // After the name: state (3), ..., utime (14), stime (15).
  for (int i = 3; i < 14; ++i) rest >> field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(rest >> user >> system)) return std::nullopt;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::map<pid_t, double> cpu_of_tree(pid_t root) {
  std::map<pid_t, double> out;
  for (pid_t pid : process_tree(root)) {
    if (auto seconds = cpu_seconds(pid)) out[pid] = *seconds;
  }
  return out;
}

struct Idle {
  double application_s = 0;  // CPU seconds a minute
  double all_s = 0;
};

std::optional<Idle> measure(const fs::path& program, const fs::path& driver, const fs::path& home,
                            const fs::path& project, int seconds) {
  std::error_code ignored;
  fs::remove_all(home, ignored);
  fs::create_directories(home, ignored);
  ::chmod(home.c_str(), 0700);
  const auto env = kovra::tests::environment_with({{"HOME", home.string()},
                                                   {"XDG_DATA_HOME", (home / "data").string()},
                                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                                   {"XDG_CACHE_HOME", (home / "cache").string()},
                                                   {"KOVRA_E2E_DRIVER", driver.string()},
                                                   {"KOVRA_E2E_FOLDER", project.string()}});
  ChildProcess child({program.string()}, env);
  if (!child.started()) return std::nullopt;
  if (!child.wait_for_stderr("KOVRA-E2E state project-open", kOpenLimit)) {
    std::fprintf(stderr, "the project did not open\n%s\n", child.stderr_text().c_str());
    kill_tree(child);
    return std::nullopt;
  }
  std::this_thread::sleep_for(kAfterOpen);
  const std::map<pid_t, double> before = cpu_of_tree(child.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::map<pid_t, double> after = cpu_of_tree(child.pid());
  const bool problem = child.stderr_text().find("KOVRA-E2E problem") != std::string::npos;
  if (problem) std::fprintf(stderr, "the page reported a problem\n%s\n", child.stderr_text().c_str());
  kill_tree(child);
  if (problem || !before.contains(child.pid()) || !after.contains(child.pid())) return std::nullopt;
  Idle idle;
  const double per_minute = 60.0 / seconds;
  idle.application_s = (after.at(child.pid()) - before.at(child.pid())) * per_minute;
  for (const auto& [pid, spent] : after) {
    if (auto was = before.find(pid); was != before.end()) idle.all_s += (spent - was->second) * per_minute;
  }
  return idle;
}

fs::path project_root(const fs::path& scratch, const std::string& name) {
  fs::path root = scratch / name;
  for (int level = 1; level < kDepth; ++level) root /= "d" + std::to_string(level);
  return root / "project";
}

bool make_small_project(const fs::path& root) {
  kovra::bench::TreeMaker make;
  make.folder(root / "src");
  make.file(root / "CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\nproject(app CXX)\nadd_executable(app src/main.cpp)\n");
  make.file(root / "README.md", "# app\n");
  make.file(root / "src" / "main.cpp", "int main() { return 0; }\n");
  return make.ok();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1;
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--seconds=") && std::atoi(argv[i] + 10) > 0) {
      seconds = std::atoi(argv[i] + 10);
    } else if (std::atoi(argv[i]) > 0) {
      rounds = std::atoi(argv[i]);
    } else {
      std::fprintf(stderr, "usage: %s [rounds] [--seconds=N]\n", argv[0]);
      return 2;
    }
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "bench_idle_window: no display (run it under tests/wrappers/with-display.sh)\n");
    return 1;
  }
  const fs::path here = fs::canonical("/proc/self/exe").parent_path();
  const fs::path program = here / "kovra-desktop-driven";
  const fs::path driver = here / "idle_project_driver.js";
  if (!fs::exists(program) || !fs::exists(driver)) {
    std::fprintf(stderr, "bench_idle_window: %s is not built\n", program.c_str());
    return 1;
  }
  const fs::path scratch = kovra::bench::scratch_folder("window");
  if (scratch.empty()) {
    std::fprintf(stderr, "cannot make the benchmark's folder in the user's cache\n");
    return 1;
  }
  const fs::path large = project_root(scratch, "cpp");
  const fs::path small = project_root(scratch, "small");
  std::string error;
  const kovra::bench::TreeCount count = kovra::bench::make_cpp_project(large, &error);
  std::error_code ignored;
  if (!error.empty() || !make_small_project(small)) {
    std::fprintf(stderr, "cannot make the projects: %s\n", error.c_str());
    fs::remove_all(scratch, ignored);
    return 1;
  }
  std::printf("C++ project: %s; the CPU of %d s idle is read from %lld s after the open on\n",
              count.text().c_str(), seconds, static_cast<long long>(kAfterOpen.count()));
  std::printf("load average before (1 / 5 min): %s\n", load_average().c_str());
  std::fflush(stdout);
  std::vector<double> large_app, large_all, small_app, small_all;
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool of_large = (side == 0) == (round % 2 == 0);
      auto idle = measure(program, driver, scratch / "home", of_large ? large : small, seconds);
      if (!idle) {
        failed = true;
        break;
      }
      (of_large ? large_app : small_app).push_back(idle->application_s);
      (of_large ? large_all : small_all).push_back(idle->all_s);
      std::printf(
          "round %d, %s project open: %.2f s of CPU a minute in the application's process, %.2f s in all "
          "its processes (load %s)\n",
          round, of_large ? "the C++" : "a small", idle->application_s, idle->all_s, load_average().c_str());
      std::fflush(stdout);
    }
  }
  fs::remove_all(scratch, ignored);
  if (failed || large_app.empty() || small_app.empty()) return 1;
  std::printf(
      "idle window, CPU a minute (medians of %zu): the C++ project open %.2f s in the application's process "
      "(%.2f s in all its processes); a small project open %.2f s (%.2f s)\n",
      large_app.size(), median(large_app), median(large_all), median(small_app), median(small_all));
  return 0;
}
