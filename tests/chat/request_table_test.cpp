// Every way a posted request ends removes its entry from the table, and the requests the gate
// refuses never reach the network.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/chat/admission/admission.hpp"
#include "core/ids.hpp"
#include "tests/chat/harness.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;
using fixture::Reply;
using namespace std::chrono_literals;

// A route the page may post to, so a failure in these tests comes from what the case changes and
// not from the route check.
constexpr const char* kPollRoute = "/v1/desktop/code-web/poll";

// Waits until the condition holds (the test's own time-out ends a wait that never does).
template <typename F>
void wait_until(F condition) {
  while (!condition()) std::this_thread::sleep_for(5ms);
}

// Runs posts through the real dispatcher and checks what remains in the native request table
// afterwards. post() waits for the reply; tests that must act while a request is in flight use
// start() on the page, wait until the service has recorded the request, and collect the reply
// later.
class RequestTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    page_ = std::make_unique<ChatPage>(service_.origin());
  }
  // Two identities are in play: id is the request's own, which cancel_api_request names, while
  // call numbers the page's call and its progress.
  std::pair<bool, Json> post(const std::string& id, const std::string& route, Json body) {
    const std::uint64_t call = ++call_;
    return page_->call(call, "api_post", post_args(id, route, std::move(body), call));
  }

  // Declared before page_, so the page is destroyed first, while the service still exists.
  fixture::FixtureService service_;
  std::unique_ptr<ChatPage> page_;
  std::uint64_t call_ = 0;
};

TEST_F(RequestTable, EveryEndOfAPostedRequestLeavesTheTableEmpty) {
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
    // Compared only for the cases that fail.
    std::string code;
  };
  Reply dropped;
  // The connection ends before any response head, which the client must report as NETWORK and not
  // as an HTTP error.
  dropped.drop_before_head = true;
  const Case cases[] = {
      {"success", Reply::json(200, R"({"command":"NONE"})"), true, ""},
      {"service error", Reply::json(500, R"({"error":{"code":"X","message":"m"}})"), false, "HTTP_ERROR"},
      {"network error", dropped, false, "NETWORK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reply(kPollRoute, c.reply);
    const auto [ok, value] = post(core::new_uuid_v4(), kPollRoute, Json{{"cursor", 1}});
    EXPECT_EQ(ok, c.ok) << value.dump();
    if (!c.ok) {
      EXPECT_EQ(value["code"], c.code);
    } else {
      EXPECT_EQ(value["body"], Json::parse(R"({"command":"NONE"})"));
      // Only the native side's generation members were added to the page's body.
      const Json sent = Json::parse(service_.requests().back().body);
      EXPECT_EQ(sent["cursor"], 1);
      EXPECT_TRUE(sent.contains("provider") && sent.contains("model") && sent.contains("provider_key"));
      // This route reports no context_request stage, unlike an analysis, because it sends only the
      // one request.
      EXPECT_EQ(page_->stages(call_), (std::vector<std::string>{"sending_request", "result_received"}));
    }
    // Checked inside the loop, so an entry left behind is reported under the case that left it.
    EXPECT_EQ(page_->active_requests(), 0u);
  }
}

TEST_F(RequestTable, ACancelBeforeTheRequestRefusesItAndSendsNothing) {
  const std::string id = core::new_uuid_v4();
  // No request has this id yet. The cancel still succeeds and is remembered, so the post that
  // follows under the same id is refused.
  const std::uint64_t cancel_call = ++call_;
  EXPECT_TRUE(page_->call(cancel_call, "cancel_api_request", Json{{"requestId", id}}).first);
  const auto [ok, error] = post(id, kPollRoute, Json::object());
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "CANCELLED");
  EXPECT_EQ(error["message"], "ยกเลิกก่อนส่งคำขอ");
  EXPECT_EQ(error["outcome"], "not_sent");
  // Empty means that neither the post nor the early cancel produced any traffic.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(page_->active_requests(), 0u);
}

TEST_F(RequestTable, ACancelDuringTheRequestEndsItLocally) {
  Reply hanging;
  // The service records the request but sends no response head, which keeps it in flight until the
  // cancel.
  hanging.hang_before_head = true;
  service_.reply(kPollRoute, hanging);
  const std::string id = core::new_uuid_v4();
  const std::uint64_t call = ++call_;
  page_->start(call, "api_post", post_args(id, kPollRoute, Json::object(), call));
  // Without this wait the cancel could overtake the post and take the path for a cancel before the
  // request, which ends with the same CANCELLED code.
  wait_until([&] { return !service_.requests().empty(); });
  const std::uint64_t cancel_call = ++call_;
  EXPECT_TRUE(page_->call(cancel_call, "cancel_api_request", Json{{"requestId", id}}).first);
  const auto [ok, error] = page_->reply(call);
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["code"], "CANCELLED");
  EXPECT_EQ(page_->active_requests(), 0u);
  // Only the chat stream is also cancelled at the service.
  for (const auto& request : service_.requests()) EXPECT_NE(request.path, "/v1/requests/cancel");
}

