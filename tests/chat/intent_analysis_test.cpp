// A whole intent analysis through the real dispatcher against the fixture service: a message with
// one attached document in an open project, and the same with the service breaking each binding or
// refusing at each step.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/network_error.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/evidence/drafts.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "runtime/memory/applied_changes.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/turn_records.hpp"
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
    // The project's memory lives beside the project, with one remembered turn.
    page_ = std::make_unique<ChatPage>(service_.origin(), memory_root());
    page_->open_project(project_.root());
    core::CancellationToken token;
    ASSERT_EQ(runtime::memory::advance_input_turn(memory_root(), page_->project_id(), token), 1u);
    const std::string answer = "ปุ่มเดิม";
    const Json result = remembered_result(page_->project_id(), answer, "srv-1");
    auto recorded =
        runtime::memory::record_memory_turn(memory_root(), page_->project_id(), 1, "ทำปุ่มเดิม",
                                            Json{{"intent_class", "COMMAND"}}, result, "req-1", token);
    ASSERT_TRUE(recorded.has_value()) << recorded.error();
  }

  std::filesystem::path memory_root() const { return project_.outside() / "memory"; }
  std::uint64_t input_turn() {
    return *runtime::memory::read_input_turn(memory_root(), page_->project_id(), core::CancellationToken());
  }

  void script(ChatBinding documents, ChatBinding analysis, ChatBinding context = ChatBinding::kBound) {
    service_.route(std::string(fixture::kContextPrepareRoute), fixture::context_preparer(context));
    service_.route(std::string(fixture::kDocumentsInspectRoute), fixture::document_reader(documents));
    service_.route(std::string(fixture::kAnalyzeRoute), fixture::intent_analyzer(analysis));
  }

  // One attached Markdown note in the draft of the open project; returns the draft id.
  std::string attach_note() { return attach_note(*page_); }
  std::string attach_note(ChatPage& page) {
    const std::string id = core::new_uuid_v4();
    runtime::evidence::EvidenceItem item;
    item.path = "notes.md";
    item.data = "# ขอบเขตงาน\n";
    item.content_hash = core::sha256_label(item.data);
    item.mime_type = "text/plain";
    item.bytes = item.data.size();
    (**page.states.drafts->drafts.lock())[id] = EvidenceDraft{page.project_id(), {item}};
    return id;
  }

  std::pair<bool, Json> analyze(const std::string& evidence_id) {
    const Json body = {{"project_id", page_->project_id()},
                       {"evidence_id", evidence_id},
                       {"message", "เพิ่มปุ่มบันทึก"},
                       {"web_enabled", false}};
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
  EXPECT_EQ(paths_sent(),
            (std::vector<std::string>{"/v1/desktop/context/prepare", "/v1/desktop/documents/inspect",
                                      "/v1/intent/analyze-ai"}));
  EXPECT_EQ(page_->stages(call_),
            (std::vector<std::string>{"context_request", "document_inspect", "document_ready",
                                      "sending_request", "result_received", "source_scan", "source_ready"}));

  // The memory context: the latest input went to the service, which chose it as the previous input.
  // The turn's number is the one its analysis gives it: the project had one turn, this is the second,
  // in every request of the turn, in the answer and in the project's memory.
  const Json prepared = Json::parse(service_.requests()[0].body);
  EXPECT_EQ(prepared["input_turn"], 2);
  EXPECT_EQ(prepared["latest_input"], (Json{{"input", "ทำปุ่มเดิม"}, {"turn", 1}}));
  const Json inspected = Json::parse(service_.requests()[1].body);
  EXPECT_EQ(inspected["user_evidence"][0]["name"], "notes.md");
  EXPECT_TRUE(
      inspected["user_references"][0]["content"].get<std::string>().starts_with("KOVRA-DOCUMENT-TEXT-1\n"));
  const Json sent = Json::parse(service_.requests()[2].body);
  EXPECT_EQ(sent["input_turn"], 2);
  EXPECT_EQ(sent["previous_input"], "ทำปุ่มเดิม");
  EXPECT_TRUE(sent["session_id"].is_string());
  EXPECT_EQ(reply["body"]["desktop_input_turn"], 2);
  EXPECT_EQ(input_turn(), 2u);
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

// The turn's first request to the service is the memory context. The page is told before it goes
// out, so while its connection or TLS handshake stalls (here the service holds its answer) the page
// reads that the turn is connecting, not that the service is classifying the message.
TEST_F(IntentAnalysis, ThePageIsToldTheTurnIsConnectingWhileItsFirstRequestIsUnanswered) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  const fixture::FixtureService::Handler context = fixture::context_preparer(ChatBinding::kBound);
  service_.route(std::string(fixture::kContextPrepareRoute),
                 [context, released](const fixture::RecordedRequest& request) {
                   released.wait();
                   return context(request);
                 });
  service_.route(std::string(fixture::kAnalyzeRoute), fixture::intent_analyzer(ChatBinding::kBound));
  const Json body = {{"project_id", page_->project_id()}, {"message", "เพิ่มปุ่มบันทึก"}, {"web_enabled", false}};
  const std::uint64_t id = ++call_;
  page_->start(id, "api_post", post_args(core::new_uuid_v4(), "/v1/intent/analyze-ai", body, id));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (page_->stages(id).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<std::string> while_held = page_->stages(id);
  release.set_value();
  EXPECT_EQ(while_held, std::vector<std::string>{"context_request"});
  const auto [ok, reply] = page_->reply(id);
  ASSERT_TRUE(ok) << reply.dump();
  EXPECT_EQ(page_->stages(id).front(), "context_request");
}

TEST_F(IntentAnalysis, TheRoutesTheServiceChoseAddTheirSoftBreadToTheirFilesCatalogueEntries) {
  // An applied change recorded two routes: one of main.py, one of a file the project no longer has.
  core::CancellationToken token;
  std::vector<runtime::memory::Retention> records;
  for (const std::string path : {"main.py", "gone.py"}) {
    runtime::memory::Retention record;
    record.schema_version = 1;
    record.path = path;
    record.policy = "FUNCTIONS";
    record.reason = "r";
    record.after_file_hash = core::sha256_label("print('hi')\n");
    record.functions = {runtime::memory::Function{"def " + path, "create", "x", core::sha256_label("x"),
                                                  std::nullopt, runtime::memory::FunctionRange{0, 1},
                                                  core::sha256_label("x")}};
    records.push_back(std::move(record));
  }
  const auto seeds =
      runtime::memory::record_applied_change(memory_root(), page_->project_id(), "issue-1", records, token);
  ASSERT_TRUE(seeds.has_value()) << seeds.error();
  ASSERT_EQ(seeds->size(), 2u);

  script(ChatBinding::kBound, ChatBinding::kBound);
  const auto [ok, reply] = analyze(attach_note());
  ASSERT_TRUE(ok) << reply.dump();
  // The fixture's context answer chooses every route it was shown; the catalogue carries the lines of
  // the chosen routes on the entries of their files, and no code.
  const Json prepared = Json::parse(service_.requests()[0].body);
  ASSERT_EQ(prepared["route_facts"].size(), 2u);
  const Json sent = Json::parse(service_.requests()[2].body);
  const Json& catalogue = sent["source_catalogue"];
  ASSERT_EQ(catalogue.size(), 1u);
  EXPECT_EQ(catalogue[0]["path"], "main.py");
  EXPECT_EQ(catalogue[0]["soft_bread"], (Json::array({Json{{"seed", (*seeds)[0]},
                                                           {"identity", "def main.py"},
                                                           {"relation", "AI summary unavailable"},
                                                           {"intent", "AI summary unavailable"}}})));
  EXPECT_EQ(sent.dump().find("print('hi')"), std::string::npos);
}

// Every refusal comes after the service answered the context request: none says the analysis was
// not sent.
TEST_F(IntentAnalysis, EachBrokenBindingOrRefusalEndsTheTurnWithItsError) {
  struct Case {
    const char* name;
    ChatBinding documents;
    ChatBinding analysis;
    std::string code;
    std::string message;
    std::string outcome;
    std::size_t requests;  // sent to the service by the turn
    ChatBinding context = ChatBinding::kBound;
  };
  const std::string receipt_mismatch = "Server document receipt ไม่ตรงไฟล์แนบ; ยังไม่เรียก AI";
  const std::string policy_missing = "Server ยังไม่ส่งสัญญา chat/project scope ที่รองรับ — ยังไม่เรียก AI ขั้นทำงาน";
  const Case cases[] = {
      {"reader refuses", ChatBinding::kRefused, ChatBinding::kBound, "HTTP_ERROR", "", "response_received",
       2},
      {"context refused", ChatBinding::kBound, ChatBinding::kBound, "HTTP_ERROR", "", "response_received", 1,
       ChatBinding::kRefused},
      {"context of another project", ChatBinding::kBound, ChatBinding::kBound, "INVALID_INPUT",
       "Context decision จาก Server ไม่ตรงคำขอ", "response_received", 1, ChatBinding::kWrongProject},
      {"context schema 1.0", ChatBinding::kBound, ChatBinding::kBound, "INVALID_INPUT",
       "Context decision จาก Server ไม่ตรงคำขอ", "response_received", 1, ChatBinding::kSchemaFraction},
      {"previous input without its hash", ChatBinding::kBound, ChatBinding::kBound, "INVALID_INPUT",
       "Server previous-input descriptor ไม่ครบ", "response_received", 1, ChatBinding::kIncompletePrevious},
      {"receipt of other bytes", ChatBinding::kWrongHash, ChatBinding::kBound, "INVALID_INPUT",
       receipt_mismatch, "response_received", 2},
      {"receipt schema 1.0", ChatBinding::kSchemaFraction, ChatBinding::kBound, "INVALID_INPUT",
       receipt_mismatch, "response_received", 2},
      {"receipt of a writer", ChatBinding::kWrongAuthority, ChatBinding::kBound, "INVALID_INPUT",
       receipt_mismatch, "response_received", 2},
      {"analysis refuses", ChatBinding::kBound, ChatBinding::kRefused, "HTTP_ERROR", "", "response_received",
       3},
      {"access of another project", ChatBinding::kBound, ChatBinding::kWrongProject,
       "PROJECT_FOLDER_POLICY_MISSING", policy_missing, "response_received", 3},
      {"access schema 1.0", ChatBinding::kBound, ChatBinding::kSchemaFraction,
       "PROJECT_FOLDER_POLICY_MISSING", policy_missing, "response_received", 3},
      {"intent without evidence authority", ChatBinding::kBound, ChatBinding::kMissingEvidenceHash,
       "USER_EVIDENCE_AUTHORITY_MISSING", "Server ยังไม่รองรับสิทธิ์ไฟล์แนบ ยังไม่ส่งเนื้อหาหรือเรียก AI ขั้นทำงาน",
       "response_received", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = service_.requests().size();
    script(c.documents, c.analysis, c.context);
    const auto [ok, error] = analyze(attach_note());
    ASSERT_FALSE(ok);
    EXPECT_EQ(error["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(error["message"], c.message);
    }
    EXPECT_EQ(error["outcome"], c.outcome);
    const std::vector<std::string> paths = paths_sent();
    EXPECT_EQ(paths.size() - before, c.requests);
    EXPECT_EQ(input_turn(), 1u);
    EXPECT_EQ(receipts(), 0u);
    EXPECT_EQ(page_->active_requests(), 0u);
    if (c.code == "HTTP_ERROR" && c.requests == 2) {
      EXPECT_EQ(error["body"]["phase"], "document_inspect");
      EXPECT_EQ(error["body"]["provider_called"], false);
    }
  }
}

// The analysis with a document sends three requests: the context, the inspection, the analysis. The
// service is gone (nothing listens on its port) at each boundary in turn, so the next request's
// connection never stands. Only when the first request could not leave does the press say that it
// was not sent; once the service answered one, the failure is the NETWORK error whose result is not
// known.
TEST_F(IntentAnalysis, ARequestThatCouldNotBeSentAfterAnAnsweredOneLeavesTheAnalysisResultUnknown) {
  const PressBoundary cases[] = {
      {"before the context request", "", 0, "not_sent"},
      {"after the context request", fixture::kContextPrepareRoute, 1, "unknown"},
      {"after the document inspection", fixture::kDocumentsInspectRoute, 2, "unknown"},
  };
  for (const PressBoundary& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::FixtureService service;
    ASSERT_TRUE(service.start().has_value());
    service.route(std::string(fixture::kContextPrepareRoute), fixture::context_preparer(ChatBinding::kBound));
    service.route(std::string(fixture::kDocumentsInspectRoute),
                  fixture::document_reader(ChatBinding::kBound));
    service.route(std::string(fixture::kAnalyzeRoute), fixture::intent_analyzer(ChatBinding::kBound));
    ChatPage page(service.origin(), memory_root());
    page.open_project(project_.root());
    const std::string evidence = attach_note(page);
    const std::string origin = service.origin();
    go_away(service, c.answered_last);
    const Json body = {{"project_id", page.project_id()},
                       {"evidence_id", evidence},
                       {"message", "เพิ่มปุ่มบันทึก"},
                       {"web_enabled", false}};
    const auto [ok, error] =
        page.call(1, "api_post", post_args(core::new_uuid_v4(), "/v1/intent/analyze-ai", body, 1));
    ASSERT_FALSE(ok);
    expect_refused_press(error, c.outcome, origin);
    EXPECT_EQ(service.requests().size(), c.requests);
    EXPECT_EQ(input_turn(), 1u);
    EXPECT_EQ(page.active_requests(), 0u);
  }
}

}  // namespace
}  // namespace kovra::app::testing
