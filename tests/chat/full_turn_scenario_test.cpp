// The fixture service's full-turn scenario through the real dispatcher, as a user without a Kovra
// service plays it: the analysis admits the turn, the streamed answer reads a project file and ends
// with a proposal, the proposal's health round gets the scenario's workflow approval of Apply for that
// very proposal, and the plan it prepares and applies adds one line to the file on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/plans/cache/plans.hpp"
#include "app/plans/proposal_checks.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/chat_stream.hpp"
#include "tests/fixture_service/full_turn.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;

const std::string kApp = "print('save')\n";
const std::string kData = "not a source";
const std::string kMessage = "เพิ่มบรรทัดท้ายไฟล์";

class FullTurnScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    fixture::serve_full_turn(service_);
    project_.write("app.py", kApp);
    project_.write("data.bin", kData);
    page_ = std::make_unique<ChatPage>(service_.origin(), project_.outside() / "memory");
    page_->open_project(project_.root());
  }

  std::pair<bool, Json> call(const std::string& command, Json args) {
    const std::uint64_t id = ++calls_;
    if (args.contains("onEvent")) args["onEvent"] = Json{{"__kovraChannel", id}};
    return page_->call(id, command, std::move(args));
  }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::unique_ptr<ChatPage> page_;
  std::uint64_t calls_ = 0;
};

TEST_F(FullTurnScenario, AnalysisStreamProposalApprovalAndApplyChangeTheFileOnce) {
  const std::string project_id = page_->project_id();
  auto [analysed, analysis] =
      call("api_post", {{"requestId", core::new_uuid_v4()},
                        {"route", "/v1/intent/analyze-ai"},
                        {"body", {{"project_id", project_id}, {"message", kMessage}, {"web_enabled", false}}},
                        {"onEvent", nullptr}});
  ASSERT_TRUE(analysed) << analysis.dump();
  const Json turn_body = {{"project_id", project_id},
                          {"raw_intent", kMessage},
                          {"confirmed_intent", analysis["body"]["confirmed_intent"]}};
  const std::uint64_t stream_call = calls_ + 1;
  auto [streamed, turn] = call("api_stream", {{"requestId", core::new_uuid_v4()},
                                              {"route", std::string(fixture::kChatStreamRoute)},
                                              {"body", turn_body},
                                              {"onEvent", nullptr}});
  ASSERT_TRUE(streamed) << turn.dump();
  const Json& result = turn["body"];
  std::string relayed;
  for (const Json& message : page_->stream_messages(stream_call)) {
    if (message["event"] == "delta") relayed += message["text"].get<std::string>();
  }
  EXPECT_EQ(relayed, result["answer"]);
  EXPECT_NE(relayed.find("app.py"), std::string::npos) << relayed;
  ASSERT_TRUE(result["desktop_proposal_id"].is_string()) << result.dump();
  const std::string proposal_id = result["desktop_proposal_id"];

  // The proposal's health round asked the service's workflow, which approved Apply without a check and
  // says so, and why (the check in a copy builds only a Cargo package), rather than calling it passed;
  // the approval is stored on this very proposal and the turn was remembered.
  EXPECT_EQ(result["desktop_health"]["status"], "NOT_CHECKED") << result.dump();
  EXPECT_EQ(result["desktop_health"]["apply_allowed"], true) << result.dump();
  EXPECT_TRUE(result["desktop_health"]["message"].get<std::string>().starts_with(
      "Kovra Build และ Test ข้อเสนอในสำเนาโปรเจกต์ก่อน Apply เฉพาะ Rust (Cargo package)"))
      << result.dump();
  EXPECT_EQ(result["desktop_memory"]["status"], "SAVED") << result.dump();
  auto proposal = get_live_proposal(*page_->states.plans, proposal_id);
  ASSERT_TRUE(proposal.has_value());
  ASSERT_TRUE(proposal->workflow.has_value());
  EXPECT_EQ((*proposal->workflow)["command"], "COMPLETE");

  auto [prepared, plan] =
      call("prepare_mutation_plan", {{"requestId", core::new_uuid_v4()}, {"proposalId", proposal_id}});
  ASSERT_TRUE(prepared) << plan.dump();
  const std::string changed = kApp + fixture::full_turn_added_line("app.py") + "\n";
  ASSERT_EQ(plan["files"].size(), 1u) << plan.dump();
  EXPECT_EQ(plan["files"][0]["path"], "app.py");
  EXPECT_EQ(plan["files"][0]["original"], kApp);
  EXPECT_EQ(plan["files"][0]["content"], changed);
  EXPECT_EQ(project_.read("app.py"), kApp) << "preparing writes nothing";

  auto [applied, reply] =
      call("apply_mutation_plan",
           {{"requestId", core::new_uuid_v4()}, {"planId", plan["planId"]}, {"onEvent", nullptr}});
  ASSERT_TRUE(applied) << reply.dump();
  EXPECT_EQ(reply["status"], "APPLIED");
  EXPECT_EQ(reply["files"], Json::array({"app.py"}));
  EXPECT_EQ(reply["memoryStatus"], "SAVED") << reply.dump();
  EXPECT_EQ(reply["sourceCheck"]["status"], "PASSED") << reply.dump();
  EXPECT_EQ(project_.read("app.py"), changed);
  EXPECT_EQ(project_.read("data.bin"), kData);
}

}  // namespace
}  // namespace kovra::app::testing
