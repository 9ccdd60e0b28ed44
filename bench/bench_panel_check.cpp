// The runtime panel's judgement of where a project lies (runtime::process::steps_refused_where_it_lies,
// the call the project commands make when a project opens and at each rescan, every 2 seconds while
// the window shows the project): the whole check a press would make, with the application's own
// environment, on a C++ project of 20,000 files in 2,000 folders (bench/project_shapes.hpp), 8 folders
// deep in a scratch folder of the user's cache, beside the same judgement of an empty project next to
// it (the floor: the folders above it and the environment's folders, no tree):
//   * at open: the first judgement of a fresh process, this program started again for each one, the
//     project and the empty one in turns; its wall time and the CPU time of the process (every thread);
//   * at a rescan when nothing changed: the judgements after the first, back to back, in this process;
//   * a minute of rescans: one judgement every 2 seconds, as the panel makes them, for a minute (or
//     --seconds=N), and the CPU time they spent (the process's, read before and after each call, and
//     the process's over the whole time), as seconds of CPU a minute.
// Run: build/release/bench/bench_panel_check [--seconds=N]
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/fresh_process.hpp"
#include "bench/project_shapes.hpp"
#include "bench/window_bench.hpp"
#include "runtime/process/surroundings.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kovra::bench::median;

constexpr int kDepth = 8;
constexpr int kFreshRounds = 7;  // per project
constexpr int kRescans = 30;
constexpr auto kRescanEvery = std::chrono::seconds(2);
constexpr auto kSettle = std::chrono::milliseconds(2500);
constexpr std::string_view kWhat = "Build/Test/Run";

double cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Cost {
  double wall_ms = -1;
  double cpu_ms = -1;
};

// One judgement, timed; nothing when it refused the project (it would then not have walked it all).
std::optional<Cost> judged(const fs::path& root) {
  const double cpu_before = cpu_ms();
  const auto begin = Clock::now();
  const std::optional<std::string> refused =
      kovra::runtime::process::steps_refused_where_it_lies(root, kWhat);
  Cost cost;
  cost.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  cost.cpu_ms = cpu_ms() - cpu_before;
  if (refused) {
    std::fprintf(stderr, "the judgement refused %s: %s\n", root.c_str(), refused->c_str());
    return std::nullopt;
  }
  return cost;
}

// The measuring process: `--fresh <root>`, one judgement.
int measure_fresh(const char* root) {
  const std::optional<Cost> cost = judged(root);
  if (!cost) return 1;
  kovra::bench::print_figure("wall_ms", cost->wall_ms);
  kovra::bench::print_figure("cpu_ms", cost->cpu_ms);
  kovra::bench::end_figures();
  return 0;
}

struct Medians {
  double wall_ms = 0;
  double cpu_ms = 0;
};

Medians medians_of(const std::vector<Cost>& costs) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (const Cost& cost : costs) {
    wall.push_back(cost.wall_ms);
    cpu.push_back(cost.cpu_ms);
  }
  return {median(wall), median(cpu)};
}

// The first judgement in fresh processes, the project and the empty one in turns.
bool at_open(const fs::path& project, const fs::path& bare, Medians* of_project, Medians* of_bare) {
  std::vector<Cost> project_costs;
  std::vector<Cost> bare_costs;
  for (int round = 0; round < kFreshRounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool of_the_project = (side == 0) == (round % 2 == 0);
      auto figures =
          kovra::bench::figures_of_fresh_run({"--fresh", (of_the_project ? project : bare).string()});
      if (!figures || !figures->contains("wall_ms") || !figures->contains("cpu_ms")) return false;
      (of_the_project ? project_costs : bare_costs)
          .push_back({figures->at("wall_ms"), figures->at("cpu_ms")});
    }
  }
  *of_project = medians_of(project_costs);
  *of_bare = medians_of(bare_costs);
  return true;
}

