// "--api-smoke" against the fixture service with its source scenarios: the page goes on from the API
// checks to the source and plan checks, which must all pass against the real program, and a broken
// scenario fails the check that covers it. The one apply of the run is the report's one write.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/api_self_test.hpp"
#include "tests/fixture_service/fixture_service.hpp"
#include "tests/fixture_service/source_self_test.hpp"
#include "tests/self_test/self_test_run.hpp"

namespace kovra::tests {
namespace {

using nlohmann::json;

// What the program asked the service, in order: where a run stopped early.
std::string requests_seen(const fixture::FixtureService& service) {
  std::string out;
  for (const auto& request : service.requests()) {
    out += request.path + " " + fixture::raw_intent_of(request) + "\n";
  }
  return out;
}

TEST(SourceSelfTest, ApiSmokeRunsTheSourceAndPlanChecksAndABrokenPlanFailsItsCheck) {
  struct Case {
    fixture::SourceSelfTestFault fault;
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {fixture::SourceSelfTestFault::kNone, {}},
      {fixture::SourceSelfTestFault::kUnmodifiedPlan, {"planNativeExactDiff"}},
  };
  for (const Case& c : cases) {
    SelfTestRun run;
    run.make_smoke_project();
    // The review's scan must see five files.
    write_file(run.project() / "README.md", "# fixture\n");
    fixture::FixtureService service;
    fixture::serve_source_self_test(service, run.project(), c.fault);
    ASSERT_TRUE(service.start().has_value());
    const auto status = run.run_api_smoke(service.origin(), std::chrono::seconds(300));
    const std::string name = "source fault " + std::to_string(static_cast<int>(c.fault));
    ASSERT_TRUE(status.has_value()) << name << "\n" << run.output();
    const json report = run.report_json();
    ASSERT_TRUE(report.is_object()) << name << "\n" << run.output();
    // Every check passes but the one the fault breaks, and the exit code says whether all passed.
    const std::vector<std::string> failed = failed_untimed_checks(report);
    EXPECT_EQ(without_probe_checks_if_unreached(failed, service), c.failed) << name << "\n"
                                                                            << report.dump(2) << "\n"
                                                                            << requests_seen(service);
    EXPECT_EQ(*status, failed_checks(report).empty() ? 0 : 1) << name;
    // The source checks ran (none of them left out), and only the apply of "source-plan" wrote.
    for (const char* check : {"sourceScanProgress", "planNativeExactDiff", "applyNativeExactBytes",
                              "applyStaleDiskDenied", "sourceRendererCatalogDenied"}) {
      EXPECT_TRUE(report["checks"].contains(check)) << name << " " << check;
    }
    EXPECT_FALSE(report["checks"].contains("sourceFixtureException")) << name << "\n" << report.dump(2);
    EXPECT_EQ(report["applied_file_writes_to_project"], 1) << name;
    const json api = report["measurements"].value("api", json::object());
    EXPECT_EQ(api.value("appliedFileCount", json()), 1) << name;
    const json timings = api.value("localSourceTimings", json());
    ASSERT_TRUE(timings.is_array()) << name << "\n" << report.dump(2);
    EXPECT_FALSE(timings.empty()) << name;
    for (const json& timing : timings) {
      EXPECT_TRUE(timing["stage"] == "source_ready" || timing["stage"] == "source_read_ready")
          << timing.dump();
    }
  }
}

}  // namespace
}  // namespace kovra::tests
