// A child applies a 50-file plan and is killed with SIGKILL at a random moment of the write. After
// every kill each file must hold exactly its original bytes (or be absent, for a file the plan
// creates) or exactly its planned bytes, and anything else in the plan's folders must be a hidden
// writer temporary file, which the next write in that folder removes.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/cancel.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/files/writer.hpp"
#include "tests/ready_child.hpp"
#include "tests/writer_crash/crash_plan.hpp"

namespace kovra::runtime {
namespace {

namespace stdfs = std::filesystem;
using crash::CrashPlan;
using crash::make_crash_plan;
using testing::TempProject;
using Clock = std::chrono::steady_clock;

constexpr int kShards = 4;
constexpr int kRunsPerShard = 50;

void write_originals(const TempProject& t, const CrashPlan& plan) {
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    if (plan.originals[i]) t.write(plan.files[i].relative_path, *plan.originals[i]);
  }
}

enum class Outcome { kAllOld, kMixed, kAllNew };

// Checks every file and every entry of the project; returns how far the write got.
Outcome expect_whole_files(const TempProject& t, const CrashPlan& plan, bool temps_allowed,
                           int* temps_seen = nullptr) {
  int old_files = 0, new_files = 0;
  std::set<std::string> known;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const auto& file = plan.files[i];
    known.insert(file.relative_path);
    const std::optional<std::string> actual =
        t.exists(file.relative_path) ? std::optional<std::string>(t.read(file.relative_path)) : std::nullopt;
    if (actual == plan.originals[i]) {
      ++old_files;
    } else if (actual == file.content) {
      ++new_files;
    } else {
      ADD_FAILURE() << file.relative_path << " is neither its original nor its planned content ("
                    << (actual ? std::to_string(actual->size()) + " bytes" : "absent") << ")";
    }
  }
  for (const auto& folder : plan.folders) {
    if (!folder.empty()) known.insert(folder);
  }
  for (const auto& entry : stdfs::recursive_directory_iterator(t.root())) {
    const std::string relative = stdfs::relative(entry.path(), t.root()).string();
    if (known.contains(relative)) continue;
    const std::string name = entry.path().filename().string();
    if (temps_seen != nullptr) ++*temps_seen;
    EXPECT_TRUE(temps_allowed && is_writer_temp_name(name)) << "unexpected entry " << relative;
    // A name beginning with "." is never listed in the Project Space.
    EXPECT_EQ(name.front(), '.') << relative;
  }
  if (new_files == 0) return Outcome::kAllOld;
  return old_files == 0 ? Outcome::kAllNew : Outcome::kMixed;
}

class WriterCrashTest : public ::testing::TestWithParam<int> {};

TEST_P(WriterCrashTest, EveryFileIsWhollyOldOrWhollyNewAfterAKill) {
  const int shard = GetParam();
  // How long an uninterrupted write of each mode takes here, to aim the kills inside it.
  Clock::duration full[2];
  for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{3}}) {
    TempProject t;
    const CrashPlan plan = make_crash_plan(seed);
    write_originals(t, plan);
    const test::ChildRun run = test::run_ready_child(KOVRA_WRITER_CRASH_CHILD,
                                                     {t.root().string(), std::to_string(seed)}, std::nullopt);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
    ASSERT_EQ(expect_whole_files(t, plan, false), Outcome::kAllNew);
    full[crash::creates(seed)] = run.after_ready;
  }

  std::mt19937_64 random(static_cast<std::uint64_t>(shard) * 7919 + 17);
  int outcomes[3] = {0, 0, 0};
  int temps_left = 0;
  for (int run_index = 0; run_index < kRunsPerShard; ++run_index) {
    const std::uint64_t seed =
        static_cast<std::uint64_t>(shard) * 1000 + static_cast<std::uint64_t>(run_index);
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempProject t;
    const CrashPlan plan = make_crash_plan(seed);
    write_originals(t, plan);
    const auto window = std::chrono::duration_cast<std::chrono::microseconds>(full[crash::creates(seed)]);
    std::uniform_int_distribution<std::int64_t> pick(0, window.count() * 11 / 10);
    const test::ChildRun run =
        test::run_ready_child(KOVRA_WRITER_CRASH_CHILD, {t.root().string(), std::to_string(seed)},
                              std::chrono::microseconds(pick(random)));
    if (WIFEXITED(run.status)) {
      EXPECT_EQ(WEXITSTATUS(run.status), 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL);
    }
    ++outcomes[static_cast<int>(expect_whole_files(t, plan, true, &temps_left))];

    // The next write in the same folders clears whatever temporary file the kill left when it
    // succeeds (nothing was written yet); refused (the files changed), it leaves the project exactly
    // as it found it, leftovers included.
    core::CancellationToken token;
    const bool next_write_passed = apply_plan_files(t.project(), plan.files, &token).has_value();
    expect_whole_files(t, plan, !next_write_passed);
    if (::testing::Test::HasFailure()) break;
  }
  std::cout << "shard " << shard << ": " << outcomes[0] << " untouched, " << outcomes[1] << " part written, "
            << outcomes[2] << " fully written; " << temps_left << " temporary files left by kills\n";
}

INSTANTIATE_TEST_SUITE_P(Shards, WriterCrashTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace kovra::runtime
