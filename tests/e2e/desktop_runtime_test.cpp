// The runtime panel of the real program in a virtual display against the loopback fixture service:
// open a Python project, open the Terminal / Output panel, press Test and read the ordered output
// and the result, press Run and answer the program's question by typing into the panel's input
// line on the real keyboard, then Stop the program, which would otherwise run forever. The service
// grants the operations the desktop itself plans for the project; the run's confirmation question
// answers Yes through the program's test hook. A static site's open-web button serves the project and
// shows the page's address. On a 1280 x 800 screen, what the state column says is read where it
// matters: a press refused before its step began, a tool check past the source limit, a Java
// project's jar and not-sent lines, a C++ Build failing in a source the service was never sent, for
// which no repair is offered, and the notice of a source the editor cannot open; a Test the desktop
// refuses at its start (and its refusal gone once the folder is mended), a sequence stopped in its Run,
// and a Test pressed before an install without a lockfile; the lines of what was not sent against the
// demo service at open and after a failed Build, and a repair applied from its Diff dialog.
// Screenshots of each state are kept for review.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/runs/loopback_socket.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/program_environment.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/fixture_service/full_turn.hpp"
#include "tests/fixture_service/run_answers.hpp"
#include "tests/fixture_service/runtime.hpp"
#include "tests/runs/standard_operation.hpp"
#include "tests/shell/child_process.hpp"
#include "tests/shell/virtual_screen.hpp"
#include "tests/shell/x_window.hpp"

namespace kovra::tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// Asks a name, greets it, then prints a tick twice a second until it is stopped.
constexpr const char* kMain =
    "import time\n"
    "name = input('name? ')\n"
    "print('hello ' + name, flush=True)\n"
    "while True:\n"
    "    print('tick', flush=True)\n"
    "    time.sleep(0.5)\n";

// What the driver reported on a line "KOVRA-E2E <what> <json>": the first such line, or with `state`
// the last one before "KOVRA-E2E state <state>" (the driver may report more than once); null when
// there is none.
json reported(const std::string& output, const std::string& what, const std::string& state = "") {
  const std::string mark = "KOVRA-E2E " + what + " ";
  std::size_t from = std::string::npos;
  if (state.empty()) {
    from = output.find(mark);
  } else if (const auto at = output.find("KOVRA-E2E state " + state); at != std::string::npos) {
    from = output.rfind(mark, at);
  }
  if (from == std::string::npos) return json();
  const auto end = output.find('\n', from);
  return json::parse(output.substr(from + mark.size(), end - from - mark.size()), nullptr, false);
}

// The panel as the driver last reported it before a state.
json shown_before(const std::string& output, const std::string& state) {
  return reported(output, "shown", state);
}

// The authority decisions: the run decision (`runtime_ui`) is the one given; a page's preview is
// opened with a passed web check; every other kind (the source check before a run) keeps the
// fixture's complete, passing default.
void serve_decisions(fixture::FixtureService& service, json runtime_ui_decision) {
  auto runtime_ui = fixture::authority_decide({.decision = std::move(runtime_ui_decision)});
  auto preview = fixture::authority_decide(
      {.decision = {{"web_check", {{"authority", "KOVRA_WEB_REVIEW_AGENT"}, {"status", "PASSED"}}}}});
  auto others = fixture::authority_decide({});
  service.route(std::string(fixture::kAuthorityDecideRoute),
                [runtime_ui, preview, others](const fixture::RecordedRequest& request) {
                  const json sent = json::parse(request.body, nullptr, false);
                  const std::string kind = sent.is_object() ? sent.value("kind", "") : "";
                  if (kind == "runtime_ui") return runtime_ui(request);
                  return kind == "preview" ? preview(request) : others(request);
                });
}

// A Python project's run decision: every action offered on built files.
json python_decision() {
  return {{"actions",
           {{"build", true}, {"test", true}, {"run", true}, {"pipeline", true}, {"clear_output", true}}},
          {"built", true},
          {"message", "พร้อม Build/Test/Run"},
          {"steps", {{"build", "success"}, {"test", "idle"}, {"run", "idle"}}},
          {"project_kind", "PYTHON"},
          {"repair_required", false},
          {"fix_error", {{"available", false}}}};
}

// The runtime requests: a check only is answered ready; an execution is granted the operations
// `operations` gives for its action, asked when the request arrives.
void serve_runtime(fixture::FixtureService& service,
                   std::function<json(const std::string& action)> operations, const std::string& consent) {
  auto check_only = fixture::runtime_prepare({});
  service.route(std::string(fixture::kRuntimePrepareRoute), [operations, consent, check_only](
                                                                const fixture::RecordedRequest& request) {
    const json sent = json::parse(request.body, nullptr, false);
    if (!sent.is_object() || sent.value("check_only", false)) return check_only(request);
    return fixture::runtime_prepare({.record = {{"operations", operations(sent.value("action", ""))},
                                                {"consent_message", consent}}})(request);
  });
}

// The program's environment: the runtime panel's driver on `root`, its runs confirmed by the test hook.
std::vector<std::string> panel_environment(const fs::path& home, const fs::path& root) {
  return program_environment(home, KOVRA_E2E_RUNTIME_DRIVER,
                             {{"KOVRA_E2E_FOLDER", root.string()}, {"KOVRA_E2E_CONFIRM", "yes"}});
}

// Opens the display and waits for the started program's window.
void wait_for_program_window(ChildProcess& child, Display*& display, Window& window) {
  ASSERT_TRUE(child.started());
  display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  window = wait_for_window(display, "Kovra Desktop", seconds(60), [&] { return child.running(); });
  ASSERT_NE(window, None) << child.stderr_text();
}

