/*
 * Compares how one question's answer streams in through two HTTP clients and reports both side by
 * side. run_cadence_probe settles settings, profile, body and key before the first trial, then
 * hands the same borrowed values to run_trial four times, one after another; native_trial or
 * node_trial makes the row. A trial whose exchange fails still gives a row with status "failed"
 * and the run goes on, while an error returned by run_trial ends the run without a report.
 */
#include "app/probe/cadence_probe.hpp"

#include <chrono>
#include <future>

#include "app/api/profiles.hpp"
#include "app/chat/stream/runtime_lag.hpp"
#include "app/probe/live_probe.hpp"
#include "app/probe/node_diagnostic.hpp"
#include "app/probe/probe_question.hpp"
#include "app/product.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"
#include "core/tasks.hpp"
#include "core/utf8.hpp"

namespace kovra::app {

namespace {

using core::ApiError;
using core::Json;

// What every trial of one run shares.
struct CadenceRun {
  // Nothing here is owned: the members point into the locals and arguments of run_cadence_probe,
  // so a CadenceRun must not outlive that call.
  std::string_view question;
  std::string_view model;
  const Settings& settings;
  const core::SecretString& key;
  const Json& body;
  const std::string& body_sha256;
  std::string_view provider_origin;
};

// A native trial: a client of its own (so a connection of its own), the stream read over HTTP/1.1
// with cadence samples, and the lag watch beside it.
std::expected<Json, ApiError> native_trial(const CadenceRun& run, const RequestAdmission& admitted) {
  const api::ApiClient client = KOVRA_TRY(api::ApiClient::create(run.settings.origin));
  // Shared with the pool task, which holds its own reference and a copy of the stop token.
  auto max_lag = std::make_shared<std::atomic<std::uint64_t>>(0);
  core::CancellationToken stop_watch;
  std::future<void> watch =
      core::task_pool().submit([max_lag, stop_watch] { sample_runtime_lag(max_lag, stop_watch); });

  api::ProviderStreamInput input;
  input.question = run.question;
  input.model = run.model;
  input.effort = run.settings.effort;
  input.client = &client;
  input.provider_origin = run.provider_origin;
  input.key = run.key.expose();
  input.cancel = admitted.cancel;
  input.protocol = api::ProbeProtocol::Http1;
  input.cadence = true;
  input.redact = run.key.expose();
  input.on_delta = [](std::string_view) -> std::expected<void, ApiError> { return {}; };
  auto answer = api::read_provider_stream(input);
  // Stopped and joined before the answer is looked at, so that a failed trial ends its watch too
  // and max_lag is final when the row reads it.
  stop_watch.cancel();
  watch.wait();

  const std::string label = native_client_label();
  if (!answer) return failed_probe_row("client", label, answer.error());
  Json row = Json::object();
  row["client"] = label;
  row["maxRuntimeLagMs"] = max_lag->load();
  row["output_bytes"] = answer->answer.size();
  row["provider_attempts"] = 1;
  row["request_body_sha256"] = run.body_sha256;
  row["status"] = "completed";
  row["timing"] = core::to_sorted(api::serialize_probe_timing(answer->timing));
  row["usage"] = answer->usage ? *answer->usage : Json(nullptr);
  return row;
}

// A Node trial: the child's record is the row (with "client" set), its failure a failed row.
std::expected<Json, ApiError> node_trial(const CadenceRun& run) {
  core::OrderedJson input = core::OrderedJson::object();
  input["body"] = core::to_ordered(run.body);
  input["key"] = std::string(run.key.expose());
  core::SecretString bytes;
  try {
    bytes = core::SecretString(input.dump());
  } catch (const core::OrderedJson::type_error&) {
    return std::unexpected(core::not_sent_error("INVALID_INPUT", "Diagnostic input failed"));
  }
  // The tree still holds a plain copy of the key beside the serialised one; it is overwritten once
  // the dump is done.
  core::wipe(input["key"].get_ref<std::string&>());
  const std::string endpoint = api::question_endpoint(run.provider_origin);
  // The task captures endpoint by reference, which holds only because child.get() below blocks
  // until the task has ended.
  std::future<std::expected<Json, ApiError>> child =
      core::task_pool().submit([bytes = std::move(bytes), &endpoint]() mutable {
        return run_node_diagnostic(std::move(bytes), endpoint);
      });
  Json row;
  // get() rethrows what the task threw; the row then says the outcome is unknown, as the child may
  // already have sent the request.
  try {
    auto record = child.get();
    row = record ? std::move(*record) : failed_probe_row("client", kNodeClientLabel, record.error());
  } catch (...) {
    row = failed_probe_row("client", kNodeClientLabel,
                           core::unknown_outcome_error("NODE_TASK", "Node diagnostic task failed"));
  }
  return row;
}

std::expected<Json, ApiError> run_trial(const std::shared_ptr<Api>& api, const CadenceRun& run, bool native) {
  // The trial's request stays in the table until its row is made.
  RequestAdmission admitted = KOVRA_TRY(admit_probe_trial(api, run.question));
  Json row;
  if (native) {
    row = KOVRA_TRY(native_trial(run, admitted));
  } else {
    row = KOVRA_TRY(node_trial(run));
  }
  const std::string label = native ? native_client_label() : std::string(kNodeClientLabel);
  // The child's output can be a JSON null, which becomes an empty object so that it can take the
  // label.
  if (row.is_null()) row = Json::object();
  // A record that is neither an object nor null cannot carry the label; it is kept as it came.
  if (row.is_object()) row["client"] = label;
  return row;
}

}  // namespace

std::string native_client_label() {
  std::string label;
  // Only spaces and ASCII capitals change: "Some Host" gives "some-host".
  for (char c : std::string_view(kHostLabel)) {
    label.push_back(c == ' ' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return label;
}

std::expected<Json, ApiError> run_cadence_probe(const std::shared_ptr<Api>& api, std::string_view question,
                                                std::string_view provider_origin) {
  const Settings settings = KOVRA_TRY(live_probe_settings(*api, kCadenceProbeSettings));
  const ProfileEntry profile = KOVRA_TRY(resolve_profile(settings));
  const Json body = KOVRA_TRY(api::question_probe_request(question, profile.model, settings.effort));
  std::string body_bytes;
  try {
    body_bytes = core::canonical(body);
  } catch (const Json::exception&) {
    return std::unexpected(core::not_sent_error("INVALID_INPUT", "Diagnostic body failed"));
  }
  if (!core::is_valid_utf8(body_bytes)) return std::unexpected(core::not_sent_error("INVALID_INPUT", "Diagnostic body encoding failed"));
  // Native rows carry this hash, while the script hashes the payload it serialised itself, so
  // equal values across the rows show that both forms of the body agree.
  const std::string body_sha256 = core::sha256_hex(body_bytes);
  const core::SecretString key = KOVRA_TRY(probe_provider_key(settings, false, kCadenceKeyMissing));

  const CadenceRun run{question, profile.model, settings, key, body, body_sha256, provider_origin};
  const std::string native = native_client_label();
  Json rows = Json::array();
  // The order is mirrored: native runs at places 1 and 4, Node at 2 and 3, both adding up to 5, so
  // a steady drift during the run weighs equally on both averages.
  for (bool native_trial : {true, false, false, true})
    rows.push_back(KOVRA_TRY(run_trial(api, run, native_trial)));

  Json report = Json::object();
  report["automatic_retry"] = false;
  report["effort"] = settings.effort;
  report["endpoint"] = api::question_endpoint(provider_origin);
  report["fresh_connection_per_trial"] = true;
  report["model"] = profile.model;
  // Written out by hand, as is planned_requests below; a change to the list of trials above must
  // be repeated in both.
  report["order"] = Json::array({native, kNodeClientLabel, kNodeClientLabel, native});
  report["planned_requests"] = 4;
  report["protocol"] = "http1";
  report["question_sha256"] = core::sha256_hex(question);
  report["renderer_involved"] = false;
  report["request_body_sha256"] = body_sha256;
  report["rows"] = std::move(rows);
  report["schema_version"] = 1;
  return report;
}

}  // namespace kovra::app
