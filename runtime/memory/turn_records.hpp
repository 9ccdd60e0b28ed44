// What a finished chat turn leaves in the project's memory. A result that the service's own memory
// policy ("desktop_memory_policy") marks as complete, bound to the answer by its hash, becomes a
// successful memory turn: the input (and, when the policy retains it, the answer) stored as originals,
// an immutable Result record under the client request id, and a new Short Note entry. Any other result
// is kept as the Result record of a failed turn and leaves the Short Note alone.
//
// The writes of a successful turn run in that order and are not undone when a later one fails. Both
// operations check their inputs before they take the store lock and block on the disk.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::runtime::memory {

inline constexpr std::string_view kMsgPolicyFailed = "ผลล้มเหลวไม่สร้าง successful memory";
inline constexpr std::string_view kMsgAnswerMissing = "Final answer ไม่ครบ";
inline constexpr std::string_view kMsgIntentMissing = "Intent ไม่ครบ";
inline constexpr std::string_view kMsgIntentUnsupported = "Intent ไม่รองรับ memory";
inline constexpr std::string_view kMsgPolicyProject = "Server memory directive project ไม่ตรง";
inline constexpr std::string_view kMsgPolicyState = "Server memory state ไม่ครบ";
inline constexpr std::string_view kMsgTurnMismatch = "Memory turn ไม่ตรง";
inline constexpr std::string_view kMsgReplayMismatch = "Memory replay ไม่ตรงกับ turn เดิม";
inline constexpr std::string_view kMsgFailedTurnMismatch = "Failed Result turn ไม่ตรง";

inline constexpr std::string_view kResultFolder = "Result";
inline constexpr std::string_view kResultSchema = "kovra-local-result-v1";
inline constexpr std::size_t kSeedInputChars = 120;

// True when the result carries no error and its memory policy completes the turn for this answer.
bool check_memory_policy(const core::Json& result);

// Records a successful turn (see above). `input_turn` is the number advance_input_turn gave the turn;
// recording the same turn again with the same input and issue is a no-op.
std::expected<void, std::string> record_memory_turn(
    const std::filesystem::path& root, std::string_view name_space, std::uint64_t input_turn,
    std::string_view raw_input, const core::Json& confirmed_intent, const core::Json& result,
    std::string_view client_request_id, const core::CancellationToken& cancel);

// Records the Result record of a turn that did not become memory; the Short Note is not touched.
std::expected<void, std::string> record_failed_turn(const std::filesystem::path& root,
                                                    std::string_view name_space, std::uint64_t input_turn,
                                                    std::string_view raw_input, const core::Json& result,
                                                    std::string_view client_request_id,
                                                    const core::CancellationToken& cancel);

}  // namespace kovra::runtime::memory
