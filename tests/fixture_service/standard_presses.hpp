// Presses of Build, Test and Run on a standard project through the desktop's commands, as the runtime
// panel makes them, against the full-turn scenario: the source check, the decision, the start of one
// step and what it printed. The project is a fresh folder the test writes; the toolchains are the
// machine's own.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/ids.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/full_turn.hpp"

namespace kovra::app::testing {

// What one press ended with: the start command's reply, what the step printed and the run's id.
struct Pressed {
  bool replied = false;
  core::Json ended;
  std::string output;
  std::string run_id;
};

class StandardPresses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start().has_value());
    fixture::serve_full_turn(service);
  }

  void open() { open(project); }
  // Opens another project in place of the first (a table of cases, each in a folder of its own).
  void open(const runtime::testing::TempProject& other) {
    page = std::make_unique<ChatPage>(service.origin(), other.outside() / "memory");
    page->open_project(other.root());
  }

  std::pair<bool, core::Json> call(const std::string& command, core::Json args) {
    return page->call(++calls, command, std::move(args));
  }

  // The saved-source check a press begins with.
  core::Json check() {
    auto [checked, result] =
        call("check_saved_project", {{"projectId", page->project_id()}, {"preflight", true}});
    EXPECT_TRUE(checked) << result.dump();
    return result;
  }

  // A press of one step once the check and the decision allow it.
  Pressed press(const std::string& action) {
    const std::string project_id = page->project_id();
    auto [decided, decision] = call("runtime_ui_decision", {{"projectId", project_id}});
    EXPECT_TRUE(decided) << decision.dump();
    EXPECT_EQ(decision["actions"][action], true) << decision.dump();
    const std::uint64_t run = ++calls;
    const std::string run_id = core::new_uuid_v4();
    auto [ran, ended] = page->call(run, "start_runtime",
                                   {{"runId", run_id},
                                    {"projectId", project_id},
                                    {"action", action},
                                    {"args", core::Json::array()},
                                    {"inputId", nullptr},
                                    {"onEvent", {{"__kovraChannel", run}}}});
    Pressed pressed{ran, ended, "", run_id};
    std::lock_guard lock(page->mutex);
    for (const core::Json& message : page->channel_messages[run])
      if (message["kind"] == "output") pressed.output += message["text"].get<std::string>();
    return pressed;
  }

  core::Json decide() {
    auto [decided, decision] = call("runtime_ui_decision", {{"projectId", page->project_id()}});
    EXPECT_TRUE(decided) << decision.dump();
    return decision;
  }

  // The decision the panel asks once a run has ended with its whole output in hand.
  core::Json decide_after(const Pressed& pressed) {
    auto [decided, decision] =
        call("runtime_ui_decision",
             {{"projectId", page->project_id()}, {"runId", pressed.run_id}, {"outputComplete", true}});
    EXPECT_TRUE(decided) << decision.dump();
    return decision;
  }

  // A press of Test or Run as the panel makes it: Build first while the decision does not call the
  // current files built (`built_first` says whether it did), then the pressed step.
  Pressed press_as_panel(const std::string& action, bool& built_first) {
    built_first = decide()["built"] != true;
    if (built_first) {
      const Pressed built = press("build");
      EXPECT_EQ(built.ended["exitCode"], 0) << built.output;
    }
    return press(action);
  }

  fixture::FixtureService service;
  runtime::testing::TempProject project;
  std::unique_ptr<ChatPage> page;
  std::uint64_t calls = 0;
};

}  // namespace kovra::app::testing
