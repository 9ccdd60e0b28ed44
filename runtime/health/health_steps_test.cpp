/*
 * Covers the output bound and the refusal of unusable continuation records, without running a
 * build. The capture is fed directly, one text at a time, up to and past its limit. The records
 * are tried against a real prepared copy, with a progress callback that would note any step that
 * started.
 */
#include "runtime/health/health_steps.hpp"

#include <gtest/gtest.h>

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using core::Json;

TEST(HealthCapture, KeepsBothStreamsUpToTheBoundAndAsksToStopBeyondIt) {
  HealthCapture capture;
  EXPECT_FALSE(capture_health_output(capture, "stdout", std::string(63'990, 'o')));
  // An event that is neither output stream must leave the kept size at 63,990, or the next text
  // would not fit.
  EXPECT_FALSE(capture_health_output(capture, "listener", ":80"));  // counted, not kept
  EXPECT_EQ(capture.stdout_text.size() + capture.stderr_text.size(), 63'990u);
  EXPECT_FALSE(capture_health_output(capture, "stderr", std::string(10, 'e')));  // exactly 64,000
  EXPECT_TRUE(capture.complete);
  // One byte past the full bound: the call asks to stop, and the size checked below shows that
  // nothing of it was kept.
  EXPECT_TRUE(capture_health_output(capture, "stderr", "x"));
  EXPECT_FALSE(capture.complete);
  EXPECT_EQ(capture.stdout_text.size() + capture.stderr_text.size(), kHealthOutputBytes);
}

TEST(HealthContinuation, RecordsThatCannotRunAreRefusedBeforeAnythingStarts) {
  fixture::Folder project;
  fixture::Folder temp;
  project.write("Cargo.toml", "[package]\nname = \"a\"\nversion = \"0.1.0\"\n");
  project.write("src/main.rs", "fn main() {}\n");
  auto space = open_project_root(project.path());
  ASSERT_TRUE(space.has_value()) << space.error();
  auto scan = scan_project_space(*space);
  ASSERT_TRUE(scan.has_value()) << scan.error();
  // The empty list means no proposal, so the copy holds the project as it is. One copy serves all
  // the cases, since a refused record runs nothing in it.
  auto copy = check_proposal_in_copy(*space, *scan, {}, temp.path());
  ASSERT_TRUE(copy.has_value()) << copy.error();

  const Json condition = {{"status", "COMPLETED"}, {"exit_code", 0}};
  const Json step = {{"action", "build"}, {"operations", Json::array()}};
  auto record = [&](Json cond, Json steps) {
    return Json{{"continuation_condition", std::move(cond)}, {"health_steps", std::move(steps)}};
  };
  struct Case {
    std::string name;
    Json record;
    std::string_view message;
  };
  // Each record is meant to fail at one check, and the checks go from the condition to the step
  // list, then the action, then the operations. So the 17 steps come with a valid condition and
  // exceed only the limit of 16, and the unknown action comes with a proper operation list.
  const std::vector<Case> cases = {
      {"third member", record({{"status", "COMPLETED"}, {"exit_code", 0}, {"x", 1}}, {step}),
       kMsgMissingCondition},
      {"exit code 0.0", record({{"status", "COMPLETED"}, {"exit_code", 0.0}}, {step}), kMsgMissingCondition},
      {"no condition", Json{{"health_steps", {step}}}, kMsgMissingCondition},
      {"no steps", record(condition, Json::array()), kMsgMissingOperations},
      {"17 steps", record(condition, Json(std::vector<Json>(17, step))), kMsgMissingOperations},
      {"deploy", record(condition, {{{"action", "deploy"}, {"operations", Json::array()}}}),
       kMsgInvalidAction},
      {"operations not a list", record(condition, {{{"action", "test"}, {"operations", "cargo test"}}}),
       kMsgInvalidOperations},
  };
  process::StopFlag stop{false};
  std::vector<std::string> stages;
  const HealthStepContext context{stop, [&](std::string_view stage) { stages.emplace_back(stage); }};
  for (const Case& c : cases) {
    auto result = run_health_continuation(*copy, c.record, context);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
  // Progress is reported just before a step runs, so an empty list shows that no case got that
  // far.
  EXPECT_TRUE(stages.empty());
}

}  // namespace
}  // namespace kovra::runtime
