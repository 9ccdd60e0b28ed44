// The start of a step's program through the process runner with the check that runs before every start
// (runtime/process/surroundings.hpp: who may change the project's whole tree, every link of it and
// where it leads, the folders above the project and their node_modules, and the folders of the
// environment the child gets), against the same start without it, on three projects shaped like real
// installs (bench/project_shapes.hpp), each 8 folders deep in a scratch folder of the user's cache:
//   * npm: an install of 1,000 packages, about 14 files each, a .bin of 300 links; `node index.js`;
//   * pnpm: the same packages in pnpm's layout with a workspace of three members, every package's
//     files hard links into a content store beside the projects; `node index.js`;
//   * C++: a project of 20,000 files in 2,000 folders; the compiler's start (`c++ --version`).
// "Without" is the same program started as a step that names an empty folder beside the projects as
// its project, with PATH, CARGO_HOME and RUSTUP_HOME taken out of the environment for its turn: the
// check then walks no tree and judges only the folders above it. For each project:
//   * the check alone: warm, with its memory of the tree as every start but the first after a change
//     finds it; cold, with a fresh memory of the tree in this process (what lies outside the project
//     stays remembered here: the folders above it, the PATH folders and toolchain homes, the places
//     its links lead out to); and in a fresh process, where nothing is remembered;
//   * a later start: both sides in turns, in rounds, so that the load of a shared machine falls on
//     both alike; the medians count;
//   * the start right after a change (a package added or removed, a source saved and built), both
//     sides in turns;
//   * the first start in a fresh process: this program started again for each start, both sides in
//     turns; a fresh process remembers nothing, as the first press after the application starts
//     finds it when the panel has not judged the project yet.
// The files themselves stay in the system's cache throughout. A folder changed less than two seconds
// before the check reads it is read again at the next check, so the measurement waits that long
// after the projects are made.
// Run: build/release/bench/bench_step_start [--checks-only] [--only=npm|pnpm|cpp]
//   --checks-only  the check alone (warm, cold, fresh process), no starts: for a profiler;
//   --only=LAYOUT  one project alone.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/fresh_process.hpp"
#include "bench/project_shapes.hpp"
#include "bench/window_bench.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/process/environment.hpp"
#include "runtime/process/runner.hpp"
#include "runtime/process/surroundings.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kovra::bench::figures_of_fresh_run;
using kovra::bench::median;
using kovra::bench::print_figure;
using kovra::runtime::process::Action;
using kovra::runtime::process::RunCommand;
using kovra::runtime::process::StdinSlot;
using kovra::runtime::process::StepSurroundings;
using kovra::runtime::process::StopFlag;
using kovra::runtime::process::SurroundingsMemory;
using kovra::runtime::process::ToolFamily;

