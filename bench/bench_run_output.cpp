// A Run whose program prints 100 MB, through the process runner and the run's output events into a
// page channel: megabytes per second from the child to the channel, and the delay of each line from
// the moment the child starts writing it to the moment its last byte is on the channel (p50, p99).
//
// The child is a small C program compiled at start with the system's `cc`: it writes 1,000,000
// lines of 100 bytes in writes of 40 lines, each line carrying its number and the CLOCK_MONOTONIC
// time read just before the write. The channel is a page channel on a recording link, the same
// channel type the page's commands send on.
//
// A run's output reaching the page is held to 4 MiB (the runner's cap and the run's budgets end the
// program there); the first benchmark lifts the runner's cap and uses the single-operation sink,
// which has no budget of its own, so that the whole 100 MB passes. The second runs the same program
// as the product does, through `execute_run_request` with every budget in place, and shows how much
// reaches the page and how soon the Run is ended.
//
//   cmake --preset release && cmake --build --preset release --target bench_run_output
//   build/release/bench/bench_run_output
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/shell/page_link.hpp"
#include "runtime/process/runner.hpp"
#include "runtime/runs/output_events.hpp"
#include "runtime/runs/step_runner.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace process = kovra::runtime::process;
namespace runs = kovra::runtime::runs;
namespace shell = kovra::platform::shell;
using kovra::core::Json;

constexpr long kLineBytes = 100;
constexpr long kLines = 1'000'000;  // 100 MB

