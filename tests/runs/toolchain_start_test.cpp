// start_runtime through the real dispatcher against the loopback service with the machine's own
// toolchains, on the small projects of tests/toolchains/projects: a C++ project's Build (g++) and Run
// fed input lines, a Node project's Build (npm offline, its cache in the test's folder), a Stop that
// ends the whole tree of a Run, a grandchild in a session of its own included, and the exit question
// that waits for a live Run.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/runs/registry.hpp"
#include "platform/process/test_support.hpp"
#include "runtime/scan/project_fixture_test.hpp"
#include "tests/runs/run_page.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::RunPage;

class ToolchainStart : public testing::FixtureProjectTest {
 protected:
  void grant_planned(std::string_view action) {
    grant(Json::array({testing::standard_operation(project_.root(), action)}));
  }

  Json start_args(const std::string& run_id, const std::string& action, std::uint64_t channel) {
    return page_->start_args(run_id, action, {}, channel);
  }
};

TEST_F(ToolchainStart, ACppProjectIsBuiltWithGxxAndRunWithInputLines) {
  open("cpp");
  grant_planned("build");
  const std::string build_id = core::new_uuid_v4();
  auto [built_ok, built] = page_->call(1, "start_runtime", start_args(build_id, "build", 1));
  ASSERT_TRUE(built_ok) << built;
  EXPECT_EQ(built["status"], "COMPLETED");
  EXPECT_EQ(built["exitCode"], 0) << page_->output(1, "stderr");
  EXPECT_EQ(page_->phases(1), (std::vector<std::string>{"confirm", "running", "finished"}));
  EXPECT_TRUE(testing::numbered_without_gaps(page_->run_events(1), build_id));
  EXPECT_NE(page_->output(1, "stderr").find("unused_on_purpose"), std::string::npos);  // g++'s warning
  EXPECT_EQ(built["stderrBytes"], page_->output(1, "stderr").size());
  EXPECT_TRUE(project_.exists("target/kovra-app"));

  grant_planned("run");
  const std::string run_id = core::new_uuid_v4();
  page_->start(2, "start_runtime", start_args(run_id, "run", 2));
  ASSERT_TRUE(page_->wait_for_output(2, "stdout", "hello from the fixture\n"));
  const std::string id = page_->project_id();
  for (const auto& [call, text] :
       {std::pair<std::uint64_t, Json>{3, "first"}, {4, "ไทย second"}, {5, nullptr}}) {
    Json args = {{"runId", run_id}, {"projectId", id}};
    if (!text.is_null()) args["text"] = text;  // without a text the program's input is closed
    auto [ok, reply] = page_->call(call, "runtime_input", args);
    ASSERT_TRUE(ok) << reply;
  }
  auto [ran_ok, ran] = page_->reply(2);
  ASSERT_TRUE(ran_ok) << ran;
  EXPECT_EQ(ran["status"], "COMPLETED");
  EXPECT_EQ(ran["exitCode"], 2);  // the program's own code: the number of lines it read
  const std::string expected = "hello from the fixture\nline 1: first\nline 2: ไทย second\n";
  EXPECT_EQ(page_->output(2, "stdout"), expected);
  EXPECT_EQ(page_->output(2, "stderr"), "read 2 lines\n");
  EXPECT_EQ(ran["stdoutBytes"], expected.size());
  EXPECT_TRUE(testing::numbered_without_gaps(page_->run_events(2), run_id));
  EXPECT_EQ(page_->phases(2), (std::vector<std::string>{"confirm", "running", "finished"}));

  // Each run left its record for the next request, the program's result as its outcome.
  const auto observations = page_->observations();
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_EQ(observations[0]["action"], "build");
  EXPECT_EQ(observations[0]["outcome"]["exitCode"], 0);
  EXPECT_EQ(observations[1]["action"], "run");
  EXPECT_EQ(observations[1]["outcome"], ran);
}

TEST_F(ToolchainStart, ANodeProjectIsBuiltWithNpmOfflineFromItsLocalCache) {
  // npm's settings come from the user's folder (HOME reaches the child): offline, the cache here.
  runtime::fixture::Folder home;
  runtime::fixture::ScopedEnv home_env{"HOME", home.path()};
  home.write(".npmrc", "offline=true\ncache=" + home.file("npm-cache") +
                           "\nupdate-notifier=false\nfund=false\naudit=false\n");
  open("node");
  grant(Json::array({testing::operation_value("npm", {"run", "build"}, "package.json",
                                              {"build.js", "package.json", "src/message.txt"})}));
  const std::string run_id = core::new_uuid_v4();
  auto [ok, reply] = page_->call(1, "start_runtime", start_args(run_id, "build", 1));
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply["status"], "COMPLETED");
  EXPECT_EQ(reply["exitCode"], 0) << page_->output(1, "stderr");
  EXPECT_TRUE(testing::numbered_without_gaps(page_->run_events(1), run_id));
  EXPECT_EQ(page_->phases(1), (std::vector<std::string>{"confirm", "running", "finished"}));

  const std::string out = page_->output(1, "stdout");
  const std::size_t one = out.find("build step 1: read src/message.txt\n");
  const std::size_t two = out.find("build step 2: write dist/bundle.txt\n");
  const std::size_t three = out.find("build step 3: done\n");
  ASSERT_NE(one, std::string::npos) << out;
  EXPECT_LT(out.find("> node build.js"), one);
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
  EXPECT_NE(page_->output(1, "stderr").find("build note: 11 bytes\n"), std::string::npos);
  EXPECT_EQ(reply["stdoutBytes"], out.size());
  EXPECT_EQ(project_.read("dist/bundle.txt"), "HELLO NODE\n");
  EXPECT_FALSE(fs::exists(home.file("npm-cache/_cacache")));  // nothing was fetched
}