// Closes the window, answers the exit question Yes and checks the program ended cleanly with no
// problem reported by the page.
void close_through_the_exit_question(ChildProcess& child, Display* display, Window window) {
  request_close(display, window);
  EXPECT_STATE(child, "exit-question");
  const std::optional<int> status = press_yes_until_exit(display, window, child);
  ASSERT_TRUE(status.has_value()) << child.stderr_text();
  EXPECT_EQ(*status, 0) << child.stderr_text();
  XCloseDisplay(display);
  EXPECT_EQ(child.stderr_text().find("KOVRA-E2E problem"), std::string::npos) << child.stderr_text();
}

TEST(DesktopRuntimePanel, TestsRunsWithInputAndStopsAPythonProjectThroughTheRealPage) {
  runtime::testing::TempProject project;
  project.write("kovra.project.json", R"({"version": 1, "language": "python", "entry": "main.py"})");
  project.write("main.py", kMain);
  project.write("calc.py", "def add(a, b):\n    return a + b\n");
  project.write("tests/__init__.py", "");
  project.write("tests/test_calc.py",
                "import unittest\nfrom calc import add\n\n"
                "class CalcTest(unittest.TestCase):\n"
                "    def test_add(self):\n        self.assertEqual(add(2, 3), 5)\n\n"
                "    def test_zero(self):\n        self.assertEqual(add(-1, 1), 0)\n");
  const fs::path home = project.outside() / "home";
  fixture::FixtureService service;
  serve_decisions(service, python_decision());
  // The operation the desktop plans for the action on the project's files as they are at that moment.
  serve_runtime(
      service,
      [root = project.root()](const std::string& action) {
        return json::array({app::testing::standard_operation(root, action)});
      },
      "รัน Python ในเครื่องนี้");
  ASSERT_TRUE(service.start().has_value());
  ASSERT_NO_FATAL_FAILURE(connect_to(home, service.origin()));

  ChildProcess child({KOVRA_E2E_PROGRAM}, panel_environment(home, project.root()));
  Display* display = nullptr;
  Window window = None;
  ASSERT_NO_FATAL_FAILURE(wait_for_program_window(child, display, window));

  EXPECT_STATE(child, "panel-ready");
  save_screenshot(display, window, "runtime-1-panel");

  // Test: the unittest run's stdout block, then its stderr block, and the result's sizes.
  EXPECT_STATE(child, "tested");
  save_screenshot(display, window, "runtime-2-tested");
  const json tested = shown_before(child.stderr_text(), "tested");
  ASSERT_TRUE(tested.is_object()) << child.stderr_text();
  const std::string test_output = tested["output"];
  const auto stdout_block = test_output.find("[stdout]\n");
  const auto cases = test_output.find("Kovra unittest cases: 2");
  const auto stderr_block = test_output.find("[stderr]\n");
  const auto ran = test_output.find("Ran 2 tests");
  ASSERT_NE(cases, std::string::npos) << test_output;
  ASSERT_NE(ran, std::string::npos) << test_output;
  EXPECT_LT(stdout_block, cases) << test_output;
  EXPECT_LT(stderr_block, ran) << test_output;
  EXPECT_NE(test_output.find("OK"), std::string::npos) << test_output;
  EXPECT_NE(tested["status"].get<std::string>().find(" s · stdout "), std::string::npos) << tested.dump();
  EXPECT_EQ(tested["error"], "") << tested.dump();
  press_key(display, window, XK_F9);

  // Run: the program asks for a name; the answer is typed into the panel's input line.
  EXPECT_STATE(child, "input-ready");
  type_text(display, window, "kovra");
  press_key(display, window, XK_Return);
  EXPECT_STATE(child, "long-run");
  save_screenshot(display, window, "runtime-3-running-after-input");
  const json running = shown_before(child.stderr_text(), "long-run");
  const std::string run_output = running["output"];
  EXPECT_NE(run_output.find("[stdin]\nkovra\n"), std::string::npos) << run_output;
  EXPECT_LT(run_output.find("hello kovra"), run_output.find("tick")) << run_output;
  press_key(display, window, XK_F9);

  // Stop: the whole program ends, the output stays and the chips go back to idle.
  EXPECT_STATE(child, "stopped");
  save_screenshot(display, window, "runtime-4-stopped");
  EXPECT_NE(child.stderr_text().find("KOVRA-E2E stopped-status หยุด Runtime แล้ว · พร้อมเริ่มรอบใหม่"),
            std::string::npos)
      << child.stderr_text();
  const json stopped = shown_before(child.stderr_text(), "stopped");
  EXPECT_NE(stopped["output"].get<std::string>().find("tick"), std::string::npos) << stopped.dump();
  EXPECT_NE(child.stderr_text().find("command stop_runtime answered (resolved)"), std::string::npos);

  close_through_the_exit_question(child, display, window);
}

// Sends a GET for `url` (an http://127.0.0.1:port/ address) and reads the answer to its end.
std::string http_get(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return "not a loopback address";
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size())));
  platform::process::Endpoint address;
  address.address = {127, 0, 0, 1};
  address.port = port;
  auto socket = runtime::runs::connect_with_timeouts(address, 1000, 3000, 1000);
  if (!socket) return "no connection";
  runtime::runs::send_all(socket->fd(),
                          "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  std::string answer;
  char buffer[4096];
  while (auto got = runtime::runs::receive_some(socket->fd(), buffer, sizeof buffer)) {
    if (*got == 0) break;
    answer.append(buffer, *got);
  }
  return answer;
}