constexpr const char* kPrinterSource = R"C(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
enum { LINE = 100, PER_WRITE = 40 };
int main(int argc, char** argv) {
  long lines = argc > 1 ? atol(argv[1]) : 0;
  static char chunk[LINE * PER_WRITE];
  for (long index = 0; index < lines;) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long now = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    size_t n = 0;
    for (int i = 0; i < PER_WRITE && index < lines; ++i, ++index, n += LINE) {
      int k = snprintf(chunk + n, LINE, "@%ld:%lld;", index, now);
      memset(chunk + n + k, 'x', LINE - 1 - k);
      chunk[n + LINE - 1] = '\n';
    }
    for (size_t off = 0; off < n;) {
      ssize_t w = write(1, chunk + off, n - off);
      if (w <= 0) return 1;
      off += (size_t)w;
    }
  }
  return 0;
}
)C";

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Compiles the printer into a fresh temporary folder; the program's path, or empty on failure.
std::string build_printer(const fs::path& folder) {
  const fs::path source = folder / "printer.c";
  const fs::path program = folder / "printer";
  std::ofstream(source) << kPrinterSource;
  const std::string cc = "/usr/bin/cc";
  std::vector<std::string> args = {cc, "-O2", "-o", program.string(), source.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, cc.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? program.string() : std::string();
}

// Reads the lines out of the channel's entries as they arrive. An entry is the channel message's JSON
// text; the output text in it holds no quote or backslash but the escaped line feeds, so the lines
// are found without parsing the JSON. A line split over two messages counts when its end arrives.
class LineClock {
 public:
  explicit LineClock(std::size_t lines) { delays_ns_.reserve(lines); }

  void on_entry(std::string_view entry) {
    const std::int64_t now = monotonic_ns();
    if (entry.find("\"kind\":\"output\"") == std::string_view::npos) return;  // a phase
    const std::string_view key = "\"text\":\"";
    const std::size_t at = entry.find(key);
    if (at == std::string_view::npos) return;
    const std::size_t begin = at + key.size();
    const std::size_t end = entry.find('"', begin);
    if (end == std::string_view::npos) return;
    std::string_view text = entry.substr(begin, end - begin);
    bytes_ += text.size();
    for (std::size_t feed; (feed = text.find("\\n")) != std::string_view::npos;
         text.remove_prefix(feed + 2)) {
      --bytes_;  // the escape's two characters are one byte of output
      if (carry_.empty()) {
        record(text.substr(0, feed), now);
      } else {
        carry_.append(text.substr(0, feed));
        record(carry_, now);
        carry_.clear();
      }
    }
    carry_.append(text);
  }

  const std::vector<double>& delays_ns() const { return delays_ns_; }
  long lines() const { return static_cast<long>(delays_ns_.size()); }
  bool in_order() const { return in_order_; }
  std::uint64_t text_bytes() const { return bytes_; }

 private:
  // "@<number>:<stamp>;xxxx"
  void record(std::string_view line, std::int64_t now) {
    if (line.empty() || line[0] != '@') return;
    const std::size_t colon = line.find(':');
    const std::size_t semi = line.find(';');
    if (colon == std::string_view::npos || semi == std::string_view::npos) return;
    const long number = std::strtol(std::string(line.substr(1, colon - 1)).c_str(), nullptr, 10);
    const long long stamp =
        std::strtoll(std::string(line.substr(colon + 1, semi - colon - 1)).c_str(), nullptr, 10);
    if (number != next_) in_order_ = false;
    next_ = number + 1;
    delays_ns_.push_back(static_cast<double>(now - stamp));
  }

  std::vector<double> delays_ns_;
  std::string carry_;
  long next_ = 0;
  bool in_order_ = true;
  std::uint64_t bytes_ = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

struct Printer {
  fs::path folder;
  std::string program;
  Printer() {
    std::string pattern = (fs::temp_directory_path() / "kovra-bench-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder = pattern;
    program = build_printer(folder);
  }
  ~Printer() {
    std::error_code ignored;
    if (!folder.empty()) fs::remove_all(folder, ignored);
  }
  process::RunCommand run_command() const {
    process::RunCommand command;
    command.program = program;
    command.arguments = {std::to_string(kLines)};
    command.working_dir = folder.string();
    command.action = process::Action::Run;
    return command;
  }
};

// The run's emitter sending on a page channel whose entries go to the line clock.
struct PageChannel {
  std::shared_ptr<shell::PageLink> link;
  std::optional<shell::Channel> channel;
  explicit PageChannel(LineClock& clock) {
    link = shell::make_recording_link([&clock](std::string_view entry) { clock.on_entry(entry); });
    channel.emplace(link, 1, shell::make_invocation(link, 1, "start_runtime", Json::object()).generation);
  }
  runs::RunEventSink sink() const {
    runs::RunEventSink sink;
    sink.emitter = std::make_shared<runs::RunOutputEmitter>(
        "0b6f2d4e-8c1a-4f3e-9d2b-5a7c6e1f0a93",
        [channel = *channel](const Json& message) { return channel.send(message); });
    return sink;
  }
};

void BM_RunPrintingHundredMegabytes(benchmark::State& state) {
  const Printer printer;
  if (printer.program.empty()) {
    state.SkipWithError("the printer did not compile (is cc installed?)");
    return;
  }
  std::vector<double> delays_ns;
  double bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    LineClock clock(kLines);
    const PageChannel page(clock);
    runs::RunEventSink sink = page.sink();  // the single-operation form: no budget of its own
    process::StopFlag stop{false};
    process::StdinSlot stdin_slot;
    process::RunnerLimits limits;
    limits.output_cap = UINT64_MAX;
    const auto start = std::chrono::steady_clock::now();
    auto result = process::run_process_tree(
        printer.run_command(), stop, stdin_slot,
        [&](std::string_view name, std::string_view text) { return runs::on_run_event(sink, name, text); },
        limits);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || result->status != process::RunStatus::Completed || result->exit_code != 0) {
      state.SkipWithError("the Run did not complete");
      return;
    }
    if (clock.lines() != kLines || !clock.in_order()) {
      std::fprintf(stderr, "%ld lines of %ld, in order: %d\n", clock.lines(), kLines, clock.in_order());
      state.SkipWithError("lines were lost or came out of order");
      return;
    }
    delays_ns.insert(delays_ns.end(), clock.delays_ns().begin(), clock.delays_ns().end());
    bytes += static_cast<double>(kLines * kLineBytes);
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  state.counters["MB_per_s"] = bytes / seconds / 1e6;
  state.counters["p50_delay_ms"] = percentile(delays_ns, 0.50) / 1e6;
  state.counters["p99_delay_ms"] = percentile(delays_ns, 0.99) / 1e6;
}
BENCHMARK(BM_RunPrintingHundredMegabytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The same Run with the product's budgets: the output that reaches the page, the result's status and
// the time until the Run has ended.
void BM_RunPrintingHundredMegabytesWithBudgets(benchmark::State& state) {
  const Printer printer;
  if (printer.program.empty()) {
    state.SkipWithError("the printer did not compile (is cc installed?)");
    return;
  }
  double page_bytes = 0;
  for (auto _ : state) {
    LineClock clock(kLines);
    const PageChannel page(clock);
    runs::RunEventSink sink = page.sink();
    process::StopFlag stop{false};
    process::StdinSlot stdin_slot;
    const auto start = std::chrono::steady_clock::now();
    auto result = runs::execute_run_request(printer.run_command(), stop, stdin_slot, sink);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || result->status != process::RunStatus::OutputLimit) {
      state.SkipWithError("the Run was not ended at its output budget");
      return;
    }
    page_bytes = static_cast<double>(clock.text_bytes());
    state.SetIterationTime(elapsed);
  }
  state.counters["MB_on_page"] = page_bytes / 1e6;
}
BENCHMARK(BM_RunPrintingHundredMegabytesWithBudgets)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