// npm asks its registry whether a newer npm exists and, when one does, prints "New minor version of
// npm available!" into the output of whatever it ran. A step's output holds what the project's
// commands printed: the update check is off for every step, so npm neither asks nor tells. The
// registry here is the loopback service, which knows of a newer npm.
TEST_F(ToolchainStart, NpmTellsNothingOfItsOwnUpdatesInAStepsOutput) {
  service_.route("/npm", [this](const fixture::RecordedRequest&) {
    const std::string tarball = service_.origin() + "/npm/-/npm-99.1.0.tgz";
    return fixture::Reply::json(
        200, Json{{"name", "npm"},
                  {"dist-tags", {{"latest", "99.1.0"}}},
                  {"versions",
                   {{"99.1.0", {{"name", "npm"}, {"version", "99.1.0"}, {"dist", {{"tarball", tarball}}}}}}}}
                 .dump());
  });
  runtime::fixture::Folder home;
  runtime::fixture::ScopedEnv home_env{"HOME", home.path()};
  home.write(".npmrc", "registry=" + service_.origin() + "/\ncache=" + home.file("npm-cache") +
                           "\nfund=false\naudit=false\n");
  open("node");
  grant(Json::array({testing::operation_value("npm", {"run", "build"}, "package.json",
                                              {"build.js", "package.json", "src/message.txt"})}));
  auto [ok, reply] = page_->call(1, "start_runtime", start_args(core::new_uuid_v4(), "build", 1));
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply["exitCode"], 0) << page_->output(1, "stderr");
  EXPECT_EQ(page_->output(1, "stderr").find("version of npm available"), std::string::npos)
      << page_->output(1, "stderr");
  for (const fixture::RecordedRequest& request : service_.requests())
    EXPECT_NE(request.path, "/npm") << "npm asked the registry about itself";
}

TEST_F(ToolchainStart, AStopEndsTheRunsWholeTreeItsSetsidGrandchildIncluded) {
  open("python_daemon");
  grant_planned("run");
  const std::string run_id = core::new_uuid_v4();
  page_->start(1, "start_runtime", start_args(run_id, "run", 1));
  ASSERT_TRUE(page_->wait_for_output(1, "stdout", "\n"));
  const std::string said = page_->output(1, "stdout");
  ASSERT_TRUE(said.starts_with("sleeper ")) << said;
  const pid_t sleeper = static_cast<pid_t>(std::stol(said.substr(8)));
  ASSERT_TRUE(testing_process::alive(sleeper));

  auto [stop_ok, stop] = page_->call(2, "stop_runtime", {{"runId", run_id}});
  ASSERT_TRUE(stop_ok) << stop;
  auto [ok, reply] = page_->reply(1);
  ASSERT_TRUE(ok) << reply;
  EXPECT_EQ(reply["status"], "STOPPED");  // the stop came while the program ran
  EXPECT_FALSE(testing_process::alive(sleeper));
  EXPECT_FALSE(page_->run_active());
}

TEST_F(ToolchainStart, TheExitQuestionWaitsForTheLiveRunToEnd) {
  open("cpp");
  grant_planned("build");
  auto [built_ok, built] = page_->call(1, "start_runtime", start_args(core::new_uuid_v4(), "build", 1));
  ASSERT_TRUE(built_ok && built["exitCode"] == 0) << built;

  // The program waits for input that never comes; the exit asks the Run to stop and waits for it.
  grant_planned("run");
  page_->start(2, "start_runtime", start_args(core::new_uuid_v4(), "run", 2));
  ASSERT_TRUE(page_->wait_for_output(2, "stdout", "hello from the fixture\n"));
  ASSERT_TRUE(page_->run_active());
  auto [exit_ok, exit] = page_->call(3, "prepare_app_exit", Json::object());
  ASSERT_TRUE(exit_ok) << exit;
  EXPECT_FALSE(page_->run_active());
  EXPECT_EQ(runs_idle(*page_->states.runs), true);
  auto [ran_ok, ran] = page_->reply(2);
  ASSERT_TRUE(ran_ok) << ran;
  EXPECT_EQ(ran["status"], "STOPPED");
  EXPECT_EQ(page_->output(2, "stderr"), "");  // ended before it could report its lines

  // Asked only, not confirmed: runs are open again.
  grant_planned("build");
  auto [again_ok, again] = page_->call(4, "start_runtime", start_args(core::new_uuid_v4(), "build", 4));
  ASSERT_TRUE(again_ok) << again;
  EXPECT_EQ(again["status"], "COMPLETED");
}

}  // namespace
}  // namespace kovra::app
