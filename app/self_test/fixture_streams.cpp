/*
 * Plays scripted text streams into a send callback and keeps the registry through which they can
 * be cancelled. A start is checked, entered in the registry with a fresh cancel flag, played on
 * the calling thread and taken out again. The registry lock is held only around the insertion and
 * the removal, so a cancel or a count can get in while the stream plays. The flag is what joins
 * the two sides: a cancel sets it and the playing loop reads it between deltas.
 */
#include "app/self_test/fixture_streams.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "app/dispatcher.hpp"
#include "app/states.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

using Clock = std::chrono::steady_clock;

// The sample text "ภาษาไทย 👩🏽💻", a line feed, two blanks and "Rust" in four chunks. The cut
// after the first code point of the emoji (WOMAN, then skin tone, joiner, PERSONAL COMPUTER) is deliberate:
// a receiver that paints each chunk as a unit breaks the sequence.
constexpr std::string_view kChunks[] = {
    "ภาษา",
    "ไทย \xF0\x9F\x91\xA9",
    "\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB",
    "\n  Rust",
};

// Slept once in the idle scenario, after the second delta, so the largest gap there comes out at
// 180 ms or more.
constexpr auto kIdlePause = std::chrono::milliseconds(180);
// Slept after each delta of the cancel scenario, which leaves time for a cancel to land; with
// none, the four pauses add up to at least 480 ms.
constexpr auto kCancelPause = std::chrono::milliseconds(120);

// Rounds down, so 1.9 ms gives 1. The steady clock does not run backwards, so the differences
// taken here are not negative before the unsigned cast.
std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Ordered JSON keeps insertion order, so a message starts with event, streamId and sequence, and a
// delta's text is appended after them.
core::OrderedJson stream_event(std::string_view event, const std::string& stream_id, std::uint64_t sequence) {
  core::OrderedJson message = core::OrderedJson::object();
  message["event"] = event;
  message["streamId"] = stream_id;
  message["sequence"] = sequence;
  return message;
}

}  // namespace

std::optional<FixtureScenario> fixture_scenario(std::string_view name) {
  if (name == "idle") return FixtureScenario::Idle;
  if (name == "burst") return FixtureScenario::Burst;
  if (name == "cancel") return FixtureScenario::Cancel;
  if (name == "disconnect") return FixtureScenario::Disconnect;
  return std::nullopt;
}

// The length is in bytes, not characters. The bytes of a non-ASCII letter fall outside these
// ranges, so such an id is refused.
bool valid_stream_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Wraps after four: delta 5 carries chunk 1, and the 128 deltas of a burst repeat the whole sample
// 32 times.
std::string_view fixture_chunk(std::uint64_t k) { return kChunks[k % 4]; }

core::OrderedJson fixture_summary_json(const FixtureSummary& summary) {
  core::OrderedJson json = core::OrderedJson::object();
  json["terminal"] = summary.terminal;
  json["chunks"] = summary.chunks;
  json["totalMs"] = summary.total_ms;
  json["maxTextGapMs"] = summary.max_text_gap_ms;
  return json;
}

std::expected<FixtureSummary, std::string> play_fixture_stream(FixtureScenario scenario,
                                                               const std::string& stream_id,
                                                               const std::atomic<bool>& cancelled,
                                                               const FixtureSend& send) {
  const Clock::time_point start = Clock::now();
  const std::uint64_t deltas = scenario == FixtureScenario::Burst ? 128 : 4;
  std::uint64_t sent = 0;
  std::uint64_t max_gap = 0;
  std::optional<Clock::time_point> previous;
  // The terminal message takes the number of deltas sent as its sequence, one past the last delta:
  // after deltas 0 to 3 it carries 4. The total time includes this last send.
  auto finish = [&](std::string_view terminal) -> std::expected<FixtureSummary, std::string> {
    if (!send(stream_event(terminal, stream_id, sent)))
      return std::unexpected(std::string(kFixtureChannelClosed));
    return FixtureSummary{std::string(terminal), sent, whole_ms(Clock::now() - start), max_gap};
  };
  while (sent < deltas) {
    if (cancelled.load()) return finish("cancelled");
    // Breaks off after deltas 0 and 1 without a terminal message, so the returned error is the
    // only sign of the end.
    if (scenario == FixtureScenario::Disconnect && sent == 2)
      return std::unexpected(std::string(kFixtureDisconnect));
    // A gap runs from just before one send to just before the next, so it includes the time spent
    // in send and any pause. The first delta has no predecessor and adds no gap.
    const Clock::time_point now = Clock::now();
    if (previous) max_gap = std::max(max_gap, whole_ms(now - *previous));
    previous = now;
    core::OrderedJson delta = stream_event("delta", stream_id, sent);
    delta["text"] = fixture_chunk(sent);
    if (!send(delta)) return std::unexpected(std::string(kFixtureChannelClosed));
    sent += 1;
    if (scenario == FixtureScenario::Idle && sent == 2) std::this_thread::sleep_for(kIdlePause);
    if (scenario == FixtureScenario::Cancel) std::this_thread::sleep_for(kCancelPause);
  }
  // The flag is read once more because a cancel can arrive during the last send or the pause after
  // it; the stream then ends as cancelled although all its deltas went out.
  return finish(cancelled.load() ? "cancelled" : "complete");
}

