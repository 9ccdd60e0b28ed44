// What the native side adds to a request body, and the drafts and reports it keeps beside the
// settings file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "app/chat/admission/generation_fields.hpp"
#include "app/chat/records/retained_drafts.hpp"
#include "app/chat/records/turn_usage.hpp"
#include "core/ids.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Every test starts from a fixture-mode Api with known settings, so expectations can name exact
// values: the "high" effort set here must reappear in the chat stream body.
class GenerationFields : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = *fixture_api_state("http://127.0.0.1:9");
    (*lock_api(*api_))->settings.profile = "chatgpt";
    (*lock_api(*api_))->settings.effort = "high";
  }
  // Registers under a new id on each call; the chat stream route must hand that same id on as
  // client_request_id.
  RequestAdmission admit() {
    return *register_api_request(api_, core::new_uuid_v4(), "internal:runtime", Json::object());
  }
  std::shared_ptr<Api> api_;
};

TEST_F(GenerationFields, TheRouteDecidesWhichNativeMembersAreAdded) {
  const RequestAdmission admission = admit();
  const Json tools = Json::array({Json{{"name", "Kovra_web_search"}}});
  auto analyze = add_generation_fields(admission, kAnalyzeRoute, Json{{"web_enabled", true}}, tools);
  ASSERT_TRUE(analyze.has_value()) << analyze.error().message;
  EXPECT_EQ(analyze->body["native_tool_registry_version"], 1);
  EXPECT_EQ(analyze->body["native_tools"], tools);
  EXPECT_EQ(analyze->body["provider"], "openai");
  EXPECT_EQ(analyze->body["model"], "gpt-5.6-luna");
  // The key's member name depends on the route: provider_key here, api_key on the chat stream, and
  // neither body may carry the other's name.
  EXPECT_TRUE(analyze->body.contains("provider_key") && !analyze->body.contains("api_key"));

  // The type of web_enabled matters: the text "true" is not the boolean true, so the tools stay
  // out.
  auto text_flag = add_generation_fields(admission, kAnalyzeRoute, Json{{"web_enabled", "true"}}, tools);
  EXPECT_FALSE(text_flag->body.contains("native_tools"));

  auto confirm = add_generation_fields(admission, kConfirmQuestionRoute, Json::object(), tools);
  EXPECT_EQ(confirm->body, Json::object());

  auto stream = add_generation_fields(admission, kChatStreamRoute, Json::object(), tools);
  EXPECT_EQ(stream->body["client_request_id"], admission.request_id);
  EXPECT_EQ(stream->body["native_code_web_version"], 2);
  EXPECT_TRUE(stream->body["endpoint"].is_null() && stream->body.contains("api_key"));
  EXPECT_EQ(stream->body["generation"], (Json{{"effort", "high"}}));
  EXPECT_FALSE(stream->body.contains("provider_key"));

  // An effort_mode that is present must hold an accepted value: the match minds case, and an empty
  // text, null or a number is refused rather than read as absent.
  for (const Json& mode : {Json("Auto"), Json(""), Json(nullptr), Json(1)}) {
    EXPECT_EQ(
        add_generation_fields(admission, kAnalyzeRoute, Json{{"effort_mode", mode}}, tools).error().message,
        kEffortModeInvalid);
  }
  const Json unauthorised = Json::parse(R"({"effort_mode":"auto","confirmed_intent":{"auto_effort":
      {"authority":"SERVER_AUTO_EFFORT","resolved_effort":3}}})");
  // This body is refused on the chat stream but accepted on the analyze route, so the check on the
  // confirmed intent depends on the route.
  EXPECT_EQ(add_generation_fields(admission, kChatStreamRoute, unauthorised, tools).error().message,
            kAutoEffortNotAuthorised);
  EXPECT_TRUE(add_generation_fields(admission, kAnalyzeRoute, unauthorised, tools).has_value());
}

