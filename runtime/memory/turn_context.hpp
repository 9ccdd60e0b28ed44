// What a chat turn sends of the project's local memory: the latest remembered input (while the context
// is prepared) and the whole Short Note with the texts of all remembered inputs (when the answer
// stream opens). Every text is read back from its original and its hash checked; the result is handed
// over whole or refused, never shortened. Both take the store lock and block on the disk.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::runtime::memory {

inline constexpr std::string_view kMsgContextTooLarge = "Short Note context เกิน 1 MB ไม่ตัดและไม่เรียก AI";
inline constexpr std::size_t kContextMaxBytes = 1'000'000;

// {"input": text, "turn": number} of the last entry in stored order, or nothing when the note has no
// entry. The chat turn sends it (or null) as "latest_input".
std::expected<std::optional<core::Json>, std::string> read_latest_input(
    const std::filesystem::path& root, std::string_view name_space, const core::CancellationToken& cancel);

// The note as compact JSON with sorted keys and one more member, "originals": [{"input", "turn"}] per
// entry in stored order. At most 1,000,000 bytes. The chat turn sends it as "short_note_context".
std::expected<std::string, std::string> short_note_context(const std::filesystem::path& root,
                                                           std::string_view name_space,
                                                           const core::CancellationToken& cancel);

}  // namespace kovra::runtime::memory
