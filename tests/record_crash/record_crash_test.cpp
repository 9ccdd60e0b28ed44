// A child writes one kind of local record in a loop (retained drafts, rejected drafts, run review
// reports) and is killed with SIGKILL at a random moment, many times over. After every kill each file
// under a record's name must hold the whole record; anything else must be a hidden temporary file; the
// record the kill interrupted can be saved again; and the next save in the folder leaves no temporary
// file of the killed writer behind.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/chat/records/retained_drafts.hpp"
#include "app/runs/review_reports.hpp"
#include "core/ids.hpp"
#include "tests/ready_child.hpp"
#include "tests/record_crash/crash_records.hpp"

namespace kovra::app {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 20;
constexpr int kCalibrationRounds = 5;

std::string read_all(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// A folder on a memory file system where there is one: a flush costs nothing there, so most kills
// land in the middle of writing a record rather than in waiting for the disk.
class ScratchFolder {
 public:
  ScratchFolder() {
    const stdfs::path base =
        stdfs::is_directory("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
    std::string pattern = (base / "kovra-records-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ignored;
    stdfs::remove_all(path_, ignored);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

struct RecordKind {
  const char* mode;
  const char* folder;  // where the records go, below the scratch folder
};

void PrintTo(const RecordKind& kind, std::ostream* os) { *os << kind.mode; }

// The bytes a record file of this name must hold, or nothing for a name no record has.
std::optional<std::string> expected_record(const RecordKind& kind, const std::string& name) {
  const std::string mode = kind.mode;
  if (mode == "draft") {
    if (!name.ends_with(".json")) return std::nullopt;
    static const std::string text = draft_file_text(crash::large_draft()).value();
    return text;
  }
  if (mode == "private") {
    if (!name.ends_with(".txt")) return std::nullopt;
    return crash::large_text();
  }
  // "00000000-0000-4000-8000-" and the round in 12 digits, then ".json".
  constexpr std::size_t kRoundAt = 24;
  if (name.size() != kRoundAt + 12 + 5) return std::nullopt;
  const std::uint64_t round = std::strtoull(name.substr(kRoundAt, 12).c_str(), nullptr, 10);
  if (name != crash::review_run_id(round) + ".json") return std::nullopt;
  return core::canonical(crash::review_report(round));
}

// Checks every entry of the records folder; returns how many whole records it holds.
int check_records(const RecordKind& kind, const stdfs::path& folder, int& hidden) {
  int whole = 0;
  if (!stdfs::exists(folder)) return 0;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.') {
      ++hidden;
      continue;
    }
    const auto expected = expected_record(kind, name);
    const std::string bytes = read_all(entry.path());
    EXPECT_TRUE(expected && bytes == *expected)
        << "torn or unknown record " << name << " (" << bytes.size() << " bytes)";
    if (expected && bytes == *expected) ++whole;
  }
  return whole;
}

std::size_t hidden_entries(const stdfs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : stdfs::directory_iterator(folder)) {
    if (entry.path().filename().string().front() == '.') ++count;
  }
  return count;
}

// One more save in this process, into the folder the killed child wrote to.
bool save_one_more(const RecordKind& kind, const stdfs::path& base, int whole) {
  const std::string mode = kind.mode;
  if (mode == "draft") {
    return save_retained_draft(crash::large_draft(), base / "connection.json").status ==
           DraftStorage::Status::kSaved;
  }
  if (mode == "private") {
    const stdfs::path folder = base / kind.folder;
    return write_new_private_file(folder, folder / (core::new_uuid_v4() + ".txt"), crash::large_text())
        .has_value();
  }
  // The report the kill interrupted: its name must still be free.
  return save_runtime_review(base / "store", crash::review_report(static_cast<std::uint64_t>(whole)))
             .value("status", "") == "SAVED";
}

class RecordCrashTest : public ::testing::TestWithParam<RecordKind> {};

TEST_P(RecordCrashTest, AKillNeverLeavesATornRecordUnderItsName) {
  const RecordKind kind = GetParam();
  Clock::duration per_round;
  {
    ScratchFolder scratch;
    const test::ChildRun run = test::run_ready_child(
        KOVRA_RECORD_CRASH_CHILD, {kind.mode, scratch.path().string(), std::to_string(kCalibrationRounds)},
        std::nullopt);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
    int hidden = 0;
    ASSERT_EQ(check_records(kind, scratch.path() / kind.folder, hidden), kCalibrationRounds);
    EXPECT_EQ(hidden, 0);
    per_round = run.after_ready / kCalibrationRounds;
  }

  std::mt19937_64 random(std::hash<std::string>()(kind.mode));
  const auto window = std::chrono::duration_cast<std::chrono::microseconds>(per_round * 3);
  std::uniform_int_distribution<std::int64_t> pick(0, window.count());
  int temporaries_left = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    ScratchFolder scratch;
    const stdfs::path folder = scratch.path() / kind.folder;
    const test::ChildRun run =
        test::run_ready_child(KOVRA_RECORD_CRASH_CHILD, {kind.mode, scratch.path().string(), "0"},
                              std::chrono::microseconds(pick(random)));
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << "status " << run.status;
    const int whole = check_records(kind, folder, temporaries_left);
    EXPECT_TRUE(save_one_more(kind, scratch.path(), whole));
    EXPECT_EQ(hidden_entries(folder), 0u) << "the killed writer's temporary file is still there";
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << kind.mode << ": " << temporaries_left << " temporary files left by " << kKills << " kills\n";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordCrashTest,
                         ::testing::Values(RecordKind{"draft", "project-drafts"},
                                           RecordKind{"private", "rejected-drafts"},
                                           RecordKind{"review", "runtime-reviews"}));

}  // namespace
}  // namespace kovra::app
