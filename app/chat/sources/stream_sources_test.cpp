// The source phase of a streamed chat turn on a real project folder: which actions get the current
// files or read their review targets, the review's byte budget at its edge, and every refusal.
#include <gtest/gtest.h>

#include <string>

#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "app/chat/sources/stream_sources.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app {
namespace {

using core::Json;

// n bytes of plain text, a line feed every 100 bytes.
std::string text_of(std::size_t n) {
  // Line feeds replace characters instead of being added, so the length stays n: for 250 bytes
  // they stand at indexes 99 and 199.
  std::string out(n, 'x');
  for (std::size_t i = 99; i < n; i += 100) out[i] = '\n';
  return out;
}

// Works on a real temporary folder: SetUp writes four files, opens the folder as the current
// project and scans it. The tests then pass the resulting context to the source phase, whose reads
// go back to the disk.
class StreamSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Paths of 6 bytes: 6 + 699,999 + 6 + 799,989 = 1,500,000, the budget exactly.
    project_.write("a1.txt", text_of(699'999));
    project_.write("b1.txt", text_of(799'989));
    // One byte longer than b1.txt, so together with a1.txt it comes to 1,500,001 bytes, one past
    // the budget.
    project_.write("c1.txt", text_of(799'990));
    project_.write("app.py", "print(1)\n");
    auto space = runtime::open_project_root(project_.root().string());
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a
    // half-built context.
    ASSERT_TRUE(space.has_value()) << space.error();
    **projects_.space.lock() = *space;
    // The scan has to follow the writes and the opening of the project. Files written later are
    // not in this snapshot, and changed ones keep their old hash in it.
    auto context = scan_project_sources(origin_, projects_, Json{{"project_id", space->id}}, false);
    ASSERT_TRUE(context.has_value()) << context.error().message;
    context_ = std::move(*context);
    context_.selected_routes = {Json{{"route_id", "r-1"}}};
  }

  // The project id is taken from the context, so the project check passes and the intent alone
  // decides the outcome.
  Json body_with(const std::string& intent) const {
    return Json{{"project_id", context_.project_id}, {"confirmed_intent", Json::parse(intent)}};
  }

  runtime::testing::TempProject project_;
  Projects projects_;
  SourceContext context_;
  core::CancellationToken cancel_;
  const std::string origin_ = "https://kovra.example";
};

TEST_F(StreamSources, EachActionGetsItsSourcesOrIsRefused) {
  struct Case {
    const char* intent;
    std::string message;  // empty: passes
    bool broker = false;
    // Refused rows leave this null. A passing row must name a member, because the loop uses it as
    // a key and builds a string from it.
    const char* member = nullptr;  // the source member written on success
    std::size_t files = 0;         // its length
  };
  // A behavior change with scope FILE ends in the same refusal as an unknown action. An empty
  // target list is refused for a COMMAND only; for a QUESTION it gives an empty raw_files. Target
  // paths are compared with the manifest as text, so "../app.py" is simply not listed, and the
  // artifact type is judged before the path.
  const Case cases[] = {
      {R"({"action":"MODIFY_BEHAVIOR","scope":"PROJECT"})", "", true, "current_files", 4},
      {R"({"action":"LOCATE_EXISTING"})", "", false, "current_files", 4},
      {R"({"action":"CREATE_NEW","scope":"PROJECT"})", "", false, "current_files", 4},
      {R"({"action":"MODIFY_BEHAVIOR","scope":"FILE"})", std::string(kActionNotSupported)},
      {R"({"action":"DELETE_ALL"})", std::string(kActionNotSupported)},
      {R"({"scope":"PROJECT"})", std::string(kSourceContractIncomplete)},
      {R"({"action":""})", std::string(kSourceContractIncomplete)},
      {R"({"action":"REVIEW_ONLY","targets":{"a":1}})", std::string(kNoTargetList)},
      {R"({"action":"REVIEW_ONLY","intent_class":"COMMAND","targets":[]})", std::string(kNoReviewTargets)},
      {R"({"action":"REVIEW_ONLY","intent_class":"QUESTION","targets":[]})", "", false, "raw_files", 0},
      // The budget's edge: 1,500,000 bytes pass, one more fails.
      {R"({"action":"REVIEW_ONLY","targets":[{"artifact_type":"File","location_hint":"a1.txt"},
                                             {"artifact_type":"File","location_hint":"b1.txt"}]})",
       "", false, "raw_files", 2},
      {R"({"action":"REVIEW_ONLY","targets":[{"artifact_type":"File","location_hint":"a1.txt"},
                                             {"artifact_type":"File","location_hint":"c1.txt"}]})",
       std::string(kReviewBudgetExceeded)},
      {R"({"action":"REVIEW_ONLY","targets":[{"artifact_type":"File","location_hint":"app.py"},
                                             {"artifact_type":"File","location_hint":"app.py"}]})",
       std::string(kDuplicateTarget)},
      {R"({"action":"REVIEW_ONLY","targets":[{"artifact_type":"File","location_hint":"../app.py"}]})",
       std::string(kTargetOutsideManifest)},
      {R"({"action":"REVIEW_ONLY","targets":[{"artifact_type":"Function","location_hint":"app.py"}]})",
       std::string(kFunctionLevelTarget)},
      {R"({"action":"REVIEW_ONLY","targets":[{"artifact_type":"File","location_hint":""}]})",
       std::string(kSourceContractIncomplete)},
  };
  for (const Case& c : cases) {
    // Each row needs its own body, since the call writes into it and members left from an earlier
    // row would hide a missing one.
    Json body = body_with(c.intent);
    auto flag = prepare_stream_sources(context_, projects_, origin_, body, cancel_);
    if (!c.message.empty()) {
      ASSERT_FALSE(flag.has_value()) << c.intent;
      EXPECT_EQ(flag.error().message, c.message) << c.intent;
      EXPECT_EQ(flag.error().code, "SOURCE_CONTEXT_INVALID");
      EXPECT_EQ(flag.error().outcome, "not_sent");
      // Reads are collected in a separate array and assigned only when all have succeeded, so even
      // the over-budget row, which has already read a1.txt, leaves no raw_files. The routes are
      // not checked here because they are written before an unsupported action is refused.
      EXPECT_FALSE(body.contains("raw_files")) << c.intent;
      continue;
    }
    ASSERT_TRUE(flag.has_value()) << c.intent << ": " << flag.error().message;
    EXPECT_EQ(*flag, c.broker) << c.intent;
    EXPECT_EQ(body["context_routes"], Json::parse(R"([{"route_id":"r-1"}])"));
    ASSERT_TRUE(body[c.member].is_array()) << c.intent;
    EXPECT_EQ(body[c.member].size(), c.files) << c.intent;
    if (std::string(c.member) == "current_files") {
      EXPECT_EQ(body[c.member], source_guards_value(context_));
    }
  }
}

