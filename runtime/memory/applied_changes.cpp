/*
 * Turns the retention records of an applied change into memory files. record_applied_change locks
 * the memory root once and passes the guard to the helpers, so reading the log or the note and
 * writing it back happen under the same lock. Each record's policy picks its path: a log line
 * through append_log_line, a pair of JSON records per function through record_function, or
 * nothing. The seeds gathered on the way go into the Short Note entry last, after the records they
 * point to are on disk.
 */
#include "runtime/memory/applied_changes.hpp"

#include <algorithm>
#include <cstdio>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "runtime/memory/record_json.hpp"
#include "runtime/memory/routes.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/store.hpp"

namespace kovra::runtime::memory {

using core::Json;

namespace {

constexpr std::string_view kAppliedState = "APPLIED; build/tests not verified by this memory record";
constexpr std::string_view kUnavailable = "AI summary unavailable";
constexpr std::string_view kFactsOnly = "KOVRA_FACTS_ONLY_AI_SUMMARY_MISSING";

MemoryLocation changes_location(std::string_view name_space, std::string file) {
  return {std::string(kChangesFolder), std::string(name_space), std::move(file)};
}

// One record is one line, "milliseconds|path|reason". Separators and line ends in the reason
// become spaces one for one, so "why|\r\nnot" gives "why", three spaces, "not". append_log_line
// relies on this when it counts newlines as records.
std::string log_line(const Retention& record) {
  std::string reason = record.reason;
  std::replace_if(
      reason.begin(), reason.end(), [](char c) { return c == '\r' || c == '\n' || c == '|'; }, ' ');
  return std::to_string(unix_time_ms()) + "|" + record.path + "|" + reason + "\n";
}

// Copies the log into the lowest free archive number; the log to extend is then empty.
std::expected<void, std::string> archive_log(MemoryRoot& guard, std::string_view name_space,
                                             std::string& log) {
  // Numbers start at 1 and gaps are filled: with archives 1 and 3 present, the log goes to 2. A
  // read that fails ends the search with its error and is not taken for a free number.
  for (std::size_t n = 1; n <= kChangeLogArchiveMax; ++n) {
    const MemoryLocation archive = changes_location(name_space, change_log_archive_name(n));
    const auto existing = KOVRA_TRY(read_memory_file(guard, archive, kChangesRecordLimit));
    if (existing) continue;
    // The archive is written before the text in memory is cleared, and the log on disk is replaced
    // only later by append_log_line. A failure between the two writes leaves the lines in both
    // files rather than in neither.
    KOVRA_TRY_VOID(write_memory_record(guard, archive, log, RecordKind::kImmutable));
    log.clear();
    return {};
  }
  return failure(kMsgArchiveFull);
}

std::expected<void, std::string> append_log_line(MemoryRoot& guard, std::string_view name_space,
                                                 const Retention& record) {
  const MemoryLocation location = changes_location(name_space, std::string(kChangeLogFile));
  // A log that does not exist yet reads as empty text, so the first change needs no setup.
  std::string log = KOVRA_TRY(read_memory_file(guard, location, kChangesRecordLimit)).value_or("");
  // A last line without its newline is a record cut short; appending would run the new record into
  // it, so the change stops here with the log untouched.
  if (!log.empty() && log.back() != '\n') return failure(kMsgLogIncomplete);
  // Counted before the new line is added: a log of 59,999 lines grows to 60,000 and stays, while
  // one of 60,000 is archived and the new log starts with a single line.
  if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= kChangeLogMaxLines) {
    KOVRA_TRY_VOID(archive_log(guard, name_space, log));
  }
  log += log_line(record);
  // The whole log is written again with the line added, hence kReplaceable, where archives and
  // function records are kImmutable.
  return write_memory_record(guard, location, log, RecordKind::kReplaceable);
}

// The AI summary's text under `key`, or `fallback` when there is no summary or the value is no text.
std::string summary_text(const Retention& record, std::string_view key, std::string_view fallback) {
  // A missing key and a value of another type both lead to the fallback; an empty string counts as
  // text and is given back as it is.
  if (record.ai_summary && record.ai_summary->is_object()) {
    auto value = record.ai_summary->find(std::string(key));
    if (value != record.ai_summary->end() && value->is_string()) return value->get<std::string>();
  }
  return std::string(fallback);
}

Json soft_metadata(const Retention& record, const Function& function, std::string_view issue_id,
                   const std::string& seed) {
  // The origin is judged by the summary's identity alone. If that is missing, not a string, or
  // contains the "unavailable" phrase anywhere, the record is marked as facts only, though
  // soft_metadata still takes the other texts from the summary.
  const bool summarised = record.ai_summary && record.ai_summary->is_object();
  std::string_view origin = kFactsOnly;
  if (summarised) {
    auto identity = record.ai_summary->find("identity");
    const bool missing = identity == record.ai_summary->end() || !identity->is_string() ||
                         identity->get_ref<const std::string&>().find(kUnavailable) != std::string::npos;
    if (!missing) origin = "AI_PROPOSAL_KOVRA_CHECKED";
  }
  // "State" is a fixed text, so what the summary claims about the state lands only in
  // "ai_declared_state". A hash that does not exist is written as "NONE".
  return Json{
      {"Action", summary_text(record, "action", function.action)},
      {"Evidence", summary_text(record, "evidence", "Server plan and locally verified source hashes")},
      {"History", summary_text(record, "history", kUnavailable)},
      {"Identity", summary_text(record, "identity", function.identity)},
      {"Intent", summary_text(record, "intent", kUnavailable)},
      {"Location", summary_text(record, "location", record.path)},
      {"Relation", summary_text(record, "relation", kUnavailable)},
      {"State", std::string(kAppliedState)},
      {"after_file_hash", record.after_file_hash},
      {"after_hash", function.after_hash.value_or("NONE")},
      {"after_range", range_text(function.after_range)},
      {"ai_declared_state", summary_text(record, "state", "unavailable")},
      {"before_file_hash", record.before_file_hash.value_or("NONE")},
      {"before_range", range_text(function.before_range)},
      {"evk_request", seed},
      {"issue_id", std::string(issue_id)},
      {"offset_unit", "UTF8_BYTES"},
      {"original_role", function.action == "create" ? "FIRST_VERSION_NO_PRIOR_FUNCTION" : "BEFORE_CHANGE"},
      {"summary_origin", std::string(origin)},
      {"uncovered_changes", record.uncovered_changes},
  };
}

// Writes the Soft Bread record and then the route record of one function; gives its route seed.
std::expected<std::string, std::string> record_function(MemoryRoot& guard, std::string_view name_space,
                                                        std::string_view issue_id, const Retention& record,
                                                        const Function& function) {
  // A fresh id on every call: it names both files, appears in both records and gives the seed, so
  // recording the same change again adds a new pair instead of meeting the old one.
  const std::string route_id = core::new_uuid_v4();
  const std::string seed = route_seed(route_id);
  const std::int64_t now = unix_time_ms();
  // The artifact id hashes project, issue, path and identity, so a repeated change keeps its id
  // while the route id differs. The zero byte between parts keeps the borders apart: "ab" + "c"
  // and "a" + "bc" would otherwise hash alike.
  std::string artifact_source(name_space);
  for (std::string_view part :
       {issue_id, std::string_view(record.path), std::string_view(function.identity)}) {
    artifact_source += '\0';
    artifact_source += part;
  }
  const std::string artifact_id = "function-change:" + core::sha256_hex(artifact_source);
  const Json soft = {
      {"actions", Json::array({function.action})},
      {"artifact_id", artifact_id},
      {"content_hash", function.original_hash},
      {"created_at", now},
      {"identity_name", function.identity},
      {"identity_type", "Function"},
      {"location", record.path},
      {"metadata", soft_metadata(record, function, issue_id, seed)},
      {"project_id", std::string(name_space)},
      {"relations", Json::array()},
      {"route_id", route_id},
      {"schema_version", 1},
      {"summary", summary_text(record, "intent", kSummaryMissing)},
      {"targets", Json::array({function.identity})},
      {"version", 1},
  };
  // Shares route_id, artifact_id, seed and `now` with the Soft Bread record. Its intent is the
  // plan's reason, while the Soft summary takes the AI's intent when there is one.
  const Json route = {
      {"action", function.action},
      {"artifact_id", artifact_id},
      {"artifact_type", "Function"},
      {"content_hash", function.original_hash},
      {"created_at", now},
      {"evidence", Json::array({Json{{"type", "after_file_hash"}, {"value", record.after_file_hash}}})},
      {"evk_request", seed},
      {"identity", function.identity},
      {"intent", record.reason},
      {"last_accessed_at", now},
      {"location_hint", record.path},
      {"payload_kind", "SOFT"},
      {"permission_scope", "READ_ONLY"},
      {"project_id", std::string(name_space)},
      {"relations", Json::array()},
      {"route_id", route_id},
      {"schema_version", 1},
      {"source_policy", "LOCAL_ONLY"},
      {"state", "ACTIVE"},
      {"ttl_turns", 0},
      {"version", 1},
  };
  const std::string file = route_id + ".json";
  // The Soft Bread record goes first: if its write fails, no route is left pointing at a record
  // that does not exist.
  KOVRA_TRY_VOID(write_memory_record(guard, {std::string(kSoftFolder), std::string(name_space), file},
                                     core::canonical(soft), RecordKind::kImmutable));
  KOVRA_TRY_VOID(write_memory_record(guard, {std::string(kRoutesFolder), std::string(name_space), file},
                                     core::canonical(route), RecordKind::kImmutable));
  return seed;
}

}  // namespace

