// The real program in "--runtime-smoke": the page builds, tests and runs a Rust fixture project with
// cargo through the real run commands against the loopback fixture service, and the report and the
// exit code say whether every check passed. A project that compiles, run as the compile-error case,
// fails exactly the checks that expect the compiler's failure.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fixture_service/authority.hpp"
#include "tests/fixture_service/fixture_service.hpp"
#include "tests/fixture_service/runtime.hpp"
#include "tests/fixture_service/runtime_self_test.hpp"
#include "tests/self_test/self_test_run.hpp"

namespace kovra::tests {
namespace {

using nlohmann::json;
using fixture::RuntimeSelfTestCase;

const std::set<std::string> kSuccessChecks = {
    "applyWhileRunningDenied",  "buildTestDoNotOpenBrowser", "earlyStopNeverLaunches",
    "forgedInputDenied",        "invalidBuildArgsDenied",    "nativeArgsNoShell",
    "nativeCredentialsNotInjected", "nativePhaseLifecycle",  "nativePickedInput",
    "nativeRunSelectedInput",   "nativeStdinAndEOF",         "nonzeroExitIsNotSuccess",
    "orderedOutput",            "parallelRunDenied",         "previewAfterStopDenied",
    "previewReopenBoundId",     "previewWrongProjectDenied", "projectSwitchDenied",
    "realNativeBuild",          "realNativeTests",           "reportedUrlPathPreserved",
    "silentWebAutoPreview",     "silentWebHasNoPrintedUrl",  "stopOwnedTree",
    "wrongProjectDenied",
};

const std::set<std::string> kCompilerChecks = {
    "compilerExitPreserved",  "compilerOutcomeCompleted", "compilerOutputDrained", "compilerPhaseLifecycle",
    "compilerStderrReceived", "expectedCompilerFailure",  "noProgramLaunch",       "orderedOutput",
};

// Starts the program in the mode against the service. Key-like variables in the program's own
// environment must not reach the programs that its runs start.
std::optional<int> run_mode(SelfTestRun& run, const std::string& which, const std::string& origin) {
  return run.run({"--runtime-smoke", run.project().string(), run.report().string(), which, origin},
                 std::chrono::seconds(300),
                 {{"KOVRA_TEST_SECRET", "do-not-pass"}, {"ZAI_API_KEY", "fixture-key-do-not-pass"}});
}

std::set<std::string> check_names(const json& report, bool passed) {
  std::set<std::string> names;
  const json checks = report.value("checks", json::object());
  for (const auto& [name, value] : checks.items()) {
    if ((value == true) == passed) names.insert(name);
  }
  return names;
}

// The kinds of the authority decisions the program asked the service for.
std::set<std::string> decided_kinds(const fixture::FixtureService& service) {
  std::set<std::string> kinds;
  for (const auto& request : service.requests()) {
    if (request.path != fixture::kAuthorityDecideRoute) continue;
    const json sent = json::parse(request.body, nullptr, false);
    if (sent.is_object()) kinds.insert(sent.value("kind", ""));
  }
  return kinds;
}

TEST(RuntimeSmokeMode, EveryCaseReportsItsChecksAndExitsWithTheVerdict) {
  struct Case {
    const char* name;
    RuntimeSelfTestCase project;
    const char* which;
    std::set<std::string> passed;
    std::set<std::string> failed;
    std::function<void(const json& measured)> also;
  };
  const Case cases[] = {
      {"success", RuntimeSelfTestCase::kSuccess, "success", kSuccessChecks, {},
       // The page's address came from the run's own listener, and the program that waited to be
       // stopped is gone with its whole tree.
       [](const json& measured) {
         const std::string web_url = measured.value("webUrl", "");
         EXPECT_TRUE(web_url.starts_with("http://127.0.0.1:") && web_url.ends_with("/")) << web_url;
         ASSERT_TRUE(measured["childPid"].is_number_integer()) << measured.dump(2);
         const auto pid = measured["childPid"].get<pid_t>();
         EXPECT_GT(pid, 0);
         EXPECT_EQ(::kill(pid, 0), -1);
         EXPECT_EQ(errno, ESRCH);
         EXPECT_EQ(measured["test"]["exitCode"], 0);
         EXPECT_EQ(measured["run"]["status"], "STOPPED");  // the last run: the waiting program
       }},
      {"compile-error", RuntimeSelfTestCase::kCompileError, "compile-error", kCompilerChecks, {},
       [](const json& measured) {
         EXPECT_EQ(measured["build"]["stdoutBytes"], 0);
         EXPECT_FALSE(measured.contains("test"));  // only the build ran
       }},
      // A build that succeeds is no compiler failure; everything else of that build holds.
      {"a project that compiles, as the compile-error case", RuntimeSelfTestCase::kSuccess, "compile-error",
       {"compilerOutcomeCompleted", "compilerOutputDrained", "compilerPhaseLifecycle", "compilerStderrReceived",
        "noProgramLaunch", "orderedOutput"},
       {"compilerExitPreserved", "expectedCompilerFailure"},
       [](const json&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::FixtureService service;
    fixture::serve_runtime_self_test(service);
    ASSERT_TRUE(service.start().has_value());
    SelfTestRun run;
    ASSERT_TRUE(fixture::write_runtime_self_test_project(run.project(), c.project).has_value());

    const auto status = run_mode(run, c.which, service.origin());
    ASSERT_TRUE(status.has_value()) << run.output();
    const json report = run.report_json();
    ASSERT_TRUE(report.is_object()) << run.output();
    EXPECT_EQ(check_names(report, true), c.passed) << report.dump(2);
    EXPECT_EQ(check_names(report, false), c.failed) << report.dump(2);
    EXPECT_EQ(*status, c.failed.empty() ? 0 : 1);
    EXPECT_EQ(report["native_webview_ipc"], c.failed.empty());
    EXPECT_EQ(report["ai_calls"], 0);
    EXPECT_EQ(report["applied_file_writes_to_project"], 0);
    // Every run went through the service: its operations, and the run decision after it.
    EXPECT_TRUE(decided_kinds(service).contains("runtime_ui")) << report.dump(2);
    const json& build = report["measurements"]["build"];
    EXPECT_EQ(build["status"], "COMPLETED") << report.dump(2);
    EXPECT_EQ(build["exitCode"], c.project == RuntimeSelfTestCase::kSuccess ? 0 : 101) << report.dump(2);
    c.also(report["measurements"]);
  }
}

}  // namespace
}  // namespace kovra::tests
