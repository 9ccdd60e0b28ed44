// The pure checks of the service's records in a chat turn: the context decision, the project access
// contract, the question-first receipts, the finalization ticket and the small JSON readers.
#include <gtest/gtest.h>

#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/posted/context_decision.hpp"
#include "app/chat/posted/question_first.hpp"
#include "app/chat/sources/result_permission.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "core/clock.hpp"
#include "core/hash.hpp"

namespace kovra::app {
namespace {

using core::Json;

// A selected route has to equal the hint that was offered for it, not the whole fact around that
// hint. The result holds the accepted routes.
TEST(ContextDecision, SelectedRoutesMustEchoOfferedHintsOnce) {
  const std::vector<Json> facts = {Json::parse(R"({"route_id":"r1","hint":{"route_id":"r1","kind":"note"}})"),
                                   Json::parse(R"({"route_id":"r2","hint":{"route_id":"r2"}})")};
  // Builds a decision that is valid except for the routes passed in, so a refusal below comes from
  // the one thing a case changes.
  auto decision = [](const std::string& routes) {
    return Json::parse(R"({"authority":"SERVER_DESKTOP_CONTEXT","schema_version":1,"project_id":"project-a",
                          "selected_routes":)" +
                       routes + "}");
  };
  // An empty selection is a valid decision: it passes with zero routes instead of failing as a
  // missing list.
  EXPECT_EQ(check_context_decision("project-a", facts, decision("[]"))->size(), 0u);
  EXPECT_EQ(check_context_decision("project-a", facts, decision(R"([{"route_id":"r2"}])"))->size(), 1u);
  struct Case {
    std::string project;
    Json decision;
    std::string_view message;
  };
  // As a floating-point number, 1.0 is not accepted for the integer version 1.
  Json fraction = decision("[]");
  fraction["schema_version"] = 1.0;
  // The project id is compared with exact case, and an object in place of the route array counts
  // as no routes at all. The descriptor cases are entries without a route_id, a whole fact given
  // instead of its hint, and the r2 hint with one extra member.
  const Case cases[] = {
      {"project-A", decision("[]"), kContextDecisionMismatch},
      {"project-a", fraction, kContextDecisionMismatch},
      {"project-a", decision("{}"), kNoSelectedRoutes},
      {"project-a", decision(R"([{"kind":"x"},{"kind":"x"}])"), kDescriptorMismatch},
      {"project-a", decision(R"([{"route_id":"r1","hint":{"route_id":"r1","kind":"note"}}])"),
       kDescriptorMismatch},
      {"project-a", decision(R"([{"route_id":"r2","extra":1}])"), kDescriptorMismatch},
  };
  for (const Case& c : cases) {
    auto got = check_context_decision(c.project, facts, c.decision);
    ASSERT_FALSE(got.has_value()) << c.decision.dump();
    EXPECT_EQ(got.error().message, c.message);
    // A refused decision reports that nothing was sent, whereas a refused project access below
    // reports a received response.
    EXPECT_EQ(got.error().outcome, "not_sent");
  }
}

// The request's source_selection_version has to come back in the reply, and the access record must
// name the requested project. On success the check returns the command text itself.
TEST(ProjectAccess, TheContractVersionsAndTheProjectBindTheCommand) {
  const Json request = Json::parse(R"({"project_id":"p","source_selection_version":1})");
  const Json good = Json::parse(R"({"source_selection_version":1,"project_folder_policy_version":1,
      "project_access":{"schema_version":1,"authority":"SERVER_PROJECT_ACCESS","project_id":"p","command":"CHAT_ONLY"}})");
  EXPECT_EQ(*check_project_access(request, good), "CHAT_ONLY");
  struct Case {
    std::string pointer;
    Json value;
    std::string code;
  };
  // Each case spoils one member of the good reply. The selection version has its own error code;
  // the folder policy version, the project id and the command share another. The lower-case
  // command shows that commands match by exact case.
  const Case cases[] = {
      {"/source_selection_version", 1.0, "SOURCE_SELECTION_UNSUPPORTED"},
      {"/project_folder_policy_version", 2, "PROJECT_FOLDER_POLICY_MISSING"},
      {"/project_access/project_id", "q", "PROJECT_FOLDER_POLICY_MISSING"},
      {"/project_access/command", "verify_project", "PROJECT_FOLDER_POLICY_MISSING"},
  };
  for (const Case& c : cases) {
    Json reply = good;
    reply[Json::json_pointer(c.pointer)] = c.value;
    auto got = check_project_access(request, reply);
    ASSERT_FALSE(got.has_value()) << c.pointer;
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().outcome, "response_received");
    // The error carries the whole reply, so the caller can still see what the service answered.
    EXPECT_TRUE(core::equal(*got.error().body, reply));
  }
  // Without the version in the request, a reply without it passes.
  Json bare = good;
  // With the version absent on both sides there is nothing to compare, and the rest of the
  // contract still holds.
  bare.erase("source_selection_version");
  EXPECT_TRUE(check_project_access(Json{{"project_id", "p"}}, bare).has_value());
}

