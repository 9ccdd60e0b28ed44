// The record a finished chat turn leaves in the project's memory, and what the page is told about it.
// A result whose memory policy the service completed for this answer becomes a full memory turn (Short
// Note entry, originals, Result record); any other result keeps only its Result record. The outcome
// goes into the result as `desktop_memory` {status "SAVED" | "RESULT_ONLY" | "FAILED", input_turn,
// message (only with "FAILED")}; a failed write never fails the turn.
//
// The end of a chat turn calls it once, in the turn's task, after the stream has ended:
//
//   store_turn_memory(*api, request_body, result, context.input_turn, request_id);
//
// `request_body` is the turn's request as the page sent it ("project_id", "raw_intent" and
// "confirmed_intent" are read from it), `result` the final result object (changed in place), the input
// turn the one of the turn's source context (nothing when the turn has none: nothing is written then,
// as without a local store root). The input turn is not advanced here: the intent analysis already did.
// After an attempt at a full memory turn, successful or not, the project's pending rollover hand-off is
// dropped. Blocks on the disk; takes the Api lock only for that removal, never across a write.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/api/api.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kMemorySaved = "SAVED";
inline constexpr std::string_view kMemoryResultOnly = "RESULT_ONLY";
inline constexpr std::string_view kMemoryFailed = "FAILED";

void store_turn_memory(Api& api, const core::Json& request_body, core::Json& result,
                       std::optional<std::uint64_t> input_turn, std::string_view request_id);

}  // namespace kovra::app