// A static site: its open-web button serves the project over loopback and the panel shows the page's
// address; the address the program would open in a browser is the same one (the test program opens
// none), and Stop ends the serving.
TEST(DesktopRuntimePanel, AStaticSiteRunShowsItsPreviewLinkThroughTheRealPage) {
  runtime::testing::TempProject project;
  project.write("index.html",
                "<!doctype html><html><head><link rel=\"stylesheet\" href=\"style.css\"></head>"
                "<body><h1>Static</h1></body></html>\n");
  project.write("style.css", "h1 { color: teal; }\n");
  const fs::path home = project.outside() / "home";
  fixture::FixtureService service;
  serve_decisions(service, {{"actions", {{"run", true}, {"clear_output", true}}},
                            {"built", true},
                            {"message", "พร้อมเปิดเว็บ"},
                            {"steps", {{"run", "idle"}}},
                            {"project_kind", "STATIC_HTML"},
                            {"repair_required", false},
                            {"fix_error", {{"available", false}}}});
  serve_runtime(
      service,
      [](const std::string&) {
        return json::array({{{"tool", "static-html"},
                             {"arguments", json::array()},
                             {"manifest", "index.html"},
                             {"required_paths", {"index.html"}}}});
      },
      "เปิดเว็บในเครื่องนี้");
  ASSERT_TRUE(service.start().has_value());
  ASSERT_NO_FATAL_FAILURE(connect_to(home, service.origin()));

  ChildProcess child({KOVRA_E2E_PROGRAM}, panel_environment(home, project.root()));
  Display* display = nullptr;
  Window window = None;
  ASSERT_NO_FATAL_FAILURE(wait_for_program_window(child, display, window));

  EXPECT_STATE(child, "panel-ready");
  EXPECT_STATE(child, "previewed");
  save_screenshot(display, window, "runtime-5-static-preview");
  const std::string output = child.stderr_text();
  const std::string mark = "KOVRA-E2E preview-url ";
  const auto at = output.find(mark);
  ASSERT_NE(at, std::string::npos) << output;
  const std::string url = output.substr(at + mark.size(), output.find('\n', at) - at - mark.size());
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_NE(output.find("KOVRA-E2E browser " + url + "\n"), std::string::npos) << output;
  const std::string page = http_get(url);
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page;
  EXPECT_NE(page.find("<h1>Static</h1>"), std::string::npos) << page;
  press_key(display, window, XK_F9);

  EXPECT_STATE(child, "stopped");
  EXPECT_EQ(http_get(url), "no connection");
  close_through_the_exit_question(child, display, window);
}

