/*
 * Plays policy records through apply_code_policy and check_stream_ack and compares the answers,
 * the state flags and the events handed over. The builders ack and consent give records that match
 * kChatBody, so a case can change one field and show what that change alone does. PolicyRun keeps
 * its state between calls, which lets a test play a whole sequence, while a new PolicyRun stands
 * for a new stream. The diagnostics tests compare canonical text, so a renamed or added field
 * makes them fail.
 */
#include "api/stream_policy.hpp"

#include <gtest/gtest.h>

namespace kovra::api {
namespace {

using core::Json;

constexpr std::string_view kChat = "/v1/chat/completions/stream";
constexpr std::string_view kRepair = "/v1/health/repair/stream";

// The ids here are repeated in ack and consent, so they have to be changed together.
const Json kChatBody = Json::parse(R"({"client_request_id": "c-1", "project_id": "p", "session_id": "s",
    "native_code_web_version": 2, "confirmed_intent": {"execution_binding": "eb-1"}})");

// Valid for kChatBody with either accepted reason. The request_id uses each punctuation mark that
// is_valid_request_id allows.
Json ack(std::string_view reason) {
  return Json{{"schema_version", 1}, {"authority", "KOVRA_CODE_STREAM"}, {"mode", "NO_TOTAL_TIMEOUT"},
              {"reason", reason},    {"client_request_id", "c-1"},       {"project_id", "p"},
              {"session_id", "s"},   {"request_id", "req_1:a.b-c"}};
}

// Carries no session_id because the consent path does not compare one, and its schema_version is 2
// where an acknowledgement has 1.
Json consent() {
  return Json{{"authority", "SERVER_CODE_WEB"},
              {"schema_version", 2},
              {"command", "REQUEST_USER_CONSENT"},
              {"mode", "NO_TOTAL_TIMEOUT"},
              {"reason", "AWAITING_USER_CODE_WEB_CONSENT"},
              {"native_tool", "Kovra_web_search"},
              {"execution_binding", "eb-1"},
              {"client_request_id", "c-1"},
              {"project_id", "p"}};
}

// Runs a sequence of policy events through one stream state; records what was handed over.
struct PolicyRun {
  StreamPolicyState state;
  std::vector<std::string> handed;
  // The lambda holds this, so a copy of a PolicyRun would go on writing to the handed list of the
  // first object. Build each run in place, as the tests do.
  StreamCallback callback = [this](StreamEvent e) -> std::expected<void, core::ApiError> {
    if (std::holds_alternative<CodePolicyAccepted>(e)) handed.push_back("accepted");
    if (std::holds_alternative<CodeWebConsentRequested>(e)) handed.push_back("consent");
    if (std::holds_alternative<StopOwnedProjectRun>(e)) handed.push_back("stop");
    return {};
  };
  // Turns success into "ok" and a refusal into its message, so one string comparison covers both.
  // The code and outcome are checked here with EXPECT, since ASSERT works only in functions
  // returning void.
  std::string apply(const Json& policy, const Json& body = kChatBody, std::string_view route = kChat,
                    bool final_held = false) {
    auto r = apply_code_policy(policy.dump(), state, final_held, body, route, callback);
    if (r) return "ok";
    EXPECT_EQ(r.error().code, "INVALID_STREAM_POLICY");
    EXPECT_EQ(r.error().outcome, "unknown");
    return r.error().message;
  }
};

// The messages are written out again instead of shared with the code under test, so a change of
// wording there shows up as a failure.
const std::string kAckMismatch = "Server code policy ไม่ตรงคำขอนี้";
const std::string kConsentMismatch = "Server code tool command ไม่ตรงคำขอนี้";
const std::string kRuntime = "Server runtime command ไม่รองรับ";

TEST(CodePolicy, AcknowledgementSequence) {
  PolicyRun run;
  EXPECT_EQ(run.apply(ack("CODE_GENERATION_STARTED")), "ok");
  EXPECT_TRUE(run.state.ack_accepted);
  EXPECT_FALSE(run.state.code_authorized);
  EXPECT_EQ(run.apply(ack("CODE_GENERATION_STARTED")), kAckMismatch);  // a second generation start
  Json authorized = ack("AUTHORIZED_CODE_STARTED");
  authorized["runtime_command"] = "STOP_OWNED_PROJECT_RUN";
  EXPECT_EQ(run.apply(authorized), "ok");
  EXPECT_TRUE(run.state.code_authorized);
  // The refused second generation start adds nothing, and the authorization adds two entries
  // because its stop command is handed over first.
  EXPECT_EQ(run.handed, (std::vector<std::string>{"accepted", "stop", "accepted"}));
  EXPECT_EQ(run.apply(ack("AUTHORIZED_CODE_STARTED")), kAckMismatch);  // a third
  EXPECT_EQ(run.apply(consent()), kConsentMismatch);                   // nothing after authorization
}

TEST(CodePolicy, SingleEventRules) {
  // The handed list is compared as well as the message, so a refused record is also shown to have
  // reached no callback.
  struct Case {
    const char* name;
    Json policy;
    std::string expected;
    std::vector<std::string> handed;
  };
  Json gen_with_command = ack("CODE_GENERATION_STARTED");
  // A null still counts as a command being present. Here the reason forbids any command, while
  // null_command below gets as far as the check of its value and fails with the other message.
  gen_with_command["runtime_command"] = nullptr;
  Json other_command = ack("AUTHORIZED_CODE_STARTED");
  other_command["runtime_command"] = "RESTART";
  Json null_command = ack("AUTHORIZED_CODE_STARTED");
  null_command["runtime_command"] = nullptr;
  Json float_version = ack("AUTHORIZED_CODE_STARTED");
  // The number is dumped as 1.0 and so is still a float after the trip through text.
  float_version["schema_version"] = 1.0;
  Json long_id = ack("AUTHORIZED_CODE_STARTED");
  // Lengths 129 and 128 stand on the two sides of the limit.
  long_id["request_id"] = std::string(129, 'a');
  Json max_id = ack("AUTHORIZED_CODE_STARTED");
  max_id["request_id"] = std::string(128, 'a');
  Json space_id = ack("AUTHORIZED_CODE_STARTED");
  space_id["request_id"] = "a b";
  Json slash_id = ack("AUTHORIZED_CODE_STARTED");
  slash_id["request_id"] = "a/b";
  Json other_session = ack("AUTHORIZED_CODE_STARTED");
  // Differs from the request's "s" only in case, which shows that ids are compared exactly.
  other_session["session_id"] = "S";
  Json consent_other_binding = consent();
  consent_other_binding["execution_binding"] = "eb-2";
  Json consent_v3 = consent();
  consent_v3["schema_version"] = 3;
  const std::vector<Case> cases = {
      {"generation_with_command", gen_with_command, kAckMismatch, {}},
      {"unsupported_command", other_command, kRuntime, {}},
      {"null_command", null_command, kRuntime, {}},
      {"float_schema_version", float_version, kAckMismatch, {}},
      {"request_id_129", long_id, kAckMismatch, {}},
      {"request_id_128", max_id, "ok", {"accepted"}},
      {"request_id_space", space_id, kAckMismatch, {}},
      {"request_id_slash", slash_id, kAckMismatch, {}},
      {"other_session", other_session, kAckMismatch, {}},
      {"consent", consent(), "ok", {"consent"}},
      {"consent_other_binding", consent_other_binding, kConsentMismatch, {}},
      {"consent_schema_3", consent_v3, kConsentMismatch, {}},
  };
  for (const auto& c : cases) {
    PolicyRun run;
    EXPECT_EQ(run.apply(c.policy), c.expected) << c.name;
    EXPECT_EQ(run.handed, c.handed) << c.name;
  }
  // Called directly because apply dumps a Json value and so could not send broken text.
  PolicyRun bad_json;
  auto r = apply_code_policy("{not json", bad_json.state, false, kChatBody, kChat, bad_json.callback);
  // ASSERT stops the test here on an unexpected success, since error() may not be read then.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Server policy JSON ไม่ถูกต้อง");
}

TEST(CodePolicy, ConsentLimitsRouteAndBody) {
  PolicyRun run;
  // An identical consent may come again; the count limits it, not its content.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run.apply(consent()), "ok");
  EXPECT_EQ(run.apply(consent()), kConsentMismatch);  // the fourth
  // The refused fourth does not count, as the counter moves only after the checks have passed.
  EXPECT_EQ(run.state.consent_requests, 3);

  PolicyRun other_route;
  EXPECT_EQ(other_route.apply(consent(), kChatBody, "/v1/intent/answer-question/stream"), kConsentMismatch);
  PolicyRun after_final;
  EXPECT_EQ(after_final.apply(consent(), kChatBody, kChat, true), kConsentMismatch);

  // Versions 1 and 4 lie just outside the accepted 2 and 3, while 2.0 and "2" have the right value
  // in the wrong type.
  for (const Json& version : {Json(1), Json(4), Json(2.0), Json("2")}) {
    Json body = kChatBody;
    body["native_code_web_version"] = version;
    PolicyRun r;
    EXPECT_EQ(r.apply(consent(), body), kConsentMismatch) << version;
  }
  // A missing project id on both sides matches.
  Json body = kChatBody;
  // An acknowledgement is stricter: same_text wants a string on both sides, so a pair without
  // project ids would fail there.
  body.erase("project_id");
  Json c = consent();
  c.erase("project_id");
  PolicyRun missing;
  EXPECT_EQ(missing.apply(c, body), "ok");
}

TEST(CodePolicy, CallbackErrorForStopEndsBeforeAnyFlagIsSet) {
  StreamPolicyState state;
  // Fails for the stop event alone, so the error can come only from the first of the two callbacks
  // an authorization with a command makes.
  StreamCallback refuse_stop = [](StreamEvent e) -> std::expected<void, core::ApiError> {
    if (std::holds_alternative<StopOwnedProjectRun>(e))
      return std::unexpected(core::unknown_outcome_error("PAGE_CLOSED", "x"));
    return {};
  };
  Json a = ack("AUTHORIZED_CODE_STARTED");
  a["runtime_command"] = "STOP_OWNED_PROJECT_RUN";
  auto r = apply_code_policy(a.dump(), state, false, kChatBody, kChat, refuse_stop);
  ASSERT_FALSE(r);
  // The callback's own error comes back unchanged instead of being wrapped as a policy error.
  EXPECT_EQ(r.error().code, "PAGE_CLOSED");
  EXPECT_FALSE(state.ack_accepted);
  EXPECT_FALSE(state.code_authorized);
}

TEST(StreamAck, RequestObjectComesFromTheRoute) {
  // Wraps the same object that the chat route sends bare, so each body must fail on the other's
  // route.
  const Json repair_body = {{"request", kChatBody}};
  EXPECT_TRUE(check_stream_ack(ack("AUTHORIZED_CODE_STARTED"), repair_body, kRepair));
  EXPECT_FALSE(check_stream_ack(ack("AUTHORIZED_CODE_STARTED"), kChatBody, kRepair));  // no "request"
  EXPECT_FALSE(check_stream_ack(ack("AUTHORIZED_CODE_STARTED"), repair_body, kChat));
  EXPECT_FALSE(
      check_stream_ack(ack("AUTHORIZED_CODE_STARTED"), kChatBody, "/v1/intent/answer-question/stream"));
  Json empty_id = kChatBody;
  // Both sides agree on the empty id, so the comparison alone would pass; the check for emptiness
  // has to refuse it.
  empty_id["client_request_id"] = "";
  Json a = ack("AUTHORIZED_CODE_STARTED");
  a["client_request_id"] = "";
  EXPECT_FALSE(check_stream_ack(a, empty_id, kChat));
  Json empty_project = kChatBody;
  empty_project["project_id"] = "";
  Json b = ack("AUTHORIZED_CODE_STARTED");
  b["project_id"] = "";
  EXPECT_TRUE(check_stream_ack(b, empty_project, kChat));
}

TEST(StreamDiagnostics, TimeoutRecordAndMessage) {
  // Upper-case hex digits are accepted and come back as written.
  const std::string upper = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
  Json body = {{"request", {{"client_request_id", upper}}}};
  // The elapsed 660004 ms appear only in the record, while the message takes its 660 seconds from
  // the initial timeout.
  core::ApiError e = stream_diagnostic(body, "/v1/health/repair/stream", std::chrono::seconds(660),
                                       std::chrono::milliseconds(660'004), true, 3);
  EXPECT_EQ(e.code, "STREAM_TIMEOUT");
  EXPECT_EQ(e.outcome, "unknown");
  EXPECT_FALSE(e.status);
  EXPECT_EQ(e.message,
            "Desktop หยุดรอ stream เมื่อครบ 660 วินาที และยังไม่ได้รับ policy ปลดเวลา; รับ preview 3 chunks · "
            "ไม่มี automatic retry · Client Request ID: " +
                upper);
  // Members stand in name order in the canonical text, not in the order the code adds them.
  EXPECT_EQ(
      core::canonical(*e.body),
      R"({"client_request_id":")" + upper +
          R"(","transport_diagnostic":{"authority":"DESKTOP_STREAM_DIAGNOSTIC","code_policy_received":false,)"
          R"("elapsed_ms":660004,"initial_timeout_ms":660000,"preview_chunks":3,"provider_outcome":"unknown",)"
          R"("server_ack_received":true}})");

  // A 32-character id without dashes gives null and no suffix; on the chat route the body itself holds it.
  Json chat = {{"client_request_id", "0123456789abcdef0123456789abcdef"}};
  core::ApiError f =
      stream_diagnostic(chat, kChat, std::chrono::seconds(660), std::chrono::milliseconds(1), false, 0);
  EXPECT_TRUE(f.message.ends_with("รับ preview 0 chunks · ไม่มี automatic retry"));
  EXPECT_TRUE((*f.body)["client_request_id"].is_null());
}

TEST(StreamDiagnostics, DisconnectionTakesTheIdFromRequestWheneverPresent) {
  const std::string id = "0a1b2c3d-4e5f-6789-abcd-ef0123456789";
  // The outer id is not in the 36-character form, so choosing it by mistake would give null.
  Json with_request = {{"request", {{"client_request_id", id}}}, {"client_request_id", "other"}};
  core::ApiError e = disconnection_diagnostic(with_request, std::chrono::milliseconds(12), false, 2);
  EXPECT_EQ(e.code, "DISCONNECTED");
  EXPECT_EQ(e.message, "SSE ขาดช่วงก่อน final receipt; partial เป็น preview ไม่มี retry");
  EXPECT_EQ(core::canonical(*e.body),
            R"({"client_request_id":")" + id +
                R"(","transport_diagnostic":{"authority":"DESKTOP_STREAM_DIAGNOSTIC","elapsed_ms":12,)"
                R"("final_receipt_received":false,"preview_chunks":2,"provider_outcome":"unknown",)"
                R"("server_ack_received":false}})");
  // A "request" that is present wins even when it is not an object, so the valid outer id goes
  // unused.
  Json request_not_object = {{"request", 5}, {"client_request_id", id}};
  EXPECT_TRUE(
      (*disconnection_diagnostic(request_not_object, {}, false, 0).body)["client_request_id"].is_null());
}

}  // namespace
}  // namespace kovra::api