// Judgements after the first, back to back.
std::optional<Medians> rescans(const fs::path& root) {
  if (!judged(root)) return std::nullopt;
  std::vector<Cost> costs;
  for (int i = 0; i < kRescans; ++i) {
    auto cost = judged(root);
    if (!cost) return std::nullopt;
    costs.push_back(*cost);
  }
  return medians_of(costs);
}

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

bool measure(const fs::path& project, const fs::path& bare, int seconds) {
  std::printf("load average at the start: %.1f\n", load_average());
  Medians open_project;
  Medians open_bare;
  if (!at_open(project, bare, &open_project, &open_bare)) return false;
  std::printf(
      "at open (the first judgement of a fresh process, medians of %d, in turns): %.2f ms, %.2f ms of CPU; "
      "the empty project %.2f ms, %.2f ms of CPU\n",
      kFreshRounds, open_project.wall_ms, open_project.cpu_ms, open_bare.wall_ms, open_bare.cpu_ms);
  std::fflush(stdout);
  const std::optional<Medians> rescan_project = rescans(project);
  const std::optional<Medians> rescan_bare = rescans(bare);
  if (!rescan_project || !rescan_bare) return false;
  std::printf(
      "at a rescan, nothing changed (medians of %d, back to back): %.2f ms, %.2f ms of CPU; the empty "
      "project "
      "%.2f ms, %.2f ms of CPU\n",
      kRescans, rescan_project->wall_ms, rescan_project->cpu_ms, rescan_bare->wall_ms, rescan_bare->cpu_ms);
  std::fflush(stdout);

  // One judgement every 2 seconds, as the panel makes them.
  const int calls = std::max(1, seconds / static_cast<int>(kRescanEvery.count()));
  double in_calls = 0;
  const double process_before = cpu_ms();
  auto next = Clock::now();
  for (int i = 0; i < calls; ++i) {
    std::this_thread::sleep_until(next);
    next += kRescanEvery;
    auto cost = judged(project);
    if (!cost) return false;
    in_calls += cost->cpu_ms;
  }
  std::this_thread::sleep_until(next);
  const double whole = cpu_ms() - process_before;
  const double per_minute = 60.0 / (static_cast<double>(calls) * static_cast<double>(kRescanEvery.count()));
  std::printf(
      "a rescan every 2 s for %d s: %.2f s of CPU a minute in the judgements (%.2f s the whole process); the "
      "empty project's judgement at the same pace %.3f s a minute\n",
      calls * static_cast<int>(kRescanEvery.count()), in_calls * per_minute / 1000, whole * per_minute / 1000,
      rescan_bare->cpu_ms * 30 / 1000);
  std::printf("load average at the end: %.1f\n", load_average());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--fresh") return measure_fresh(argv[2]);
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--seconds=") && std::atoi(argv[i] + 10) >= 2) {
      seconds = std::atoi(argv[i] + 10);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds=N]\n", argv[0]);
      return 2;
    }
  }
  const fs::path scratch = kovra::bench::scratch_folder("panel");
  if (scratch.empty()) {
    std::fprintf(stderr, "cannot make the benchmark's folder in the user's cache\n");
    return 1;
  }
  fs::path project = scratch / "cpp";
  for (int level = 1; level < kDepth; ++level) project /= "d" + std::to_string(level);
  const fs::path bare = project / "bare";
  project /= "project";
  std::string error;
  const kovra::bench::TreeCount count = kovra::bench::make_cpp_project(project, &error);
  std::error_code ignored;
  fs::create_directories(bare, ignored);
  bool measured = error.empty();
  if (!measured) {
    std::fprintf(stderr, "cannot make the project: %s\n", error.c_str());
  } else {
    std::printf("C++ project: %s, %d folders deep\n", count.text().c_str(), kDepth);
    std::this_thread::sleep_for(kSettle);
    measured = measure(project, bare, seconds);
  }
  fs::remove_all(scratch, ignored);
  return measured ? 0 : 1;
}
