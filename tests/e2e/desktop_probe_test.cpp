// The real program's question probe against the loopback question provider: the two command-line
// probe modes, and the question test dialog in the window. Saved
// settings with the "zai" profile and its provider key in the test's throwaway keyring, a question
// file, and the report file and exit code the run ends with. The provider's address is the test
// program's hook (KOVRA_E2E_QUESTION_PROVIDER); nothing leaves this machine. The cadence mode also
// runs the Node child, `node` from the system.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/question_probe.hpp"
#include "app/api/api.hpp"
#include "app/api/credentials.hpp"
#include "app/api/settings.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/program_environment.hpp"
#include "tests/fixture_service/question_provider.hpp"
#include "tests/shell/child_process.hpp"
#include "tests/shell/x_window.hpp"

namespace kovra::tests {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The three leading bytes are a UTF-8 byte order mark. With the final newline they must survive
// into the hash checked below, so a probe that trimmed or decoded the file before hashing would
// fail. The last escape ends at W only because W is no hex digit; a question starting with a
// letter from a to f would be swallowed by it.
constexpr std::string_view kQuestion = "\xEF\xBB\xBFWhy is the sky blue?\n";

// A missing or unreadable file gives an empty string rather than an error, so callers check for
// empty before they look inside.
std::string read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Settings under the throwaway home name the probe's profile; the keyring holds its provider key.
void connect_for_probe(const fs::path& home, const std::string& origin) {
  app::Settings settings = app::default_settings();
  settings.origin = origin;
  settings.profile = "zai";
  settings.effort = "high";
  const fs::path config = home / "config" / "com.kovra.desktop";
  fs::create_directories(config);
  // The stream is a temporary, closed and flushed at the end of this statement, so the settings
  // are complete on disk before a program starts.
  std::ofstream(config / "connection.json") << app::settings_to_file_text(settings);
  store_key(settings, "zai_general");
}

// One run of the program and what it must leave behind. The length of row_statuses is also the
// expected number of report rows, and mode selects which group of checks applies.
struct ProbeCase {
  const char* name;
  const char* mode;
  fixture::QuestionProviderScript script;
  int exit_code;
  std::vector<std::string> row_statuses;
};

TEST(DesktopProbeModes, WriteTheirReportAndExitCode) {
  // The 429 case still expects two rows: a failed first trial does not cancel the second, and the
  // report is written although the exit code is 1.
  const std::vector<ProbeCase> cases = {
      {"protocol, both trials complete", "--protocol-probe", {}, 0, {"completed", "completed"}},
      {"cadence, native and Node trials complete", "--cadence-probe", {}, 0,
       {"completed", "completed", "completed", "completed"}},
      {"protocol, the provider answers 429", "--protocol-probe", {.status = 429}, 1, {"failed", "failed"}},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder and service are new for each case, so the requests counted further down belong to
    // this run alone.
    runtime::testing::TempProject folder;
    const fs::path home = folder.outside() / "home";
    fixture::FixtureService service;
    fixture::serve_question_provider(service, c.script);
    ASSERT_TRUE(service.start().has_value());
    // An ASSERT inside a helper leaves only that helper; this wrapper is what ends the test when
    // the set-up fails.
    ASSERT_NO_FATAL_FAILURE(connect_for_probe(home, service.origin()));
    const fs::path question = folder.outside() / "question.txt";
    std::ofstream(question, std::ios::binary) << kQuestion;
    const fs::path report = folder.outside() / "report.json";
    const fs::path driver = folder.outside() / "no_driver.js";
    std::ofstream(driver) << "";

    ChildProcess child({KOVRA_E2E_PROGRAM, c.mode, question.string(), report.string()},
                       program_environment(home, driver.string(),
                                           {{"KOVRA_E2E_QUESTION_PROVIDER", service.origin()}}));
    ASSERT_TRUE(child.started());
    const std::optional<int> status = child.wait_exit(std::chrono::seconds(120));
    ASSERT_TRUE(status.has_value()) << child.stderr_text();
    EXPECT_EQ(*status, c.exit_code) << child.stderr_text();

    const std::string text = read_file_bytes(report);
    // Must stay ahead of the next check, since back() on an empty string is undefined.
    ASSERT_FALSE(text.empty()) << child.stderr_text();
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find("e2e-placeholder-key"), std::string::npos);  // the key never reaches a report
    const Json written = Json::parse(text);
    EXPECT_EQ(written["question_sha256"], core::sha256_hex(kQuestion));
    EXPECT_EQ(written["endpoint"], service.origin() + std::string(api::kQuestionCompletionsPath));
    EXPECT_EQ(written["renderer_involved"], false);
    // Fatal on purpose: the loop indexes the rows by the expected count.
    ASSERT_EQ(written["rows"].size(), c.row_statuses.size());
    for (std::size_t i = 0; i < c.row_statuses.size(); ++i) {
      const Json& row = written["rows"][i];
      EXPECT_EQ(row["status"], c.row_statuses[i]) << row.dump();
      if (row["status"] == "failed") {
        // 429 is the status of the one failing case in the table; a case failing with another
        // status needs its own expected value here.
        EXPECT_EQ(row["http_status"], 429) << row.dump();
      }
    }
    // mode is a const char*, so without the std::string this would compare addresses instead of
    // text.
    if (std::string(c.mode) == "--cadence-probe") {
      // Each client runs once early and once late: gtk-webkit at places 1 and 4, node at 2 and 3,
      // both averaging 2.5, so a steady drift in speed weighs on both alike.
      EXPECT_EQ(written["order"], Json::array({"gtk-webkit", "node", "node", "gtk-webkit"}));
      for (const Json& row : written["rows"]) {
        EXPECT_EQ(row["request_body_sha256"], written["request_body_sha256"]) << row.dump();
        EXPECT_EQ(row["timing"]["requestProtocol"], "http1");
        EXPECT_TRUE(row["timing"].contains("cadence"));
      }
      EXPECT_EQ(written["rows"][1]["client"], "node");
      EXPECT_EQ(written["rows"][1]["output_bytes"], fixture::kProviderAnswer.size());
      // Every trial's body is the same bytes.
      std::vector<std::string> bodies;
      for (const auto& request : service.requests()) bodies.push_back(request.body);
      // One request per trial: a retry or an extra call fails here, and the indexes below rely on
      // the count.
      ASSERT_EQ(bodies.size(), 4u);
      // Hashing one body is enough, because the next line requires all four to be equal.
      EXPECT_EQ(core::sha256_hex(bodies[1]), written["request_body_sha256"]);
      EXPECT_TRUE(bodies[0] == bodies[1] && bodies[1] == bodies[2] && bodies[2] == bodies[3]);
    } else {
      // Checked for the 429 case as well; the timing checks below apply only where the trials
      // completed.
      EXPECT_EQ(written["order"], Json::array({"auto", "http1"}));
      // Over plain HTTP both trials speak HTTP/1.1: the report says what was measured.
      if (c.exit_code == 0) {
        EXPECT_EQ(written["rows"][0]["timing"]["httpVersion"], "HTTP/1.1");
        EXPECT_FALSE(written["rows"][0]["timing"].contains("cadence"));
      }
    }
  }
}