TEST(LocalRecords, DraftsAndReportsLieBesideTheSettingsFileAndNeverInFixtureMode) {
  runtime::testing::TempProject folder;
  ApiInner inner;
  // The settings file need not exist: the draft code takes only the parent folder of this path.
  Api api("desktop-x", std::nullopt, folder.root() / "connection.json", false, std::move(inner));
  Json reply = Json::object();
  retain_streamed_preview(api, reply, "partial text");
  EXPECT_EQ(reply["desktop_retained_draft"]["status"], "PARTIAL");
  ASSERT_EQ(reply["desktop_draft_storage"]["status"], "SAVED");
  const std::filesystem::path saved = reply["desktop_draft_storage"]["path"].get<std::string>();
  EXPECT_EQ(runtime::testing::TempProject::read_file(saved), "partial text");
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(saved.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Json usage = Json::parse(R"({"turn_usage":{"usage_complete":"partly","repair_activity":{"authority":
      "KOVRA_REPAIR_OBSERVATION","policy":"OBSERVE_ONLY","selected_files":2,"source_bytes":-1,"replaced_bytes":2.5,
      "plan_validated":true}}})");
  // Writes the report's path back into the object it is given, which is how the test finds the
  // file. The negative -1 and the fractional 2.5 are dropped from the report while 2 stays, and
  // usage_complete is copied even as the text "partly".
  record_turn_usage(api, usage);
  const Json& activity = usage["turn_usage"]["repair_activity"];
  const Json report =
      Json::parse(runtime::testing::TempProject::read_file(activity["local_report_path"].get<std::string>()));
  EXPECT_EQ(report["selected_files"], 2);
  EXPECT_FALSE(report.contains("source_bytes") || report.contains("replaced_bytes"));
  EXPECT_EQ(report["usage_complete"], "partly");

  Json kept = Json::parse(R"({"retained_draft":{"text":"from the service"}})");
  retain_streamed_preview(api, kept, "other");
  EXPECT_FALSE(kept.contains("desktop_retained_draft"));

  auto fixture = *fixture_api_state("http://127.0.0.1:9");
  Json in_fixture = Json::object();
  // Without a settings file there is no folder to write to, so the preview lives in the reply
  // alone.
  retain_streamed_preview(*fixture, in_fixture, "partial");
  EXPECT_TRUE(in_fixture.contains("desktop_retained_draft"));
  EXPECT_FALSE(in_fixture.contains("desktop_draft_storage"));

  std::filesystem::create_directories(folder.root() / "blocked");
  Api blocked("desktop-y", std::nullopt, folder.root() / "blocked" / "connection.json", false, ApiInner{});
  // A plain file under the folder's name keeps the folder from being created, which forces the
  // failed form.
  folder.write("blocked/rejected-drafts", "a file where the folder belongs");
  EXPECT_EQ(save_rejected_draft(blocked, "t")->at("status"), "FAILED");
}

TEST(ReplyTimingFigures, ClassifierTimeMovesTheStartOnlyWhenConsistent) {
  core::ManualClock clock;
  const core::Instant start = clock.now();
  clock.advance(std::chrono::milliseconds(500));
  auto reply = [](const char* timing) {
    return Json::parse(std::string(R"({"phase":"classifier","provider_outcome":"completed","timing":)") +
                       timing + "}");
  };
  // The clock stands 500 ms after start and 120 <= 400 <= 500 holds, so the start moves on by the
  // provider's 120 ms.
  EXPECT_EQ(classifier_timing(start, reply(R"({"provider_ms":120,"total_ms":400})"), clock),
            start + std::chrono::milliseconds(120));
  // Each timing breaks one rule: provider time above the total (300 > 200), a total above the
  // elapsed 500 (501), a non-integer, a negative. The start then stays where it was.
  for (const char* timing : {R"({"provider_ms":300,"total_ms":200})", R"({"provider_ms":100,"total_ms":501})",
                             R"({"provider_ms":1.0,"total_ms":2})", R"({"provider_ms":-1,"total_ms":2})"}) {
    EXPECT_EQ(classifier_timing(start, reply(timing), clock), start) << timing;
  }
  // Comparing text pins the key order too; a missing first text is written as null, not left out.
  EXPECT_EQ(core::compact(serialize_reply_timing(ReplyTiming{5, std::nullopt, 2, 1, 3})),
            R"({"totalMs":5,"firstTextMs":null,"serverAckMs":2,"maxTextGapMs":1,"chunks":3})");
}

}  // namespace
}  // namespace kovra::app
