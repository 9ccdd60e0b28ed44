// The chat page while a 10 MB answer streams in at full speed: the real program (the driven entry,
// kovra-desktop-driven, with stream_page_driver.js) holds a chat turn against the loopback fixture
// service's full-turn scenario, whose answer carries 10,000,000 bytes more in chunks of 1,000 bytes
// written as fast as the socket takes them. The driver records the page's animation frames twice in
// the same run: with the chat open and idle (the floor), and from the first streamed text until the
// answer's entry leaves the streaming state. Frames per second and the longest gap between two
// frames (the longest time the page could not paint: a main-thread stall) are printed beside the
// floor's, per round and as medians with their ratio.
//
// Needs a display and a keyring for the connection's keys:
//   tests/wrappers/with-display.sh tests/wrappers/with-keyring.sh build/release/bench/bench_stream_page
//   [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/window_bench.hpp"
#include "tests/e2e/service_connection.hpp"
#include "tests/fixture_service/fixture_service.hpp"
#include "tests/fixture_service/full_turn.hpp"
#include "tests/shell/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using kovra::bench::TempFolder;
using kovra::tests::ChildProcess;

constexpr std::size_t kAnswerBytes = 10'000'000;
constexpr auto kLimit = std::chrono::seconds(300);

struct Frames {
  double frames_per_second = 0;
  double longest_gap_ms = 0;
  double p99_gap_ms = 0;
  double duration_ms = 0;
};

struct Round {
  Frames idle;
  Frames stream;
  std::string answer_state;
  long units_shown = 0;
};

// "KOVRA-E2E frames <name> <frames> <duration> <longest> <p99>" in the program's output.
std::optional<Frames> frames_in(const std::string& output, const std::string& name) {
  const std::string mark = "KOVRA-E2E frames " + name + " ";
  const auto at = output.find(mark);
  if (at == std::string::npos) return std::nullopt;
  std::istringstream in(output.substr(at + mark.size()));
  double count = 0;
  Frames frames;
  if (!(in >> count >> frames.duration_ms >> frames.longest_gap_ms >> frames.p99_gap_ms)) return std::nullopt;
  if (count > 1 && frames.duration_ms > 0)
    frames.frames_per_second = (count - 1) / (frames.duration_ms / 1000);
  return frames;
}

std::optional<Round> measure(const fs::path& program, const fs::path& driver) {
  kovra::fixture::FixtureService service;
  kovra::fixture::serve_full_turn(service, {.extra_bytes = kAnswerBytes});
  if (auto started = service.start(); !started) {
    std::fprintf(stderr, "bench_stream_page: the fixture service did not start: %s\n",
                 started.error().c_str());
    return std::nullopt;
  }
  TempFolder home, project;
  if (home.path().empty() || project.path().empty()) return std::nullopt;
  fs::create_directories(project.path() / "src");
  std::ofstream(project.path() / "README.md") << "# Bench\n";
  std::ofstream(project.path() / "src" / "app.py") << "print(\"hello\")\n";
  if (std::string failed = kovra::tests::connect_home_to(home.path(), service.origin()); !failed.empty()) {
    std::fprintf(stderr, "bench_stream_page: the connection could not be set up: %s\n", failed.c_str());
    return std::nullopt;
  }
  ChildProcess child({program.string()},
                     kovra::tests::environment_with({{"HOME", home.path().string()},
                                                     {"XDG_DATA_HOME", (home.path() / "data").string()},
                                                     {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                                     {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                                     {"KOVRA_E2E_DRIVER", driver.string()},
                                                     {"KOVRA_E2E_FOLDER", project.path().string()}}));
  if (!child.started()) return std::nullopt;
  const bool measured = child.wait_for_stderr("KOVRA-E2E state measured", kLimit);
  const std::string output = child.stderr_text();
  kovra::bench::kill_tree(child);
  const auto idle = frames_in(output, "idle");
  const auto stream = frames_in(output, "stream");
  if (!measured || !idle || !stream) {
    const std::size_t tail = std::min<std::size_t>(output.size(), 6000);
    std::fprintf(stderr, "bench_stream_page: no measure\n%s\n", output.substr(output.size() - tail).c_str());
    return std::nullopt;
  }
  if (output.find("KOVRA-E2E problem") != std::string::npos) {
    std::fprintf(stderr, "bench_stream_page: the page reported a problem\n");
  }
  // What a driver adds of its own ("KOVRA-E2E note ...") goes with the round's figures.
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find("KOVRA-E2E note "); at != std::string::npos)
      std::printf("  %s\n", line.c_str() + at + 15);
  }
  Round round{*idle, *stream, "?", 0};
  const std::string mark = "KOVRA-E2E answer ";
  if (auto at = output.find(mark); at != std::string::npos) {
    std::istringstream(output.substr(at + mark.size())) >> round.answer_state >> round.units_shown;
  }
  return round;
}

template <typename Pick>
double median_of(const std::vector<Round>& rounds, Pick pick) {
  std::vector<double> values;
  for (const Round& round : rounds) values.push_back(pick(round));
  return kovra::bench::median(values);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "bench_stream_page: no display (run it under tests/wrappers/with-display.sh)\n");
    return 1;
  }
  const fs::path here = fs::canonical("/proc/self/exe").parent_path();
  const fs::path program = here / "kovra-desktop-driven";
  const fs::path driver = here / "stream_page_driver.js";
  if (!fs::exists(program)) {
    std::fprintf(stderr, "bench_stream_page: %s is not built\n", program.c_str());
    return 1;
  }
  std::printf("load average before (1 / 5 min): %s\n", kovra::bench::load_average().c_str());
  std::vector<Round> rounds;
  for (int i = 0; i < count; ++i) {
    auto round = measure(program, driver);
    if (!round) continue;
    rounds.push_back(*round);
    std::printf(
        "round %d: idle %.0f frames/s, longest gap %.0f ms | streaming %.0f frames/s, longest gap %.0f ms, "
        "p99 gap %.0f ms over %.1f s; answer %s with %ld units shown\n",
        i, round->idle.frames_per_second, round->idle.longest_gap_ms, round->stream.frames_per_second,
        round->stream.longest_gap_ms, round->stream.p99_gap_ms, round->stream.duration_ms / 1000,
        round->answer_state.c_str(), round->units_shown);
    std::fflush(stdout);
  }
  if (rounds.empty()) {
    std::fprintf(stderr, "bench_stream_page: no complete round\n");
    return 1;
  }
  const double idle_fps = median_of(rounds, [](const Round& r) { return r.idle.frames_per_second; });
  const double stream_fps = median_of(rounds, [](const Round& r) { return r.stream.frames_per_second; });
  const double idle_gap = median_of(rounds, [](const Round& r) { return r.idle.longest_gap_ms; });
  const double stream_gap = median_of(rounds, [](const Round& r) { return r.stream.longest_gap_ms; });
  std::printf("\nmedians of %zu rounds, load average after: %s\n", rounds.size(),
              kovra::bench::load_average().c_str());
  std::printf("frames per second: idle page %.0f, while the answer streams %.0f (%.2fx the idle page)\n",
              idle_fps, stream_fps, stream_fps / idle_fps);
  std::printf(
      "longest stall:     idle page %.0f ms, while the answer streams %.0f ms (%.1fx the idle page; "
      "goal 50 ms)\n",
      idle_gap, stream_gap, stream_gap / idle_gap);
  return 0;
}
