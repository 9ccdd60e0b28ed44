/*
 * Converts the values of a Run between C++ types and JSON, with exact error texts for input of the
 * wrong shape. Reading failure facts takes two steps: `read_failure_facts` checks kinds and member
 * names, and `check_failure_facts` then checks the values, so a caller needs both before relying
 * on the facts. Actions are read by `parse_action`, which `action_argument` wraps to name the
 * command in its errors. Readers stop at the first problem and return its text through
 * `std::expected`. Writers build either sorted or ordered JSON, the latter where the order of
 * members matters.
 */
#include "runtime/runs/records.hpp"

#include <array>
#include <limits>

namespace kovra::runtime::runs {
namespace {

// Used just for the error text. `process::action_from_text` decides what is accepted, so a new
// action must be added in both places.
constexpr std::array<std::string_view, 3> kActionTexts = {"build", "test", "run"};
// The order matches the positions read by `facts_from_array`, and the size is the length required
// there. The names are also the ones `facts_from_object` allows.
constexpr std::array<std::string_view, 4> kFactMembers = {"status", "exit_code", "compiler_codes",
                                                          "output_complete"};
constexpr std::array<std::string_view, 5> kAdvisedStatuses = {"FAILED", "STOPPED", "COMPLETED", "CANCELLED",
                                                              "OUTPUT_LIMIT"};
constexpr std::size_t kMaxCompilerCodes = 32;

// How the reader names a value of the wrong kind in its messages.
std::string describe_value(const core::Json& value) {
  // The wording is part of the error texts built by `invalid_type`. Scalars show their value and
  // containers just their kind, so a large array or object does not fill the message.
  switch (value.type()) {
    case core::Json::value_t::null:
      return "unit value";
    case core::Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case core::Json::value_t::number_integer:
    case core::Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case core::Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case core::Json::value_t::string:
      // `dump` adds the quotes and escapes itself, which is why this text has no backticks.
      return "string " + value.dump();
    case core::Json::value_t::array:
      return "sequence";
    case core::Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For the number 5 where a text belongs this gives: invalid type: integer `5`, expected a string.
std::string invalid_type(const core::Json& value, std::string_view expected) {
  return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  std::string text;
  for (std::string_view name : names) {
    // The separator goes before every name but the first, giving for the actions: `build`, `test`,
    // `run`.
    if (!text.empty()) text += ", ";
    text += "`" + std::string(name) + "`";
  }
  return text;
}

// True for an empty text, so callers must check the length themselves, as `is_compiler_code` does.
bool is_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts `E` with exactly four digits, such as E0308, or `TS` with three to six digits, such as
// TS2304. The sizes tested include the prefix: 5 to 8 characters less the two of `TS`. Lower-case
// prefixes are refused.
bool is_compiler_code(std::string_view code) {
  if (code.size() == 5 && code.front() == 'E') return is_ascii_digits(code.substr(1));
  if (code.size() >= 5 && code.size() <= 8 && code.starts_with("TS")) return is_ascii_digits(code.substr(2));
  return false;
}

std::expected<std::string, std::string> read_status(const core::Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Null means that there is no exit code, which is a valid answer and not an error.
std::expected<std::optional<std::int32_t>, std::string> read_exit_code(const core::Json& value) {
  if (value.is_null()) return std::optional<std::int32_t>{};
  // Must come before the signed branch, because `is_number_integer` is true for unsigned numbers
  // too. Read as signed, 18446744073709551615 would turn into -1 and pass the range check.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected("invalid value: integer `" + value.dump() + "`, expected i32");
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
  }
  // Takes negative numbers, and positive ones stored as signed, which is how an exit code written
  // by `failure_facts_to_value` is held. The range runs from -2147483648 to 2147483647, both
  // included.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected("invalid value: integer `" + value.dump() + "`, expected i32");
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(n));
  }
  // Floating point numbers end here as well, so 1.0 is refused although its value is whole.
  return std::unexpected(invalid_type(value, "i32"));
}

// One element that is not a string fails the whole list. An empty list and repeated codes are
// accepted; the number and form of the codes are left to `check_failure_facts`.
std::expected<std::vector<std::string>, std::string> read_codes(const core::Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::string> codes;
  codes.reserve(value.size());
  for (const core::Json& code : value) {
    if (!code.is_string()) return std::unexpected(invalid_type(code, "a string"));
    codes.push_back(code.get<std::string>());
  }
  return codes;
}

std::expected<bool, std::string> read_complete(const core::Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// Reads the facts by position: status, exit code, codes, completeness. All four places must be
// filled, so a missing exit code is written as null here, while the object form may leave it out.
std::expected<RuntimeFailureFacts, std::string> facts_from_array(const core::Json& value) {
  if (value.size() != kFactMembers.size()) {
    return std::unexpected("invalid length " + std::to_string(value.size()) +
                           ", expected struct RuntimeFailureFacts with 4 elements");
  }
  RuntimeFailureFacts facts;
  auto status = read_status(value[0]);
  if (!status) return std::unexpected(status.error());
  auto exit_code = read_exit_code(value[1]);
  if (!exit_code) return std::unexpected(exit_code.error());
  auto codes = read_codes(value[2]);
  if (!codes) return std::unexpected(codes.error());
  auto complete = read_complete(value[3]);
  if (!complete) return std::unexpected(complete.error());
  return RuntimeFailureFacts{std::move(*status), *exit_code, std::move(*codes), *complete};
}

std::expected<RuntimeFailureFacts, std::string> facts_from_object(const core::Json& value) {
  // Unknown names are looked for before missing ones. An object holding just `state` is therefore
  // reported for its unknown field and not for the missing `status`.
  for (const auto& item : value.items()) {
    const std::string& name = item.key();
    bool known = false;
    for (std::string_view expected : kFactMembers) known = known || name == expected;
    if (!known) {
      return std::unexpected("unknown field `" + name + "`, expected one of " + one_of(kFactMembers));
    }
  }
  // `exit_code` is not in this list because it may be absent. The check also makes the later `at`
  // calls sure to find their members.
  for (std::string_view required : {"status", "compiler_codes", "output_complete"}) {
    if (!value.contains(std::string(required))) {
      return std::unexpected("missing field `" + std::string(required) + "`");
    }
  }
  RuntimeFailureFacts facts;
  auto status = read_status(value.at("status"));
  if (!status) return std::unexpected(status.error());
  facts.status = std::move(*status);
  // An absent member and a null one give the same result, an empty exit code.
  if (auto it = value.find("exit_code"); it != value.end()) {
    auto exit_code = read_exit_code(*it);
    if (!exit_code) return std::unexpected(exit_code.error());
    facts.exit_code = *exit_code;
  }
  auto codes = read_codes(value.at("compiler_codes"));
  if (!codes) return std::unexpected(codes.error());
  facts.compiler_codes = std::move(*codes);
  auto complete = read_complete(value.at("output_complete"));
  if (!complete) return std::unexpected(complete.error());
  facts.output_complete = *complete;
  return facts;
}

// The six members in the order of the start_runtime reply.
core::OrderedJson ordered_run_result(const RunResult& result) {
  core::OrderedJson value = core::OrderedJson::object();
  value["status"] = process::run_status_text(result.status);
  // The member is present even without an exit code, as null, so the reply has the same six
  // members each time.
  value["exitCode"] = result.exit_code ? core::OrderedJson(*result.exit_code) : core::OrderedJson(nullptr);
  value["elapsedMs"] = result.elapsed_ms;
  value["stdoutBytes"] = result.stdout_bytes;
  value["stderrBytes"] = result.stderr_bytes;
  value["encodingReplacements"] = result.encoding_replacements;
  return value;
}

}  // namespace

core::Json action_to_value(Action action) { return core::Json(process::action_text(action)); }

// The match is left to `process::action_from_text`; a text it does not know is repeated in the
// error with the accepted names.
std::expected<Action, std::string> read_action_text(std::string_view text) {
  if (const std::optional<Action> action = process::action_from_text(text)) return *action;
  return std::unexpected("unknown variant `" + std::string(text) + "`, expected one of " +
                         one_of(kActionTexts));
}

// Accepts a plain text such as "run" or an object with one member. Both forms go through
// `read_action_text`, so they know the same names and give the same error for an unknown one.
std::expected<Action, std::string> parse_action(const core::Json& value) {
  if (value.is_string()) return read_action_text(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // The one-member form {"run": null}: the member names the action, a unit value follows.
    if (value.size() != 1)
      return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    // The size was checked above, so there is exactly one member and `begin` can be dereferenced.
    const auto member = value.begin();
    auto action = read_action_text(member.key());
    if (!action) return action;
    // The name is judged first. {"run": 1} has a known name and fails here with: invalid type:
    // integer `1`, expected unit variant.
    if (!member.value().is_null()) return std::unexpected(invalid_type(member.value(), "unit variant"));
    return action;
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

std::expected<Action, std::string> action_argument(const core::Json& args, std::string_view command) {
  const std::string prefix = "invalid args `action` for command `" + std::string(command) + "`: ";
  // For arguments that are not an object `it` is only a placeholder; the next condition tests for
  // that case first, so it is never dereferenced.
  auto it = args.is_object() ? args.find("action") : args.end();
  // No object, no member and a null member all count as a missing key, so null never reaches
  // `parse_action`.
  if (!args.is_object() || it == args.end() || it->is_null()) {
    return std::unexpected(prefix + "missing required key");
  }
  auto action = parse_action(*it);
  // The inner message follows the prefix, so the caller sees the argument and command as well as
  // the cause.
  if (!action) return std::unexpected(prefix + action.error());
  return action;
}

// Starts from the same ordered value as `serialize_run_result`, so a member added in
// `ordered_run_result` reaches both forms.
core::Json run_result_to_value(const RunResult& result) {
  return core::to_sorted(ordered_run_result(result));
}

std::string serialize_run_result(const RunResult& result) {
  return core::compact(ordered_run_result(result));
}

// Checks the shape only: any text passes as status or code here. Call `check_failure_facts` on the
// result for the allowed values.
std::expected<RuntimeFailureFacts, std::string> read_failure_facts(const core::Json& value) {
  if (value.is_array()) return facts_from_array(value);
  if (value.is_object()) return facts_from_object(value);
  return std::unexpected(invalid_type(value, "struct RuntimeFailureFacts"));
}

// Gives one fixed message whichever rule is broken. The status must equal a listed one exactly, in
// upper case; 32 codes pass and 33 do not; an empty list is valid. Neither `exit_code` nor
// `output_complete` is looked at.
std::expected<void, std::string> check_failure_facts(const RuntimeFailureFacts& facts) {
  bool advised = false;
  for (std::string_view status : kAdvisedStatuses) advised = advised || facts.status == status;
  bool valid = advised && facts.compiler_codes.size() <= kMaxCompilerCodes;
  for (const std::string& code : facts.compiler_codes) valid = valid && is_compiler_code(code);
  if (!valid) return std::unexpected(std::string(kInvalidFailureFacts));
  return {};
}

// Uses the member names that `facts_from_object` expects and writes a missing exit code as null,
// so the result can be read back by `read_failure_facts`.
core::Json failure_facts_to_value(const RuntimeFailureFacts& facts) {
  core::Json value = core::Json::object();
  value["status"] = facts.status;
  value["exit_code"] = facts.exit_code ? core::Json(*facts.exit_code) : core::Json(nullptr);
  value["compiler_codes"] = facts.compiler_codes;
  value["output_complete"] = facts.output_complete;
  return value;
}

// The two optional values are treated differently: without a stream the member is there as null,
// without a link `url` is left out. A reader must allow for both.
core::Json run_output_event_to_value(std::string_view run_id, std::uint64_t sequence, std::string_view kind,
                                     std::optional<std::string_view> stream, std::string_view text,
                                     std::optional<std::string_view> url) {
  core::Json message = core::Json::object();
  message["runId"] = run_id;
  message["sequence"] = sequence;
  message["kind"] = kind;
  message["stream"] = stream ? core::Json(*stream) : core::Json(nullptr);
  message["text"] = text;
  if (url) message["url"] = *url;
  return message;
}

// Nothing picked is a plain null and not an object with empty members.
core::OrderedJson picked_input_to_value(const std::optional<PickedRunInput>& picked) {
  if (!picked) return core::OrderedJson(nullptr);
  core::OrderedJson reply = core::OrderedJson::object();
  reply["id"] = picked->id;
  reply["name"] = picked->name;
  return reply;
}

}  // namespace kovra::runtime::runs