TEST_F(RequestTable, ACancelledChatStreamIsAlsoCancelledAtTheService) {
  service_.reply("/v1/requests/cancel", Reply::json(200, R"({"cancelled":true})"));
  const std::string id = "{" + core::new_uuid_v4() + "}";  // stored and reported exactly as passed
  // Registers the entry directly, with no stream behind it, so the only request the service can
  // record is the cancel itself.
  auto admitted = register_api_request(page_->states.api, id, "/v1/chat/completions/stream", Json::object());
  ASSERT_TRUE(admitted.has_value());
  const std::uint64_t call = ++call_;
  const auto [ok, value] = page_->call(call, "cancel_api_request", Json{{"requestId", id}});
  EXPECT_TRUE(ok);
  EXPECT_TRUE(value.is_null());
  // The local token fires as well; telling the service does not replace ending the request here.
  EXPECT_TRUE(admitted->cancel.is_cancelled());
  const auto requests = service_.requests();  // a copy: the service keeps recording
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.path, "/v1/requests/cancel");
  // The id must arrive with its braces, since a normalised one would not match the id the stream
  // was sent under.
  EXPECT_EQ(Json::parse(sent.body), (Json{{"request_id", id}}));
  EXPECT_TRUE(sent.header("x-api-key").has_value());
  // The entry stays until the request lets go of it.
  EXPECT_EQ(page_->active_requests(), 1u);
}

TEST_F(RequestTable, ARequestWhosePageIsGoneStillLeavesTheTable) {
  service_.reply(kPollRoute, Reply::json(200, "{}"));
  // A call of a page that has been replaced: its channel and reply go nowhere.
  auto invocation = platform::shell::make_invocation(
      page_->link, 1, "api_post", post_args(core::new_uuid_v4(), kPollRoute, Json::object(), 1));
  // The raised number no longer matches the page's, and the reply is rebuilt below because it
  // carries a generation of its own.
  invocation.generation += 1;
  invocation.reply = platform::shell::Reply(page_->link, 1, invocation.generation, "api_post");
  ASSERT_TRUE(page_->dispatcher.dispatch(invocation));
  // Both conditions are needed: the table is also empty before the dispatched request is
  // registered, so the count alone could end the wait too early. There is no reply to wait for.
  wait_until([&] { return !service_.requests().empty() && page_->active_requests() == 0; });
  EXPECT_EQ(page_->active_requests(), 0u);
}

TEST_F(RequestTable, RefusedRequestsNeverReachTheNetwork) {
  struct Case {
    const char* name;
    std::string route;
    Json body;
    std::string message;
  };
  // The oversized body is 4,000,000 characters plus the 8 of its JSON wrapping. The native-only
  // member sits inside "nested", so a check of top-level names alone would miss it.
  const Case cases[] = {
      {"host-only route", "/v1/desktop/context/prepare", Json::object(), "API route ไม่อยู่ในขอบเขต"},
      {"stream route", "/v1/chat/completions/stream", Json::object(), "API route ไม่อยู่ในขอบเขต"},
      {"unknown route", "/v1/anything", Json::object(), "API route ไม่อยู่ในขอบเขต"},
      {"oversized body", kPollRoute, Json{{"t", std::string(4'000'000, 'x')}},
       "Renderer payload ไม่ถูกต้อง หรือเกินขนาด"},
      {"native-only member", kPollRoute, Json{{"nested", {{"generation", {{"effort", "high"}}}}}},
       "Renderer payload ไม่ถูกต้อง หรือมี credential/config fields"},
      {"host-only context", kPollRoute, Json{{"current_files", Json::array({"a"})}},
       "รายชื่อและเนื้อหา source ต้องมาจาก GTK WebKit host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [ok, error] = post(core::new_uuid_v4(), c.route, c.body);
    ASSERT_FALSE(ok);
    // Each refusal has the same outcome, so the message shows which check made it.
    EXPECT_EQ(error["message"], c.message);
    EXPECT_EQ(error["outcome"], "not_sent");
  }

  // Eight requests wait at the service; the ninth is refused at admission.
  Reply hanging;
  hanging.hang_before_head = true;
  service_.reply(kPollRoute, hanging);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(core::new_uuid_v4());
    const std::uint64_t call = ++call_;
    page_->start(call, "api_post", post_args(ids.back(), kPollRoute, Json::object(), call));
  }
  // All eight must be in flight before the ninth is posted. The exact count also covers the six
  // refusals above: had one been sent, the total would end at nine.
  wait_until([&] { return service_.requests().size() == 8; });
  const auto [ok, error] = post(core::new_uuid_v4(), kPollRoute, Json::object());
  ASSERT_FALSE(ok);
  EXPECT_EQ(error["message"], "มีคำขอหรือหน้าต่างตั้งค่าที่ยังทำงานอยู่");
  EXPECT_EQ(service_.requests().size(), 8u);
  // The service never answers these requests, so each is cancelled by its id; the wait below then
  // shows that the table drains from full to empty.
  for (const std::string& id : ids) {
    const std::uint64_t call = ++call_;
    page_->call(call, "cancel_api_request", Json{{"requestId", id}});
  }
  wait_until([&] { return page_->active_requests() == 0; });
}

}  // namespace
}  // namespace kovra::app::testing
