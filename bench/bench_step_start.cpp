// A Node program's start through the process runner, with the check that runs before every start of a
// step (runtime/process/surroundings.hpp: who may change the folders above the project, and where each
// link of the project's own node_modules leads) and without it, on a project 8 folders deep whose
// node_modules holds 1,000 packages and whose node_modules/.bin holds 300 links to their programs.
// "Without" is the same command run as a step that names the root folder as its project: the folder
// judgement then looks at "/" alone and no node_modules is read. The two sides start `node index.js`
// (a script that does nothing) in turns, in rounds, so that the load of a shared machine falls on both
// alike; the median start of each side counts. The check alone is timed too.
// Run: build/release/bench/bench_step_start
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/kinds/command.hpp"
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
constexpr int kRounds = 10;
constexpr int kStartsPerRound = 10;  // per side
constexpr int kChecks = 200;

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

// The project: 8 folders below the scratch folder, its script, its packages and their programs.
fs::path make_project(const fs::path& scratch) {
  fs::path root = scratch;
  for (int level = 1; level < kDepth; ++level) root /= "d" + std::to_string(level);
  root /= "project";
  write(root / "package.json", R"({"name": "app", "version": "1.0.0"})");
  write(root / "index.js", "\n");
  const fs::path modules = root / "node_modules";
  fs::create_directories(modules / ".bin");
  for (int n = 0; n < kPackages; ++n) {
    const std::string name = "pkg" + std::to_string(n);
    write(modules / name / "package.json", R"({"name": ")" + name + R"(", "version": "1.0.0"})");
    write(modules / name / "index.js", "module.exports = 1;\n");
    if (n < kPrograms) {
      write(modules / name / "bin.js", "#!/usr/bin/env node\n");
      fs::create_symlink("../" + name + "/bin.js", modules / ".bin" / name);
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
      checked ? kovra::runtime::process::StepSurroundings{ToolFamily::kNode, root.string(), "node"}
              : kovra::runtime::process::StepSurroundings{ToolFamily::kNone, "/", "node"};
  return command;
}

// One start and its end; a negative time when the run failed.
double timed_start(const std::string& node, const fs::path& root, bool checked) {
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

}  // namespace

int main() {
  const std::string node = find_node();
  if (node.empty()) {
    std::fprintf(stderr, "no node on this machine\n");
    return 1;
  }
  const fs::path scratch = scratch_base();
  if (scratch.empty()) return 1;
  const fs::path root = make_project(scratch);
  std::printf("load average at the start: %.1f\n", load_average());

  // The check alone, as the runner makes it.
  const RunCommand checked = node_start(node, root, true);
  std::vector<double> checks;
  for (int i = 0; i < kChecks; ++i) {
    const auto start = Clock::now();
    if (!kovra::runtime::process::check_step_surroundings(checked)) return 1;
    checks.push_back(ms_since(start));
  }

  timed_start(node, root, true);  // warm the page cache and the runner's holder
  timed_start(node, root, false);
  std::vector<double> with;
  std::vector<double> without;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kStartsPerRound; ++i) {
      const double w = timed_start(node, root, true);
      const double wo = timed_start(node, root, false);
      if (w < 0 || wo < 0) return 1;
      with.push_back(w);
      without.push_back(wo);
    }
  }
  const double with_ms = median(with);
  const double without_ms = median(without);
  std::printf("check before a start (%d deep, %d packages, %d .bin links), median of %d: %.3f ms\n", kDepth,
              kPackages, kPrograms, kChecks, median(checks));
  std::printf(
      "node start through the runner, median of %d: with the check %.2f ms, without %.2f ms, ratio %.3f\n",
      kRounds * kStartsPerRound, with_ms, without_ms, with_ms / without_ms);
  std::printf("load average at the end: %.1f\n", load_average());
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
