/*
 * These tests pin the exact text behind a source snapshot hash, the rules of the per-project
 * observation lists and the removal of named members from a facts object. The hash tests compare
 * labels of small file lists, so a changed hash means a file counted and an equal one means it was
 * left out. The observation tests write through the recording functions into a Runs registry, then
 * read the list back as a copy taken under the registry's lock. Scans are passed in as callbacks,
 * so a failing scan can be played without a project on disk.
 */
#include "app/runs/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/hash.hpp"

namespace kovra::app {
namespace {

// The shape of a Project Space scan entry: owning texts, as the scan hands them out.
struct ScannedFile {
  std::string path;
  std::string content_hash;
};

std::string hash_of(std::string_view content) { return core::sha256_label(content); }

// Copies the list out while the lock is held and lets go of it on return, so it must not be called
// by a test that still holds the registry. A project without a list and one with an empty list
// both come back as an empty vector.
std::vector<core::Json> observations_of(Runs& runs, const std::string& project_id) {
  auto data = runs.lock();
  EXPECT_TRUE(data.has_value());
  if (!data) return {};
  // A lookup with find leaves the map as it was, where operator[] would create the list being
  // checked for.
  auto it = (*data)->observations.find(project_id);
  if (it == (*data)->observations.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// The throw destroys the held lock during unwinding, which is what leaves the registry broken:
// later users of it are refused, as BrokenRegistryRefusesWritersAndReset expects.
void break_runs_lock(Runs& runs) {
  try {
    auto data = runs.lock();
    throw std::runtime_error("failed while holding the registry");
  } catch (const std::runtime_error&) {
  }
}

TEST(SourceSnapshotHash, HashesTheCompactFileListInScanOrder) {
  const std::vector<ScannedFile> files = {{"src/main.py", hash_of("print(1)\n")},
                                          {"README.md", hash_of("# x")}};
  // The hashed text has no spaces, and in each entry content_hash comes before path. The files
  // stay in the order given: src/main.py precedes README.md here, which sorting by path would
  // reverse.
  const std::string expected_text = R"([{"content_hash":")" + hash_of("print(1)\n") +
                                    R"(","path":"src/main.py"},{"content_hash":")" + hash_of("# x") +
                                    R"(","path":"README.md"}])";
  EXPECT_EQ(source_snapshot_hash(files), core::sha256_label(expected_text));

  const std::vector<ScannedFile> swapped = {files[1], files[0]};
  EXPECT_NE(source_snapshot_hash(swapped), source_snapshot_hash(files));
  // No files still hash a real text, the two characters of an empty array, and not an empty
  // string.
  EXPECT_EQ(source_snapshot_hash(std::vector<ScannedFile>{}), core::sha256_label("[]"));
  EXPECT_TRUE(core::is_sha256_label(source_snapshot_hash(files)));
}

