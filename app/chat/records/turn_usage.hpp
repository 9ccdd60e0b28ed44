// The timing figures of a chat reply and the local, observe-only report of the service's repair
// counters of a turn ("repair-observations" beside "connection.json"; never written in fixture mode).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/api/api.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace kovra::app {

struct ReplyTiming {
  std::uint64_t total_ms = 0;
  std::optional<std::uint64_t> first_text_ms;
  std::optional<std::uint64_t> server_ack_ms;
  std::uint64_t max_text_gap_ms = 0;
  std::uint64_t chunks = 0;
};

// {"totalMs","firstTextMs","serverAckMs","maxTextGapMs","chunks"} in that order, absent values null.
core::OrderedJson serialize_reply_timing(const ReplyTiming& timing);

// The start instant moved past the time the service reports for its intent classifier, when the
// reply's own figures are consistent with the time the desktop waited; otherwise the start itself.
core::Instant classifier_timing(core::Instant start, const core::Json& reply,
                                const core::Clock& clock = core::system_clock());

// Writes the report as two-space-indented JSON to a new file.
std::expected<void, std::string> write_observation_report(const std::filesystem::path& folder,
                                                          const std::filesystem::path& file,
                                                          const core::Json& report);

// For a "KOVRA_REPAIR_OBSERVATION"/"OBSERVE_ONLY" repair activity in the reply's "turn_usage": writes
// the report and marks "local_report_path" (or "local_report_saved": false) in that object.
void record_turn_usage(const Api& api, core::Json& reply, const core::Clock& clock = core::system_clock());

}  // namespace kovra::app
