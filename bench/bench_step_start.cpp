// A Node program's start through the process runner, with the check that runs before every start of a
// step (runtime/process/surroundings.hpp: who may change the project's whole tree, every link of it
// and where it leads, the folders above the project and their node_modules, and the folders of the
// environment the child gets) and without it, on two projects 8 folders deep of 1,000 packages each:
//   * npm's layout: node_modules holds the 1,000 package folders, node_modules/.bin 300 links to their
//     programs;
//   * pnpm's layout with a workspace of three members: node_modules/.pnpm holds a folder per package
//     ("pkgN@1.0.0/node_modules/pkgN") with links to two others beside it, node_modules/.pnpm/
//     node_modules a link to each package (pnpm's hoisting), node_modules links to 300 of them and .bin
//     300 programs (pnpm writes them as small scripts); each member (packages/a, b, c) has a
//     node_modules of 100 links into the store and a .bin of its own.
// "Without" is the same command run as a step that names an empty folder beside the projects as its
// project, with PATH, CARGO_HOME and RUSTUP_HOME taken out of the environment for its turn: the check
// then walks no tree and judges only the folders above it. The two sides start `node index.js` (a script that
// does nothing) in turns, in rounds, so that the load of a shared machine falls on both alike; the
// median start of each side counts. The check alone is timed too: warm, with the memory of what it
// read, as it is before every start but the first after a change; and cold, with a fresh memory of
// the tree each time, as the first start after an install finds it (the files themselves in the
// system's cache; what lies outside the project stays remembered, as the panel's judgement when the
// project opens has read it before any press). A folder changed less than two seconds before it is
// read is read again at the next check, so the measurement waits that long after the project is made.
// Run: build/release/bench/bench_step_start
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/kinds/command.hpp"
#include "runtime/process/environment.hpp"
#include "runtime/process/runner.hpp"
#include "runtime/process/surroundings.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kovra::runtime::process::Action;
using kovra::runtime::process::RunCommand;
using kovra::runtime::process::StdinSlot;
using kovra::runtime::process::StopFlag;
using kovra::runtime::process::ToolFamily;

