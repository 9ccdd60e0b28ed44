// The source and plan scenarios of the API self-test ("--api-smoke"): the fixture of the API
// self-test, whose analysis of the Thai sample announces "source_fixture", plus one scenario per
// raw_intent "source-..." on the same analysis and stream routes, with the source broker, the
// workflow, the modify plan and the authority routes behind them. The scenarios touch the project
// the program opened: the plan of "source-plan" changes "src/หน้าแรก.rs", the analysis after that
// apply puts the file's first content back, and "source-plan-write-stale" writes over it while the
// desktop revalidates an apply. A fault breaks one scenario on purpose, so a test can prove that the
// self-test fails the check that covers it.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

inline constexpr std::string_view kSourceSelfTestFile = "src/หน้าแรก.rs";
inline constexpr std::string_view kSourceSelfTestContent = "// ภาษาไทย 👩🏽‍💻\n";
inline constexpr std::string_view kSourceSelfTestStaleContent = "external edit during revalidation";

enum class SourceSelfTestFault {
  kNone,
  kUnmodifiedPlan,  // the plan of "source-plan" adds a line without the word "modified"
};

// Serves the API self-test's routes and the source scenarios against the project at `project_root`.
void serve_source_self_test(FixtureService& service, std::filesystem::path project_root,
                            SourceSelfTestFault fault = SourceSelfTestFault::kNone);

}  // namespace kovra::fixture