std::expected<FixtureSummary, std::string> stream_fixture(const Smoke& smoke, Streams& streams,
                                                          const std::string& stream_id,
                                                          const std::string& scenario,
                                                          const FixtureSend& send) {
  // These refusals come before the registry is touched, so they leave no entry to remove.
  if (!smoke.report_path) return std::unexpected(std::string(kFixtureNotEnabled));
  if (!valid_stream_id(stream_id)) return std::unexpected(std::string(kInvalidFixtureId));
  const auto chosen = fixture_scenario(scenario);
  if (!chosen) return std::unexpected(std::string(kUnknownFixture));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto live = streams.live.lock();
    if (!live) return std::unexpected(std::string(kStreamRegistryUnavailable));
    // The emptiness check and the insertion under one hold: two starts cannot both pass.
    if (!(*live)->empty()) return std::unexpected(std::string(kFixtureAlreadyRunning));
    (*live)->emplace(stream_id, flag);
  }
  std::expected<FixtureSummary, std::string> outcome = std::unexpected(std::string(kFixtureWorkerFailed));
  bool ran = false;
  // The registry is not held here, because send may itself call cancel_stream or
  // fixture_stream_count, which take the same lock. A standard exception from send becomes the
  // worker error, and the removal below still runs.
  try {
    outcome = play_fixture_stream(*chosen, stream_id, *flag, send);
    ran = true;
  } catch (const std::exception&) {
    ran = false;
  }
  // The entry goes on every outcome, so a failed stream leaves nothing live.
  {
    // If the registry cannot be locked at this point, that error replaces the stream's own
    // outcome, even a completed one.
    auto live = streams.live.lock();
    if (!live) return std::unexpected(std::string(kStreamRegistryUnavailable));
    (*live)->erase(stream_id);
  }
  if (!ran) return std::unexpected(std::string(kFixtureWorkerFailed));
  return outcome;
}

// Sets the flag without waiting for the stream to stop, so a pause under way runs to its end. An
// unknown or finished id is answered with false, not an error.
std::expected<bool, std::string> cancel_stream(Streams& streams, const std::string& stream_id) {
  auto live = streams.live.lock();
  if (!live) return std::unexpected(std::string(kStreamRegistryUnavailable));
  auto it = (*live)->find(stream_id);
  if (it == (*live)->end()) return false;
  it->second->store(true);
  return true;
}

std::expected<std::uint64_t, std::string> fixture_stream_count(const Smoke& smoke, Streams& streams) {
  if (!smoke.report_path) return std::unexpected(std::string(kFixtureNotEnabled));
  auto live = streams.live.lock();
  if (!live) return std::unexpected(std::string(kStreamRegistryUnavailable));
  return static_cast<std::uint64_t>((*live)->size());
}

void register_fixture_stream_commands(Dispatcher& dispatcher) {
  dispatcher.add("stream_fixture", [](CommandCall& call) -> CommandResult {
    const std::string stream_id = KOVRA_TRY(call.arg<std::string>("streamId"));
    const std::string scenario = KOVRA_TRY(call.arg<std::string>("scenario"));
    const platform::shell::Channel channel = KOVRA_TRY(call.channel_arg("onEvent"));
    AppStates& states = call.states();
    // The callback may hold the channel by reference because it is called only during this call,
    // while the channel is still in scope.
    auto summary =
        stream_fixture(states.smoke, *states.streams, stream_id, scenario,
                       [&channel](const core::OrderedJson& message) { return channel.send(message); });
    if (!summary) return std::unexpected(CommandError(summary.error()));
    return fixture_summary_json(*summary);
  });
  dispatcher.add("cancel_stream", [](CommandCall& call) -> CommandResult {
    const std::string stream_id = KOVRA_TRY(call.arg<std::string>("streamId"));
    auto found = cancel_stream(*call.states().streams, stream_id);
    if (!found) return std::unexpected(CommandError(found.error()));
    return core::OrderedJson(*found);
  });
  dispatcher.add("fixture_stream_count", [](CommandCall& call) -> CommandResult {
    auto count = fixture_stream_count(call.states().smoke, *call.states().streams);
    if (!count) return std::unexpected(CommandError(count.error()));
    return core::OrderedJson(*count);
  });
}

}  // namespace kovra::app
