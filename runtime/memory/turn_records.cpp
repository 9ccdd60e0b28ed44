/*
 * Records a finished chat turn in the project's local memory, as a success or as a failure. A
 * successful turn is checked against the memory policy in the result first; then, under the store
 * lock, its texts, its result record and last its Short Note entry are written. A failed turn
 * leaves only a result record and does not change the note. Both kinds of record share one file
 * name per request and are immutable, so the first one written for a request stays.
 */
#include "runtime/memory/turn_records.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "runtime/memory/record_json.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/store.hpp"
#include "runtime/scan/white_space.hpp"

namespace kovra::runtime::memory {

using core::Json;

namespace {

constexpr std::string_view kStatusReceived = "RECEIVED_NOT_APPLIED";
constexpr std::string_view kStatusFailed = "FAILED_OR_INCOMPLETE_NO_SUCCESSFUL_MEMORY";

// The seed word of each intent class a memory turn may have.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSeedWords = {{
    {"GENERAL", "Say"},
    {"COMMAND", "Command"},
    {"QUESTION", "Question"},
    {"CONTINUE", "Continue"},
}};

bool missing_or_null(const Json* value) { return value == nullptr || value->is_null(); }

// Absent, null and non-string values all give nothing, so callers need no type check and the JSON
// library does not throw.
std::optional<std::string> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The request id becomes a file name in result_location, so it must pass the same check as a
// namespace; a slash or a dot is refused before a path is built.
std::expected<void, std::string> check_request_names(std::string_view name_space,
                                                     std::string_view request_id) {
  KOVRA_TRY_VOID(check_memory_namespace(name_space));
  return check_memory_namespace(request_id);
}

// For the word "Question", the input "hi" and turn 3 this gives
// "[[[Question]hi]route:UUID|turn:3]", with a new UUID each time. A long input is cut here to
// kSeedInputChars; the full text is kept as an original.
std::string seed_text(std::string_view word, std::string_view raw_input, std::uint64_t input_turn) {
  return "[[[" + std::string(word) + "]" + std::string(first_chars(raw_input, kSeedInputChars)) +
         "]route:" + core::new_uuid_v4() + "|turn:" + std::to_string(input_turn) + "]";
}

std::string successful_result(const Json& result, std::string_view name_space, std::string_view raw_input,
                              std::string_view request_id, const std::string& answer) {
  // The save time is part of the record, so two calls with equal input still differ in bytes. A
  // repeated turn therefore has to be caught in the note before this record is written again.
  const Json record = {
      {"answer", answer},
      {"answer_sha256", core::sha256_label(answer)},
      {"client_request_id", std::string(request_id)},
      {"desktop_health", member_or_null(result, "desktop_health")},
      {"issue_id", member_or_null(result, "issue_id")},
      {"project_id", std::string(name_space)},
      {"raw_intent", std::string(raw_input)},
      {"repair_usage", member_or_null(result, "desktop_repair_usage")},
      {"saved_at_ms", unix_time_ms()},
      {"schema", std::string(kResultSchema)},
      {"server_request_id", member_or_null(result, "request_id")},
      {"soft_bread", member_or_null(result, "memory_summaries")},
      {"status", std::string(kStatusReceived)},
      {"turn_usage", member_or_null(result, "turn_usage")},
  };
  return core::canonical(record);
}

std::string failed_result(const Json& result, std::string_view name_space, std::uint64_t input_turn,
                          std::string_view raw_input, std::string_view request_id) {
  // No time goes in here, so repeating the same failed call yields the same bytes, which an
  // immutable write accepts as already done. The answer is copied as it stands, since a failed
  // turn may have none.
  const Json record = {
      {"answer", member_or_null(result, "answer")},
      {"client_request_id", std::string(request_id)},
      {"desktop_health", member_or_null(result, "desktop_health")},
      {"desktop_plan_error", member_or_null(result, "desktop_plan_error")},
      {"input_turn", input_turn},
      {"project_id", std::string(name_space)},
      {"raw_intent", std::string(raw_input)},
      {"repair_usage", member_or_null(result, "desktop_repair_usage")},
      {"schema", std::string(kResultSchema)},
      {"server_error", member_or_null(result, "server_error")},
      {"status", std::string(kStatusFailed)},
      {"turn_usage", member_or_null(result, "turn_usage")},
  };
  return core::canonical(record);
}

MemoryLocation result_location(std::string_view name_space, std::string_view request_id) {
  return {std::string(kResultFolder), std::string(name_space), std::string(request_id) + ".json"};
}

// What a successful turn needs from its inputs, checked before the lock is taken.
struct TurnFacts {
  std::string answer;
  std::string word;
  std::string intent_class;
  std::string state;
  bool retain_output = false;
};

// Gathers all that can be refused without reading the store, so a bad turn never takes the lock.
// The order of the checks decides which message a turn with several faults gets.
std::expected<TurnFacts, std::string> check_turn(std::string_view name_space, const Json& confirmed_intent,
                                                 const Json& result) {
  // Has to come first: it proves that the policy exists, that the answer is a string and that
  // retain_output is a boolean. The dereferences and typed reads below depend on it.
  if (!check_memory_policy(result)) return failure(kMsgPolicyFailed);
  const Json& policy = *member(result, "desktop_memory_policy");
  TurnFacts facts;
  facts.answer = member(result, "answer")->get<std::string>();
  // An answer of nothing but white space counts as missing, although its hash may match.
  if (trim_white_space(facts.answer).empty()) return failure(kMsgAnswerMissing);
  const std::optional<std::string> intent_class = text_of(member(confirmed_intent, "intent_class"));
  if (!intent_class) return failure(kMsgIntentMissing);
  auto word = std::find_if(kSeedWords.begin(), kSeedWords.end(),
                           [&](const auto& pair) { return pair.first == *intent_class; });
  if (word == kSeedWords.end()) return failure(kMsgIntentUnsupported);
  // The policy must name the very project being written to, so a result meant for one project
  // cannot end up in another's memory.
  if (!is_text(member(policy, "project_id"), name_space)) return failure(kMsgPolicyProject);
  const std::optional<std::string> state = text_of(member(policy, "state"));
  if (!state) return failure(kMsgPolicyState);
  facts.word = std::string(word->second);
  facts.intent_class = *intent_class;
  facts.state = *state;
  facts.retain_output = member(policy, "retain_output")->get<bool>();
  return facts;
}

}  // namespace

