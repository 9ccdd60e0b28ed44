// The small records a Build, Test or Run passes between the page, the run commands, the process
// runner and the service, and their JSON forms: the action, the result of a finished command, the
// failure facts the page reports after a failed Build or Test, the numbered output messages of a run
// and the reply of the run-input picker. The JSON names are the page's and the service's contract and
// are spelled exactly; the reader's errors name the text or member that was refused.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/kinds/command.hpp"

namespace kovra::runtime::runs {

using process::Action;
using process::RunResult;
using process::RunStatus;

// "build", "test" or "run" as a JSON string.
core::Json action_to_value(Action action);

// The exact lower-case text; anything else (a capital letter included) fails with the reader's
// unknown-variant message, which names the text and the three accepted ones.
std::expected<Action, std::string> read_action_text(std::string_view text);

// A JSON string as above, or the one-member object {"<action>": null}; any other type fails with
// the invalid-type message expecting "string or map".
std::expected<Action, std::string> parse_action(const core::Json& value);

// The "action" argument of a run command: the reader's message names the argument and the command.
std::expected<Action, std::string> action_argument(const core::Json& args, std::string_view command);

// The six members as a JSON value (members sorted when written); exitCode null when absent.
core::Json run_result_to_value(const RunResult& result);

// The start_runtime reply: status, exitCode, elapsedMs, stdoutBytes, stderrBytes,
// encodingReplacements in that order, compact.
std::string serialize_run_result(const RunResult& result);

struct RuntimeFailureFacts {
  std::string status;
  std::optional<std::int32_t> exit_code;
  std::vector<std::string> compiler_codes;
  bool output_complete = false;
  bool operator==(const RuntimeFailureFacts&) const = default;
};

inline constexpr std::string_view kInvalidFailureFacts = "Invalid runtime facts; diagnostic text stays local";

// An object with "status", "compiler_codes", "output_complete" and optionally "exit_code" (null
// allowed) and no other member, or an array of the four values in declared order.
std::expected<RuntimeFailureFacts, std::string> read_failure_facts(const core::Json& value);

// Accepts only the five statuses the service advises on and at most 32 compiler codes, each "E" and
// four digits or "TS" and three to six digits; a refused record is refused whole.
std::expected<void, std::string> check_failure_facts(const RuntimeFailureFacts& facts);

core::Json failure_facts_to_value(const RuntimeFailureFacts& facts);

// One message of a run's event channel: {runId, sequence, kind, stream (null unless given), text}
// and url only when one is given.
core::Json run_output_event_to_value(std::string_view run_id, std::uint64_t sequence, std::string_view kind,
                                     std::optional<std::string_view> stream, std::string_view text,
                                     std::optional<std::string_view> url);

struct PickedRunInput {
  std::string id;
  std::string name;
};

// {"id","name"} in that order, or null when the picker was cancelled.
core::OrderedJson picked_input_to_value(const std::optional<PickedRunInput>& picked);

}  // namespace kovra::runtime::runs
