/*
 * Obtains environment facts from the service in up to two posts and adds them to the prepared chat
 * request. The first post, stage PREPARE, either ends the work with SKIP or brings a ticket naming
 * probes and reads. The ticket is checked, the observation runs on the task pool, and its result
 * goes back with the ticket in a second post, stage COMPLETE. Project, permission and snapshot are
 * checked both before and after the observation. The facts enter the request only after their size
 * and hash have been verified.
 */
#include "app/chat/stream/environment_facts.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "api/exchange.hpp"
#include "app/api/credentials.hpp"
#include "app/api/settings.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/sources/environment_receipt.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/sources/source_reading.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/projects/projects.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"
#include "core/tasks.hpp"
#include "runtime/node/environment_instruction.hpp"

namespace kovra::app {
namespace {

// Overwrites whatever outcome the error carried and keeps its other fields.
core::ApiError not_sent(core::ApiError error) {
  error.outcome = core::kOutcomeNotSent;
  return error;
}

std::expected<core::Json, core::ApiError> post_environment(const EnvironmentTurn& turn,
                                                           const core::Json& request) {
  auto reply = api::exchange_json(turn.client, kEnvironmentPrepareRoute, request, turn.keys, turn.cancel);
  if (!reply) return std::unexpected(not_sent(std::move(reply).error()));
  return reply;
}

// Only the type is checked here; an empty string passes.
std::expected<std::string, core::ApiError> next_environment_operation(const core::Json& element) {
  if (!element.is_string()) return std::unexpected(invalid_input(std::string(kEnvironmentOperationInvalid)));
  return element.get<std::string>();
}

// The project, session, permission age and snapshot still hold for this request.
std::expected<void, core::ApiError> check_turn_still_current(const EnvironmentTurn& turn,
                                                             const core::Json& prepared,
                                                             bool snapshot_first) {
  // Both checks run in either order, and the flag decides which comes last. Before the observation
  // that is the snapshot, next to the reads; afterwards it is the permission age, next to the
  // second post. The context must not be null.
  if (snapshot_first) KOVRA_TRY_VOID(verify_project_snapshot(*turn.context));
  KOVRA_TRY_VOID(check_ticket_time_policy(*turn.context, turn.projects, turn.origin, prepared, std::nullopt,
                                          turn.clock));
  if (!snapshot_first) KOVRA_TRY_VOID(verify_project_snapshot(*turn.context));
  return {};
}

struct Operations {
  std::vector<std::string> probes;
  std::vector<std::string> reads;
};

std::expected<Operations, core::ApiError> ticket_operations(const core::Json& ticket,
                                                            const core::Json& prepared) {
  // The limits must equal the desktop's own, so a smaller one is refused too: the observation call
  // takes no limits through which a ticket's values could be applied.
  if (non_negative_integer(member_or_null(ticket, "max_file_bytes")) != runtime::kEnvironmentMaxFileBytes ||
      non_negative_integer(member_or_null(ticket, "max_total_bytes")) != runtime::kEnvironmentMaxTotalBytes) {
    return std::unexpected(invalid_input(std::string(kEnvironmentLimitsUnsupported)));
  }
  Operations operations;
  operations.probes = KOVRA_TRY(read_environment_operations(member_or_null(ticket, "probes")));
  operations.reads = KOVRA_TRY(read_environment_operations(member_or_null(ticket, "reads")));
  // One read outside the inventory refuses the whole ticket before any operation has run.
  if (reads_outside_inventory(operations.reads, prepared)) {
    return std::unexpected(invalid_input(std::string(kEnvironmentReadOutsideInventory)));
  }
  return operations;
}

// Runs the observation on the task pool and waits for it or the token. A task that ends without a
// result (it threw) is reported as a failed worker.
std::expected<core::Json, core::ApiError> observe_environment(const EnvironmentTurn& turn,
                                                              runtime::ProjectSpace project,
                                                              Operations operations) {
  // Owned jointly by the waiter and the task, because a cancelled waiter returns while the task
  // may still be running. For the same reason the task owns its project and operations and holds
  // no reference to the turn.
  struct Shared {
    core::Event done;
    // An empty optional means the task threw; an inner error is the observation's own message.
    std::optional<std::expected<core::Json, std::string>> result;
  };
  auto shared = std::make_shared<Shared>();
  core::task_pool().post([shared, project = std::move(project), operations = std::move(operations)] {
    try {
      shared->result = runtime::node_environment_instruction(project, operations.probes, operations.reads);
    } catch (...) {
      // Catching everything lets the task reach the event below; otherwise the waiter would sit
      // there until cancelled.
      shared->result.reset();
    }
    // Set only after the result is written, since the waiter reads it as soon as it wakes.
    shared->done.set();
  });
  // Cancelling ends the wait, not the task, which has no token; its late result is discarded with
  // the shared state.
  if (core::wait_event(turn.cancel, shared->done) == core::WaitResult::Cancelled) {
    return std::unexpected(not_sent(core::cancelled_error()));
  }
  if (!shared->result) return std::unexpected(invalid_input(std::string(kEnvironmentWorkerFailed)));
  if (!*shared->result) return std::unexpected(invalid_input(std::move(*shared->result).error()));
  return std::move(**shared->result);
}

// The facts as the desktop writes JSON must fit 32,768 bytes and carry the service's hash.
std::expected<void, core::ApiError> check_facts_integrity(const core::Json& environment_context) {
  const auto integrity_failed = [] {
    return std::unexpected(invalid_input(std::string(kEnvironmentFactsIntegrity)));
  };
  std::string facts_text;
  try {
    // The hash covers this exact text, so the service must have hashed the same bytes. A failure
    // to produce the text counts as an integrity failure too.
    facts_text = core::canonical(member_or_null(environment_context, "facts"));
  } catch (const std::exception&) {
    return integrity_failed();
  }
  const core::Json facts_hash = member_or_null(member_or_null(environment_context, "ticket"), "facts_hash");
  // The type test has to come before get_ref, which throws on a value that is not a string.
  // Exactly 32,768 bytes still pass.
  if (facts_text.size() > kMaxEnvironmentFactsBytes || !facts_hash.is_string() ||
      facts_hash.get_ref<const std::string&>() != core::sha256_label(facts_text)) {
    return integrity_failed();
  }
  return {};
}

// Everything after the service asked for facts: the checks, the observation and the second post.
std::expected<core::Json, core::ApiError> collect_environment_facts(const EnvironmentTurn& turn,
                                                                    const core::Json& prepared,
                                                                    core::Json& environment_request,
                                                                    const core::Json& first_reply) {
  // Both replies are checked against this one request; the later changes touch only the members
  // beside it.
  const core::Json& copy = environment_request["request"];
  KOVRA_TRY_VOID(check_environment_receipt(copy, first_reply, kEnvironmentInspect));
  if (turn.context == nullptr)
    return std::unexpected(invalid_input(std::string(kEnvironmentWithoutProjectSpace)));
  KOVRA_TRY_VOID(check_turn_still_current(turn, prepared, false));
  const core::Json ticket = member_or_null(first_reply, "ticket");
  Operations operations = KOVRA_TRY(ticket_operations(ticket, prepared));
  if (turn.progress) turn.progress("environment_read");
  runtime::ProjectSpace project = KOVRA_TRY(recorded_project_space(*turn.context));
  core::Json observations = KOVRA_TRY(observe_environment(turn, std::move(project), std::move(operations)));
  // The project may have changed or the permission run out during the observation, so its result
  // is not posted until both have been checked again.
  KOVRA_TRY_VOID(check_turn_still_current(turn, prepared, true));

  // The first post's object is reused: the request copy and the null repair_ticket stay, and the
  // ticket goes back as received.
  environment_request["stage"] = "COMPLETE";
  environment_request["ticket"] = ticket;
  environment_request["observations"] = std::move(observations);
  const core::Json second_reply = KOVRA_TRY(post_environment(turn, environment_request));
  KOVRA_TRY_VOID(check_environment_receipt(copy, second_reply, kEnvironmentUseFacts));
  core::Json environment_context = member_or_null(second_reply, "environment_context");
  KOVRA_TRY_VOID(check_facts_integrity(environment_context));
  return environment_context;
}

}  // namespace

// Order and duplicates are kept. An empty array gives an empty list, while one element that is not
// a string, as in ["a", 1], refuses the whole list.
std::expected<std::vector<std::string>, core::ApiError> read_environment_operations(const core::Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_input(std::string(kEnvironmentOperationListMissing)));
  std::vector<std::string> operations;
  operations.reserve(value.size());
  for (const core::Json& element : value)
    operations.push_back(KOVRA_TRY(next_environment_operation(element)));
  return operations;
}