TEST_F(StreamSources, ReviewReadsTheTargetsInOrderFromTheSnapshot) {
  // app.py is named before a1.txt, the reverse of alphabetical order, so the result shows that the
  // targets' own order is followed.
  Json body = body_with(R"({"action":"REVIEW_ONLY","targets":[
      {"artifact_type":"File","location_hint":"app.py"},{"artifact_type":"File","location_hint":"a1.txt"}]})");
  ASSERT_TRUE(prepare_stream_sources(context_, projects_, origin_, body, cancel_).has_value());
  EXPECT_EQ(body["raw_files"][0], Json::parse(R"({"content":"print(1)\n","uri":"app.py"})"));
  EXPECT_EQ(body["raw_files"][1]["uri"], "a1.txt");

  // A file changed since the snapshot is not sent, and nothing read before it is either.
  project_.write("a1.txt", "changed\n");
  // A new body with the same intent; the first one already holds raw_files and could not show that
  // the refused call writes none.
  Json again = body_with(body["confirmed_intent"].dump());
  // The context still carries the old hash of a1.txt. app.py is read successfully first, and that
  // reply is discarded when the second target fails.
  auto changed = prepare_stream_sources(context_, projects_, origin_, again, cancel_);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().code, "SOURCE_CONTEXT_INVALID");
  EXPECT_FALSE(again.contains("raw_files"));
}

TEST_F(StreamSources, ThePermissionHoldsUnderThreeHundredWholeSeconds) {
  core::ManualClock clock;
  context_.permission_granted_at = clock.now();
  // 299,900 ms is 299 whole seconds, still inside the window; the next 100 ms make it exactly 300
  // and end it.
  clock.advance(std::chrono::milliseconds(299'900));
  Json body = body_with(R"({"action":"LOCATE_EXISTING"})");
  EXPECT_TRUE(prepare_stream_sources(context_, projects_, origin_, body, cancel_, clock).has_value());
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(prepare_stream_sources(context_, projects_, origin_, body, cancel_, clock).error().message,
            kSourcePermissionExpired);

  // Another connection than the context's is refused before anything is written.
  Json other = body_with(R"({"action":"LOCATE_EXISTING"})");
  EXPECT_EQ(
      prepare_stream_sources(context_, projects_, "https://other.example", other, cancel_).error().message,
      kProjectOrConnectionChanged);
  // The connection check is the first step of the source phase, so a refusal there leaves the body
  // as it was given.
  EXPECT_FALSE(other.contains("current_files"));
}

// Stands outside the fixture, whose SetUp would put four files into the folder.
TEST(StreamSourcesEmptyProject, NoBrokerWithoutFilesInTheManifest) {
  runtime::testing::TempProject project;
  Projects projects;
  auto space = runtime::open_project_root(project.root().string());
  ASSERT_TRUE(space.has_value());
  **projects.space.lock() = *space;
  const Json id{{"project_id", space->id}};
  auto context = scan_project_sources("https://kovra.example", projects, id, false);
  ASSERT_TRUE(context.has_value());
  Json body = id;
  // The fixture's table shows this same intent returning true, so the empty manifest is what turns
  // the flag off here.
  body["confirmed_intent"] = Json{{"action", "MODIFY_BEHAVIOR"}, {"scope", "PROJECT"}};
  auto flag =
      prepare_stream_sources(*context, projects, "https://kovra.example", body, core::CancellationToken());
  ASSERT_TRUE(flag.has_value());
  EXPECT_FALSE(*flag);
  // The member is still written as an empty array, not left out, when there are no files.
  EXPECT_EQ(body["current_files"], Json::array());
}

}  // namespace
}  // namespace kovra::app
