// Figures taken in a fresh process: the benchmark starts itself again with other arguments, and that
// process measures one thing as a newly started application meets it (nothing it read is remembered
// in its memory, the system's file cache aside) and prints each figure as a line
// "figure <name> <value>", then "figures end", which the benchmark reads back.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/shell/child_process.hpp"

namespace kovra::bench {

// Prints one figure for the benchmark that started this process.
inline void print_figure(const char* name, double value) {
  std::printf("figure %s %.6f\n", name, value);
  std::fflush(stdout);
}

// Ends the figures of this process: the benchmark has read them all once it sees this line.
inline void end_figures() {
  std::printf("figures end\n");
  std::fflush(stdout);
}

// This program run again with `arguments` (and the environment changed by `changes`): the figures it
// printed, or nothing when it failed, its output then shown on standard error.
inline std::optional<std::map<std::string, double>> figures_of_fresh_run(
    const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes = {}) {
  std::vector<std::string> argv{std::filesystem::canonical("/proc/self/exe").string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  tests::ChildProcess child(argv, tests::environment_with(changes));
  if (!child.started()) return std::nullopt;
  const bool ended = child.wait_for_stderr("figures end\n", std::chrono::seconds(120));
  const std::optional<int> status = child.wait_exit(std::chrono::seconds(ended ? 30 : 1));
  const std::string output = child.stderr_text();
  if (!ended || status != 0) {
    std::fprintf(stderr, "a measuring process failed:\n%s\n", output.c_str());
    return std::nullopt;
  }
  std::map<std::string, double> figures;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("figure ")) continue;
    std::istringstream words(line.substr(7));
    std::string name;
    double value = 0;
    if (words >> name >> value) figures[name] = value;
  }
  return figures;
}

}  // namespace kovra::bench
