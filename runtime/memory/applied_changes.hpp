// What an applied server plan leaves in the project's memory, after the project write succeeded: one
// change-log line per "LOG_ONLY" file (Changes/<project>/fileschanged.log, archived whole into the lowest
// free "fileschanged.NNNNNN.log" once it holds 60,000 lines), a Soft Bread record and a route record
// per function of a "FUNCTIONS" file (Soft/ and Routes/, under a new route id each), and then the
// issue's "PROPOSED" Short Note entry turned "APPLIED" with this change's route seeds.
//
// Every write is atomic by itself; the sequence is not, and nothing written is undone when a later
// step fails. Project files are never touched here. Takes the store lock; blocks on the disk.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/memory/retention.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::runtime::memory {

inline constexpr std::string_view kMsgLogIncomplete = "fileschanged.log มี record ไม่ครบ";
inline constexpr std::string_view kMsgArchiveFull = "Log archive เต็ม";

inline constexpr std::string_view kChangeLogFile = "fileschanged.log";
inline constexpr std::size_t kChangeLogMaxLines = 60'000;
inline constexpr std::size_t kChangeLogArchiveMax = 1'000'000;
inline constexpr std::string_view kSummaryMissing =
    "AI summary unavailable; Kovra retained observed change metadata";

// The archive name of number n: "fileschanged." + n padded to six digits + ".log".
std::string change_log_archive_name(std::size_t number);

// Records the change of `issue_id` described by the records that check_server_retention accepted for
// the same plan. Gives the route seeds made, in plan order and function order.
std::expected<std::vector<std::string>, std::string> record_applied_change(
    const std::filesystem::path& root, std::string_view name_space, std::string_view issue_id,
    std::vector<Retention> retention, const core::CancellationToken& cancel);

}  // namespace kovra::runtime::memory