// Stores receipts through the check and reads them back with match_source_receipt. The manual
// clock is not advanced, so no receipt ages during the test.
TEST(QuestionFirst, ConfirmedAndPendingIntentsAreKeptUnderTheirReceipts) {
  core::ManualClock clock;
  Sources sources(clock);
  const Json confirmed = Json::parse(R"({"status":"CONFIRMED","confirmed_intent":{"execution_binding":"b",
      "schema_version":2,"status":"CONFIRMED","intent_class":"COMMAND"}})");
  ASSERT_TRUE(check_question_first_pending(sources, SourceContext{}, confirmed));
  // The lookup needs both the binding and the very intent the answer carried.
  auto found = match_source_receipt(sources, "b", confirmed["confirmed_intent"]);
  ASSERT_TRUE(found.has_value());
  // The context went in without a permission instant, so the one found here was stamped by the
  // check.
  EXPECT_TRUE(found->permission_granted_at.has_value());

  // This answer has no pending_intent, so null is stored with the receipt and the lookup below
  // passes nullptr.
  ASSERT_TRUE(check_question_first_pending(
      sources, SourceContext{},
      Json::parse(R"({"status":"QUESTION_FIRST_PENDING","question_first_receipt":"q"})")));
  EXPECT_TRUE(match_source_receipt(sources, "q", nullptr).has_value());
  // A status that neither confirms nor asks a question passes without an entry being needed.
  EXPECT_TRUE(check_question_first_pending(sources, SourceContext{}, Json{{"status", "CANCELLED"}}));

  struct Case {
    const char* answer;
    std::string_view message;
  };
  // The last case satisfies each continuation rule but one: neither side has a session, the
  // binding is 64 hex digits, and confirmed_at gives second 1700000000. The latest expiry allowed
  // is then 1700000330, and 1700000331 is one second over.
  const Case cases[] = {
      {R"({"status":"CONFIRMED","confirmed_intent":{"execution_binding":""}})", kSourceContractIncomplete},
      {R"({"status":"QUESTION_FIRST_PENDING"})", kSourceContractIncomplete},
      {R"({"status":"CONFIRMED","confirmed_intent":{"execution_binding":"c","schema_version":2.0,"status":"CONFIRMED"}})",
       kPermissionIncomplete},
      {R"({"status":"CONFIRMED","confirmed_intent":{"execution_binding":"c","schema_version":2,"status":"CONFIRMED",
          "intent_class":"AMBIGUOUS"}})",
       kPermissionIncomplete},
      {R"({"status":"CONFIRMED","session_continuity_version":1,"continuation_receipt":{"schema_version":1,
          "expires_at":1700000331,"binding":")"
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
       R"("},
          "confirmed_intent":{"execution_binding":"c","schema_version":2,"status":"CONFIRMED","intent_class":"CONTINUE",
          "confirmed_at":1700000000999}})",
       kContinueWithoutAuthority},
  };
  for (const Case& c : cases) {
    auto got = check_question_first_pending(sources, SourceContext{}, Json::parse(c.answer));
    ASSERT_FALSE(got.has_value()) << c.answer;
    EXPECT_EQ(got.error().message, c.message);
  }
  // The refused answers that name "c" returned before the store call, so nothing is kept under it.
  EXPECT_FALSE(match_source_receipt(sources, "c", nullptr).has_value());
}