constexpr int kDepth = 8;
constexpr int kRounds = 8;
constexpr int kStartsPerRound = 8;  // per side
constexpr int kChangeRounds = 20;
constexpr int kFreshRounds = 7;  // per side
constexpr int kWarmChecks = 40;
constexpr int kColdChecks = 7;
constexpr int kFreshChecks = 5;
constexpr auto kSettle = std::chrono::milliseconds(2500);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string find_program(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    const std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// What a start of one project runs, and where.
struct Start {
  std::string program;
  std::vector<std::string> arguments;
  ToolFamily family = ToolFamily::kNone;
  std::string tool;
  fs::path root;
  fs::path bare;  // the project of the starts without the check
};

RunCommand command_of(const Start& start, bool checked) {
  RunCommand command;
  command.program = start.program;
  command.arguments = start.arguments;
  command.working_dir = (checked ? start.root : start.bare).string();
  command.action = Action::Build;
  command.surroundings = checked ? StepSurroundings{start.family, start.root.string(), start.tool}
                                 : StepSurroundings{ToolFamily::kNone, start.bare.string(), start.tool};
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
double timed_start(const Start& start, bool checked) {
  std::optional<WithoutNamedFolders> without;
  if (!checked) without.emplace();
  StopFlag stop{false};
  StdinSlot slot;
  const auto begin = Clock::now();
  auto result = kovra::runtime::process::run_process_tree(command_of(start, checked), stop, slot,
                                                          [](auto, auto) { return false; });
  if (!result || result->exit_code != 0) {
    std::fprintf(stderr, "the start failed: %s\n", result ? "non-zero exit" : result.error().c_str());
    return -1;
  }
  return ms_since(begin);
}

// A checked and an unchecked start, the checked one first or second, each added to its side (so
// neither side always finds the caches as the other left them); false when one failed.
bool timed_pair(const Start& start, bool checked_first, std::vector<double>& with, std::vector<double>& without) {
  const double a = timed_start(start, checked_first);
  const double b = timed_start(start, !checked_first);
  if (a < 0 || b < 0) return false;
  with.push_back(checked_first ? a : b);
  without.push_back(checked_first ? b : a);
  return true;
}

// The check alone, as the runner makes it, with `memory`; a negative time when it refused.
double timed_check(const Start& start, SurroundingsMemory& memory) {
  const RunCommand command = command_of(start, true);
  const auto environment =
      kovra::runtime::process::build_child_environment(kovra::runtime::process::tool_of(command));
  if (!environment) {
    std::fprintf(stderr, "%s\n", environment.error().refusal.c_str());
    return -1;
  }
  const auto begin = Clock::now();
  if (auto judged = kovra::runtime::process::check_step_surroundings(command, *environment, memory);
      !judged) {
    std::fprintf(stderr, "the check refused: %s\n", judged.error().c_str());
    return -1;
  }
  return ms_since(begin);
}

// ---- a fresh process ----

// This program's arguments for one measurement in a fresh process of `start` ("start" or "check").
std::vector<std::string> fresh_arguments(const char* what, const Start& start, bool checked) {
  std::vector<std::string> out{"--fresh",
                               what,
                               checked ? "with" : "without",
                               start.family == ToolFamily::kNode ? "node" : "none",
                               start.tool,
                               start.root.string(),
                               start.bare.string(),
                               start.program};
  out.insert(out.end(), start.arguments.begin(), start.arguments.end());
  return out;
}

// The measuring process: `--fresh <start|check> <with|without> <family> <tool> <root> <bare>
// <program> [arguments]`.
int measure_fresh(int argc, char** argv) {
  if (argc < 9) return 2;
  Start start;
  const std::string_view what = argv[2];
  const bool checked = std::string_view(argv[3]) == "with";
  start.family = std::string_view(argv[4]) == "node" ? ToolFamily::kNode : ToolFamily::kNone;
  start.tool = argv[5];
  start.root = argv[6];
  start.bare = argv[7];
  start.program = argv[8];
  for (int i = 9; i < argc; ++i) start.arguments.emplace_back(argv[i]);
  double ms = -1;
  if (what == "check") {
    SurroundingsMemory memory;
    ms = timed_check(start, memory);
  } else {
    ms = timed_start(start, checked);
  }
  if (ms < 0) return 1;
  print_figure("ms", ms);
  kovra::bench::end_figures();
  return 0;
}

// The median of `rounds` measurements of `what` in fresh processes, for each side in turns (the
// side with the check alone when `without` is null); false when one failed.
bool fresh_medians(const char* what, const Start& start, int rounds, double* with, double* without) {
  std::vector<double> with_ms;
  std::vector<double> without_ms;
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool checked = (side == 0) == (round % 2 == 0);
      if (!checked && without == nullptr) continue;
      auto figures = figures_of_fresh_run(fresh_arguments(what, start, checked));
      if (!figures || !figures->contains("ms")) return false;
      (checked ? with_ms : without_ms).push_back(figures->at("ms"));
    }
  }
  *with = median(with_ms);
  if (without != nullptr) *without = median(without_ms);
  return true;
}

// ---- the projects ----

// A project of the benchmark: how it is made, started and changed.
struct Project {
  const char* key;    // --only's word
  const char* label;  // the figures' heading
  Start start;
  kovra::bench::TreeCount count;
  const char* change_words;
  // The change made before the round-th start after a change: every second round undoes the one before.
  std::function<bool(int round)> change;
};

// The project's root, kDepth folders below the scratch folder, and the empty folder beside it.
fs::path root_in(const fs::path& scratch, const std::string& name, fs::path* bare) {
  fs::path root = scratch / name;
  for (int level = 1; level < kDepth; ++level) root /= "d" + std::to_string(level);
  *bare = root.parent_path() / "bare";
  std::error_code ignored;
  fs::create_directories(*bare, ignored);
  return root / "project";
}

// A file written as an editor or a package manager writes it: a new file renamed over the old.
bool replace_file(const fs::path& file, std::string_view text) {
  const fs::path fresh = file.string() + ".kovra-new";
  return kovra::bench::put_file(fresh, text) && ::rename(fresh.c_str(), file.c_str()) == 0;
}

bool remove_entry(const fs::path& place) {
  std::error_code error;
  fs::remove_all(place, error);
  return !error;
}