// Each path is added to the same one-file base. If the hash stays equal to the base's, the path
// was left out.
TEST(SourceSnapshotHash, LeavesOutOnlyCargoLockFilesBesideAcceptableManifests) {
  struct Case {
    const char* path;
    bool excluded;
  };
  // The depth limit lies between the third and fifth rows: apps/site/ui/Cargo.lock has four
  // components and is left out, a/b/c/d/Cargo.lock has five and counts.
  const Case cases[] = {
      {"Cargo.lock", true},
      {"web/Cargo.lock", true},
      {"apps/site/ui/Cargo.lock", true},  // four components beside "package.json"
      {"Dist/Cargo.lock", true},          // folder names are compared exactly
      {"a/b/c/d/Cargo.lock", false},      // too deep
      {"target/Cargo.lock", false},
      {"web/node_modules/Cargo.lock", false},
      {".cargo/Cargo.lock", false},
      {"web//Cargo.lock", false},
      {"webCargo.lock", false},  // not a file named Cargo.lock
      {"web/cargo.lock", false},
      {"web:x/Cargo.lock", false},
      {"Cargo.toml", false},
      {"src/main.rs", false},
  };
  const std::vector<ScannedFile> base = {{"src/lib.rs", hash_of("fn a() {}")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<ScannedFile> with = base;
    with.push_back({c.path, hash_of("lock v1")});
    // Comparing the equality with the flag checks both directions: a lock file wrongly counted
    // fails, and so does a source file wrongly dropped.
    EXPECT_EQ(source_snapshot_hash(with) == source_snapshot_hash(base), c.excluded);
  }
  // The path has just two components, so depth is no obstacle, but it is 251 characters long (240
  // for the folder, 11 for "/Cargo.lock"). The lock file therefore stays in the hash.
  std::string long_folder(240, 'x');
  std::vector<ScannedFile> with_long = base;
  with_long.push_back({long_folder + "/Cargo.lock", hash_of("lock")});
  EXPECT_NE(source_snapshot_hash(with_long), source_snapshot_hash(base));
}

TEST(SourceSnapshotHash, RootLockFileChangesDoNotMoveTheHashButManifestChangesDo) {
  const std::vector<ScannedFile> v1 = {{"Cargo.lock", hash_of("lock v1")},
                                       {"Cargo.toml", hash_of("[package]")},
                                       {"src/main.rs", hash_of("fn main(){}")}};
  std::vector<ScannedFile> lock_changed = v1;
  lock_changed[0].content_hash = hash_of("lock v2");
  // Starting at the second element drops the lock file and keeps the other two in order, so a
  // missing lock file must hash like a changed one.
  std::vector<ScannedFile> lock_removed(v1.begin() + 1, v1.end());
  std::vector<ScannedFile> manifest_changed = v1;
  manifest_changed[1].content_hash = hash_of("[package]\nname = \"x\"");

  EXPECT_EQ(source_snapshot_hash(lock_changed), source_snapshot_hash(v1));
  EXPECT_EQ(source_snapshot_hash(lock_removed), source_snapshot_hash(v1));
  EXPECT_NE(source_snapshot_hash(manifest_changed), source_snapshot_hash(v1));
}

TEST(RuntimeObservations, SourceCheckRecordCarriesStatusAndHash) {
  Runs runs;
  const std::string hash = hash_of("snapshot");
  ASSERT_TRUE(push_runtime_observation(runs, "project-a", "PASSED", hash).has_value());
  const auto list = observations_of(runs, "project-a");
  ASSERT_EQ(list.size(), 1u);
  // The one hash passed in fills both the before and the after member, since a source check does
  // not change the files.
  const core::Json expected = {
      {"kind", "SOURCE_CHECK"},        {"snapshot_policy", "SOURCE_EXCEPT_CARGO_LOCK_V1"},
      {"before_snapshot_hash", hash},  {"after_snapshot_hash", hash},
      {"source_check_required", true}, {"source_check_status", "PASSED"}};
  EXPECT_TRUE(core::equal(list[0], expected));
  EXPECT_TRUE(observations_of(runs, "project-b").empty());
}

TEST(RuntimeObservations, ListKeepsTheLatest32) {
  Runs runs;
  // 33 pushes are one more than the list holds: S0 falls off the front, leaving S1 to S32 with the
  // newest at the back.
  for (int i = 0; i < 33; ++i) {
    ASSERT_TRUE(
        push_runtime_observation(runs, "project-a", "S" + std::to_string(i), hash_of("x")).has_value());
  }
  const auto list = observations_of(runs, "project-a");
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front()["source_check_status"], "S1");
  EXPECT_EQ(list.back()["source_check_status"], "S32");
}