// Builds a result whose ticket agrees with the request body in the test below and with the given
// context. The proposal hash covers the answer text and the manifest hash the context's manifest,
// so changing either afterwards breaks the ticket. It also mixes spellings that must pass: a UUID
// in braces, one without hyphens, and an upper-case binding.
Json finalization_result(const SourceContext& context) {
  const std::string answer = "diff";
  Json ticket = {{"issued_at_ms", 1000},
                 {"expires_at_ms", 601'000},
                 {"schema_version", 1},
                 {"authority", "SERVER_DESKTOP_FINALIZATION"},
                 {"purpose", "PREPARE_DIFF_AND_USER_APPLY"},
                 {"project_id", "p"},
                 {"session_id", "s"},
                 {"client_request_id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                 {"request_id", "{1f8fad5b-d9cb-469f-a165-70867728950e}"},
                 {"task_id", "2f8fad5bd9cb469fa16570867728950e"},
                 {"task_version", 1},
                 {"issue_id", "i"},
                 {"execution_binding", "b"},
                 {"raw_intent_hash", "h"},
                 {"proposal_hash", core::sha256_label(answer)},
                 {"manifest_hash", core::sha256_label(manifest_text(context))},
                 {"binding", std::string(64, 'A')}};
  return Json{{"desktop_finalization", ticket},
              {"answer", answer},
              {"request_id", ticket["request_id"]},
              {"issue_id", "i"},
              {"trace", {{"task_id", ticket["task_id"]}}}};
}

// A valid ticket turns into a permission on the context and is removed from the result.
TEST(DesktopFinalization, AValidTicketBecomesAResultPermissionAndNeverReachesThePage) {
  core::ManualClock clock;
  SourceContext context;
  context.project_id = "p";
  context.snapshot.manifest = {{"a.py", core::sha256_label("x")}};
  const Json body = Json::parse(R"({"project_id":"p","session_id":"s","client_request_id":
      "0f8fad5b-d9cb-469f-a165-70867728950e","confirmed_intent":{"execution_binding":"b","raw_intent_hash":"h",
      "requires_mutation":true,"intent_class":"COMMAND","action":"CREATE_NEW","scope":"PROJECT"}})");
  Json result = finalization_result(context);
  ASSERT_TRUE(check_desktop_finalization(context, body, result, 0, clock));
  ASSERT_NE(context.result_permission, nullptr);
  // The lifetime is expiry minus issue, 601000 - 1000 = 600000 ms, with no time spent.
  EXPECT_EQ(context.result_permission->lifetime, std::chrono::milliseconds(600'000));
  EXPECT_FALSE(result.contains("desktop_finalization"));

  struct Case {
    std::string pointer;
    Json value;
    std::uint64_t spent;
    std::string_view message;
  };
  // An expiry of 601001 makes the lifetime 600001 ms, one over what is accepted, and 600000 ms
  // already spent uses up a full one. The binding cases are one digit short, then the right length
  // with a non-hex letter. The added newline changes the answer's hash, while a number as answer
  // is refused as incomplete. The server_error pointer adds a member that the valid result does
  // not have.
  const Case cases[] = {
      {"/desktop_finalization/expires_at_ms", 601'001, 0, kResultGrantExpiredOrIncomplete},
      {"/desktop_finalization/expires_at_ms", 1.7e12, 0, kResultGrantExpiredOrIncomplete},
      {"/desktop_finalization/issued_at_ms", 1000, 600'000, kResultGrantExpiredOrIncomplete},
      {"/desktop_finalization/binding", std::string(63, 'a'), 0, kResultGrantMismatch},
      {"/desktop_finalization/binding", std::string(63, 'a') + "g", 0, kResultGrantMismatch},
      {"/answer", "diff\n", 0, kResultGrantMismatch},
      {"/answer", 7, 0, kResultIncomplete},
      {"/server_error", "X", 0, kResultGrantMismatch},
      {"/desktop_finalization/task_version", 0, 0, kResultGrantMismatch},
      {"/desktop_finalization/request_id", "not-a-uuid", 0, kResultGrantMismatch},
  };
  for (const Case& c : cases) {
    Json broken = finalization_result(context);
    broken[Json::json_pointer(c.pointer)] = c.value;
    auto got = check_desktop_finalization(context, body, broken, c.spent, clock);
    ASSERT_FALSE(got.has_value()) << c.pointer << " " << c.value.dump();
    EXPECT_EQ(got.error().message, c.message);
    // The context is shared with the valid check above, so the first case also proves that a
    // failed check withdraws a permission granted earlier.
    EXPECT_EQ(context.result_permission, nullptr);
    // The ticket is removed on failure too, so a refused result does not carry it further.
    EXPECT_FALSE(broken.contains("desktop_finalization"));
  }
}

// Small readers at their edges: order, empty input, wrong types and missing members.
TEST(ChatReaders, DocumentsMarkersAndInventories) {
  const std::vector<Json> sent = {Json{{"name", "a.md"}, {"content_hash", "h1"}},
                                  Json{{"name", "b.pdf"}, {"content_hash", "h2"}}};
  // An extra member in a receipt entry is ignored, but the entries must stand in the order the
  // documents were sent.
  EXPECT_TRUE(document_receipt_matches(Json::parse(R"([{"name":"a.md","content_hash":"h1","x":1},
                                                        {"name":"b.pdf","content_hash":"h2"}])"),
                                       sent));
  EXPECT_FALSE(document_receipt_matches(Json::parse(R"([{"name":"b.pdf","content_hash":"h2"},
                                                         {"name":"a.md","content_hash":"h1"}])"),
                                        sent));
  // Nothing sent matches an empty array; an empty object is still refused because the receipt must
  // be a list.
  EXPECT_TRUE(document_receipt_matches(Json::array(), {}));
  EXPECT_FALSE(document_receipt_matches(Json::object(), {}));
  // The marker is a prefix that includes its final hyphen, so the same text without it is ordinary
  // content.
  EXPECT_FALSE(is_document_reference(Json{{"content", "KOVRA-DOCUMENT"}}));
  EXPECT_FALSE(is_document_reference(Json{{"content", 1}}));
  EXPECT_TRUE(is_document_reference(Json{{"content", "KOVRA-DOCUMENT-"}}));
  // A read path missing from current_files counts as outside. With no reads the answer is false
  // even when the inventory is null.
  EXPECT_TRUE(reads_outside_inventory({"a"}, Json{{"current_files", Json::array()}}));
  EXPECT_FALSE(reads_outside_inventory({}, Json(nullptr)));
  EXPECT_FALSE(reads_outside_inventory({"a"}, Json::parse(R"({"current_files":[{"path":"a"}]})")));
  // A missing member equals an explicit null, but the integer 1 and the floating-point 1.0 differ.
  EXPECT_TRUE(fields_match({"x"}, Json::object(), Json{{"x", nullptr}}));
  EXPECT_FALSE(fields_match({"x"}, Json{{"x", 1}}, Json{{"x", 1.0}}));
  // Without a diagnostic from elsewhere, the given code becomes the reason.
  EXPECT_EQ(web_diagnostic_or_default(std::nullopt, "WEB_SEARCH_FAILED")["reason"], "WEB_SEARCH_FAILED");
  EXPECT_EQ(memory_prepare_failed_error("m").outcome, "not_written");
}

}  // namespace
}  // namespace kovra::app
