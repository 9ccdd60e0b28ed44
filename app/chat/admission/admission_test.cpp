// Admission into the active-request table, the route gate in front of it and cancellation by id.
#include "app/chat/admission/admission.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/chat/admission/cancel.hpp"
#include "app/chat/posted/route_gate.hpp"
#include "core/clock.hpp"
#include "core/ids.hpp"

namespace kovra::app {
namespace {

using core::Json;

std::shared_ptr<Api> fixture_api(const core::Clock& clock) {
  auto api = *fixture_api_state("http://127.0.0.1:9");
  // The Api keeps only a pointer, so the clock has to outlive it; the tests declare the clock
  // first for that reason.
  api->clock = &clock;
  return api;
}

// The lock is a temporary that ends with this statement, so the calls that follow can take it
// again.
std::size_t table_size(Api& api) { return (*lock_api(api))->requests.size(); }

TEST(RequestAdmission, ForbiddenKeysAreMemberNamesAtAnyDepth) {
  EXPECT_TRUE(has_forbidden_key(Json::parse(R"({"a":[{"b":{"model":1}}]})")));
  EXPECT_TRUE(has_forbidden_key(Json::parse(R"({"native_tool_registry_version":null})")));
  // None of these is a forbidden member name: "Model" differs in case, "model" is a value and
  // "api_key" is an array element.
  EXPECT_FALSE(has_forbidden_key(Json::parse(R"({"Model":1,"text":"model","list":["api_key"]})")));
}

TEST(RequestAdmission, RefusalsInTheirOrderLeaveTheTableUnchanged) {
  core::ManualClock clock;
  auto api = fixture_api(clock);
  const std::string id = core::new_uuid_v4();
  struct Case {
    std::string id;
    Json body;
    std::string code;
    std::string message;
  };
  // Exactly 4,000,000 bytes of compact JSON: {"t":"…"} is 8 bytes around the text.
  Json at_limit = {{"t", std::string(kMaxRequestBodyBytes - 8, 'x')}};
  // One byte past the limit: 8 bytes around 3,999,993 characters make 4,000,001.
  Json over_limit = {{"t", std::string(kMaxRequestBodyBytes - 7, 'x')}};
  // The first case has both a bad id and a bad body and expects the id message, which pins the
  // order of those two checks.
  const Case cases[] = {
      {"abc", Json::array(), "INVALID_INPUT", std::string(kRequestIdNotUuid)},
      {id, Json::array(), "INVALID_INPUT", std::string(kRendererPayloadInvalid)},
      {id, over_limit, "INVALID_INPUT", std::string(kRendererPayloadInvalid)},
      {id, Json{{"x", {{"provider_key", "k"}}}}, "INVALID_INPUT", std::string(kRendererPayloadInvalid)},
  };
  for (const Case& c : cases) {
    auto got = register_api_request(api, c.id, "/v1/intent/analyze-ai", c.body);
    // Stops the test here if the request was admitted, since error() may not be read from a result
    // that holds a value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().outcome, "not_sent");
    EXPECT_FALSE(got.error().status.has_value());
    EXPECT_FALSE(got.error().body.has_value());
  }
  EXPECT_EQ(table_size(*api), 0u);
  // Reuses the id that was just refused, so an entry left behind by a refusal would show up here
  // as busy.
  auto admitted = register_api_request(api, id, "/v1/intent/analyze-ai", at_limit);
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(table_size(*api), 1u);
}

TEST(RequestAdmission, AtMostEightAndTheExclusiveWorkflowsAlone) {
  core::ManualClock clock;
  auto api = fixture_api(clock);
  // Keeping the handles keeps the places taken. The vector moves them as it grows, and the
  // moved-from ones erase nothing.
  std::vector<RequestAdmission> held;
  for (int i = 0; i < 8; ++i) {
    auto got = register_api_request(api, core::new_uuid_v4(), "/v1/intent/analyze-ai", Json::object());
    ASSERT_TRUE(got.has_value());
    held.push_back(std::move(*got));
  }
  auto ninth = register_api_request(api, core::new_uuid_v4(), "/v1/intent/analyze-ai", Json::object());
  ASSERT_FALSE(ninth.has_value());
  EXPECT_EQ(ninth.error().message, kRequestOrSettingsBusy);
  // The same id twice, even under another route, is busy too.
  auto again = register_api_request(api, held.front().request_id, "internal:runtime", Json::object());
  EXPECT_EQ(again.error().message, kRequestOrSettingsBusy);
  // Destroying one handle brings the table from 8 entries to 7, so the next request fits.
  held.pop_back();
  // The handle is a temporary, so its entry is gone again at the end of this statement and 7
  // remain.
  EXPECT_TRUE(register_api_request(api, core::new_uuid_v4(), "/v1/intent/analyze-ai", Json::object()));
  // With 7 entries the count limit is not reached; the refusal comes from apply-plan needing an
  // empty table.
  EXPECT_EQ(
      register_api_request(api, core::new_uuid_v4(), "internal:apply-plan", Json::object()).error().message,
      kRequestOrSettingsBusy);
  held.clear();
  EXPECT_EQ(table_size(*api), 0u);

  auto rollover = register_api_request(api, core::new_uuid_v4(), "internal:rollover", Json::object());
  ASSERT_TRUE(rollover.has_value());
  // The rollover handle is still alive, so its single entry has to refuse an exclusive route and
  // an ordinary one alike.
  for (std::string_view route : {"internal:apply-plan", "/v1/intent/analyze-ai"}) {
    EXPECT_EQ(register_api_request(api, core::new_uuid_v4(), route, Json::object()).error().message,
              kRequestOrSettingsBusy);
  }
}

TEST(RequestAdmission, ClosingAndTheKeyPromptRefuseBeforeAnEarlyCancelIsUsed) {
  core::ManualClock clock;
  auto api = fixture_api(clock);
  const std::string id = core::new_uuid_v4();
  // No request with this id is in the table, so the cancel is queued for a later one.
  ASSERT_TRUE(cancel_api_request(*api, id));
  (*lock_api(*api))->app_closing = true;
  EXPECT_EQ(register_api_request(api, id, "/v1/intent/analyze-ai", Json::object()).error().message,
            kAppClosingNoNewWork);
  (*lock_api(*api))->app_closing = false;
  // The refusal while closing did not touch the queue, so the cancel is still there and is used up
  // now.
  auto cancelled = register_api_request(api, id, "/v1/intent/analyze-ai", Json::object());
  EXPECT_EQ(cancelled.error().code, "CANCELLED");
  EXPECT_EQ(cancelled.error().message, kCancelledBeforeSend);
  (*lock_api(*api))->settings_window_active = true;
  // The queue is checked before the settings window, so getting the busy message here also shows
  // that the cancel is gone.
  EXPECT_EQ(register_api_request(api, id, "/v1/intent/analyze-ai", Json::object()).error().message,
            kRequestOrSettingsBusy);
  (*lock_api(*api))->settings_window_active = false;
  EXPECT_TRUE(register_api_request(api, id, "/v1/intent/analyze-ai", Json::object()));
}

// Both cancels carry the same time. At 119 seconds the first still refuses its request; one second
// later the second has reached 120 and is pruned, so its request is admitted.
TEST(RequestCancel, EarlyCancelsLastUnder120SecondsAndAreBoundedAt256) {
  core::ManualClock clock;
  auto api = fixture_api(clock);
  const std::string early = core::new_uuid_v4();
  const std::string later = core::new_uuid_v4();
  ASSERT_TRUE(cancel_api_request(*api, early));
  ASSERT_TRUE(cancel_api_request(*api, later));
  clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(register_api_request(api, early, "/v1/intent/analyze-ai", Json::object()).error().code,
            "CANCELLED");
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(register_api_request(api, later, "/v1/intent/analyze-ai", Json::object()));

  // The queue is empty again at this point, one cancel used and the other pruned, so exactly
  // kMaxEarlyCancels new ones fit.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxEarlyCancels; ++i) {
    ids.push_back(core::new_uuid_v4());
    ASSERT_TRUE(cancel_api_request(*api, ids.back()));
  }
  EXPECT_EQ(cancel_api_request(*api, core::new_uuid_v4()).error().message, kCancelQueueFull);
  // An id that is already queued is refused as well, because the size is checked before the
  // insertion that would only renew its time.
  EXPECT_EQ(cancel_api_request(*api, ids.front()).error().message, kCancelQueueFull);
  // The id is validated before the queue is looked at, so a malformed one gets its own message
  // even when the queue is full.
  EXPECT_EQ(cancel_api_request(*api, "abc").error().message, kRequestIdInvalid);
  // All the queued cancels have the same time and expire together; cancel_api_request prunes
  // before it counts, which makes room.
  clock.advance(std::chrono::seconds(120));
  EXPECT_TRUE(cancel_api_request(*api, core::new_uuid_v4()));
}

TEST(RequestCancel, AnActiveRequestKeepsItsEntryUntilItLetsGo) {
  core::ManualClock clock;
  auto api = fixture_api(clock);
  const std::string id = core::new_uuid_v4();
  // Held in an optional so that reset() below can end the admission at a chosen moment.
  std::optional<RequestAdmission> admitted(
      *register_api_request(api, id, "/v1/intent/analyze-ai", Json::object()));
  CancelWatcher watcher = spawn_cancel_watcher(admitted->cancel);
  EXPECT_FALSE(watcher.cancelled->load());
  // This route sets no server_cancel_id, so the cancel stays local and posts nothing to the
  // service.
  ASSERT_TRUE(cancel_api_request(*api, id));
  EXPECT_TRUE(admitted->cancel.is_cancelled());
  // The flag is already set when cancel_api_request returns; the test does not have to wait for
  // it.
  EXPECT_TRUE(watcher.cancelled->load());
  EXPECT_EQ(table_size(*api), 1u);
  // A cancel that finds its request must not be queued too, or the next request with this id would
  // be refused.
  EXPECT_TRUE((*lock_api(*api))->early_cancels.empty());
  admitted.reset();
  EXPECT_EQ(table_size(*api), 0u);
}

TEST(RouteGate, PageRoutesOnlyAndTheBodyFirst) {
  core::ManualClock clock;
  auto api = fixture_api(clock);
  Sources sources(clock);
  const std::string id = core::new_uuid_v4();
  struct Case {
    std::string route;
    bool stream;
    Json body;
    std::string message;
  };
  // The chat stream route is refused without streaming and analyze-ai with it, so route and mode
  // have to match. The unknown route comes with an array and gets the payload message, so the body
  // is judged before the route.
  const Case cases[] = {
      {"/v1/chat/completions/stream", false, Json::object(), std::string(kRouteOutOfScope)},
      {"/v1/intent/analyze-ai", true, Json::object(), std::string(kRouteOutOfScope)},
      {"/v1/requests/cancel", false, Json::object(), std::string(kRouteOutOfScope)},
      {"/v1/desktop/context/prepare", false, Json::object(), std::string(kRouteOutOfScope)},
      {"/v1/health/repair-syntax/stream", true, Json::object(), std::string(kRouteOutOfScope)},
      {"/v1/nowhere", false, Json::array(), std::string(kPayloadInvalidOrTooLarge)},
      {"/v1/intent/analyze-ai", false, Json{{"model", "x"}}, std::string(kRendererPayloadInvalid)},
  };
  for (const Case& c : cases) {
    auto got = admit_route_request(api, sources, id, c.route, c.body, c.stream);
    ASSERT_FALSE(got.has_value()) << c.route;
    EXPECT_EQ(got.error().message, c.message) << c.route;
  }
  EXPECT_EQ(table_size(*api), 0u);
  // The same id passes after all those refusals, since none of them left an entry.
  EXPECT_TRUE(admit_route_request(api, sources, id, "/v1/intent/analyze-ai", Json::object(), false));
}

TEST(RouteGate, AnAutoEffortIntentNeedsItsReceipt) {
  core::ManualClock clock;
  auto api = fixture_api(clock);
  Sources sources(clock);
  // The execution_binding "b-1" is the key under which the receipt is stored further down.
  const Json intent = Json::parse(
      R"({"execution_binding":"b-1","auto_effort":{"provider":"openai","model":"m","resolved_effort":"high"}})");
  const Json body = {{"confirmed_intent", intent}};
  // No receipt is stored yet, so an otherwise acceptable body is refused.
  auto missing =
      admit_route_request(api, sources, core::new_uuid_v4(), "/v1/chat/completions/stream", body, true);
  EXPECT_EQ(missing.error().code, "SOURCE_CONTEXT_INVALID");
  EXPECT_EQ(missing.error().message, kSourceReceiptMissing);

  ASSERT_TRUE(store_source_receipt(sources, "b-1", SourceReceipt{SourceContext{}, clock.now(), intent}));
  // Same body as before under a new id; the stored receipt is the only thing that has changed.
  auto admitted =
      admit_route_request(api, sources, core::new_uuid_v4(), "/v1/chat/completions/stream", body, true);
  ASSERT_TRUE(admitted.has_value());
  // The chat stream is the one request the service is also asked to cancel.
  EXPECT_TRUE((*lock_api(*api))->requests.at(admitted->request_id).server_cancel_id.has_value());
  // The receipt vouches only for the intent's own provider and model.
  Json elsewhere = body;
  // The intent already names a provider inside auto_effort and was admitted; the same name at the
  // top level of the body is refused.
  elsewhere["provider"] = "openai";
  EXPECT_EQ(
      admit_route_request(api, sources, core::new_uuid_v4(), "/v1/chat/completions/stream", elsewhere, true)
          .error()
          .message,
      kRendererPayloadInvalid);
}

}  // namespace
}  // namespace kovra::app
