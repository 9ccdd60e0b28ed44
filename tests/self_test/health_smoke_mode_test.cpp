// The real program in the health self-test mode: "--health-smoke" with an empty fixture project and
// the loopback fixture service, whose proposals the program builds and tests with the real cargo in
// a temporary copy. Against the honest service every check passes and only the one explicit apply
// writes the project; a service that counts a run without tests as a pass fails the check that
// covers it, and the run exits with 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_member_test.hpp"
#include "tests/fixture_service/fixture_service.hpp"
#include "tests/fixture_service/health_self_test.hpp"
#include "tests/self_test/self_test_run.hpp"

namespace kovra::tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The project files under the root, relative and sorted.
std::vector<std::string> project_files(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(HealthSmokeMode, AgainstTheFixtureServiceAndItsBrokenVariant) {
  struct Case {
    const char* name;
    fixture::HealthSelfTestFault fault;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"honest service", fixture::HealthSelfTestFault::kNone, {}},
      {"zero tests counted as a pass", fixture::HealthSelfTestFault::kZeroTestsPass, {"zeroTestsNotSemanticPass"}},
  };
  for (const Case& c : cases) {
    fixture::FixtureService service;
    fixture::serve_health_self_test(service, c.fault);
    ASSERT_TRUE(service.start().has_value());
    SelfTestRun run;
    fs::create_directories(run.project());
    const auto status = run.run({"--health-smoke", run.project().string(), run.report().string(), service.origin()},
                                std::chrono::seconds(420));
    ASSERT_TRUE(status.has_value()) << c.name << "\n" << run.output();
    json report = run.report_json();
    ASSERT_TRUE(report.is_object()) << c.name << "\n" << run.output();
    EXPECT_EQ(failed_checks(report), c.failed) << c.name << " " << stop_reason(report) << "\n" << report.dump(2);
    EXPECT_EQ(*status, c.failed.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(report["native_webview_ipc"], c.failed.empty()) << c.name;
    EXPECT_FALSE(report["checks"].contains("exception")) << c.name;

    // The explicit apply of the passed proposal wrote its two files, and nothing else reached the
    // project: no temporary copy, no build output.
    EXPECT_EQ(report["applied_file_writes_to_project"], 2) << c.name;
    EXPECT_EQ(project_files(run.project()), (std::vector<std::string>{"Cargo.toml", "src/lib.rs"})) << c.name;

    // The repair ran where a check failed, and only there; the repaired turn was retested.
    const json measured = test::member_at(report, "/measurements");
    for (const char* scenario : {"compile-repair-pass", "test-repair-fail", "repair-provider-fail",
                                 "repair-scope-change", "repair-partial", "repair-no-tests"}) {
      EXPECT_EQ(test::member_at(measured, std::string("/") + scenario + "/repairAttempted"), true)
          << c.name << " " << scenario << "\n"
          << measured.dump(2);
    }
    for (const char* scenario : {"no-tests", "pass", "test-existing"}) {
      EXPECT_EQ(test::member_at(measured, std::string("/") + scenario + "/repairAttempted"), false)
          << c.name << " " << scenario << "\n"
          << measured.dump(2);
    }
    const json stages = test::member_at(measured, "/compile-repair-pass/progress");
    EXPECT_TRUE(stages.is_array()) << c.name << "\n" << measured.dump(2);
    for (const char* stage : {"health_repair", "health_retest"}) {
      EXPECT_NE(std::find(stages.begin(), stages.end(), json(stage)), stages.end()) << c.name << " " << stage;
    }
  }
}

}  // namespace
}  // namespace kovra::tests