// Works on a copy, so the caller's request keeps its keys, files, images and references for the
// chat turn itself.
core::Json environment_request_copy(const core::Json& prepared) {
  core::Json copy = prepared;
  if (copy.is_object()) copy.erase("environment_context");
  wipe_key_fields(copy);
  copy["api_key"] = "";
  copy["raw_files"] = core::Json::array();
  copy["images"] = core::Json::array();
  copy["user_references"] = core::Json::array();
  return copy;
}

std::expected<void, core::ApiError> prepare_environment_facts(const EnvironmentTurn& turn,
                                                              core::Json& prepared) {
  // An earlier context is removed first, so neither SKIP nor an error can leave old facts in the
  // request.
  if (prepared.is_object()) prepared.erase("environment_context");
  core::Json environment_request{
      {"request", environment_request_copy(prepared)}, {"stage", "PREPARE"}, {"repair_ticket", nullptr}};
  const core::Json first_reply = KOVRA_TRY(post_environment(turn, environment_request));
  // SKIP is a success without facts: no version is written and no progress message is sent.
  if (is_environment_record(first_reply, "SKIP")) return {};
  core::Json environment_context =
      KOVRA_TRY(collect_environment_facts(turn, prepared, environment_request, first_reply));
  // Reached only when every check has passed, so a failure adds nothing to the request.
  prepared["environment_context"] = std::move(environment_context);
  prepared["native_code_web_version"] = kNativeCodeWebVersion;
  if (turn.progress) turn.progress("environment_ready");
  return {};
}

}  // namespace kovra::app
