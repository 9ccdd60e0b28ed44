/*
 * Checks the retention list of an apply plan against the plan's files and, once the whole list has
 * passed, stores the original text of the listed functions. The list is decoded first, then each
 * record goes through its path, hash, policy and summary checks and last through its functions,
 * and the first failure ends the run with its message. The namespace check and the store lock come
 * after that, so a refused list puts nothing in the store. Records are checked one by one, and the
 * set of lower-cased paths is what they share.
 */
#include "runtime/memory/retention_checks.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "runtime/memory/record_json.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/store.hpp"
#include "runtime/scan/white_space.hpp"

namespace kovra::runtime::memory {

using core::Json;

namespace {

constexpr std::size_t kPathMaxBytes = 512;
constexpr std::string_view kPemOpening = "-----BEGIN";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::array<std::string_view, 8> kSummaryTexts = {"identity", "location", "relation", "history",
                                                           "intent",   "action",   "state",    "evidence"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Walks the path one part at a time, cutting at each slash. A leading, doubled or trailing slash
// leaves an empty part and is refused, so "a//b" and "a/b/" both fail. A part may start with a dot
// only when it is the last one and is exactly ".gitignore": "a/.gitignore" passes, ".gitignore/a"
// and ".env" do not. Parts ending in a space or dot are refused because Windows drops those
// endings, which would give one file two spellings.
bool check_path_rule(std::string_view path) {
  if (path.empty() || path.size() > kPathMaxBytes) return false;
  if (path.find_first_of(":\\|") != std::string_view::npos || core::has_control_character(path)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view part = path.substr(start, last ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (part.front() == '.' && !(last && part == ".gitignore")) return false;
    if (part.back() == ' ' || part.back() == '.') return false;
    if (last) return true;
    start = slash + 1;
  }
}

// Full Unicode lower-casing (the root locale), for the repeated-path check.
std::string lower_case(std::string_view text) {
  std::string out;
  // The root locale makes the result independent of the machine's language settings; Turkish
  // rules, for example, lower "I" to a different letter. The length fits an int32_t because
  // check_record runs check_path_rule first, which caps the path at 512 bytes.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Ties each policy to a kind of path and to whether functions may be listed. FUNCTIONS needs a
// Rust file under src/ and may still list none; LOG_ONLY needs a path outside src/; UNAVAILABLE
// takes any path. The last two refuse a record that lists functions, and the names are compared
// with their exact letter case.
bool policy_allows(const Retention& record) {
  const std::string_view path = record.path;
  const bool none = record.functions.empty();
  if (record.policy == "FUNCTIONS") {
    return record.functions.size() <= kMaxFunctions && path.size() >= 4 && path.starts_with("src/") &&
           path.ends_with(".rs");
  }
  if (record.policy == "LOG_ONLY") return none && !path.starts_with("src/");
  if (record.policy == "UNAVAILABLE") return none;
  return false;
}

// A missing summary passes. One that is present must repeat the record's own path and hold all
// eight texts, each passing check_memory_text; other keys in it are not looked at.
bool summary_allowed(const Retention& record) {
  if (!record.ai_summary) return true;
  const Json& summary = *record.ai_summary;
  if (!summary.is_object()) return false;
  auto path = summary.find("path");
  if (path == summary.end() || !path->is_string() || path->get_ref<const std::string&>() != record.path)
    return false;
  for (std::string_view key : kSummaryTexts) {
    auto value = summary.find(std::string(key));
    if (value == summary.end() || !value->is_string() ||
        !check_memory_text(value->get_ref<const std::string&>())) {
      return false;
    }
  }
  return true;
}

// What the action demands of the two cut texts, the original and the two hashes.
bool action_matches(const Function& function, const std::optional<std::string_view>& before,
                    const std::optional<std::string_view>& after) {
  // The cut that `original` must repeat: the new text for a create, the old text for an edit or
  // delete. The final branch may take the action as a delete only because check_functions has
  // refused unknown actions before calling here.
  std::optional<std::string_view> reference;
  if (function.action == "create") {
    if (before || !after) return false;
    reference = after;
  } else if (function.action == "edit") {
    if (!before || !after || *before == *after) return false;
    reference = before;
  } else {  // "delete"
    if (!before || after || function.after_hash) return false;
    reference = before;
  }
  if (function.original != *reference || function.original_hash != core::sha256_label(function.original)) {
    return false;
  }
  // A create or edit has an after cut and so must carry its hash; a delete reaches this line
  // without one and passes.
  return !after || (function.after_hash && *function.after_hash == core::sha256_label(*after));
}

// Takes its own copy because it sorts. Once sorted by start, comparing neighbours is enough, since
// each range is known to be non-empty. Ends are exclusive, so 0..10 and 10..20 may touch, while
// 0..11 and 10..20 overlap.
bool ranges_disjoint(std::vector<FunctionRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const FunctionRange& a, const FunctionRange& b) {
    return std::tie(a.start, a.end) < std::tie(b.start, b.end);
  });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i - 1].end > ranges[i].start) return false;
  }
  return true;
}

