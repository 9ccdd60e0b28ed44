// The memory store across a long chat: 1,000 turns recorded one after the other (input turn, memory
// turn with its originals, Result record and Short Note entry), the turn context built after each.
//
//   bench_memory [folder]
//
// The store lives in a fresh folder below `folder` (default: the temporary folder), never in the
// user's home. Prints, every 100 turns, the note's size, the context's size, the median time of the last
// 100 recordings and the median of 11 context builds in a row at that size, with the context time per
// entry: a flat last column is a build that grows linearly with the note.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/turn_context.hpp"
#include "runtime/memory/turn_records.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace memory = kovra::runtime::memory;
using kovra::core::Json;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 1'000;
constexpr int kReportEvery = 100;
const std::string kProject = "project-" + std::string(64, 'b');

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One turn of the chat: what the chat turn asks of the store between posting a message and the end of
// its answer. A 200-byte input and a 300-byte answer, both kept.
void record_turn(const stdfs::path& root, const kovra::core::CancellationToken& token) {
  const std::uint64_t turn = memory::advance_input_turn(root, kProject, token).value();
  const std::string input = "turn " + std::to_string(turn) + ": " + std::string(190, 'q');
  const std::string answer = "answer " + std::to_string(turn) + ": " + std::string(290, 'a');
  const Json result = {{"answer", answer},
                       {"issue_id", "issue-" + std::to_string(turn)},
                       {"desktop_memory_policy",
                        {{"authority", "SERVER_DESKTOP_MEMORY"},
                         {"record_completed", true},
                         {"state", "ANSWERED"},
                         {"retain_output", true},
                         {"answer_hash", kovra::core::sha256_label(answer)},
                         {"project_id", kProject}}}};
  auto recorded = memory::record_memory_turn(root, kProject, turn, input, {{"intent_class", "QUESTION"}},
                                             result, "req-" + std::to_string(turn), token);
  if (!recorded) {
    std::fprintf(stderr, "turn %llu: %s\n", static_cast<unsigned long long>(turn), recorded.error().c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path base = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path();
  std::string pattern = (base / "kovra-bench-memory-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const stdfs::path root = stdfs::path(pattern) / ".evk" / "Reference";
  const kovra::core::CancellationToken token;

  std::printf("%8s %12s %14s %14s %14s %16s\n", "entries", "note bytes", "context bytes", "record ms",
              "context ms", "context us/entry");
  std::vector<double> record_times;
  for (int turn = 1; turn <= kTurns; ++turn) {
    auto start = Clock::now();
    record_turn(root, token);
    record_times.push_back(since_ms(start));
    auto context = memory::short_note_context(root, kProject, token);
    if (!context) {
      std::fprintf(stderr, "context: %s\n", context.error().c_str());
      return 1;
    }
    if (turn % kReportEvery == 0) {
      const auto note_bytes = stdfs::file_size(root / "ShortNote" / kProject / "note.json");
      std::vector<double> context_times;
      for (int i = 0; i < 11; ++i) {
        start = Clock::now();
        (void)memory::short_note_context(root, kProject, token);
        context_times.push_back(since_ms(start));
      }
      const double context_ms = median_ms(context_times);
      std::printf("%8d %12llu %14zu %14.2f %14.2f %16.1f\n", turn,
                  static_cast<unsigned long long>(note_bytes), context->size(), median_ms(record_times),
                  context_ms, context_ms * 1000.0 / turn);
      std::fflush(stdout);
      record_times.clear();
    }
  }
  std::error_code ignored;
  stdfs::remove_all(pattern, ignored);
  return 0;
}
