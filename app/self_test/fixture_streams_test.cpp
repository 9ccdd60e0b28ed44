/*
 * Drives the scripted streams through recording, cancelling, refusing and throwing send callbacks
 * and checks what is sent, what is returned and what stays registered. The streams play on the
 * test's own thread, so a callback can act in the middle of a stream at a known delta, without a
 * second thread or timing luck. Most tests go through the registry; a cancel set before the start
 * calls the player directly with its own flag.
 */
#include "app/self_test/fixture_streams.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "app/states.hpp"

namespace kovra::app {
namespace {

// Written as one literal, apart from the escaped chunks it is compared with, so a wrong byte in
// either shows up.
const std::string kSample = "ภาษาไทย 👩🏽‍💻\n  Rust";

// A report path being present is what enables the fixture; the stream code does not open it.
Smoke self_test() {
  Smoke smoke;
  smoke.report_path = "/tmp/unused-report.json";
  return smoke;
}

// The callback from send() keeps a pointer to its recorder, so the recorder must outlive the
// stream and must not be moved meanwhile.
struct Recorder {
  std::vector<core::OrderedJson> messages;
  FixtureSend send() {
    return [this](const core::OrderedJson& m) {
      messages.push_back(m);
      return true;
    };
  }
};

// The 64 and 65 byte ids sit on either side of the length limit; the others try characters outside
// the permitted set and the empty id.
TEST(FixtureStreams, StreamIdsAndScenarioNames) {
  const std::string letters64(64, 'a');
  struct Case {
    std::string id;
    bool valid;
  };
  for (const Case& c : {Case{letters64, true}, Case{"smoke-burst-01", true}, Case{letters64 + "a", false},
                        Case{"a_b", false}, Case{"a.b", false}, Case{"", false}, Case{"ไทย", false}}) {
    EXPECT_EQ(valid_stream_id(c.id), c.valid) << c.id;
  }
  EXPECT_TRUE(fixture_scenario("burst").has_value());
  EXPECT_FALSE(fixture_scenario("Burst").has_value());
  EXPECT_FALSE(fixture_scenario("").has_value());
}

TEST(FixtureStreams, TheFourChunksCarryTheSampleWithTheCutInsideTheEmoji) {
  std::string joined;
  // Thai letters take three bytes each in UTF-8: four make 12, while three, a blank and the
  // four-byte WOMAN make 14. Skin tone, joiner and computer make 4 + 3 + 4 = 11, and the last
  // chunk is 7 ASCII bytes, 44 in all.
  const std::size_t sizes[] = {12, 14, 11, 7};
  for (std::uint64_t k = 0; k < 4; ++k) {
    EXPECT_EQ(fixture_chunk(k).size(), sizes[k]) << k;
    EXPECT_EQ(fixture_chunk(k + 4), fixture_chunk(k));
    joined += fixture_chunk(k);
  }
  EXPECT_EQ(joined, kSample);
  EXPECT_EQ(joined.size(), 44u);
  // Chunk 1 ends with the first code point of the emoji, chunk 2 starts with the skin tone.
  EXPECT_EQ(fixture_chunk(1).substr(10), "\xF0\x9F\x91\xA9");
  EXPECT_EQ(fixture_chunk(2).substr(0, 4), "\xF0\x9F\x8F\xBD");
}

TEST(FixtureStreams, BurstSendsNumberedChunksThenCompleteAndLeavesNothingLive) {
  Streams streams;
  Recorder recorder;
  auto summary = stream_fixture(self_test(), streams, "smoke-burst", "burst", recorder.send());
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->terminal, "complete");
  EXPECT_EQ(summary->chunks, 128u);
  ASSERT_EQ(recorder.messages.size(), 129u);
  for (std::uint64_t k = 0; k < 128; ++k) {
    const auto& m = recorder.messages[k];
    // Comparing the dumped text checks the member order as well as the values.
    EXPECT_EQ(m.dump(), core::OrderedJson({{"event", "delta"},
                                           {"streamId", "smoke-burst"},
                                           {"sequence", k},
                                           {"text", std::string(fixture_chunk(k))}})
                            .dump());
  }
  EXPECT_EQ(recorder.messages.back().dump(),
            R"({"event":"complete","streamId":"smoke-burst","sequence":128})");
  EXPECT_EQ(fixture_summary_json(*summary).begin().key(), "terminal");
  EXPECT_EQ(*fixture_stream_count(self_test(), streams), 0u);
}

TEST(FixtureStreams, IdlePausesAtLeast180MsBetweenTheSecondAndThirdDelta) {
  Streams streams;
  Recorder recorder;
  auto summary = stream_fixture(self_test(), streams, "smoke-idle", "idle", recorder.send());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->terminal, "complete");
  EXPECT_EQ(summary->chunks, 4u);
  // The pause lies wholly between the starts of the second and third deltas, and a sleep lasts at
  // least as long as asked. Rounding down therefore cannot bring the gap below 180, and the total
  // covers that gap and more.
  EXPECT_GE(summary->max_text_gap_ms, 180u);
  EXPECT_GE(summary->total_ms, summary->max_text_gap_ms);
}

