// The repair request and stream of a health round: the service's echo of the failed check must be
// exactly what the desktop reported; one repair stream runs with the source broker beside it; its
// result becomes a repaired proposal with a checked finalization ticket. A refused or failed repair
// ends the round with success, its outcome in the turn reply.
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "api/redaction.hpp"
#include "api/stream.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/sources/result_permission.hpp"
#include "app/chat/sources/source_broker.hpp"
#include "app/chat/stream/reading/stream_events.hpp"
#include "app/chat/stream/reading/stream_race.hpp"
#include "app/health/repair_state.hpp"
#include "app/plans/proposal_checks.hpp"
#include "app/runs/run_stop.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

// The receipt is the service's copy of the check as the desktop sent it: status "FAILED", hashed over
// its canonical text, and equal on the four members that carry what was built and tested.
bool receipt_matches(const core::Json& record, const core::Json& reported) {
  const core::Json receipt = member_or_null(record, "repair_evidence");
  const core::Json status = member_or_null(receipt, "status");
  if (!status.is_string() || status.get_ref<const std::string&>() != "FAILED") return false;
  const core::Json hash = member_or_null(record, "repair_evidence_hash");
  if (!hash.is_string() || hash.get_ref<const std::string&>() != core::sha256_label(core::canonical(receipt)))
    return false;
  return fields_match({"sourceHashes", "originalHashes", "build", "test"}, receipt, reported);
}