constexpr int kDepth = 8;
constexpr int kPackages = 1000;
constexpr int kPrograms = 300;
constexpr int kMembers = 3;
constexpr int kMemberLinks = 100;
constexpr int kRounds = 10;
constexpr int kStartsPerRound = 10;  // per side
constexpr int kChecks = 200;
constexpr int kColdChecks = 20;
constexpr auto kSettle = std::chrono::milliseconds(2500);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string find_node() {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string path = std::string(dir) + "node";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// The benchmark's own folder: in the user's cache folder, since no step starts below a folder that
// others may change (the system's temporary folder is one).
fs::path scratch_base() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const fs::path base = cache != nullptr && cache[0] == '/' ? fs::path(cache)
                        : home != nullptr                   ? fs::path(home) / ".cache"
                                                            : fs::path(".");
  fs::create_directories(base);
  std::string pattern = (base / "kovra-bench-step-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string package(int n) { return "pkg" + std::to_string(n); }

// 8 folders below the scratch folder: the project's root with its script.
fs::path make_root(const fs::path& scratch, const std::string& name) {
  fs::path root = scratch / name;
  for (int level = 1; level < kDepth; ++level) root /= "d" + std::to_string(level);
  root /= "project";
  write(root / "package.json", R"({"name": "app", "version": "1.0.0"})");
  write(root / "index.js", "\n");
  return root;
}

// The project of the starts without the check: an empty folder beside the measured projects.
fs::path bare_project(const fs::path& root) { return root.parent_path().parent_path() / "bare"; }

fs::path make_npm_project(const fs::path& scratch) {
  const fs::path root = make_root(scratch, "npm");
  fs::create_directories(bare_project(root));
  const fs::path modules = root / "node_modules";
  fs::create_directories(modules / ".bin");
  for (int n = 0; n < kPackages; ++n) {
    const std::string name = package(n);
    write(modules / name / "package.json", R"({"name": ")" + name + R"(", "version": "1.0.0"})");
    write(modules / name / "index.js", "module.exports = 1;\n");
    if (n < kPrograms) {
      write(modules / name / "bin.js", "#!/usr/bin/env node\n");
      fs::create_symlink("../" + name + "/bin.js", modules / ".bin" / name);
    }
  }
  return root;
}

fs::path make_pnpm_project(const fs::path& scratch) {
  const fs::path root = make_root(scratch, "pnpm");
  fs::create_directories(bare_project(root));
  write(root / "pnpm-workspace.yaml", "packages:\n  - 'packages/*'\n");
  const fs::path modules = root / "node_modules";
  const fs::path store = modules / ".pnpm";
  fs::create_directories(store / "node_modules");
  fs::create_directories(modules / ".bin");
  const auto in_store = [](int n) { return package(n) + "@1.0.0/node_modules/" + package(n); };
  for (int n = 0; n < kPackages; ++n) {
    const std::string name = package(n);
    const fs::path own = store / in_store(n);
    write(own / "package.json", R"({"name": ")" + name + R"(", "version": "1.0.0"})");
    write(own / "index.js", "module.exports = 1;\n");
    for (int dependency : {(n + 1) % kPackages, (n + 7) % kPackages})
      fs::create_symlink("../../" + in_store(dependency), own.parent_path() / package(dependency));
    fs::create_symlink("../" + in_store(n), store / "node_modules" / name);
    if (n < kPrograms) {
      fs::create_symlink(".pnpm/" + in_store(n), modules / name);
      write(modules / ".bin" / name, "#!/bin/sh\nexec node \"$basedir/../" + name + "/index.js\" \"$@\"\n");
    }
  }
  for (int member = 0; member < kMembers; ++member) {
    const fs::path folder = root / "packages" / std::string(1, static_cast<char>('a' + member));
    write(folder / "package.json", R"({"name": "member", "version": "1.0.0"})");
    fs::create_directories(folder / "node_modules" / ".bin");
    for (int link = 0; link < kMemberLinks; ++link) {
      const int n = (member * kMemberLinks + link) % kPackages;
      fs::create_symlink("../../../node_modules/.pnpm/" + in_store(n), folder / "node_modules" / package(n));
      if (link < 10) write(folder / "node_modules" / ".bin" / package(n), "#!/bin/sh\n");
    }
  }
  return root;
}

RunCommand node_start(const std::string& node, const fs::path& root, bool checked) {
  RunCommand command;
  command.program = node;
  command.arguments = {(root / "index.js").string()};
  command.working_dir = root.string();
  command.action = Action::Build;
  command.surroundings =
      checked
          ? kovra::runtime::process::StepSurroundings{ToolFamily::kNode, root.string(), "node"}
          : kovra::runtime::process::StepSurroundings{ToolFamily::kNone, bare_project(root).string(), "node"};
  return command;
}

// The variables whose folders the check judges, taken out of the environment while it lives.
class WithoutNamedFolders {
 public:
  WithoutNamedFolders() {
    for (const char* name : {"PATH", "CARGO_HOME", "RUSTUP_HOME"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~WithoutNamedFolders() {
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// One start and its end; a negative time when the run failed.
double timed_start(const std::string& node, const fs::path& root, bool checked) {
  std::optional<WithoutNamedFolders> without;
  if (!checked) without.emplace();
  StopFlag stop{false};
  StdinSlot slot;
  const auto start = Clock::now();
  auto result = kovra::runtime::process::run_process_tree(node_start(node, root, checked), stop, slot,
                                                          [](auto, auto) { return false; });
  if (!result || result->exit_code != 0) {
    std::fprintf(stderr, "the start failed: %s\n", result ? "non-zero exit" : result.error().c_str());
    return -1;
  }
  return ms_since(start);
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The figures of one project; false when a start or a check failed.
bool measure(const std::string& node, const fs::path& root, const char* layout, bool checks_only) {
  // The check alone, as the runner makes it, with a memory of its own.
  const RunCommand checked = node_start(node, root, true);
  const std::vector<std::string> environment = kovra::runtime::process::build_child_environment();
  std::vector<double> cold;
  for (int i = 0; i < kColdChecks; ++i) {
    kovra::runtime::process::SurroundingsMemory fresh;
    const auto start = Clock::now();
    if (auto judged = kovra::runtime::process::check_step_surroundings(checked, environment, fresh);
        !judged) {
      std::fprintf(stderr, "the check refused: %s\n", judged.error().c_str());
      return false;
    }
    cold.push_back(ms_since(start));
  }
  kovra::runtime::process::SurroundingsMemory memory;
  std::vector<double> checks;
  for (int i = 0; i < kChecks; ++i) {
    const auto start = Clock::now();
    if (auto judged = kovra::runtime::process::check_step_surroundings(checked, environment, memory);
        !judged) {
      std::fprintf(stderr, "the check refused: %s\n", judged.error().c_str());
      return false;
    }
    checks.push_back(ms_since(start));
  }

  if (checks_only) {
    std::printf("%s: check before a start, median of %d: warm %.3f ms, cold (median of %d) %.3f ms\n", layout,
                kChecks, median(checks), kColdChecks, median(cold));
    return true;
  }
  timed_start(node, root, true);  // warm the page cache and the runner's memory
  timed_start(node, root, false);
  std::vector<double> with;
  std::vector<double> without;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kStartsPerRound; ++i) {
      const double w = timed_start(node, root, true);
      const double wo = timed_start(node, root, false);
      if (w < 0 || wo < 0) return false;
      with.push_back(w);
      without.push_back(wo);
    }
  }
  const double with_ms = median(with);
  const double without_ms = median(without);
  std::printf(
      "%s: check before a start (%d deep, %d packages), median of %d: warm %.3f ms, cold (median of %d) %.3f "
      "ms\n",
      layout, kDepth, kPackages, kChecks, median(checks), kColdChecks, median(cold));
  std::printf(
      "%s: node start through the runner, median of %d: with the check %.2f ms, without %.2f ms, ratio "
      "%.3f\n",
      layout, kRounds * kStartsPerRound, with_ms, without_ms, with_ms / without_ms);
  std::printf("%s: the first start after a change, its check cold: %.2f ms, ratio %.3f\n", layout,
              without_ms + median(cold), (without_ms + median(cold)) / without_ms);
  return true;
}

}  // namespace

// `--checks-only` times the check alone, without the starts: for a profiler.
int main(int argc, char** argv) {
  const bool checks_only = argc > 1 && std::string_view(argv[1]) == "--checks-only";
  const std::string node = find_node();
  if (node.empty()) {
    std::fprintf(stderr, "no node on this machine\n");
    return 1;
  }
  const fs::path scratch = scratch_base();
  if (scratch.empty()) return 1;
  const fs::path npm = make_npm_project(scratch);
  const fs::path pnpm = make_pnpm_project(scratch);
  std::this_thread::sleep_for(kSettle);
  std::printf("load average at the start: %.1f\n", load_average());
  const bool measured = measure(node, npm, "npm layout", checks_only) &&
                        measure(node, pnpm, "pnpm layout, 3 members", checks_only);
  std::printf("load average at the end: %.1f\n", load_average());
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return measured ? 0 : 1;
}