// A project below a folder that others may write opens like any other, and on a 1280 x 800 screen the
// panel keeps Build, Test, Run, the tool check and the composer's button off from the start, whatever
// the service's decision offers, with the reason in sight: the folder named, and what to do.
TEST(DesktopRuntimePanel, AProjectBelowAFolderOthersMayWriteHasItsStepsOffWithTheReasonInSight) {
  runtime::testing::TempProject scratch;
  const fs::path shared = scratch.outside() / "shared";
  const fs::path root = shared / "proj";
  fs::create_directories(root);
  std::ofstream(root / "main.py") << "print('hello')\n";
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path home = scratch.outside() / "home";
  fixture::FixtureService service;
  serve_decisions(service, python_decision());
  ASSERT_TRUE(service.start().has_value());
  ASSERT_NO_FATAL_FAILURE(connect_to(home, service.origin()));

  VirtualScreen screen(1280, 800);
  ASSERT_FALSE(screen.display().empty()) << screen.output();
  std::vector<std::pair<std::string, std::optional<std::string>>> more = {
      {"KOVRA_E2E_FOLDER", root.string()}, {"KOVRA_E2E_CONFIRM", "yes"}, {"DISPLAY", screen.display()}};
  ChildProcess child({KOVRA_E2E_PROGRAM}, program_environment(home, KOVRA_E2E_RUNTIME_DRIVER, more));
  ASSERT_TRUE(child.started());
  Display* display = XOpenDisplay(screen.display().c_str());
  ASSERT_NE(display, nullptr);
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window window =
      wait_for_window(display, "Kovra Desktop", seconds(60), [&] { return child.running(); });
  ASSERT_NE(window, None) << child.stderr_text();

  EXPECT_STATE(child, "panel-ready");
  // The service's decision, which offers every step, has arrived before the panel is read.
  const auto decided = [&] {
    for (const auto& request : service.requests())
      if (request.body.find(R"("kind":"runtime_ui")") != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 200 && !decided(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(decided());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  press_key(display, window, XK_F9);
  EXPECT_STATE(child, "refused");
  save_screenshot(display, window, "runtime-6-steps-refused");
  const json shown = shown_before(child.stderr_text(), "refused");
  ASSERT_TRUE(shown.is_object()) << child.stderr_text();
  EXPECT_EQ(shown["status"], "Build/Test/Run ปิดอยู่ · ผู้ใช้อื่นอาจเปลี่ยนสิ่งที่เครื่องมือของ Build/Test/Run อ่านหรือรัน");
  const std::string output = child.stderr_text();
  const json refused = reported(output, "refused");
  ASSERT_TRUE(refused.is_object()) << output;
  EXPECT_EQ(refused["on"], json::array()) << refused.dump();
  EXPECT_EQ(refused["sight"], (json{{"reason", nullptr}, {"status", nullptr}})) << refused.dump();
  EXPECT_EQ(refused["reason"],
            "โฟลเดอร์ \"" + shared.string() +
                "\" เหนือโปรเจกต์ให้ผู้ใช้ทุกคนเขียนได้ (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้)"
                " ซึ่งผู้ใช้อื่นวางไฟล์ที่เครื่องมืออ่านจากโฟลเดอร์ชั้นบนไว้ในนั้นได้ทุกเมื่อ"
                " (เช่น node_modules, .npmrc, Cargo.toml, rust-toolchain.toml) จึงไม่เริ่ม Build/Test/Run:"
                " ให้ย้ายโปรเจกต์ไปไว้ในโฟลเดอร์ของคุณเอง (เช่น ใต้โฟลเดอร์ home) แล้วเปิดโปรเจกต์จากที่นั่น");
  EXPECT_EQ(child.stderr_text().find("command start_runtime"), std::string::npos);
  close_through_the_exit_question(child, display, window);
}

// ---- what the state column says on a 1280 x 800 screen ----

// The program started on its own 1280 x 800 screen with the runtime driver on `root`.
struct LaptopWindow {
  VirtualScreen screen{1280, 800};
  std::unique_ptr<ChildProcess> child;
  Display* display = nullptr;
  Window window = None;

  void open(const fs::path& home, const fs::path& root) {
    ASSERT_FALSE(screen.display().empty()) << screen.output();
    std::vector<std::pair<std::string, std::optional<std::string>>> more = {
        {"KOVRA_E2E_FOLDER", root.string()}, {"KOVRA_E2E_CONFIRM", "yes"}, {"DISPLAY", screen.display()}};
    child = std::make_unique<ChildProcess>(std::vector<std::string>{KOVRA_E2E_PROGRAM},
                                           program_environment(home, KOVRA_E2E_RUNTIME_DRIVER, more));
    ASSERT_TRUE(child->started());
    display = XOpenDisplay(screen.display().c_str());
    ASSERT_NE(display, nullptr);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    window = wait_for_window(display, "Kovra Desktop", seconds(60), [&] { return child->running(); });
    ASSERT_NE(window, None) << child->stderr_text();
  }
};

// The program on its laptop screen on `project`, against the demo service's full-turn scenario (which
// decides, checks and grants by itself), once the driver says its panel is ready.
void open_against_the_demo_service(fixture::FixtureService& service, LaptopWindow& laptop,
                                   const runtime::testing::TempProject& project) {
  const fs::path home = project.outside() / "home";
  fixture::serve_full_turn(service);
  ASSERT_TRUE(service.start().has_value());
  ASSERT_NO_FATAL_FAILURE(connect_to(home, service.origin()));
  ASSERT_NO_FATAL_FAILURE(laptop.open(home, project.root()));
  EXPECT_STATE(*laptop.child, "panel-ready");
}

// The driver's reading of the state column: chips, status, error line and each line asked for with
// why it is out of sight (null when in sight).
json lines_read(const std::string& output) { return reported(output, "lines"); }

// Every line the reading names stands in sight, and at least one line of each selector was found.
void expect_in_sight(const json& read, const std::vector<std::string>& selectors) {
  ASSERT_TRUE(read.is_object()) << read.dump();
  for (const std::string& selector : selectors) {
    bool found = false;
    for (const json& line : read["lines"]) {
      if (line["selector"] != selector) continue;
      found = true;
      EXPECT_TRUE(line["out"].is_null()) << selector << ": " << line.dump();
    }
    EXPECT_TRUE(found) << selector << " not drawn: " << read.dump();
  }
}

// Test pressed on built files, and the service lost between the decision and the step's question
// (the run's request for its commands answered 502, every request after it too): nothing of Test
// started, so Build keeps its success and no chip says a step failed; the status says the press did
// not start, the error line why, both in sight.
TEST(DesktopRuntimePanel, APressRefusedBeforeItsStepLeavesTheChipsAndSaysItDidNotStart) {
  runtime::testing::TempProject project;
  project.write("e2e-press-refused.txt", "press Test, the service is lost before its question\n");
  project.write("main.py", "print('hello')\n");
  project.write("tests/test_main.py", "import unittest\n");
  const fs::path home = project.outside() / "home";
  fixture::FixtureService service;
  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto decisions = fixture::authority_decide({.decision = python_decision()});
  auto others = fixture::authority_decide({});
  const auto gone = [] {
    return fixture::Reply::json(502, R"({"error":{"code":"UPSTREAM","message":"bad gateway"}})");
  };
  service.route(std::string(fixture::kAuthorityDecideRoute), [=](const fixture::RecordedRequest& request) {
    if (lost->load()) return gone();
    const json sent = json::parse(request.body, nullptr, false);
    const bool runtime_ui = sent.is_object() && sent.value("kind", "") == "runtime_ui";
    return runtime_ui ? decisions(request) : others(request);
  });
  auto check_only = fixture::runtime_prepare({});
  service.route(std::string(fixture::kRuntimePrepareRoute), [=](const fixture::RecordedRequest& request) {
    const json sent = json::parse(request.body, nullptr, false);
    if (!lost->load() && sent.is_object() && sent.value("check_only", false)) return check_only(request);
    lost->store(true);
    return gone();
  });
  ASSERT_TRUE(service.start().has_value());
  ASSERT_NO_FATAL_FAILURE(connect_to(home, service.origin()));

  LaptopWindow laptop;
  ASSERT_NO_FATAL_FAILURE(laptop.open(home, project.root()));
  EXPECT_STATE(*laptop.child, "panel-ready");
  EXPECT_STATE(*laptop.child, "press-refused");
  save_screenshot(laptop.display, laptop.window, "runtime-7-press-refused");
  const json read = lines_read(laptop.child->stderr_text());
  ASSERT_TRUE(read.is_object()) << laptop.child->stderr_text();
  EXPECT_EQ(read["chips"], json({"build:success", "test:idle", "run:idle"})) << read.dump();
  EXPECT_EQ(read["status"],
            "กด Test แล้ว แต่ยังไม่เริ่ม · หยุดตามสาเหตุด้านล่างก่อนขั้นใดเริ่ม สถานะของแต่ละขั้นยังเป็นผลเดิม · "
            "แก้สาเหตุแล้วกดอีกครั้ง")
      << read.dump();
  EXPECT_NE(read["error"].get<std::string>().find("502"), std::string::npos) << read.dump();
  expect_in_sight(read, {".runtime-steps", ".runtime-status", ".runtime-error"});
  EXPECT_NE(laptop.child->stderr_text().find("command start_runtime"), std::string::npos);
  close_through_the_exit_question(*laptop.child, laptop.display, laptop.window);
}

// A Python project of 129 sources, past the standard projects' limit: the tool check's press answers
// (no dialog can be filled), its status saying the check failed and the error line the limit's words.
TEST(DesktopRuntimePanel, AToolCheckPastTheSourceLimitAnswersWithTheLimitsWords) {
  runtime::testing::TempProject project;
  project.write("e2e-source-limit.txt", "129 sources\n");
  project.write("main.py", "print('hello')\n");
  for (int i = 0; i < 128; ++i) project.write("lib/m" + std::to_string(i) + ".py", "x = 1\n");
  const fs::path home = project.outside() / "home";
  fixture::FixtureService service;
  serve_decisions(service, python_decision());
  ASSERT_TRUE(service.start().has_value());
  ASSERT_NO_FATAL_FAILURE(connect_to(home, service.origin()));

  LaptopWindow laptop;
  ASSERT_NO_FATAL_FAILURE(laptop.open(home, project.root()));
  EXPECT_STATE(*laptop.child, "panel-ready");
  EXPECT_STATE(*laptop.child, "tool-check-answered");
  save_screenshot(laptop.display, laptop.window, "runtime-8-tool-check-past-the-limit");
  const json read = lines_read(laptop.child->stderr_text());
  ASSERT_TRUE(read.is_object()) << laptop.child->stderr_text();
  EXPECT_EQ(read["status"], "ตรวจเครื่องมือไม่สำเร็จตามสาเหตุด้านล่าง · ยังไม่ได้เริ่ม Build/Test/Run") << read.dump();
  EXPECT_TRUE(read["error"].get<std::string>().starts_with("โปรเจกต์มาตรฐานเกิน 128 source files · พบ 129 ไฟล์"))
      << read.dump();
  expect_in_sight(read, {".runtime-status", ".runtime-error"});
  close_through_the_exit_question(*laptop.child, laptop.display, laptop.window);
}

// A Java program whose Main uses a class of a source that is Latin-1, not UTF-8, beside a jar.
void write_java_with_a_jar_and_a_latin1_source(runtime::testing::TempProject& project) {
  project.write("src/app/Main.java",
                "package app;\n\npublic class Main {\n  public static void main(String[] args) {\n"
                "    System.out.println(Stock.count());\n  }\n}\n");
  project.write(
      "src/app/Stock.java",
      "package app;\n\n// Caf\xE9 stock\npublic class Stock {\n  static int count() { return 3; }\n}\n");
  project.write("jars/junit4-4.8.2.jar", std::string("PK\x03\x04", 4) + "not a real archive");
}

// A Java project that carries a jar and a Latin-1 source, after a failed Build: the status, the line
// naming the jar the class path lacks, and the list of what was not sent all stand in sight in the
// state column at 1280 x 800, none of them below its fold or under the footer.
TEST(DesktopRuntimePanel, TheStateColumnKeepsTheJarAndNotSentLinesInSightAt1280x800) {
  runtime::testing::TempProject project;
  project.write("e2e-jar-and-unsent.txt", "a jar and a Latin-1 source\n");
  write_java_with_a_jar_and_a_latin1_source(project);
  const fs::path home = project.outside() / "home";
  fixture::FixtureService service;
  serve_decisions(
      service,
      {{"actions",
        {{"build", true}, {"test", true}, {"run", false}, {"pipeline", false}, {"clear_output", true}}},
       {"built", false},
       {"message", "Build ไม่ผ่าน · " + std::string(fixture::kJarsNotOnClassPath)},
       {"steps", {{"build", "error"}, {"test", "idle"}, {"run", "idle"}}},
       {"project_kind", "JAVA"},
       {"repair_required", false},
       {"fix_error", {{"available", false}}}});
  ASSERT_TRUE(service.start().has_value());
  ASSERT_NO_FATAL_FAILURE(connect_to(home, service.origin()));

  LaptopWindow laptop;
  ASSERT_NO_FATAL_FAILURE(laptop.open(home, project.root()));
  EXPECT_STATE(*laptop.child, "panel-ready");
  EXPECT_STATE(*laptop.child, "state-column");
  save_screenshot(laptop.display, laptop.window, "runtime-9-jar-and-not-sent");
  const json read = lines_read(laptop.child->stderr_text());
  ASSERT_TRUE(read.is_object()) << laptop.child->stderr_text();
  expect_in_sight(read, {".runtime-steps", ".runtime-status", ".runtime-class-path",
                         ".runtime-source-check p", ".runtime-source-check button"});
  bool named = false;
  for (const json& line : read["lines"])
    named = named ||
            line["text"] ==
                "src/app/Stock.java · ไม่ใช่ข้อความ UTF-8 · Java compile เป็น UTF-8 จึงไม่ผ่าน · บันทึกไฟล์นี้เป็น UTF-8";
  EXPECT_TRUE(named) << read.dump();
  close_through_the_exit_question(*laptop.child, laptop.display, laptop.window);
}

// A Java project with a Latin-1 source, at 1280 x 800: opening that source in the editor fails, and
// the window says so once, in sight, leaving the panel's list of what was not sent in sight too; once
// the file is saved as UTF-8 elsewhere, the notice goes by itself.
TEST(DesktopRuntimePanel, TheNoticeOfASourceTheEditorCannotOpenShowsOnceAndGoesOnceItIsUtf8) {
  runtime::testing::TempProject project;
  project.write("e2e-not-utf8-notice.txt", "a Latin-1 source the editor cannot open\n");
  project.write("src/app/Main.java",
                "package app;\n\npublic class Main {\n  public static void main(String[] args) {\n"
                "    System.out.println(Stock.count());\n  }\n}\n");
  const std::string stock =
      "package app;\n\n// Caf\xE9 stock\npublic class Stock {\n  static int count() { return 3; }\n}\n";
  project.write("src/app/Stock.java", stock);
  const fs::path home = project.outside() / "home";
  fixture::FixtureService service;
  serve_decisions(
      service,
      {{"actions",
        {{"build", true}, {"test", true}, {"run", false}, {"pipeline", false}, {"clear_output", true}}},
       {"built", false},
       {"message", "พร้อม Build"},
       {"steps", {{"build", "idle"}, {"test", "idle"}, {"run", "idle"}}},
       {"project_kind", "JAVA"},
       {"repair_required", false},
       {"fix_error", {{"available", false}}}});
  ASSERT_TRUE(service.start().has_value());
  ASSERT_NO_FATAL_FAILURE(connect_to(home, service.origin()));

  LaptopWindow laptop;
  ASSERT_NO_FATAL_FAILURE(laptop.open(home, project.root()));
  EXPECT_STATE(*laptop.child, "panel-ready");
  EXPECT_STATE(*laptop.child, "notice-shown");
  save_screenshot(laptop.display, laptop.window, "runtime-14-notice-of-a-file-not-utf8");
  const std::string output = laptop.child->stderr_text();
  const json seen = reported(output, "notice");
  ASSERT_TRUE(seen.is_object()) << output;
  ASSERT_TRUE(seen.is_object()) << output;
  EXPECT_TRUE(seen["notice"].get<std::string>().starts_with(
      "เปิด src/app/Stock.java ไม่ได้: Preview รองรับไฟล์ข้อความ UTF-8 เท่านั้น"))
      << seen.dump();
  EXPECT_EQ(seen["copies"], 1) << seen.dump();
  EXPECT_EQ(seen["inSight"], 1) << seen.dump();
  EXPECT_EQ(seen["notSent"], nullptr) << seen.dump();

  // Saved as UTF-8 by another editor: the panel's watch sees the change and the notice goes.
  std::string converted = stock;
  converted.replace(converted.find('\xE9'), 1, "\xC3\xA9");
  project.write("src/app/Stock.java", converted);
  press_key(laptop.display, laptop.window, XK_F9);
  EXPECT_STATE(*laptop.child, "notice-gone");
  save_screenshot(laptop.display, laptop.window, "runtime-15-notice-gone");
  close_through_the_exit_question(*laptop.child, laptop.display, laptop.window);
}

// A C++ Build that fails in a source whose comment is not UTF-8, which the service was never sent,
// against the full-turn scenario (which offers a repair for every failed step) with the machine's g++:
// on a 1280 x 800 screen the panel's status says which file and why, in sight, and the panel offers no
// repair, which could not see that file.
TEST(DesktopRuntimePanel, ABuildFailingInASourceNeverSentSaysSoAndOffersNoRepair) {
  runtime::testing::TempProject project;
  project.write("e2e-unrepairable.txt", "Build fails in a Latin-1 source\n");
  project.write("src/main.cpp",
                "#include <iostream>\nconst char* stock_name();\n"
                "int main() { std::cout << stock_name() << '\\n'; }\n");
  project.write("src/stock.cpp",
                "// Stock names as the supplier's list spells them (Gr\xe4"
                "bsch)\nconst char* stock_name() { return oops; }\n");
  fixture::FixtureService service;
  LaptopWindow laptop;
  ASSERT_NO_FATAL_FAILURE(open_against_the_demo_service(service, laptop, project));
  EXPECT_STATE(*laptop.child, "unrepairable");
  save_screenshot(laptop.display, laptop.window, "runtime-10-unrepairable-build");
  const std::string output = laptop.child->stderr_text();
  const json seen = reported(output, "unrepairable");
  ASSERT_TRUE(seen.is_object()) << output;
  // The decision's line, then the run's figures.
  const std::string line =
      "Build ไม่ผ่าน · Error อยู่ใน src/stock.cpp ซึ่งไม่ได้ส่งให้ Kovra เพราะไม่ใช่ข้อความ UTF-8 · แก้ Error ของ Kovra "
      "มองไม่เห็นไฟล์นี้ จึงซ่อมไม่ได้และไม่เสนอ · แก้ไฟล์นี้เองนอก Kovra หรือบันทึกเป็น UTF-8 ให้ Kovra เห็นไฟล์ "
      "แล้วกด Build อีกครั้ง · ";
  EXPECT_TRUE(seen["status"].get<std::string>().starts_with(line)) << seen.dump();
  EXPECT_EQ(seen["sight"], nullptr) << seen.dump();
  EXPECT_EQ(seen["repairs"], 0) << seen.dump();
  EXPECT_NE(seen["output"].get<std::string>().find("src/stock.cpp:2:"), std::string::npos) << seen.dump();
  EXPECT_EQ(seen["chips"], json::array({"build:error", "test:idle", "run:idle"})) << seen.dump();
  close_through_the_exit_question(*laptop.child, laptop.display, laptop.window);
}

// The reading of the state column the driver reported before state `state` (the driver may read more
// than once).
json lines_before(const std::string& output, const std::string& state) {
  return reported(output, "lines", state);
}

// The bodies of the requests for a Run's commands (not a tool check's), in the order sent.
std::vector<json> run_grants_asked(const fixture::FixtureService& service) {
  std::vector<json> bodies;
  for (const auto& request : service.requests()) {
    if (request.path != fixture::kRuntimePrepareRoute) continue;
    json sent = json::parse(request.body, nullptr, false);
    if (sent.is_object() && !sent.value("check_only", false)) bodies.push_back(std::move(sent));
  }
  return bodies;
}

// A built Python project whose folder is opened to every user while the service answers its Test's
// run: the desktop's own check refuses Test's program after the question. At 1280 x 800 the chips stay
// as the Build left them, also once the decision after the press has come (the refused run is no failed
// Test), and the error line, in sight with them, gives the check's words under Test's name, not a code
// and not a refused answer of the service. With the folder closed again, Auto Build/Test/Run runs to
// its Run and is stopped: Build and Test keep their success beside the stopped Run, nothing says the
// files are not built, and the Test's refusal is gone with the press that made it.
TEST(DesktopRuntimePanel, ATestRefusedAtItsStartKeepsTheChipsAndAStoppedSequenceKeepsWhatPassed) {
  runtime::testing::TempProject project;
  project.write("e2e-refused-start.txt",
                "Build, then Test refused at its start, then Auto stopped in its Run\n");
  project.write("kovra.project.json", R"({"version": 1, "language": "python", "entry": "main.py"})");
  project.write("main.py", "import time\nwhile True:\n    print('tick', flush=True)\n    time.sleep(0.5)\n");
  project.write("tests/__init__.py", "");
  project.write("tests/test_main.py",
                "import unittest\n\nclass MainTest(unittest.TestCase):\n"
                "    def test_truth(self):\n        self.assertTrue(True)\n");
  const fs::path home = project.outside() / "home";
  const fs::path root = project.root();
  fixture::FixtureService service;
  fixture::serve_full_turn(service);
  auto answers = fixture::runtime_answers();
  auto opened = std::make_shared<std::atomic<bool>>(false);
  service.route(std::string(fixture::kRuntimePrepareRoute), [=](const fixture::RecordedRequest& request) {
    const json sent = json::parse(request.body, nullptr, false);
    const bool test_run = sent.is_object() && !sent.value("check_only", false) &&
                          sent.value("action", "") == "test" && !sent.contains("pipeline");
    if (test_run && !opened->exchange(true))
      fs::permissions(root, fs::perms::others_write, fs::perm_options::add);
    return answers(request);
  });
  ASSERT_TRUE(service.start().has_value());
  ASSERT_NO_FATAL_FAILURE(connect_to(home, service.origin()));

  LaptopWindow laptop;
  ASSERT_NO_FATAL_FAILURE(laptop.open(home, root));
  EXPECT_STATE(*laptop.child, "panel-ready");
  EXPECT_STATE(*laptop.child, "refused-start");
  save_screenshot(laptop.display, laptop.window, "runtime-11-test-refused-at-its-start");
  const json refused = lines_before(laptop.child->stderr_text(), "refused-start");
  ASSERT_TRUE(refused.is_object()) << laptop.child->stderr_text();
  EXPECT_TRUE(opened->load());
  EXPECT_EQ(refused["chips"], json({"build:success", "test:idle", "run:idle"})) << refused.dump();
  const std::string line = refused["error"];
  EXPECT_FALSE(line.empty()) << refused.dump();
  EXPECT_FALSE(line.starts_with("INVALID_INPUT")) << line;
  EXPECT_EQ(line.find("Kovra ตอบแล้ว"), std::string::npos) << line;
  EXPECT_EQ(line.find("ผลคำขอ"), std::string::npos) << line;
  EXPECT_EQ(refused["label"], "Test") << refused.dump();
  expect_in_sight(refused, {".runtime-steps", ".runtime-error"});

  fs::permissions(root, fs::perms::others_write, fs::perm_options::remove);
  press_key(laptop.display, laptop.window, XK_F9);
  // The refusal went with its cause, before the next press.
  EXPECT_STATE(*laptop.child, "remedied");
  const json remedied = lines_before(laptop.child->stderr_text(), "remedied");
  ASSERT_TRUE(remedied.is_object()) << laptop.child->stderr_text();
  EXPECT_EQ(remedied["error"], "") << remedied.dump();
  EXPECT_EQ(remedied["chips"], json({"build:success", "test:idle", "run:idle"})) << remedied.dump();
  EXPECT_STATE(*laptop.child, "sequence-stopped");
  save_screenshot(laptop.display, laptop.window, "runtime-12-sequence-stopped-in-its-run");
  const json stopped = lines_before(laptop.child->stderr_text(), "sequence-stopped");
  ASSERT_TRUE(stopped.is_object()) << laptop.child->stderr_text();
  EXPECT_EQ(stopped["chips"], json({"build:success", "test:success", "run:stopped"})) << stopped.dump();
  EXPECT_EQ(stopped["error"], "") << stopped.dump();
  for (const json& note : stopped["notes"])
    EXPECT_EQ(note.get<std::string>().find("ยังไม่ได้ Build"), std::string::npos);
  EXPECT_EQ(stopped["status"].get<std::string>().find(" s · stdout "), std::string::npos) << stopped.dump();
  expect_in_sight(stopped, {".runtime-steps", ".runtime-status"});
  close_through_the_exit_question(*laptop.child, laptop.display, laptop.window);
}

// A Node project with no package-lock.json whose node_modules lacks the package its package.json
// names (a folder of the project, so nothing is fetched): Test opens the install offer, the install
// (npm install, which writes the lockfile) passes, and the pressed Test goes on by itself with its own
// question, and passes; no sequence runs unasked and no dialog is left waiting. Read at 1280 x 800.
TEST(DesktopRuntimePanel, ATestPressedBeforeAnInstallWithoutALockfileGoesOnWithItsQuestion) {
  runtime::testing::TempProject project;
  project.write("e2e-install-lockless.txt", "Test, install without a lockfile, Test goes on\n");
  project.write(
      "package.json",
      R"({"name": "greeter", "version": "1.0.0", "private": true, "scripts": {"test": "node test.js"},)"
      R"( "dependencies": {"greet": "file:./vendor/greet"}})");
  project.write("vendor/greet/package.json", R"({"name": "greet", "version": "1.0.0", "main": "index.js"})");
  project.write("vendor/greet/index.js", "module.exports = (name) => 'hello ' + name;\n");
  project.write("test.js",
                "const greet = require('greet');\n"
                "if (greet('kovra') !== 'hello kovra') process.exit(1);\nconsole.log('greet ok');\n");
  fixture::FixtureService service;
  LaptopWindow laptop;
  ASSERT_NO_FATAL_FAILURE(open_against_the_demo_service(service, laptop, project));
  EXPECT_STATE(*laptop.child, "installed-and-tested");
  save_screenshot(laptop.display, laptop.window, "runtime-13-test-after-install-without-lockfile");
  const json read = lines_before(laptop.child->stderr_text(), "installed-and-tested");
  ASSERT_TRUE(read.is_object()) << laptop.child->stderr_text();
  EXPECT_EQ(read["chips"], json({"build:idle", "test:success", "run:idle"})) << read.dump();
  EXPECT_NE(read["output"].get<std::string>().find("greet ok"), std::string::npos) << read.dump();
  expect_in_sight(read, {".runtime-steps", ".runtime-status"});
  EXPECT_TRUE(fs::exists(project.root() / "package-lock.json"));
  // The install, then the pressed Test alone: nothing else asked for its commands.
  const std::vector<json> grants = run_grants_asked(service);
  ASSERT_EQ(grants.size(), 2u) << service.requests().size();
  EXPECT_EQ(grants[0].value("install_dependencies", false), true) << grants[0].dump();
  EXPECT_EQ(grants[1]["action"], "test") << grants[1].dump();
  EXPECT_FALSE(grants[1].contains("pipeline")) << grants[1].dump();
  EXPECT_FALSE(grants[1].contains("install_dependencies")) << grants[1].dump();
  close_through_the_exit_question(*laptop.child, laptop.display, laptop.window);
}

// The same project against the demo service, which decides by itself, at 1280 x 800: at open every
// line of what was not sent stands in sight beside the decision's reasons and the jar line, and after
// the Build, which fails in the Latin-1 source, so does the line naming it and what to do.
TEST(DesktopRuntimePanel, TheNotSentLinesStayInSightAtOpenAndAfterAFailedBuild) {
  runtime::testing::TempProject project;
  project.write("e2e-unsent-live.txt", "a jar and a Latin-1 source, against the demo service\n");
  write_java_with_a_jar_and_a_latin1_source(project);
  fixture::FixtureService service;
  LaptopWindow laptop;
  ASSERT_NO_FATAL_FAILURE(open_against_the_demo_service(service, laptop, project));
  EXPECT_STATE(*laptop.child, "unsent-at-open");
  const json opened = lines_before(laptop.child->stderr_text(), "unsent-at-open");
  ASSERT_TRUE(opened.is_object()) << laptop.child->stderr_text();
  expect_in_sight(opened, {".runtime-steps", ".runtime-status", ".runtime-class-path",
                           ".runtime-source-check p", ".runtime-source-check button"});

  EXPECT_STATE(*laptop.child, "unsent-after-build");
  save_screenshot(laptop.display, laptop.window, "runtime-16-not-sent-after-a-failed-build");
  const json failed = lines_before(laptop.child->stderr_text(), "unsent-after-build");
  ASSERT_TRUE(failed.is_object()) << laptop.child->stderr_text();
  expect_in_sight(failed, {".runtime-steps", ".runtime-status", ".runtime-source-check p"});
  bool named = false;
  for (const json& line : failed["lines"]) {
    const std::string text = line["text"];
    named = named || (text.starts_with("src/app/Stock.java") && text.ends_with("บันทึกไฟล์นี้เป็น UTF-8"));
  }
  EXPECT_TRUE(named) << failed.dump();
  close_through_the_exit_question(*laptop.child, laptop.display, laptop.window);
}

// A Test that fails in the code, repaired from the chat: the repair's plan applied from inside its
// Diff dialog (which stays open) goes on as one applied from the chat's card does: the pressed Test
// starts again by itself, on the repaired files, and passes.
TEST(DesktopRuntimePanel, ARepairAppliedFromTheDiffDialogStartsThePressedTestAgain) {
  runtime::testing::TempProject project;
  project.write("e2e-repair-from-diff.txt", "Test fails, repaired and applied from the Diff dialog\n");
  project.write("kovra.project.json", R"({"version": 1, "language": "python", "entry": "main.py"})");
  project.write("main.py", "from calc import add\nprint(add(2, 3))\n");
  project.write("calc.py", "def add(a, b):\n    oops\n    return a + b\n");
  project.write("tests/__init__.py", "");
  project.write("tests/test_calc.py",
                "import unittest\nfrom calc import add\n\n"
                "class CalcTest(unittest.TestCase):\n"
                "    def test_add(self):\n        self.assertEqual(add(2, 3), 5)\n");
  fixture::FixtureService service;
  LaptopWindow laptop;
  ASSERT_NO_FATAL_FAILURE(open_against_the_demo_service(service, laptop, project));
  EXPECT_STATE(*laptop.child, "repaired-from-diff");
  save_screenshot(laptop.display, laptop.window, "runtime-17-repaired-from-the-diff-dialog");
  const json repaired = reported(laptop.child->stderr_text(), "repaired");
  ASSERT_TRUE(repaired.is_object()) << laptop.child->stderr_text();
  EXPECT_EQ(repaired["chips"], json({"build:success", "test:success", "run:idle"})) << repaired.dump();
  EXPECT_EQ(project.read("calc.py"), "def add(a, b):\n    return a + b\n");
  // The Test ran again after the Apply: the last grant asked for is the pressed Test's.
  const std::vector<json> grants = run_grants_asked(service);
  ASSERT_FALSE(grants.empty());
  EXPECT_EQ(grants.back()["action"], "test") << grants.back().dump();
  close_through_the_exit_question(*laptop.child, laptop.display, laptop.window);
}

}  // namespace
}  // namespace kovra::tests
