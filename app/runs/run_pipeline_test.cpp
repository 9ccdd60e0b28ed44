// The question before a single action: its title by the install flag and the record's recipe, and
// its text: what will run, a blank line, then the service's consent message.
#include "app/runs/run_pipeline.hpp"

#include <gtest/gtest.h>

#include "runtime/runs/confirmation.hpp"

namespace kovra::app {
namespace {

TEST(RunConfirmation, TitleFollowsTheInstallFlagThenTheRecipe) {
  struct Case {
    bool install;
    core::Json recipe;
    std::string_view title;
  };
  const Case cases[] = {
      {true, "STATIC_HTML_V1", kTitleInstallDependencies},
      {false, "STATIC_HTML_V1", kTitleOpenWeb},
      {false, "static_html_v1", kTitleBuildTestRun},
      {false, nullptr, kTitleBuildTestRun},
      {false, core::Json::array({"STATIC_HTML_V1"}), kTitleBuildTestRun},
  };
  runtime::process::RunCommand command;
  command.program = "/usr/bin/python3";
  command.arguments = {"main.py", "--", "a b"};
  command.working_dir = "/tmp/project";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipe.dump());
    const auto dialog = run_confirmation(command, c.install, c.recipe, "ยืนยันไหม");
    EXPECT_EQ(dialog.title, c.title);
    EXPECT_EQ(dialog.text, runtime::runs::describe_operation(command) + "\n\nยืนยันไหม");
  }
}

}  // namespace
}  // namespace kovra::app
