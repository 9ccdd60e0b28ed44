// The probe_question command through the real dispatcher, in fixture mode against the loopback
// question provider: the channel's numbering, the reply, the refusals before anything is sent, and
// the request table left as it was.
#include <gtest/gtest.h>

#include <string>

#include "app/api/credentials.hpp"
#include "app/chat/admission/admission.hpp"
#include "app/probe/probe_question.hpp"
#include "core/ids.hpp"
#include "tests/chat/harness.hpp"
#include "tests/fixture_service/question_provider.hpp"

namespace kovra::app::testing {
namespace {

using core::Json;

// Each test gets its own fixture service with the question provider on it, and a page whose probe
// commands point at that same origin. Calls go in through the page's dispatcher, and what left the
// process is read back from the service's recorded requests. Profile and effort are settings
// rather than call arguments, so a test changes them in the shared state between calls.
class ProbeQuestion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    fixture::serve_question_provider(service_);
    // The service must be running by now, because both the page and the probe commands take its
    // origin.
    page_ = std::make_unique<ChatPage>(service_.origin());
    register_probe_commands(page_->dispatcher, service_.origin());
    set_profile("zai", "high");
  }
  // The handle from lock_api is a local, so it is given up on return, before the test makes its
  // next call.
  void set_profile(const std::string& profile, const std::string& effort) {
    auto inner = *lock_api(*page_->states.api);
    inner->settings.profile = profile;
    inner->settings.effort = effort;
  }
  // A null protocol leaves the member out altogether, so the default exercises an absent protocol.
  // The channel must be the number the test later reads stream messages from.
  Json args(const std::string& question, std::uint64_t channel, Json protocol = nullptr,
            std::string id = core::new_uuid_v4()) {
    Json out = {{"requestId", id}, {"question", question}, {"onEvent", {{"__kovraChannel", channel}}}};
    if (!protocol.is_null()) out["protocol"] = protocol;
    return out;
  }

  fixture::FixtureService service_;
  std::unique_ptr<ChatPage> page_;
};

TEST_F(ProbeQuestion, StreamsNumberedDeltasAndRepliesWithTheAnswerAndTiming) {
  // Chosen here rather than by default because the started message must carry it as streamId.
  const std::string id = core::new_uuid_v4();
  auto [ok, reply] = page_->call(1, "probe_question", args("Why?", 1, nullptr, id));
  ASSERT_TRUE(ok) << reply.dump();
  // Comparing the whole text also fails on a member too many, which single lookups would miss.
  EXPECT_EQ(reply["body"].dump(),
            R"({"answer":"Loopback answer in two parts.","effort":"high","finishReason":"stop","model":)"
            R"("glm-5.3-flash","providerAttempts":1,"usage":{"completion_tokens":7,"prompt_tokens":12,)"
            R"("total_tokens":19}})");
  EXPECT_EQ(reply["timing"]["requestProtocol"], "auto");  // no protocol given
  EXPECT_FALSE(reply["timing"].contains("cadence"));
  const std::vector<Json> messages = page_->stream_messages(1);
  // One started message and two deltas. The deltas count from 0 by themselves, so started and the
  // first delta both carry sequence 0.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].dump(), R"({"event":"started","sequence":0,"streamId":")" + id + R"(","text":null})");
  EXPECT_EQ(messages[1]["sequence"], 0);
  EXPECT_EQ(messages[2]["sequence"], 1);
  EXPECT_EQ(messages[1]["text"].get<std::string>() + messages[2]["text"].get<std::string>(),
            reply["body"]["answer"]);
  EXPECT_EQ(service_.requests().back().path, fixture::kQuestionFixtureRoute);
  EXPECT_EQ(service_.requests().back().header("authorization"), "Bearer " + std::string(kFixtureProviderKey));
  EXPECT_EQ(page_->active_requests(), 0u);
}

TEST_F(ProbeQuestion, RefusesBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string profile;
    std::string effort;
    Json args;
    std::string code;
    std::string message;
  };
  // Each row departs in one respect from a call that would be accepted, so the code and message
  // show which rule refused it.
  const Case cases[] = {
      {"blank question", "zai", "high", args(" \n ", 2), "INVALID_INPUT", std::string(api::kQuestionBounds)},
      {"request id not a UUID", "zai", "high", args("q", 2, nullptr, "not-a-uuid"), "INVALID_INPUT",
       std::string(kRequestIdNotUuid)},
      {"another profile of the provider", "zai-53", "high", args("q", 2), "INVALID_INPUT",
       std::string(kProbeProfileRequired)},
      {"effort outside the probe", "zai", "medium", args("q", 2), "QUESTION_PROBE",
       std::string(api::kQuestionProfileOnly)},
  };
  std::uint64_t call = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_profile(c.profile, c.effort);
    auto [ok, reply] = page_->call(++call, "probe_question", c.args);
    ASSERT_FALSE(ok);
    EXPECT_EQ(reply["code"], c.code);
    EXPECT_EQ(reply["message"], c.message);
    EXPECT_EQ(reply["outcome"], "not_sent");
    EXPECT_EQ(page_->active_requests(), 0u);
  }
  // Checked once after the loop, so a request sent by any row fails here.
  EXPECT_TRUE(service_.requests().empty());

  // The last row left the effort at medium, which would be a second reason to refuse. This refusal
  // is a plain string without code or outcome, so it does not fit the table.
  set_profile("zai", "high");
  auto [ok, reply] = page_->call(++call, "probe_question", args("q", 3, "http2"));
  ASSERT_FALSE(ok);
  EXPECT_NE(reply.get<std::string>().find("protocol"), std::string::npos);
}

TEST_F(ProbeQuestion, CancelDuringTheStreamEndsWithTheSharedCancellation) {
  fixture::QuestionProviderScript slow;
  slow.pieces = {fixture::provider_content("first"), fixture::provider_content("late")};
  // Keeps the answer unfinished long enough for the cancel to arrive.
  slow.pause = std::chrono::milliseconds(1500);
  fixture::serve_question_provider(service_, slow);
  const std::string id = core::new_uuid_v4();
  // start does not wait for the reply; reply(4) collects it after the cancel, which finds the
  // request by the same id.
  page_->start(4, "probe_question", args("q", 4, "http1", id));
  page_->wait_for_stream_messages(4, 1);  // "started": the provider's answer head has come
  auto [cancel_ok, cancel_reply] = page_->call(5, "cancel_api_request", Json{{"requestId", id}});
  ASSERT_TRUE(cancel_ok) << cancel_reply.dump();
  auto [ok, reply] = page_->reply(4);
  ASSERT_FALSE(ok);
  EXPECT_EQ(reply["code"], "CANCELLED");
  // The request had already reached the provider, so not_sent would be untrue here.
  EXPECT_EQ(reply["outcome"], "unknown");
  EXPECT_EQ(page_->active_requests(), 0u);
}

}  // namespace
}  // namespace kovra::app::testing
