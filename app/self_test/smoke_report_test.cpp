/*
 * Checks the self-test report from three sides: the verdict over a set of checks, the text built
 * from it, and the writer that stores that text and answers an exit code. The exact layout is
 * spelled out once, in the text test. The writer test then compares the file with the text
 * function's own result, so a layout change is made in one place.
 */
#include "app/self_test/smoke_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/states.hpp"

namespace kovra::app {
namespace {

// Six entries stay true and the caller sets "g", so a case differs from the passing set in one
// value.
core::Json seven(core::Json last) {
  return core::Json{{"a", true}, {"b", true}, {"c", true}, {"d", true},
                    {"e", true}, {"f", true}, {"g", last}};
}

TEST(SmokeReport, VerdictNeedsSevenChecksEachExactlyTrue) {
  core::Json six = seven(true);
  six.erase("g");
  struct Case {
    core::Json checks;
    bool verdict;
  };
  // The string "true", the number 1 and null show that no value is converted to a boolean. The
  // array holds seven true values and still fails, because the checks must be an object.
  const Case cases[] = {
      {seven(true), true},
      {six, false},
      {seven("true"), false},
      {seven(1), false},
      {seven(nullptr), false},
      {seven(false), false},
      {core::Json::array({true, true, true, true, true, true, true}), false},
      {nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(smoke_verdict(c.checks), c.verdict) << c.checks.dump();
}

TEST(SmokeReport, SixMembersInByteOrderPrettyWithoutFinalLineBreak) {
  core::Json checks = core::Json::parse(R"({"zeta": true, "Alpha": false, "unicode": true})");
  const std::string text = smoke_report_text(checks, nullptr, 0);
  EXPECT_EQ(
      text,
      "{\n"
      "  \"ai_calls\": 0,\n"
      "  \"applied_file_writes_to_project\": 0,\n"
      "  \"checks\": {\n"
      "    \"Alpha\": false,\n"
      "    \"unicode\": true,\n"
      "    \"zeta\": true\n"
      "  },\n"
      "  \"measurements\": null,\n"
      "  \"native_webview_ipc\": false,\n"
      "  \"write_counter_scope\": \"Apply writer only; Cargo artifacts and program writes are not counted\"\n"
      "}");
  // The empty braces become null while Json::object() stays {}, so the report keeps the two apart.
  // With seven true checks the IPC member turns true, unlike the three checks above.
  const std::string with =
      smoke_report_text(seven(true), core::Json{{"soak", core::Json::object()}, {"b", {}}}, 3);
  EXPECT_NE(with.find("\"applied_file_writes_to_project\": 3"), std::string::npos);
  EXPECT_NE(with.find("\"b\": null,\n    \"soak\": {}"), std::string::npos) << with;
  EXPECT_NE(with.find("\"native_webview_ipc\": true"), std::string::npos);
}

TEST(SmokeReport, WritesTheReportAndAnswersTheExitCode) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("kovra-smoke-report-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  Smoke smoke;
  smoke.report_path = (folder / "report.json").string();
  std::ofstream(*smoke.report_path) << "an older, longer report that must be replaced entirely";
  struct Case {
    core::Json checks;
    int code;
  };
  // Failed checks still produce a full report and a code, here 1, not an error. The second round
  // also overwrites the first round's file.
  for (const Case& c : {Case{seven(true), 0}, Case{seven(false), 1}}) {
    auto code = write_smoke_report(smoke, c.checks, nullptr, 1);
    ASSERT_TRUE(code.has_value()) << code.error();
    EXPECT_EQ(*code, c.code);
    std::stringstream written;
    written << std::ifstream(*smoke.report_path).rdbuf();
    EXPECT_EQ(written.str(), smoke_report_text(c.checks, nullptr, 1));
  }
  Smoke missing;
  // The writer does not create the parent folder, so the system's own error text comes back.
  missing.report_path = (folder / "no-such-folder" / "report.json").string();
  auto failed = write_smoke_report(missing, seven(true), nullptr, 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory");
  EXPECT_EQ(write_smoke_report(Smoke{}, seven(true), nullptr, 0).error(), kSmokeNotEnabled);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kovra::app
