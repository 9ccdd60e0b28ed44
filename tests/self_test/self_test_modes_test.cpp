// The real program in its self-test modes: the page runs the self-test against the fixture project
// named on the command line, `finish_smoke` writes the report, and the exit code is 0 only when every
// check passed. A broken fixture makes the check that reads it false and the run exit with 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/api_self_test.hpp"
#include "tests/fixture_service/fixture_service.hpp"
#include "tests/self_test/self_test_run.hpp"

namespace kovra::tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The checks that measure time on the page (failed_untimed_checks) pass or fail with the machine's
// load: of them the test asks that the exit code gives their verdict, and that the editor's diff,
// which has five seconds, came.
TEST(SelfTestModes, SmokeCheckOfAGoodFixturePassesEveryUntimedCheckAndExitsWithItsVerdict) {
  SelfTestRun run;
  run.make_smoke_project();
  const auto status =
      run.run({"--smoke-check", run.project().string(), run.report().string()}, std::chrono::seconds(240));
  ASSERT_TRUE(status.has_value()) << run.output();
  json report = run.report_json();
  ASSERT_TRUE(report.is_object()) << run.output();
  EXPECT_EQ(failed_untimed_checks(report), std::vector<std::string>{}) << report.dump(2);
  EXPECT_EQ(*status, failed_checks(report).empty() ? 0 : 1) << report.dump(2);
  EXPECT_EQ(report["native_webview_ipc"], failed_checks(report).empty());
  EXPECT_EQ(report["ai_calls"], 0);
  EXPECT_EQ(report["applied_file_writes_to_project"], 0);
  // The plain mode ran the evidence checks, the three editor reads and all four streams.
  for (const char* check : {"evidenceNativeCapture", "localCodePythonCapture", "javascriptNativeRead_cjs",
                            "monacoWorkerDiff", "streamDomDisconnect", "streamJobsReleased"}) {
    EXPECT_EQ(report["checks"].value(check, false), true) << check;
  }
  EXPECT_EQ(report["checks"].value("streamCancel", false), !cancel_came_after_the_stream(report));
  EXPECT_EQ(report["measurements"]["burst"]["host"]["chunks"], 128);
  EXPECT_GE(report["measurements"]["idle"]["host"]["maxTextGapMs"].get<int>(), 180);
  EXPECT_EQ(report["measurements"]["disconnect"]["host"], nullptr);
}

TEST(SelfTestModes, ABrokenFixtureProjectFailsTheCheckThatReadsItAndExitsOne) {
  struct Case {
    const char* name;
    std::function<void(SelfTestRun&)> break_it;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"content without its line feed",
       [](SelfTestRun& r) {
         write_file(r.project() / kFixtureFile, "// ภาษาไทย 👩🏽‍💻");
       },
       {"javascriptNativeRead_cjs", "javascriptNativeRead_js", "javascriptNativeRead_mjs", "unicode"}},
      {"one editor config that differs",
       [](SelfTestRun& r) { write_file(r.project() / "vite.config.mjs", "export default {}\n"); },
       {"javascriptNativeRead_mjs"}},
      {"the Thai file missing",
       [](SelfTestRun& r) { fs::remove(r.project() / kFixtureFile); },
       {"exception"}},
  };
  for (const Case& c : cases) {
    SelfTestRun run;
    run.make_smoke_project();
    c.break_it(run);
    const auto status =
        run.run({"--smoke-check", run.project().string(), run.report().string()}, std::chrono::seconds(240));
    ASSERT_TRUE(status.has_value()) << c.name << "\n" << run.output();
    EXPECT_EQ(*status, 1) << c.name;
    json report = run.report_json();
    ASSERT_TRUE(report.is_object()) << c.name << "\n" << run.output();
    EXPECT_EQ(failed_untimed_checks(report), c.failed) << c.name << "\n" << report.dump(2);
    EXPECT_EQ(report["native_webview_ipc"], false) << c.name;
  }
}

TEST(SelfTestModes, ShortestSoakRepeatsTheWorkReleasesEverythingAndExitsWithItsVerdict) {
  SelfTestRun run;
  run.make_smoke_project();
  const auto status = run.run({"--soak-check", run.project().string(), run.report().string(), "30"},
                              std::chrono::seconds(300));
  ASSERT_TRUE(status.has_value()) << run.output();
  json report = run.report_json();
  ASSERT_TRUE(report.is_object()) << run.output();
  const json& soak = report["measurements"]["soak"];
  // How many cycles fit in 30 s depends on the machine; what the report says of them does not.
  const bool repeated = soak["cycles"].get<int>() >= 40 && soak["durationMs"].get<int>() >= 30000;
  EXPECT_EQ(report["checks"].value("soakRepeatedNativeWork", !repeated), repeated) << report.dump(2);
  EXPECT_EQ(report["checks"].value("soakModelsAndJobsReleased", false), true) << report.dump(2);
  EXPECT_GE(soak["durationMs"].get<int>(), 30000);
  EXPECT_GT(soak["cycles"].get<int>(), 0);
  EXPECT_EQ(soak["samples"].size(), static_cast<std::size_t>(soak["cycles"].get<int>() / 10));
  EXPECT_EQ(soak["synthetic"], true);
  // Not the plain mode: no evidence checks; the smoke check's own ran before the soak.
  EXPECT_FALSE(report["checks"].contains("evidenceNativeCapture"));
  EXPECT_EQ(report["checks"].value("streamJobsReleased", false), true);
  EXPECT_EQ(*status, failed_checks(report).empty() ? 0 : 1) << report.dump(2);
}

TEST(SelfTestModes, ApiSmokeAgainstTheFixtureServiceAndItsBrokenVariants) {
  struct Case {
    fixture::ApiSelfTestFault fault;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {fixture::ApiSelfTestFault::kNone, {}},
      {fixture::ApiSelfTestFault::kDroppedStream, {"apiBurst"}},
      {fixture::ApiSelfTestFault::kWrongEcho, {"apiNativeJson"}},
  };
  for (const Case& c : cases) {
    fixture::FixtureService service;
    fixture::serve_api_self_test(service, c.fault);
    ASSERT_TRUE(service.start().has_value());
    SelfTestRun run;
    run.make_smoke_project();
    const auto status = run.run_api_smoke(service.origin(), std::chrono::seconds(240));
    const std::string name = "fault " + std::to_string(static_cast<int>(c.fault));
    ASSERT_TRUE(status.has_value()) << name << "\n" << run.output();
    json report = run.report_json();
    ASSERT_TRUE(report.is_object()) << name << "\n" << run.output();
    EXPECT_EQ(without_probe_checks_if_unreached(failed_untimed_checks(report), service), c.failed)
        << name << "\n"
        << report.dump(2);
    EXPECT_EQ(*status, failed_checks(report).empty() ? 0 : 1) << name;
    // The API checks ran beside the smoke check's own, and the plain mode's evidence checks did not.
    EXPECT_TRUE(report["checks"].contains("apiJobsReleased")) << name;
    EXPECT_TRUE(report["checks"].contains("streamBurst")) << name;
    EXPECT_FALSE(report["checks"].contains("evidenceNativeCapture")) << name;
    // This fixture announces no source scenarios: no source check ran.
    EXPECT_FALSE(report["checks"].contains("sourceReview")) << name;
    EXPECT_FALSE(report["checks"].contains("sourceFixtureException")) << name;
    EXPECT_TRUE(report["measurements"].contains("api")) << name << " " << stop_reason(report);
  }
}

}  // namespace
}  // namespace kovra::tests
