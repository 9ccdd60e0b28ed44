/*
 * Pins down the completeness rule, the exact report text, the failure path and the reading of the
 * question file. The pure functions are fed hand-made JSON, while the diagnostics get a fixture
 * Api, which they refuse. Tests that touch the disk work in a temporary folder with a fresh UUID
 * in its name, so parallel runs do not meet, and remove it at the end.
 */
#include "app/probe/probe_mode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/probe/protocol_probe.hpp"
#include "core/ids.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Binary mode keeps line ends as they were written, so the comparison is byte for byte; a file
// that cannot be opened reads as empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json rows_of(const std::vector<Json>& rows) { return Json{{"rows", rows}}; }

TEST(ProbeMode, CompleteOnlyWithThePlannedRowsAllCompleted) {
  const Json done = {{"status", "completed"}};
  const Json failed = {{"status", "failed"}};
  struct Case {
    const char* name;
    Json report;
    bool cadence;
    bool complete;
  };
  // Each refused case breaks one condition. Three completed rows in cadence mode fail on the count
  // alone, 3 against 4, and "Completed" fails because the status is compared exactly.
  const Case cases[] = {
      {"protocol, two completed", rows_of(std::vector<Json>{done, done}), false, true},
      {"protocol, one failed", rows_of(std::vector<Json>{done, failed}), false, false},
      {"cadence, four completed", rows_of(std::vector<Json>{done, done, done, done}), true, true},
      {"cadence, three completed", rows_of(std::vector<Json>{done, done, done}), true, false},
      {"status in other letter case", rows_of(std::vector<Json>{done, Json{{"status", "Completed"}}}), false, false},
      {"a row that is no object", rows_of(std::vector<Json>{done, "completed"}), false, false},
      {"rows missing", Json::object(), false, false},
      {"not an object", Json::array(), false, false},
  };
  // The case name is streamed into the failure message, and EXPECT lets the remaining cases run
  // after one fails.
  for (const Case& c : cases) EXPECT_EQ(probe_run_complete(c.report, c.cadence), c.complete) << c.name;
}

TEST(ProbeMode, ReportTextIsIndentedSortedAndEndsWithTheBrace) {
  // "rows" stands before "effort" and "mode" before "code", so the expected text shows sorting at
  // both depths. The Thai value shows that text outside ASCII is not escaped, and the empty array
  // and object stay on one line.
  const Json report = {{"rows", Json::array({Json{{"mode", "auto"}, {"code", "X"}}})},
                       {"effort", "สูง"},
                       {"order", Json::array()},
                       {"usage", Json::object()}};
  EXPECT_EQ(probe_report_text(report),
            "{\n  \"effort\": \"สูง\",\n  \"order\": [],\n  \"rows\": [\n    {\n      \"code\": \"X\",\n"
            "      \"mode\": \"auto\"\n    }\n  ],\n  \"usage\": {}\n}");
}

TEST(ProbeMode, FailureObjectKeepsOnlyCodeStatusAndOutcome) {
  // The message and the body are filled in on purpose: neither may turn up in the expected text.
  core::ApiError error = core::ApiError::create("PROVIDER_HTTP", "ข้อความ", core::kOutcomeResponseReceived);
  error.status = 429;
  error.body = Json{{"secret", "x"}};
  EXPECT_EQ(probe_report_text(probe_failure_object(error)),
            "{\n  \"code\": \"PROVIDER_HTTP\",\n  \"http_status\": 429,\n  \"outcome\": \"response_received\",\n"
            "  \"status\": \"failed_before_comparison\"\n}");
  // No status is set on this error, so the member must be null.
  EXPECT_EQ(probe_failure_object(core::ApiError::create("MISSING_KEY", "m", core::kOutcomeNotSent))["http_status"],
            nullptr);
}

// A self-test's fixture state is refused by both diagnostics before any key is read; the report is
// then the failure object, written over whatever the file held, and the run ends with 1.
TEST(ProbeMode, FixtureModeIsRefusedAndTheFailureObjectReplacesTheReport) {
  auto api = fixture_api_state("http://127.0.0.1:9");
  ASSERT_TRUE(api.has_value());
  (*lock_api(**api))->settings.profile = "zai";
  const auto folder = std::filesystem::temp_directory_path() / ("kovra-probe-" + core::new_uuid_v4());
  std::filesystem::create_directories(folder);
  const auto report = folder / "report.json";
  // 5000 bytes are far more than the failure object takes, so a write that did not replace the
  // whole file would leave a tail of x and fail the comparison. The stream is a temporary and
  // closes at the end of the statement, before the run starts.
  std::ofstream(report) << std::string(5000, 'x');
  for (bool cadence : {false, true}) {
    EXPECT_EQ(run_probe_diagnostic(*api, "question", report, cadence, api::kQuestionProviderOrigin), 1);
    EXPECT_EQ(read_file(report),
              "{\n  \"code\": \"INVALID_INPUT\",\n  \"http_status\": null,\n  \"outcome\": \"not_sent\",\n"
              "  \"status\": \"failed_before_comparison\"\n}");
  }
  // The refused diagnostic already makes the code 1; what this call adds is that a report path in
  // an absent folder does not get that folder created.
  EXPECT_EQ(run_probe_diagnostic(*api, "question", folder / "missing" / "report.json", false,
                                 api::kQuestionProviderOrigin),
            1);
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
  std::filesystem::remove_all(folder);
}

TEST(ProbeMode, ProtocolProbeChecksTheQuestionFirst) {
  auto api = fixture_api_state("http://127.0.0.1:9");
  ASSERT_TRUE(api.has_value());
  // One question is only white space and the other is one character over the limit of 16,384. Both
  // must give the bounds message rather than the settings one, which shows the order of the
  // checks.
  for (const std::string& question : {std::string(" \n\t"), std::string(16'385, 'q')}) {
    auto refused = run_protocol_probe(*api, question);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, kProtocolQuestionBounds);
  }
  // Exactly at the limit the question passes, and the fixture state is then refused by the
  // settings check.
  auto fixture = run_protocol_probe(*api, std::string(16'384, 'q'));
  ASSERT_FALSE(fixture.has_value());
  EXPECT_EQ(fixture.error().message, kProtocolProbeSettings);
}

TEST(ProbeMode, QuestionFileIsReadWholeAndMustBeUtf8) {
  const auto folder = std::filesystem::temp_directory_path() / ("kovra-question-" + core::new_uuid_v4());
  std::filesystem::create_directories(folder);
  // The byte-order mark, the leading blanks and the newline must all come back, as the text is not
  // trimmed.
  std::ofstream(folder / "bom.txt", std::ios::binary) << "\xEF\xBB\xBF  คำถาม \n";
  // In UTF-8 the byte E9 opens a three-byte sequence; here the file ends after it, so the text is
  // invalid.
  std::ofstream(folder / "latin1.txt", std::ios::binary) << "caf\xE9";
  EXPECT_EQ(read_question_file(folder / "bom.txt"), "\xEF\xBB\xBF  คำถาม \n");
  EXPECT_FALSE(read_question_file(folder / "latin1.txt").has_value());
  EXPECT_FALSE(read_question_file(folder / "absent.txt").has_value());
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kovra::app