std::expected<void, std::string> check_functions(const Retention& record, const PlanFileView& file) {
  // These are views into the record's strings, so the record must outlive the set. A repeated
  // identity is refused even when its ranges differ.
  std::set<std::string_view> identities;
  std::vector<FunctionRange> befores;
  std::vector<FunctionRange> afters;
  std::optional<std::string_view> original;
  if (file.original) original = *file.original;
  for (const Function& function : record.functions) {
    const bool known_action =
        function.action == "create" || function.action == "delete" || function.action == "edit";
    if (!check_memory_text(function.identity) || !identities.insert(function.identity).second ||
        !known_action) {
      return failure(kMsgFunctionIdentity);
    }
    const auto before = KOVRA_TRY(slice_function_range(original, function.before_range));
    const auto after = KOVRA_TRY(slice_function_range(file.content, function.after_range));
    if (!action_matches(function, before, after)) return failure(kMsgFunctionOriginal);
    if (function.before_range) befores.push_back(*function.before_range);
    if (function.after_range) afters.push_back(*function.after_range);
  }
  // Old and new ranges are compared separately because they are offsets into different texts; an
  // edit may well use the same numbers in both.
  if (!ranges_disjoint(std::move(befores)) || !ranges_disjoint(std::move(afters)))
    return failure(kMsgRangesOverlap);
  return {};
}

// The order of the checks decides which message a record with several faults gets. The file is
// looked up by exact path first, as the hash checks need its texts, and the path rule runs before
// the path is lower-cased.
std::expected<void, std::string> check_record(const Retention& record, std::span<const PlanFileView> files,
                                              std::set<std::string>& lower_paths) {
  auto file =
      std::find_if(files.begin(), files.end(), [&](const PlanFileView& f) { return f.path == record.path; });
  if (file == files.end()) return failure(kMsgRetentionPath);
  if (record.schema_version != 1) return failure(kMsgRetentionSchema);
  if (!check_path_rule(record.path)) return failure(kMsgPathUnsafe);
  if (!lower_paths.insert(lower_case(record.path)).second) return failure(kMsgPathTwice);
  // Comparing an empty optional with a hash gives false, so an existing file must have a before
  // hash and a created file must have none.
  const bool before_ok = file->original ? record.before_file_hash == core::sha256_label(*file->original)
                                        : !record.before_file_hash.has_value();
  if (!before_ok) return std::unexpected(std::string(kMsgBeforeHash) + record.path);
  if (record.after_file_hash != core::sha256_label(file->content)) {
    return std::unexpected(std::string(kMsgAfterHash) + record.path);
  }
  if (!check_memory_text(record.reason)) return failure(kMsgReason);
  if (record.functions.size() > kMaxFunctions) return failure(kMsgFunctionCount);
  if (!policy_allows(record)) return failure(kMsgPolicy);
  if (!summary_allowed(record)) return failure(kMsgSoftMetadata);
  return check_functions(record, *file);
}

}  // namespace

bool check_memory_text(std::string_view text) {
  return text.size() <= kMemoryTextMaxBytes && !trim_white_space(text).empty() &&
         !core::has_control_character(text) && !contains(text, "```") && !contains(text, kPemOpening) &&
         !contains(text, kBearer);
}

std::expected<std::optional<std::string_view>, std::string> slice_function_range(
    std::optional<std::string_view> text, const std::optional<FunctionRange>& range) {
  if (!range) return std::optional<std::string_view>();
  if (range->start >= range->end) return failure(kMsgRangeOrder);
  // A byte of the form 10xxxxxx continues a UTF-8 character, so no cut may fall in front of it.
  // The end of the text counts as a boundary and is tested first, which avoids reading past the
  // last byte.
  auto boundary = [&](std::uint64_t at) {
    return at == text->size() || (static_cast<unsigned char>((*text)[at]) & 0xC0) != 0x80;
  };
  if (!text || range->end > text->size() || !boundary(range->start) || !boundary(range->end)) {
    return failure(kMsgRangeSource);
  }
  return std::optional<std::string_view>(text->substr(range->start, range->end - range->start));
}

std::expected<void, std::string> check_retention_records(std::span<const Retention> records,
                                                         std::span<const PlanFileView> files) {
  // Equal counts, a matching file for each record and no repeated path together mean that every
  // file is covered exactly once.
  if (records.empty() || records.size() != files.size()) return failure(kMsgFileSet);
  std::set<std::string> lower_paths;
  for (const Retention& record : records) KOVRA_TRY_VOID(check_record(record, files, lower_paths));
  return {};
}

std::expected<std::vector<Retention>, std::string> check_server_retention(
    const std::filesystem::path& root, std::string_view name_space, const Json& retention,
    std::span<const PlanFileView> files, const core::CancellationToken& cancel) {
  std::optional<std::vector<Retention>> records = decode_retention_plan(retention);
  if (!records) return failure(kMsgRetentionMissing);
  KOVRA_TRY_VOID(check_retention_records(*records, files));
  // The namespace names the folder the originals go to.
  KOVRA_TRY_VOID(check_memory_namespace(name_space));
  // The lock is taken only after all checks, and the guard is handed to each write below.
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  for (const Retention& record : *records) {
    for (const Function& function : record.functions) {
      KOVRA_TRY(write_original(guard, name_space, function.original, kContentRust));
    }
  }
  return std::move(*records);
}

std::string read_stored_summary(const Json& soft_record, std::string_view key) {
  const std::string unavailable(kSummaryUnavailable);
  if (!soft_record.is_object()) return unavailable;
  auto metadata = soft_record.find("metadata");
  if (metadata == soft_record.end() || !metadata->is_object()) return unavailable;
  auto value = metadata->find(std::string(key));
  if (value == metadata->end() || !value->is_string()) return unavailable;
  const std::string& text = value->get_ref<const std::string&>();
  // Differs from check_memory_text: a text of spaces alone is returned, while a single backquote
  // or a brace is enough to refuse.
  const bool safe = !text.empty() && text.size() <= kMemoryTextMaxBytes &&
                    !core::has_control_character(text) && text.find_first_of("{}`") == std::string::npos &&
                    !contains(text, kBearer) && !contains(text, kPemOpening);
  return safe ? text : unavailable;
}

}  // namespace kovra::runtime::memory