TEST(DesktopProbeModes, AnUnreadableQuestionFileStopsTheStartWithoutAReport) {
  runtime::testing::TempProject folder;
  const fs::path home = folder.outside() / "home";
  const fs::path report = folder.outside() / "report.json";
  const fs::path driver = folder.outside() / "no_driver.js";
  std::ofstream(driver) << "";
  ChildProcess child({KOVRA_E2E_PROGRAM, "--protocol-probe", (folder.outside() / "absent.txt").string(),
                      report.string()},
                     program_environment(home, driver.string()));
  ASSERT_TRUE(child.started());
  const std::optional<int> status = child.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << child.stderr_text();
  EXPECT_NE(*status, 0);
  // 1 is the code of a probe that ran and whose trials failed, as in the table above, so a start
  // that never got that far must end with a different one.
  EXPECT_NE(*status, 1);
  EXPECT_FALSE(fs::exists(report));
}

TEST(DesktopProbeModes, TheQuestionTestDialogRunsAProbeInTheWindow) {
  runtime::testing::TempProject folder;
  const fs::path home = folder.outside() / "home";
  fixture::FixtureService service;
  fixture::serve_question_provider(service);
  ASSERT_TRUE(service.start().has_value());
  ASSERT_NO_FATAL_FAILURE(connect_for_probe(home, service.origin()));
  // No mode argument here, so the program opens its window, and the probe driver script takes the
  // place of the empty one.
  ChildProcess child({KOVRA_E2E_PROGRAM}, program_environment(home, KOVRA_E2E_PROBE_DRIVER,
                                                              {{"KOVRA_E2E_QUESTION_PROVIDER", service.origin()}}));
  ASSERT_TRUE(child.started());
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // Xlib's default handler ends the whole process on an error, such as a call on a window that has
  // just gone; this one ignores it, for the entire test process.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window window =
      wait_for_window(display, "Kovra Desktop", std::chrono::seconds(60), [&] { return child.running(); });
  ASSERT_NE(window, None) << child.stderr_text();

  // Typing waits for this state, since keys sent before the dialog is open would not reach its
  // question field.
  EXPECT_STATE(child, "probe-open");
  type_text(display, window, "why is the sky blue");
  press_key(display, window, XK_F9);
  EXPECT_STATE(child, "probe-answered");
  save_screenshot(display, window, "question-probe");
  // Taken once, after the answered state, so both searches below read the same text.
  const std::string output = child.stderr_text();
  EXPECT_NE(output.find("KOVRA-E2E answer " + std::string(fixture::kProviderAnswer)), std::string::npos) << output;
  EXPECT_EQ(output.find("KOVRA-E2E problem"), std::string::npos) << output;
  ASSERT_FALSE(service.requests().empty());
  // The saved origin is this same service, so other requests may come first; only the last one has
  // to be the probe's.
  EXPECT_EQ(service.requests().back().path, fixture::kQuestionProviderRoute);
  EXPECT_NE(service.requests().back().body.find("why is the sky blue"), std::string::npos);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace kovra::tests
