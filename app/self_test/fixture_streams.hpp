// Fixture streams: scripted streams that the native side plays to the page over a command channel,
// with no server involved, so the self-tests can check ordered channel delivery, text cut inside a
// multi-byte sequence, painting under a burst, a measured pause, a cancel that reaches the native
// side and a stream that breaks off. Only a self-test may start one; the `Streams` state is the
// registry of the one live stream.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.hpp"
#include "core/json.hpp"

namespace kovra::app {

class Dispatcher;
struct Smoke;

// Managed state: stream id to the cancel flag that the registry shares with the playing worker. At
// most one entry: a second start is refused while one stream is live.
struct Streams {
  core::Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> live;
};

inline constexpr std::string_view kFixtureNotEnabled = "Integration fixture is not enabled";
inline constexpr std::string_view kInvalidFixtureId = "Invalid fixture ID";
inline constexpr std::string_view kUnknownFixture = "Unknown fixture";
inline constexpr std::string_view kStreamRegistryUnavailable = "Stream registry unavailable";
inline constexpr std::string_view kFixtureAlreadyRunning = "Fixture already running";
inline constexpr std::string_view kFixtureChannelClosed = "Fixture channel closed";
inline constexpr std::string_view kFixtureDisconnect = "Deliberate integration fixture disconnect";
inline constexpr std::string_view kFixtureWorkerFailed = "Fixture stream worker failed";

enum class FixtureScenario { Idle, Burst, Cancel, Disconnect };

// "idle", "burst", "cancel" or "disconnect", compared exactly.
std::optional<FixtureScenario> fixture_scenario(std::string_view name);
// 1 to 64 bytes, each an ASCII letter, digit or "-".
bool valid_stream_id(std::string_view id);
// The chunk that delta number k carries: the sample text "ภาษาไทย 👩🏽💻\n  Rust" cut in four,
// the second cut falling inside the emoji sequence.
std::string_view fixture_chunk(std::uint64_t k);

struct FixtureSummary {
  std::string terminal;  // "complete" or "cancelled"
  std::uint64_t chunks = 0;
  std::uint64_t total_ms = 0;
  std::uint64_t max_text_gap_ms = 0;
};
// {terminal, chunks, totalMs, maxTextGapMs} in this order.
core::OrderedJson fixture_summary_json(const FixtureSummary& summary);

// Sends one message on the page's channel; false once the page's end is gone.
using FixtureSend = std::function<bool(const core::OrderedJson&)>;

// Plays one scenario: numbered deltas, its pauses, and the final "complete" or "cancelled" message,
// reading the cancel flag between deltas. A failure is the plain message of the disconnect or of a
// closed channel.
std::expected<FixtureSummary, std::string> play_fixture_stream(FixtureScenario scenario,
                                                               const std::string& stream_id,
                                                               const std::atomic<bool>& cancelled,
                                                               const FixtureSend& send);

// `stream_fixture`: the checks, the registry entry for the life of the worker, the worker itself.
std::expected<FixtureSummary, std::string> stream_fixture(const Smoke& smoke, Streams& streams,
                                                          const std::string& stream_id,
                                                          const std::string& scenario,
                                                          const FixtureSend& send);
// `cancel_stream`: true when a live stream had that id (its flag is now set).
std::expected<bool, std::string> cancel_stream(Streams& streams, const std::string& stream_id);
// `fixture_stream_count`: 0 or 1, only in a self-test.
std::expected<std::uint64_t, std::string> fixture_stream_count(const Smoke& smoke, Streams& streams);

void register_fixture_stream_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