// True only for a result without errors whose policy marks the turn as completed and whose
// answer_hash matches the answer actually received. An error member that is present but null
// counts as no error.
bool check_memory_policy(const Json& result) {
  if (!missing_or_null(member(result, "server_error")) ||
      !missing_or_null(member(result, "desktop_plan_error"))) {
    return false;
  }
  const Json* policy = member(result, "desktop_memory_policy");
  if (policy == nullptr) return false;
  const Json* completed = member(*policy, "record_completed");
  const Json* retain = member(*policy, "retain_output");
  const Json* answer = member(result, "answer");
  // The order matters: each pointer is tested for null and type before it is read, and the answer
  // is hashed only once it is known to be a string.
  return is_text(member(*policy, "authority"), "SERVER_DESKTOP_MEMORY") && completed != nullptr &&
         completed->is_boolean() && completed->get<bool>() &&
         (is_text(member(*policy, "state"), "ANSWERED") || is_text(member(*policy, "state"), "PROPOSED")) &&
         retain != nullptr && retain->is_boolean() && answer != nullptr && answer->is_string() &&
         is_text(member(*policy, "answer_hash"), core::sha256_label(answer->get_ref<const std::string&>()));
}

std::expected<void, std::string> record_memory_turn(const std::filesystem::path& root,
                                                    std::string_view name_space, std::uint64_t input_turn,
                                                    std::string_view raw_input, const Json& confirmed_intent,
                                                    const Json& result, std::string_view client_request_id,
                                                    const core::CancellationToken& cancel) {
  KOVRA_TRY_VOID(check_request_names(name_space, client_request_id));
  const TurnFacts facts = KOVRA_TRY(check_turn(name_space, confirmed_intent, result));
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  Note note = KOVRA_TRY(read_short_note(guard, name_space));
  // The note counts the turns handed out so far. With a count of 3, turns 1 to 3 can be recorded,
  // while 0 and 4 are refused.
  if (input_turn < 1 || input_turn > note.input_turn) return failure(kMsgTurnMismatch);

  const std::string input_hash = core::sha256_label(raw_input);
  const std::optional<std::string> issue_id = text_of(member(result, "issue_id"));
  auto same_turn = std::find_if(note.entries.begin(), note.entries.end(),
                                [&](const Entry& entry) { return entry.turn == input_turn; });
  if (same_turn != note.entries.end()) {
    // A repeat with the same input and issue succeeds without writing anything, so a caller may
    // send it again. The answer is not compared. Any other content for a recorded turn is an
    // error.
    if (same_turn->input_hash == input_hash && same_turn->issue_id == issue_id) return {};
    return failure(kMsgReplayMismatch);
  }

  // The originals and the result record go to disk before the note. If one of these writes fails,
  // no entry points to a text that is not there.
  KOVRA_TRY(write_original(guard, name_space, raw_input, kContentText));
  std::optional<std::string> output_hash;
  if (facts.retain_output)
    output_hash = KOVRA_TRY(write_original(guard, name_space, facts.answer, kContentText));
  KOVRA_TRY_VOID(
      write_memory_record(guard, result_location(name_space, client_request_id),
                          successful_result(result, name_space, raw_input, client_request_id, facts.answer),
                          RecordKind::kImmutable));

  Entry entry;
  entry.turn = input_turn;
  entry.intent_class = facts.intent_class;
  // The action is optional, unlike the intent class: absent or not text, it is stored as an empty
  // string.
  entry.action = text_of(member(confirmed_intent, "action")).value_or("");
  entry.seed = seed_text(facts.word, raw_input, input_turn);
  entry.input_hash = input_hash;
  entry.output_hash = std::move(output_hash);
  entry.issue_id = issue_id;
  entry.state = facts.state;
  note.entries.push_back(std::move(entry));
  // Turns may be recorded late: with entries 1 and 3 in the note, turn 2 lands between them.
  // Readers take the last entry as the latest input, so the order must hold.
  std::stable_sort(note.entries.begin(), note.entries.end(),
                   [](const Entry& a, const Entry& b) { return a.turn < b.turn; });
  return write_short_note(guard, note);
}

std::expected<void, std::string> record_failed_turn(const std::filesystem::path& root,
                                                    std::string_view name_space, std::uint64_t input_turn,
                                                    std::string_view raw_input, const Json& result,
                                                    std::string_view client_request_id,
                                                    const core::CancellationToken& cancel) {
  KOVRA_TRY_VOID(check_request_names(name_space, client_request_id));
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(root, cancel));
  // Read only for its turn counter. As no entry is added, the same turn can still be recorded as
  // successful later, under another request id.
  const Note note = KOVRA_TRY(read_short_note(guard, name_space));
  if (input_turn < 1 || input_turn > note.input_turn) return failure(kMsgFailedTurnMismatch);
  return write_memory_record(guard, result_location(name_space, client_request_id),
                             failed_result(result, name_space, input_turn, raw_input, client_request_id),
                             RecordKind::kImmutable);
}

}  // namespace kovra::runtime::memory