std::string change_log_archive_name(std::size_t number) {
  char digits[16];
  // Six digits is the least width, not the most: 1 gives "000001" and kChangeLogArchiveMax gives
  // "1000000", which still fits the buffer.
  std::snprintf(digits, sizeof digits, "%06zu", number);
  return "fileschanged." + std::string(digits) + ".log";
}

std::expected<std::vector<std::string>, std::string> record_applied_change(
    const std::filesystem::path& root, std::string_view name_space, std::string_view issue_id,
    std::vector<Retention> retention, const core::CancellationToken& cancel) {
  // Checked before the lock is taken, as the name becomes a folder in the paths below.
  KOVRA_TRY_VOID(check_memory_namespace(name_space));
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  // Read before anything is written, so a note that cannot be read stops the change while the
  // memory is still as it was.
  Note note = KOVRA_TRY(read_short_note(guard, name_space));
  std::vector<std::string> seeds;
  for (const Retention& record : retention) {
    if (record.policy == "LOG_ONLY") {
      KOVRA_TRY_VOID(append_log_line(guard, name_space, record));
    } else if (record.policy != "UNAVAILABLE") {
      // Any policy other than "LOG_ONLY" and "UNAVAILABLE" comes here; a record without functions
      // adds no seed.
      for (const Function& function : record.functions) {
        seeds.push_back(KOVRA_TRY(record_function(guard, name_space, issue_id, record, function)));
      }
    }
  }
  // Only the first entry matching both issue and state is changed. Other entries of the issue,
  // such as "ANSWERED" ones, keep their state.
  auto proposed = std::find_if(note.entries.begin(), note.entries.end(), [&](const Entry& entry) {
    return entry.issue_id == issue_id && entry.state == "PROPOSED";
  });
  // Without a proposed entry the note is not rewritten, and the call still succeeds with its
  // seeds. If the change made no routes, the entry becomes "APPLIED" with an empty list.
  if (proposed != note.entries.end()) {
    proposed->state = "APPLIED";
    proposed->applied_routes = seeds;
    KOVRA_TRY_VOID(write_short_note(guard, note));
  }
  return seeds;
}

}  // namespace kovra::runtime::memory