// The repair request: the proposal still live and permitted, the service's receipt matching the check
// the user saw, the request built and registered under its new client request id so that a cancel of
// the turn reaches this stream at the service.
std::expected<core::Json, core::ApiError> repair_request(RepairRound& round, const core::Json& reply,
                                                         const std::string& client_request_id) {
  const RepairTurn& turn = round.turn;
  if (turn.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  KOVRA_TRY_VOID(
      check_plan_permission(round.proposal, turn.projects, turn.settings.origin, turn.plans.clock()));
  (void)KOVRA_TRY(get_live_proposal(turn.plans, round.proposal_id));
  progress_event(turn.channel, "health_repair");
  core::Json base = turn.turn_request;
  base["api_key"] = std::string(round.keys.provider_key.expose());
  base["client_request_id"] = client_request_id;
  base["raw_files"] = core::Json::array();
  core::Json reported = serialize_health_check(round.reported);
  if (!compact_size(reported)) return std::unexpected(health_receipt_error());
  if (!receipt_matches(round.record, reported))
    return std::unexpected(invalid_input_from_error(std::string(kRepairReceiptMismatch)));
  core::Json receipt = member_or_null(round.record, "repair_evidence");
  api::redact_secrets(receipt, round.keys);
  core::Json body = core::Json{{"workflow_id", member_or_null(round.record, "workflow_id")},
                               {"request", std::move(base)},
                               {"issue_id", round.plan.issue_id},
                               {"proposed_response", member_or_null(reply, "answer")},
                               {"original_files", core::Json(round.plan_request.original_files)},
                               {"evidence", std::move(receipt)}};
  auto inner = lock_api(*turn.api);
  if (!inner) return std::unexpected(api_host_not_ready_error());
  auto entry = (*inner)->requests.find(turn.request_id);
  if (entry == (*inner)->requests.end()) return std::unexpected(core::cancelled_error());
  entry->second.server_cancel_id = client_request_id;
  return body;
}

// The repair stream, with the source broker serving the service's reads of the project until code
// generation starts.
std::expected<api::StreamResult, core::ApiError> stream_repair(RepairRound& round, const core::Json& body,
                                                               const std::string& client_request_id,
                                                               RepairStreamSink& sink) {
  const RepairTurn& turn = round.turn;
  StreamFlag broker_stop;
  sink.runs = turn.runs;
  const core::Json project_id = member_or_null(body["request"], "project_id");
  sink.project_id = project_id.is_string() ? project_id.get<std::string>() : std::string();
  sink.channel = &turn.channel;
  sink.broker_stop = &broker_stop;
  const api::StreamCallback on_event = [&sink](api::StreamEvent event) {
    return on_repair_stream_event(sink, event);
  };
  const ChatStream stream = [&](const core::CancellationToken& token) {
    return api::exchange_stream(turn.client, kRepairStreamRoute, body, round.keys, token, on_event);
  };
  const SourceContext* context = round.proposal.source_context.get();
  const SideWork broker = [&](const core::CancellationToken& token) {
    return run_source_broker(*context, turn.projects, turn.client, round.keys, token, client_request_id,
                             body["request"]);
  };
  RepairRaceEnd ended =
      poll_repair_stream_select(turn.cancel, stream, context ? &broker : nullptr, broker_stop);
  if (ended.index() == 0) return std::move(std::get<0>(ended));
  // The broker ended while the stream was open: the repair cannot go on without it.
  turn.cancel.cancel();
  auto& broker_end = std::get<1>(ended);
  if (!broker_end) return std::unexpected(std::move(broker_end.error()));
  return std::unexpected(invalid_input_from_error(std::string(kBrokerStoppedBeforeRepair)));
}

// A program the service stopped during the stream must have closed before the repair goes on, so the
// retest never runs beside it. Its failure text otherwise.
std::optional<std::string> wait_for_stopped_run(const RepairRound& round, const RepairStreamSink& sink) {
  if (!sink.stopped_run) return std::nullopt;
  auto idle = ensure_runtime_idle(*sink.stopped_run);
  if (!idle) return std::move(idle.error());
  progress_event(round.turn.channel, "runtime_stopped");
  return std::nullopt;
}

std::uint64_t ms_since(const core::Clock& clock, core::Instant then) {
  const core::Instant now = clock.now();
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

// The repaired proposal, its finalization ticket checked against the repair request (not the first
// turn's), with the time the stream took counted against the ticket's window.
std::expected<RepairedProposal, core::ApiError> accept_result(RepairRound& round, const core::Json& body,
                                                              api::StreamResult streamed,
                                                              core::Instant ended_at) {
  const RepairTurn& turn = round.turn;
  if (turn.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  Proposal repaired = KOVRA_TRY(accept_repair_round(round.proposal, streamed.body, turn.plans.clock()));
  const std::uint64_t age =
      finalization_allowance(ms_since(turn.plans.clock(), ended_at), streamed.timing.total_ms, streamed.body);
  SourceContext context = repaired.source_context ? *repaired.source_context : SourceContext{};
  KOVRA_TRY_VOID(
      check_desktop_finalization(context, body["request"], streamed.body, age, turn.plans.clock()));
  if (repaired.source_context)
    repaired.source_context = std::make_shared<const SourceContext>(std::move(context));
  core::Json usage = member_or_null(streamed.body, "turn_usage");
  return RepairedProposal{std::move(repaired), std::move(streamed.body), std::move(usage)};
}

}  // namespace

std::expected<std::optional<RepairedProposal>, core::ApiError> request_repair(RepairRound& round,
                                                                              core::Json& reply) {
  const std::string client_request_id = core::new_uuid_v4();
  core::Json body = KOVRA_TRY(repair_request(round, reply, client_request_id));
  RepairStreamSink sink;
  auto streamed = stream_repair(round, body, client_request_id, sink);
  const core::Instant ended_at = round.turn.plans.clock().now();
  wipe_key_fields(body["request"]);
  reply["desktop_repair_attempted"] = true;
  if (!streamed) {
    const core::ApiError& error = streamed.error();
    reply["desktop_repair_usage"] =
        error.body ? member_or_null(*error.body, "turn_usage") : core::Json(nullptr);
    reply["desktop_repair_error"] =
        core::Json{{"code", error.code}, {"message", std::string(kRepairStreamFailed)}};
    return std::optional<RepairedProposal>();
  }
  reply["desktop_repair_usage"] = member_or_null(streamed->body, "turn_usage");
  if (std::optional<std::string> stop_error = wait_for_stopped_run(round, sink)) {
    reply["desktop_repair_error"] = core::Json{{"code", "RUNTIME_STOP_FAILED"}, {"message", *stop_error}};
    return std::optional<RepairedProposal>();
  }
  // The service refused its one repair (a server_error of any value but null, or no issue id).
  if (!member_or_null(streamed->body, "server_error").is_null() ||
      !member_or_null(streamed->body, "issue_id").is_string()) {
    reply["desktop_repair_error"] = core::Json{{"message", std::string(kRepairRefusedByService)}};
    return std::optional<RepairedProposal>();
  }
  return std::optional<RepairedProposal>(
      KOVRA_TRY(accept_result(round, body, std::move(*streamed), ended_at)));
}

}  // namespace kovra::app