TEST(RuntimeObservations, RecordingScansFirstAndRecordsNothingWhenTheScanFails) {
  Runs runs;
  const std::vector<ScannedFile> files = {{"index.html", hash_of("<p>")}};
  using ScanResult = std::expected<std::vector<ScannedFile>, std::string>;

  // The scan's own error text must come back unchanged, and the list must stay empty after both
  // writers have failed.
  auto failed = record_source_observation(
      runs, "project-a", "PENDING", [] { return ScanResult(std::unexpected("ไฟล์เปลี่ยนขนาดระหว่างสแกน")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "ไฟล์เปลี่ยนขนาดระหว่างสแกน");
  EXPECT_FALSE(record_apply_observation(runs, "project-a", [] {
                 return ScanResult(std::unexpected("x"));
               }).has_value());
  EXPECT_TRUE(observations_of(runs, "project-a").empty());

  ASSERT_TRUE(record_apply_observation(runs, "project-a", [&] { return ScanResult(files); }).has_value());
  ASSERT_TRUE(
      record_source_observation(runs, "project-a", "PENDING", [&] { return ScanResult(files); }).has_value());
  const auto list = observations_of(runs, "project-a");
  ASSERT_EQ(list.size(), 2u);
  const std::string hash = source_snapshot_hash(files);
  // The whole record is compared, so an applied record that gained a source_check_status or
  // source_check_required member would fail here.
  const core::Json applied = {{"kind", "CODE_APPLIED"},
                              {"snapshot_policy", "SOURCE_EXCEPT_CARGO_LOCK_V1"},
                              {"before_snapshot_hash", hash},
                              {"after_snapshot_hash", hash}};
  EXPECT_TRUE(core::equal(list[0], applied));
  EXPECT_EQ(list[1]["kind"], "SOURCE_CHECK");
  EXPECT_EQ(list[1]["source_check_status"], "PENDING");
  EXPECT_EQ(list[1]["after_snapshot_hash"], hash);
}

TEST(RuntimeObservations, ResetKeepsSourceRecordsAndClearsPendingRunState) {
  // Declared before the registry built on it, so the clock is destroyed after it.
  core::ManualClock clock;
  Runs runs(clock);
  ASSERT_TRUE(push_runtime_observation(runs, "project-a", "PENDING", hash_of("1")).has_value());
  {
    // The inner scope gives the lock back before the reset, which needs the registry for itself.
    auto data = runs.lock();
    ASSERT_TRUE(data.has_value());
    auto& list = (*data)->observations["project-a"];
    list.push_back(core::Json{{"kind", "RUN"}, {"run_id", "r1"}});
    // This record and the next have no usable kind, one lacking it and one holding a number. The
    // reset must drop them like the RUN record and not fail on them.
    list.push_back(core::Json{{"run_id", "no kind"}});
    list.push_back(core::Json{{"kind", 7}});
    list.push_back(core::Json{{"kind", "CODE_APPLIED"}});
    (*data)->observations["project-b"].push_back(core::Json{{"kind", "RUN"}});
    (*data)->stop_requests.emplace("run-1", clock.now());
    (*data)->picked_inputs.emplace("input-1", RunInputEntry{"project-b", "/tmp/in.txt"});
    (*data)->active =
        ActiveRun{"run-2", "project-b", std::make_shared<std::atomic<bool>>(false), Action::Run};
  }

  // The active run belongs to project-b, yet the reset of project-a is refused: a run of another
  // project blocks it too. The refusal changes nothing, so all five records and both pending
  // entries are still there.
  auto refused = reset_runtime_observations(runs, "project-a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Runtime ยังไม่หยุด กรุณารอ process จบก่อนรีเซ็ต");
  EXPECT_EQ(observations_of(runs, "project-a").size(), 5u);
  {
    auto data = runs.lock();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ((*data)->stop_requests.size(), 1u);
    EXPECT_EQ((*data)->picked_inputs.size(), 1u);
    (*data)->active.reset();
  }

  ASSERT_TRUE(reset_runtime_observations(runs, "project-a").has_value());
  const auto list = observations_of(runs, "project-a");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["kind"], "SOURCE_CHECK");
  EXPECT_EQ(list[1]["kind"], "CODE_APPLIED");
  EXPECT_EQ(observations_of(runs, "project-b").size(), 1u);  // another project's session is its own
  // Taken after the last observations_of call, because that helper locks the registry itself.
  // Unlike the lists, stop requests and picked inputs are cleared across projects: input-1 was
  // picked for project-b and goes as well.
  auto data = runs.lock();
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE((*data)->stop_requests.empty());
  EXPECT_TRUE((*data)->picked_inputs.empty());
  // A project with no list yet resets to nothing.
  EXPECT_FALSE((*data)->observations.contains("project-c"));
}

TEST(RuntimeObservations, BrokenRegistryRefusesWritersAndReset) {
  Runs runs;
  break_runs_lock(runs);
  using ScanResult = std::expected<std::vector<ScannedFile>, std::string>;
  // The scans in these callbacks succeed, so the error can come just from the registry. The four
  // entry points must give the same text.
  const std::vector<std::expected<void, std::string>> results = {
      push_runtime_observation(runs, "project-a", "PENDING", hash_of("x")),
      record_source_observation(runs, "project-a", "PENDING",
                                [] { return ScanResult(std::vector<ScannedFile>{}); }),
      record_apply_observation(runs, "project-a", [] { return ScanResult(std::vector<ScannedFile>{}); }),
      reset_runtime_observations(runs, "project-a"),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Runtime observations unavailable");
  }
}

TEST(StripMutableObservationPaths, RemovesTheNamedMembersOnly) {
  const core::Json facts = {
      {"a", {{"b", 1}, {"c", 2}}},
      {"b", 3},
      {"", {{"b", 4}}},
      {"list", core::Json::array({{{"x", 5}, {"y", 6}}})},
      {"a/b", {{"c", 7}, {"d", 8}}},
  };
  struct Case {
    const char* what;
    core::Json decision;
    core::Json expected;
  };
  // Builds the expected value by erasing one member from a copy of the facts. The pointer must
  // name an object that exists, since indexing with it would otherwise create one.
  auto without = [&](const std::string& pointer, const std::string& member) {
    core::Json copy = facts;
    copy[core::Json::json_pointer(pointer)].erase(member);
    return copy;
  };
  // A path is cut at its dots: the last piece is the member, the pieces before it form a JSON
  // pointer to its holder. "list.0.y" gives "/list/0" and "y". A lone "b" gives "/", which points
  // at the member with the empty name, so the top-level "b" with value 3 stays. Paths that lead to
  // no object leave the facts alone, such as index 1 of a one-element list or the index "00".
  const Case cases[] = {
      {"two pieces", {{"mutable_observation_paths", {"a.b"}}}, without("/a", "b")},
      {"one piece names a member of the empty-named object",
       {{"mutable_observation_paths", {"b"}}},
       without("/", "b")},
      {"array index on the way", {{"mutable_observation_paths", {"list.0.y"}}}, without("/list/0", "y")},
      {"escaped slash in a piece", {{"mutable_observation_paths", {"a~1b.c"}}}, without("/a~1b", "c")},
      {"non-string entries skipped",
       {{"mutable_observation_paths", {7, nullptr, "a.c"}}},
       without("/a", "c")},
      {"missing holder", {{"mutable_observation_paths", {"zzz.b", "a.b.c", "list.1.x", "list.00.x"}}}, facts},
      {"holder is not an object", {{"mutable_observation_paths", {"b.x"}}}, facts},
      {"bad escape", {{"mutable_observation_paths", {"a~2b.c"}}}, facts},
      {"member not an array", {{"mutable_observation_paths", "a.b"}}, facts},
      {"member absent", core::Json::object(), facts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(core::equal(strip_mutable_observation_paths(c.decision, facts), c.expected))
        << strip_mutable_observation_paths(c.decision, facts).dump();
  }
  // Without an empty-named member a one-piece path has no holder, so even a top-level member of
  // that very name survives.
  const core::Json plain = {{"b", 1}};
  EXPECT_TRUE(
      core::equal(strip_mutable_observation_paths({{"mutable_observation_paths", {"b"}}}, plain), plain));
}

}  // namespace
}  // namespace kovra::app