Project npm_project(const fs::path& scratch, const std::string& node, std::string* error) {
  Project project{
      "npm", "npm install", {}, {}, "one package added or removed, its .bin link and the lock file", {}};
  project.start = {node, {}, ToolFamily::kNode, "node", {}, {}};
  project.start.root = root_in(scratch, "npm", &project.start.bare);
  project.start.arguments = {(project.start.root / "index.js").string()};
  project.count = kovra::bench::make_npm_install(project.start.root, error);
  const fs::path modules = project.start.root / "node_modules";
  project.change = [modules, root = project.start.root](int round) {
    const fs::path added = modules / "kovra-added";
    if (round % 2 == 1) {
      return remove_entry(added) && remove_entry(modules / ".bin" / "kovra-added") &&
             replace_file(root / "package-lock.json", "{}\n");
    }
    // A copy of the first package: the install's packages are made afresh for each change.
    const kovra::bench::Package first = kovra::bench::install_packages().front();
    kovra::bench::TreeMaker make;
    for (const kovra::bench::PackageFile& f : first.files) {
      make.folder((added / f.path).parent_path());
      make.file(added / f.path, f.text, f.program);
    }
    make.link("../kovra-added/bin/cli.js", modules / ".bin" / "kovra-added");
    if (!make.ok()) std::fprintf(stderr, "%s\n", make.error().c_str());
    return make.ok() && replace_file(root / "package-lock.json", "{ \"changed\": true }\n");
  };
  return project;
}

Project pnpm_project(const fs::path& scratch, const std::string& node, std::string* error) {
  Project project{
      "pnpm", "pnpm workspace, 3 members", {}, {}, "one package added to the store or removed, its links",
      {}};
  project.start = {node, {}, ToolFamily::kNode, "node", {}, {}};
  project.start.root = root_in(scratch, "pnpm", &project.start.bare);
  project.start.arguments = {(project.start.root / "index.js").string()};
  project.count = kovra::bench::make_pnpm_workspace(project.start.root, scratch / "pnpm-store", error);
  const fs::path modules = project.start.root / "node_modules";
  project.change = [modules](int round) {
    const fs::path added = modules / ".pnpm" / "kovra-added@1.0.0";
    if (round % 2 == 1) {
      return remove_entry(added) && remove_entry(modules / ".pnpm" / "node_modules" / "kovra-added") &&
             remove_entry(modules / "kovra-added");
    }
    // Its files hard links to the stored bytes of the first package, as pnpm links them.
    const kovra::bench::Package first = kovra::bench::install_packages().front();
    const fs::path from = modules / ".pnpm" / kovra::bench::pnpm_home(first);
    const fs::path home = added / "node_modules" / "kovra-added";
    kovra::bench::TreeMaker make;
    for (const kovra::bench::PackageFile& f : first.files) {
      make.folder((home / f.path).parent_path());
      make.hard_link(from / f.path, home / f.path);
    }
    make.link("../kovra-added@1.0.0/node_modules/kovra-added",
              modules / ".pnpm" / "node_modules" / "kovra-added");
    make.link(".pnpm/kovra-added@1.0.0/node_modules/kovra-added", modules / "kovra-added");
    return make.ok();
  };
  return project;
}

