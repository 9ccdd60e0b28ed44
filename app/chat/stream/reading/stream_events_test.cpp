// What each event of a chat stream does to the page's channel, the preview and the work beside the
// stream.
#include "app/chat/stream/reading/stream_events.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace kovra::app {
namespace {

using core::Json;

// Records what the handlers send to the page, so the tests can compare whole messages. The members
// depend on their order: the link's callback uses the mutex and the list, and the channel is built
// from the link, so each must be declared after what it uses.
class ChatStreamEvents : public ::testing::Test {
 protected:
  // The sink holds plain pointers to the fixture's channel and flags, which live as long as the
  // sink does.
  ChatStreamEvents() {
    sink_.runs = std::make_shared<Runs>();
    sink_.project_id = "project-a";
    sink_.channel = &channel_;
    sink_.broker_stop = &broker_stop_;
    sink_.consent_start = &consent_start_;
    sink_.stream_id = "stream-1";
  }
  // Returns a copy made under the lock, so a test's checks never read the list while the callback
  // appends to it.
  std::vector<Json> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  std::mutex mutex_;
  std::vector<Json> messages_;
  std::shared_ptr<platform::shell::PageLink> link_ =
      platform::shell::make_recording_link([this](std::string_view entry) {
        // Parsing happens before the lock is taken, so the mutex covers just the append.
        const Json parsed = Json::parse(entry);
        std::lock_guard lock(mutex_);
        // Entries of another shape are skipped, so the counts and the last message in the tests
        // refer to channel messages alone.
        if (parsed[0] == 1 && parsed[2].contains("message")) messages_.push_back(parsed[2]["message"]);
      });
  platform::shell::Channel channel_{link_, 7,
                                    platform::shell::make_invocation(link_, 1, "api_stream", {}).generation};
  StreamFlag broker_stop_;
  StreamFlag consent_start_;
  ChatStreamSink sink_;
};

TEST_F(ChatStreamEvents, DeltasAreNumberedFromZeroAndStartedCarriesTheNextNumber) {
  ASSERT_TRUE(on_chat_stream_event(sink_, api::Started{}));
  ASSERT_TRUE(on_chat_stream_event(sink_, api::TextDelta{"ก"}));
  ASSERT_TRUE(on_chat_stream_event(sink_, api::TextDelta{"ข"}));
  // "started" shows 0 without using it up, the first delta takes 0 and the second takes 1.
  EXPECT_EQ(messages(), (std::vector<Json>{
                            {{"streamId", "stream-1"}, {"sequence", 0}, {"event", "started"}},
                            {{"streamId", "stream-1"}, {"sequence", 0}, {"event", "delta"}, {"text", "ก"}},
                            {{"streamId", "stream-1"}, {"sequence", 1}, {"event", "delta"}, {"text", "ข"}},
                        }));
  EXPECT_TRUE(sink_.preview.empty());  // this turn keeps no preview
}

TEST_F(ChatStreamEvents, CodePolicyEventsRaiseTheFlagsAndReportTheirStage) {
  ASSERT_TRUE(on_chat_stream_event(sink_, api::CodePolicyAccepted{}));
  EXPECT_TRUE(broker_stop_.is_raised());
  EXPECT_FALSE(consent_start_.is_raised());
  EXPECT_EQ(messages().back()["stage"], "code_receiving");

  // The fixture's flag is already raised and cannot go back, so a fresh one is needed to prove
  // that the consent event raises it too.
  StreamFlag other_stop;
  sink_.broker_stop = &other_stop;
  // The earlier progress message is still in the list, so an unchanged count is what shows that
  // the consent event reports nothing.
  const std::size_t before = messages().size();
  ASSERT_TRUE(on_chat_stream_event(sink_, api::CodeWebConsentRequested{}));
  EXPECT_TRUE(other_stop.is_raised());
  EXPECT_TRUE(consent_start_.is_raised());
  EXPECT_EQ(messages().size(), before);
}

// The stop order reaches only a running program of the request's project; without one the turn goes on
// and nothing is reported.
TEST_F(ChatStreamEvents, ARuntimeStopStopsTheProjectsRunningProgram) {
  // The registry has no active run yet: the handler succeeds, stores no stopped run and sends
  // nothing.
  ASSERT_TRUE(on_chat_stream_event(sink_, api::StopOwnedProjectRun{}));
  EXPECT_FALSE(sink_.stopped_run.has_value());
  EXPECT_TRUE(messages().empty());

  // The run entry shares this flag, so the test sees the stop request through its own pointer.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (*sink_.runs->lock())->active = ActiveRun{"run-9", "project-a", flag, Action::Run};
  ASSERT_TRUE(on_chat_stream_event(sink_, api::StopOwnedProjectRun{}));
  ASSERT_TRUE(sink_.stopped_run.has_value());
  EXPECT_EQ(sink_.stopped_run->run_id, "run-9");
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(messages().back()["stage"], "runtime_stopping");
}

TEST_F(ChatStreamEvents, AClosedChannelEndsTheStreamOnlyForStreamMessages) {
  channel_.close();
  // The handler does not look at how the progress report went, so a closed channel leaves this
  // event successful.
  EXPECT_TRUE(on_chat_stream_event(sink_, api::CodePolicyAccepted{}));
  // A delta has to reach the page, so the refused send comes back as the handler's error.
  auto failed = on_chat_stream_event(sink_, api::TextDelta{"x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "RENDERER_CLOSED");
  EXPECT_EQ(failed.error().message, kRendererClosed);
  EXPECT_EQ(failed.error().outcome, "unknown");
}

// The repair stream shows the page nothing but progress: text is dropped, the code policy stops the
// broker, and the stop order reaches the project's running program as in the chat stream.
TEST_F(ChatStreamEvents, TheRepairStreamRelaysNoTextAndStopsTheBrokerAndTheRun) {
  // Shares the fixture's registry, channel and broker flag but has its own stopped_run, which
  // starts empty.
  RepairStreamSink repair{.runs = sink_.runs, .project_id = "project-a", .channel = &channel_,
                          .broker_stop = &broker_stop_};
  ASSERT_TRUE(on_repair_stream_event(repair, api::Started{}));
  ASSERT_TRUE(on_repair_stream_event(repair, api::TextDelta{"ก"}));
  // In the chat stream this event raises the broker flag; here it falls through to the plain
  // success return, so the flag must still be down below.
  ASSERT_TRUE(on_repair_stream_event(repair, api::CodeWebConsentRequested{}));
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(broker_stop_.is_raised());
  ASSERT_TRUE(on_repair_stream_event(repair, api::CodePolicyAccepted{}));
  EXPECT_TRUE(broker_stop_.is_raised());
  EXPECT_EQ(messages().back()["stage"], "code_receiving");

  auto flag = std::make_shared<std::atomic<bool>>(false);
  (*sink_.runs->lock())->active = ActiveRun{"run-3", "project-a", flag, Action::Run};
  // The run's project matches the sink's "project-a", so the stop reaches run-3 and the result
  // lands in the repair sink, not in the chat sink.
  ASSERT_TRUE(on_repair_stream_event(repair, api::StopOwnedProjectRun{}));
  ASSERT_TRUE(repair.stopped_run.has_value());
  EXPECT_EQ(repair.stopped_run->run_id, "run-3");
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(messages().back()["stage"], "runtime_stopping");
}

}  // namespace
}  // namespace kovra::app
