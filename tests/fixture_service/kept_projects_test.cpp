// Projects as their users keep them, through the desktop's commands against the full-turn scenario:
// beside the sources, files that are no sources (a logo, the coverage report a test run writes,
// compiled Python, a lockfile over the scan's size limit, test certificates, a link to a source, a
// name that is not UTF-8) and the user's own Python virtual environments. The saved-source check
// passes as the service answered it, the panel's decision offers Build, Test and Run, and each runs
// with the machine's toolchain. A standard project past its source limit says what to do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/process/standard_native.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/fixture_service/full_turn.hpp"
#include "tests/fixture_service/sample_projects.hpp"
#include "tests/projectspace/non_sources.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;

class KeptProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start().has_value());
    fixture::serve_full_turn(service);
  }

  // Opens the project folder as the page does once its files are laid out.
  void open() {
    page = std::make_unique<ChatPage>(service.origin(), project.outside() / "memory");
    page->open_project(project.root());
  }

  std::pair<bool, Json> call(const std::string& command, Json args) {
    return page->call(++calls, command, std::move(args));
  }

  // A virtual environment made by the machine's Python, as a user makes one in the project.
  void make_venv(const std::string& folder, bool with_pip) {
    const std::string command = "python3 -m venv " + std::string(with_pip ? "" : "--without-pip ") + "'" +
                                project.path(folder).string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(project.exists(folder + "/pyvenv.cfg"));
  }

  // What a press of Build, Test and Run meets: the source check passes, the decision offers all three,
  // each step is ready and runs to a passing end. The last step's output.
  std::string press_each_step() {
    const std::string project_id = page->project_id();
    auto [checked, check] = call("check_saved_project", {{"projectId", project_id}, {"preflight", true}});
    EXPECT_TRUE(checked) << check.dump();
    EXPECT_EQ(check["status"], "PASSED") << check.dump();
    EXPECT_FALSE(check.contains("unchecked_files")) << check.dump();

    auto [decided, decision] = call("runtime_ui_decision", {{"projectId", project_id}});
    EXPECT_TRUE(decided) << decision.dump();
    for (const char* action : {"build", "test", "run"})
      EXPECT_EQ(decision["actions"][action], true) << action;

    std::string output;
    for (const std::string action : {"build", "test", "run"}) {
      SCOPED_TRACE(action);
      auto [ready, requirements] =
          call("check_runtime_requirements",
               {{"projectId", project_id}, {"action", action}, {"args", Json::array()}, {"hasInput", false}});
      EXPECT_TRUE(ready) << requirements.dump();
      EXPECT_EQ(requirements["ready"], true) << requirements.dump();
      const std::uint64_t run = ++calls;
      auto [ran, ended] = page->call(run, "start_runtime",
                                     {{"runId", core::new_uuid_v4()},
                                      {"projectId", project_id},
                                      {"action", action},
                                      {"args", Json::array()},
                                      {"inputId", nullptr},
                                      {"onEvent", {{"__kovraChannel", run}}}});
      output.clear();
      {
        std::lock_guard lock(page->mutex);
        for (const Json& message : page->channel_messages[run])
          if (message["kind"] == "output") output += message["text"].get<std::string>();
      }
      EXPECT_TRUE(ran) << ended.dump();
      EXPECT_EQ(ended["status"], "COMPLETED") << ended.dump();
      EXPECT_EQ(ended["exitCode"], 0) << output;
    }
    return output;
  }

  fixture::FixtureService service;
  runtime::testing::TempProject project;
  std::unique_ptr<ChatPage> page;
  std::uint64_t calls = 0;
};

void lay_every_non_source(const runtime::testing::TempProject& project, const std::string& source) {
  for (const auto& non_source : kovra::testing::non_sources()) non_source.lay(project, source);
}

TEST_F(KeptProjects, APythonProjectWithItsVirtualEnvironmentsAndOtherFilesBuildsTestsAndRuns) {
  project.write("kovra.project.json", R"({"version": 1, "language": "python", "entry": "src/app.py"})");
  project.write("src/app.py",
                "def greeting(name):\n    return \"hello \" + name\n\n\n"
                "if __name__ == \"__main__\":\n    print(greeting(\"Kovra\"))\n");
  project.write("tests/__init__.py", "");
  project.write("tests/test_app.py",
                "import unittest\n\nfrom src.app import greeting\n\n\n"
                "class GreetingTest(unittest.TestCase):\n"
                "    def test_greets_by_name(self):\n"
                "        self.assertEqual(greeting(\"Kovra\"), \"hello Kovra\")\n");
  lay_every_non_source(project, "src/app.py");
  // The name most users give one (with pip's own hundreds of sources), and another name.
  make_venv("venv", true);
  make_venv("env-3.11", false);
  open();

  EXPECT_EQ(press_each_step(), "hello Kovra\n");
}

TEST_F(KeptProjects, ANodeProjectWithItsCoverageReportAndLargeLockfileBuildsTestsAndRuns) {
  for (const auto& [path, text] : fixture::sample_node_project()) project.write(path, text);
  lay_every_non_source(project, "src/main.js");
  open();

  EXPECT_TRUE(press_each_step().ends_with("\nhello Node\n"));
}

// Past its 128 sources a standard project is offered nothing, and what the panel shows says where the
// limit stops and what to do: the desktop's own limit, never told as a failure of the service, which
// is not asked.
TEST_F(KeptProjects, AStandardProjectPastItsSourceLimitSaysWhatToDo) {
  project.write("main.py", "print('hello')\n");
  for (int i = 0; i < 128; ++i) project.write("lib/m" + std::to_string(i) + ".py", "x = 1\n");
  open();
  const auto decisions_asked = [&] {
    std::size_t asked = 0;
    for (const auto& request : service.requests()) asked += request.path == fixture::kAuthorityDecideRoute;
    return asked;
  };
  const std::size_t asked_before = decisions_asked();

  auto [decided, decision] = call("runtime_ui_decision", {{"projectId", page->project_id()}});
  ASSERT_TRUE(decided) << decision.dump();
  EXPECT_EQ(
      decision["actions"],
      Json({{"build", false}, {"test", false}, {"run", false}, {"pipeline", false}, {"clear_output", true}}));
  EXPECT_EQ(decision["built"], false);
  EXPECT_EQ(decision["fix_error"]["available"], false);
  EXPECT_EQ(decisions_asked(), asked_before);
  ASSERT_TRUE(decision["message"].is_string()) << decision.dump();
  const std::string message = decision["message"].get<std::string>();
  EXPECT_EQ(message, runtime::too_many_standard_sources(129));
  // What counts is said: every source of the three languages, C++ headers and unsent files too.
  EXPECT_NE(message.find("และ header .h .hh .hpp .hxx ทุกภาษารวมกัน"), std::string::npos) << message;
  EXPECT_NE(message.find("หรือเปิดโฟลเดอร์ย่อยที่มีไม่เกิน 128 ไฟล์เป็นโปรเจกต์"), std::string::npos) << message;
}

}  // namespace
}  // namespace kovra::app::testing
