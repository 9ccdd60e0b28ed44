// The memory checks of a service apply plan before anything is written: its retention list must
// cover the plan's files one for one, byte for byte (paths, file hashes, function ranges, originals and
// their hashes, the policies and their paths, safe summary texts), and the original of every listed
// function is stored (content type "RUST") before the apply step writes a project file. Also the
// rules other memory parts share: the safe memory text, the cut of a function range and the read-back
// of a stored summary.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/memory/retention.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::runtime::memory {

inline constexpr std::string_view kMsgRetentionMissing = "Server retention ไม่ครบ ไม่มี whole-file fallback";
inline constexpr std::string_view kMsgFileSet = "Retention file set ไม่ตรง";
inline constexpr std::string_view kMsgRetentionPath = "Retention path ไม่ตรง";
inline constexpr std::string_view kMsgRetentionSchema = "Retention schema version ไม่ถูกต้อง";
inline constexpr std::string_view kMsgPathUnsafe = "Retention path ไม่ปลอดภัย";
inline constexpr std::string_view kMsgPathTwice = "Retention path ซ้ำ";
inline constexpr std::string_view kMsgBeforeHash = "Retention before/source hash ไม่ตรง · file: ";
inline constexpr std::string_view kMsgAfterHash = "Retention after/source hash ไม่ตรง · file: ";
inline constexpr std::string_view kMsgReason = "Retention reason metadata ไม่ถูกต้อง";
inline constexpr std::string_view kMsgFunctionCount = "Retention function count เกินขอบเขต";
inline constexpr std::string_view kMsgPolicy = "Retention policy ไม่ถูกต้อง";
inline constexpr std::string_view kMsgSoftMetadata = "Soft Bread metadata ไม่ครบ/ไม่ปลอดภัย";
inline constexpr std::string_view kMsgFunctionIdentity = "Function identity/action ไม่ถูกต้อง";
inline constexpr std::string_view kMsgRangeOrder = "Function range ไม่ถูกต้อง";
inline constexpr std::string_view kMsgRangeSource = "Function range ไม่ตรง UTF-8 source";
inline constexpr std::string_view kMsgFunctionOriginal = "Function Original ไม่ตรงกับ source";
inline constexpr std::string_view kMsgRangesOverlap = "Function ranges ซ้อนกัน";
inline constexpr std::string_view kSummaryUnavailable = "Summary unavailable";

inline constexpr std::size_t kMaxFunctions = 2'048;
inline constexpr std::size_t kMemoryTextMaxBytes = 1'024;

// The apply step's view of one plan file: the new content and, for a file that exists, the text it
// held before. A created file has no original (decided by the plan's create mode, not by an empty
// text).
struct PlanFileView {
  std::string path;
  std::string content;
  std::optional<std::string> original;
};

// Checks `retention` (the plan's "retention" value; null when the plan has none) against the plan's
// files and stores every function's original under the store lock. Gives the records in order.
std::expected<std::vector<Retention>, std::string> check_server_retention(
    const std::filesystem::path& root, std::string_view name_space, const core::Json& retention,
    std::span<const PlanFileView> files, const core::CancellationToken& cancel);

// The checks alone; touches no file.
std::expected<void, std::string> check_retention_records(std::span<const Retention> records,
                                                         std::span<const PlanFileView> files);

// At most 1,024 bytes, not blank, no control character, no three backquotes, no PEM opening, no
// "Bearer ".
bool check_memory_text(std::string_view text);

// None without a range; else the text inside it, or a message when the range is reversed, outside the
// text or not on character boundaries (or there is no text).
std::expected<std::optional<std::string_view>, std::string> slice_function_range(
    std::optional<std::string_view> text, const std::optional<FunctionRange>& range);

// The text under `key` in a Soft Bread record's "metadata" when it is a safe one, else "Summary
// unavailable".
std::string read_stored_summary(const core::Json& soft_record, std::string_view key);

}  // namespace kovra::runtime::memory
