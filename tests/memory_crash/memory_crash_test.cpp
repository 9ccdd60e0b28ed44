// A child records turns and applied changes in a loop (crash_turn.hpp) and is killed with SIGKILL at a
// random moment, 200 times over four shards, each shard on one store that grows from kill to kill.
// After every kill each record must parse (the Short Note decodes and passes its checks, every blob
// still hashes to its name, the change log holds only whole lines), the Short Note must be the one
// before or a later one (no remembered turn lost, every entry's originals and Result record on disk),
// and the next round must succeed in this process, after which no temporary file is left.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "runtime/memory/memory_fixture_test.hpp"
#include "runtime/memory/store.hpp"
#include "tests/memory_crash/crash_turn.hpp"
#include "tests/ready_child.hpp"

namespace kovra::runtime::memory {
namespace {

namespace stdfs = std::filesystem;
using crash::kProject;
using Clock = std::chrono::steady_clock;

constexpr int kShards = 4;
constexpr int kKillsPerShard = 50;

std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What one look at the store found.
struct StoreState {
  int temporaries = 0;
  Note note;
};

// Checks every record below the root. Immutable records are checked once (`seen`); the Short Note and
// the change log, which are replaced, every time.
StoreState check_records(const stdfs::path& root, std::set<std::string>& seen) {
  StoreState state;
  state.note.project_id = kProject;
  for (const auto& item : stdfs::recursive_directory_iterator(root)) {
    if (item.is_directory()) continue;
    const std::string relative = stdfs::relative(item.path(), root).string();
    const std::string name = item.path().filename().string();
    if (is_memory_temp_name(name)) {
      ++state.temporaries;
      continue;
    }
    if (name == kLockFileName) continue;
    const bool replaceable = name == "note.json" || name == "fileschanged.log";
    if (!replaceable && !seen.insert(relative).second) continue;
    const std::string bytes = read_all(item.path());
    if (name == "note.json") {
      auto note = decode_note(bytes);
      EXPECT_TRUE(note && check_short_note(*note, kProject)) << "torn note: " << bytes.size() << " bytes";
      if (note) state.note = std::move(*note);
    } else if (name == "fileschanged.log") {
      EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << "torn change log";
      std::size_t bars = 0;
      for (char c : bytes) {
        if (c == '|') ++bars;
        if (c == '\n') {
          EXPECT_EQ(bars, 2u) << "torn change-log line";
          bars = 0;
        }
      }
    } else if (name.ends_with(".blob")) {
      EXPECT_EQ(core::sha256_hex(bytes) + ".blob", name) << relative;
    } else {
      EXPECT_TRUE(core::parse_json(bytes)) << relative << " does not parse";
    }
  }
  return state;
}

// The note may have moved on, never back: every entry seen before is still there (its state may have
// become "APPLIED"), and each entry's originals and Result record are on disk.
void expect_note_moved_on(const stdfs::path& root, const Note& before, const Note& now) {
  EXPECT_GE(now.input_turn, before.input_turn);
  for (const Entry& old_entry : before.entries) {
    const bool kept = std::any_of(now.entries.begin(), now.entries.end(), [&](const Entry& entry) {
      return entry.turn == old_entry.turn && entry.input_hash == old_entry.input_hash;
    });
    EXPECT_TRUE(kept) << "turn " << old_entry.turn << " was lost";
  }
  const stdfs::path folder = root / "Original" / kProject;
  for (const Entry& entry : now.entries) {
    EXPECT_TRUE(stdfs::exists(folder / (entry.input_hash.substr(7) + ".blob"))) << entry.turn;
    ASSERT_TRUE(entry.output_hash);
    EXPECT_TRUE(stdfs::exists(folder / (entry.output_hash->substr(7) + ".blob"))) << entry.turn;
    EXPECT_TRUE(stdfs::exists(root / "Result" / kProject / ("req-" + std::to_string(entry.turn) + ".json")));
  }
}

class MemoryCrashTest : public ::testing::TestWithParam<int> {};

TEST_P(MemoryCrashTest, EveryRecordIsWholeAfterAKillAndTheNextRoundSucceeds) {
  const int shard = GetParam();
  testing::MemoryHome home;
  const stdfs::path root = home.root();
  // How long three uninterrupted rounds take here; kills land within the first round and a half.
  const test::ChildRun calibration =
      test::run_ready_child(KOVRA_MEMORY_CRASH_CHILD, {root.string(), "3"}, std::nullopt);
  ASSERT_TRUE(WIFEXITED(calibration.status) && WEXITSTATUS(calibration.status) == 0)
      << "status " << calibration.status;
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(calibration.after_ready);

  std::mt19937_64 random(static_cast<std::uint64_t>(shard) * 7919 + 29);
  std::uniform_int_distribution<std::int64_t> pick(0, window.count() / 2);
  std::set<std::string> seen;
  Note before = check_records(root, seen).note;
  int temporaries_after_kills = 0;
  int killed = 0;
  for (int kill_index = 0; kill_index < kKillsPerShard; ++kill_index) {
    SCOPED_TRACE("shard " + std::to_string(shard) + " kill " + std::to_string(kill_index));
    const test::ChildRun run = test::run_ready_child(KOVRA_MEMORY_CRASH_CHILD, {root.string(), "0"},
                                                     std::chrono::microseconds(pick(random)));
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << "status " << run.status;
    ++killed;
    StoreState after_kill = check_records(root, seen);
    temporaries_after_kills += after_kill.temporaries;
    expect_note_moved_on(root, before, after_kill.note);

    auto next = crash::remember_one_turn(root, home.token());
    ASSERT_TRUE(next) << next.error();
    StoreState after_next = check_records(root, seen);
    EXPECT_EQ(after_next.temporaries, 0);
    expect_note_moved_on(root, after_kill.note, after_next.note);
    before = std::move(after_next.note);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(killed, kKillsPerShard);
  std::cout << "shard " << shard << ": " << killed << " kills, " << before.input_turn << " turns, "
            << temporaries_after_kills << " temporary names left by kills (cleared by the next round)\n";
}

INSTANTIATE_TEST_SUITE_P(Shards, MemoryCrashTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace kovra::runtime::memory