Project cpp_project(const fs::path& scratch, const std::string& compiler, std::string* error) {
  Project project{"cpp", "C++ project", {}, {}, "one source saved and its object file written", {}};
  project.start = {compiler, {"--version"}, ToolFamily::kNone, "c++", {}, {}};
  project.start.root = root_in(scratch, "cpp", &project.start.bare);
  project.count = kovra::bench::make_cpp_project(project.start.root, error);
  project.change = [root = project.start.root](int round) {
    const fs::path source = root / "src" / "core" / "module0" / "added.cpp";
    const fs::path object = root / "build" / "CMakeFiles" / "target0.dir" / "folder0" / "added.cpp.o";
    const std::string text = "int added() { return " + std::to_string(round) + "; }\n";
    return replace_file(source, text) && replace_file(object, std::string(1200, '\0'));
  };
  return project;
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

std::string shape_of(const Project& project) {
  return project.count.text() + ", " + std::to_string(kDepth) + " folders deep";
}

// The check alone: warm, cold in this process, cold in a fresh one; false when it refused.
bool measure_checks(const Project& project) {
  std::vector<double> cold;
  for (int i = 0; i < kColdChecks; ++i) {
    SurroundingsMemory fresh;
    cold.push_back(timed_check(project.start, fresh));
    if (cold.back() < 0) return false;
  }
  SurroundingsMemory memory;
  if (timed_check(project.start, memory) < 0) return false;
  std::vector<double> warm;
  for (int i = 0; i < kWarmChecks; ++i) {
    warm.push_back(timed_check(project.start, memory));
    if (warm.back() < 0) return false;
  }
  double fresh_process = 0;
  if (!fresh_medians("check", project.start, kFreshChecks, &fresh_process, nullptr)) return false;
  std::printf(
      "  the check alone: warm %.2f ms (median of %d), cold %.2f ms (a fresh memory of the tree, median of "
      "%d), "
      "in a fresh process %.2f ms (median of %d)\n",
      median(warm), kWarmChecks, median(cold), kColdChecks, fresh_process, kFreshChecks);
  std::printf(
      "    (cold in this process: what lies outside the project stays remembered between its rounds: "
      "the folders above it, the PATH folders and toolchain homes, the places its links lead out to)\n");
  return true;
}

void print_ratio(const char* what, double with, double without, const char* goal, const char* how) {
  std::printf("  %s: with the check %.2f ms, without %.2f ms: %.2fx%s (%s)\n", what, with, without,
              with / without, goal, how);
}

// The starts: later (warm), right after a change, first in a fresh process; false when one failed.
bool measure_starts(const Project& project) {
  const Start& start = project.start;
  // The first of each side reads the tree, fills the runner's memory and the page cache.
  if (timed_start(start, true) < 0 || timed_start(start, false) < 0) return false;
  std::vector<double> with;
  std::vector<double> without;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kStartsPerRound; ++i) {
      if (!timed_pair(start, (round + i) % 2 == 0, with, without)) return false;
    }
  }
  print_ratio("later start", median(with), median(without), ", goal 1.10x",
              ("medians of " + std::to_string(kRounds * kStartsPerRound) + " in turns").c_str());

  std::vector<double> changed_with;
  std::vector<double> changed_without;
  for (int round = 0; round < kChangeRounds; ++round) {
    if (!project.change(round)) {
      std::fprintf(stderr, "the change could not be made (round %d)\n", round);
      return false;
    }
    if (!timed_pair(start, round % 4 < 2, changed_with, changed_without)) return false;
  }
  print_ratio("start right after a change", median(changed_with), median(changed_without), "",
              (std::string(project.change_words) + ", medians of " + std::to_string(kChangeRounds)).c_str());

  double fresh_with = 0;
  double fresh_without = 0;
  if (!fresh_medians("start", start, kFreshRounds, &fresh_with, &fresh_without)) return false;
  print_ratio("first start in a fresh process", fresh_with, fresh_without, ", goal 1.30x",
              ("medians of " + std::to_string(kFreshRounds) + " processes a side, in turns").c_str());
  return true;
}

bool measure(const Project& project, bool checks_only) {
  std::printf("%s: %s (load average %.1f)\n", project.label, shape_of(project).c_str(), load_average());
  std::fflush(stdout);
  if (!measure_checks(project)) return false;
  std::fflush(stdout);
  if (!checks_only && !measure_starts(project)) return false;
  std::printf("  load average after: %.1f\n", load_average());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--fresh") return measure_fresh(argc, argv);
  bool checks_only = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--checks-only") {
      checks_only = true;
    } else if (arg.starts_with("--only=")) {
      only = std::string(arg.substr(7));
    } else {
      std::fprintf(stderr, "usage: %s [--checks-only] [--only=npm|pnpm|cpp]\n", argv[0]);
      return 2;
    }
  }
  const std::string node = find_program("node");
  const std::string compiler = find_program("c++");
  if (node.empty() || compiler.empty()) {
    std::fprintf(stderr, "bench_step_start needs node and c++ on this machine\n");
    return 1;
  }
  const fs::path scratch = kovra::bench::scratch_folder("step");
  if (scratch.empty()) {
    std::fprintf(stderr, "cannot make the benchmark's folder in the user's cache\n");
    return 1;
  }
  std::string error;
  std::vector<Project> projects;
  const auto wanted = [&](const char* key) { return only.empty() || only == key; };
  const auto made = Clock::now();
  if (wanted("npm")) projects.push_back(npm_project(scratch, node, &error));
  if (error.empty() && wanted("pnpm")) projects.push_back(pnpm_project(scratch, node, &error));
  if (error.empty() && wanted("cpp")) projects.push_back(cpp_project(scratch, compiler, &error));
  bool measured = error.empty() && !projects.empty();
  if (!error.empty()) std::fprintf(stderr, "cannot make the projects: %s\n", error.c_str());
  if (measured) {
    std::printf("projects made in %.1f s in %s\n", ms_since(made) / 1000, scratch.c_str());
    std::this_thread::sleep_for(kSettle);
    for (const Project& project : projects) {
      if (!(measured = measure(project, checks_only))) break;
    }
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return measured ? 0 : 1;
}
