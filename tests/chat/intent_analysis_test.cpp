// A whole intent analysis through the real dispatcher against the fixture service: a message with
// one attached document in an open project, and the same with the service breaking each binding or
// refusing at each step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "tests/chat/harness.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
using fixture::ChatBinding;

class IntentAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    project_.write("main.py", "print('hi')\n");
    page_ = std::make_unique<ChatPage>(service_.origin());
    page_->open_project(project_.root());
  }

  void script(ChatBinding documents, ChatBinding analysis) {
    service_.route(std::string(fixture::kDocumentsInspectRoute), fixture::document_reader(documents));
    service_.route(std::string(fixture::kAnalyzeRoute), fixture::intent_analyzer(analysis));
  }

  // One attached Markdown note in the draft of the open project; returns the draft id.
  std::string attach_note() {
    const std::string id = core::new_uuid_v4();
    runtime::evidence::EvidenceItem item;
    item.path = "notes.md";
    item.data = "# ขอบเขตงาน\n";
    item.content_hash = core::sha256_label(item.data);
    item.mime_type = "text/plain";
    item.bytes = item.data.size();
    (**page_->states.drafts->drafts.lock())[id] = EvidenceDraft{page_->project_id(), {item}};
    return id;
  }

  std::pair<bool, Json> analyze(const std::string& evidence_id) {
    const Json body = {{"project_id", page_->project_id()}, {"evidence_id", evidence_id},
                       {"message", "เพิ่มปุ่มบันทึก"}, {"web_enabled", false}};
    const std::uint64_t id = ++call_;
    return page_->call(id, "api_post", post_args(core::new_uuid_v4(), "/v1/intent/analyze-ai", body, id));
  }

  std::vector<std::string> paths_sent() {
    std::vector<std::string> out;
    for (const auto& request : service_.requests()) out.push_back(request.path);
    return out;
  }
  std::size_t receipts() { return (*page_->states.sources->lock())->size(); }

  fixture::FixtureService service_;
  runtime::testing::TempProject project_;
  std::unique_ptr<ChatPage> page_;
  std::uint64_t call_ = 0;
};

TEST_F(IntentAnalysis, AMessageWithOneDocumentIsInspectedAnalysedAndItsIntentKept) {
  script(ChatBinding::kBound, ChatBinding::kBound);
  const auto [ok, reply] = analyze(attach_note());
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(reply["body"]["status"], "CONFIRMED");
  EXPECT_TRUE(reply["totalMs"].is_number_unsigned());
  EXPECT_EQ(paths_sent(), (std::vector<std::string>{"/v1/desktop/documents/inspect", "/v1/intent/analyze-ai"}));
  EXPECT_EQ(page_->stages(call_), (std::vector<std::string>{"document_inspect", "document_ready", "sending_request",
                                                            "result_received", "source_scan", "source_ready"}));

  const Json inspected = Json::parse(service_.requests()[0].body);
  EXPECT_EQ(inspected["user_evidence"][0]["name"], "notes.md");
  EXPECT_TRUE(inspected["user_references"][0]["content"].get<std::string>().starts_with("KOVRA-DOCUMENT-TEXT-1\n"));
  const Json sent = Json::parse(service_.requests()[1].body);
  EXPECT_EQ(sent["current_files"], Json::parse(R"([{"content_hash":")" + core::sha256_label("print('hi')\n") +
                                               R"(","path":"main.py"}])"));
  EXPECT_EQ(sent["project_selected"], true);
  EXPECT_EQ(sent["source_selection_version"], 1);
  EXPECT_TRUE(sent["source_catalogue"].is_array());
  EXPECT_TRUE(sent.contains("provider") && sent.contains("model") && sent.contains("provider_key"));
  EXPECT_FALSE(sent.contains("web_catalogue"));
  // The confirmed intent's context waits for the streamed turn; the request has left the table.
  EXPECT_EQ(receipts(), 1u);
  EXPECT_EQ(page_->active_requests(), 0u);
  EXPECT_TRUE((**page_->states.drafts->bound.lock()).has_value());
}

TEST_F(IntentAnalysis, EachBrokenBindingOrRefusalEndsTheTurnWithItsError) {
  struct Case {
    const char* name;
    ChatBinding documents;
    ChatBinding analysis;
    std::string code;
    std::string message;
    std::string outcome;
    bool analysis_sent;
  };
  const std::string receipt_mismatch = "Server document receipt ไม่ตรงไฟล์แนบ; ยังไม่เรียก AI";
  const std::string policy_missing = "Server ยังไม่ส่งสัญญา chat/project scope ที่รองรับ — ยังไม่เรียก AI ขั้นทำงาน";
  const Case cases[] = {
      {"reader refuses", ChatBinding::kRefused, ChatBinding::kBound, "HTTP_ERROR", "", "not_sent", false},
      {"receipt of other bytes", ChatBinding::kWrongHash, ChatBinding::kBound, "INVALID_INPUT", receipt_mismatch,
       "not_sent", false},
      {"receipt schema 1.0", ChatBinding::kSchemaFraction, ChatBinding::kBound, "INVALID_INPUT", receipt_mismatch,
       "not_sent", false},
      {"receipt of a writer", ChatBinding::kWrongAuthority, ChatBinding::kBound, "INVALID_INPUT", receipt_mismatch,
       "not_sent", false},
      {"analysis refuses", ChatBinding::kBound, ChatBinding::kRefused, "HTTP_ERROR", "", "response_received", true},
      {"access of another project", ChatBinding::kBound, ChatBinding::kWrongProject, "PROJECT_FOLDER_POLICY_MISSING",
       policy_missing, "response_received", true},
      {"access schema 1.0", ChatBinding::kBound, ChatBinding::kSchemaFraction, "PROJECT_FOLDER_POLICY_MISSING",
       policy_missing, "response_received", true},
      {"intent without evidence authority", ChatBinding::kBound, ChatBinding::kMissingEvidenceHash,
       "USER_EVIDENCE_AUTHORITY_MISSING", "Server ยังไม่รองรับสิทธิ์ไฟล์แนบ ยังไม่ส่งเนื้อหาหรือเรียก AI ขั้นทำงาน",
       "response_received", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = service_.requests().size();
    script(c.documents, c.analysis);
    const auto [ok, error] = analyze(attach_note());
    ASSERT_FALSE(ok);
    EXPECT_EQ(error["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(error["message"], c.message);
    }
    EXPECT_EQ(error["outcome"], c.outcome);
    const std::vector<std::string> paths = paths_sent();
    EXPECT_EQ(paths.size() - before, c.analysis_sent ? 2u : 1u);
    EXPECT_EQ(receipts(), 0u);
    EXPECT_EQ(page_->active_requests(), 0u);
    if (c.code == "HTTP_ERROR" && !c.analysis_sent) {
      EXPECT_EQ(error["body"]["phase"], "document_inspect");
      EXPECT_EQ(error["body"]["provider_called"], false);
    }
  }
}

}  // namespace
}  // namespace kovra::app::testing