TEST(FixtureStreams, CancelTakesEffectAtTheNextPass) {
  // A cancel that arrives with the first delta, as the page sends it, and one set before the start.
  Streams streams;
  std::vector<core::OrderedJson> messages;
  // The callback sets the flag during delta 0. The player still counts that delta and sleeps, then
  // sees the flag on its next pass, so one chunk is counted and the terminal message has sequence
  // 1.
  auto summary =
      stream_fixture(self_test(), streams, "smoke-cancel", "cancel", [&](const core::OrderedJson& m) {
        messages.push_back(m);
        if (m["event"] == "delta") {
          EXPECT_TRUE(*cancel_stream(streams, "smoke-cancel"));
        }
        return true;
      });
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->terminal, "cancelled");
  EXPECT_EQ(summary->chunks, 1u);
  EXPECT_EQ(messages.back().dump(), R"({"event":"cancelled","streamId":"smoke-cancel","sequence":1})");

  // A flag that is already set stops even a burst before its first delta, but the terminal message
  // is still sent.
  std::atomic<bool> already(true);
  Recorder early;
  auto none = play_fixture_stream(FixtureScenario::Burst, "pre", already, early.send());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->chunks, 0u);
  ASSERT_EQ(early.messages.size(), 1u);
  EXPECT_EQ(early.messages[0].dump(), R"({"event":"cancelled","streamId":"pre","sequence":0})");
  EXPECT_FALSE(*cancel_stream(streams, "smoke-cancel"));  // no longer live
}

// Covers three ways to fail: the scripted break, a callback that answers false and a callback that
// throws. One registry serves all three under the same id, so an entry left by one case would make
// the next be refused.
TEST(FixtureStreams, FailuresEndTheStreamAndFreeTheRegistry) {
  struct Case {
    const char* scenario;
    FixtureSend send;
    std::string_view message;
    std::size_t deltas_seen;
  };
  std::size_t seen = 0;
  auto counting = [&seen](const core::OrderedJson&) {
    ++seen;
    return true;
  };
  // The burst callback counts before it answers, so the third, refused delta is included in the 3.
  // The throwing one never counts, hence 0.
  const Case cases[] = {
      {"disconnect", counting, kFixtureDisconnect, 2},
      {"burst", [&seen](const core::OrderedJson&) { return ++seen < 3; }, kFixtureChannelClosed, 3},
      {"idle", [](const core::OrderedJson&) -> bool { throw std::runtime_error("boom"); },
       kFixtureWorkerFailed, 0},
  };
  Streams streams;
  for (const Case& c : cases) {
    seen = 0;
    auto outcome = stream_fixture(self_test(), streams, "broken", c.scenario, c.send);
    ASSERT_FALSE(outcome.has_value()) << c.scenario;
    EXPECT_EQ(outcome.error(), c.message);
    EXPECT_EQ(seen, c.deltas_seen) << c.scenario;
    EXPECT_EQ(*fixture_stream_count(self_test(), streams), 0u);
  }
}

TEST(FixtureStreams, RefusalsBeforeAnythingIsSent) {
  Streams streams;
  Recorder recorder;
  struct Case {
    Smoke smoke;
    std::string id, scenario;
    std::string_view message;
  };
  // Each case breaks one condition and keeps the other two valid, so the expected message can come
  // only from that check.
  const Case cases[] = {
      {Smoke{}, "smoke-burst", "burst", kFixtureNotEnabled},
      {self_test(), "bad id", "burst", kInvalidFixtureId},
      {self_test(), "smoke-x", "Burst", kUnknownFixture},
  };
  for (const Case& c : cases) {
    auto outcome = stream_fixture(c.smoke, streams, c.id, c.scenario, recorder.send());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.message);
  }
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_EQ(fixture_stream_count(Smoke{}, streams).error(), kFixtureNotEnabled);
  EXPECT_FALSE(*cancel_stream(streams, "smoke-burst"));  // answers outside a self-test too
}

TEST(FixtureStreams, OneLiveStreamAtATime) {
  Streams streams;
  std::optional<std::expected<FixtureSummary, std::string>> second;
  std::optional<std::uint64_t> count_while_live;
  // The second start is made from inside the first stream's callback, when the first is certain to
  // be live. The test on second limits this to the first message.
  auto first = stream_fixture(self_test(), streams, "first", "idle", [&](const core::OrderedJson&) {
    if (!second) {
      Recorder other;
      second = stream_fixture(self_test(), streams, "second", "burst", other.send());
      count_while_live = *fixture_stream_count(self_test(), streams);
    }
    return true;
  });
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error(), kFixtureAlreadyRunning);
  EXPECT_EQ(count_while_live, 1u);
  // The id refused before is accepted now, which shows that the refusal left no entry and the
  // first stream removed its own.
  Recorder after;
  EXPECT_TRUE(stream_fixture(self_test(), streams, "second", "burst", after.send()).has_value());
}

TEST(FixtureStreams, BrokenRegistryIsAnOrdinaryError) {
  Streams streams;
  // An exception that leaves the scope while the lock is held makes the registry unusable: later
  // locks fail, and each function must return that as an error instead of throwing.
  try {
    auto live = streams.live.lock();
    throw std::runtime_error("fails while held");
  } catch (const std::runtime_error&) {
  }
  Recorder recorder;
  EXPECT_EQ(stream_fixture(self_test(), streams, "s", "burst", recorder.send()).error(),
            kStreamRegistryUnavailable);
  EXPECT_EQ(cancel_stream(streams, "s").error(), kStreamRegistryUnavailable);
  EXPECT_EQ(fixture_stream_count(self_test(), streams).error(), kStreamRegistryUnavailable);
}

}  // namespace
}  // namespace kovra::app
