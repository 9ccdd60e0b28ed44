/*
 * Sends the same question once per protocol mode, one trial after the other, and gathers the rows
 * into a report. Settings, profile and key are read once before the first trial, so the trials
 * differ in protocol and not in what they ask. A stream that fails becomes a failed row and the
 * next trial still runs, whereas an error before that point ends the run without a report.
 */
#include "app/probe/protocol_probe.hpp"

#include "app/api/profiles.hpp"
#include "app/probe/live_probe.hpp"
#include "app/probe/probe_question.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"

namespace kovra::app {

namespace {

// The trials run in this order. The report states the order and the count of 2 as literals, and
// probe_mode.cpp expects two rows, so all of them change together.
constexpr api::ProbeProtocol kTrialModes[] = {api::ProbeProtocol::Auto, api::ProbeProtocol::Http1};

// Holds only views and a reference to locals of run_protocol_probe, so it must not outlive that
// call.
struct ProtocolRun {
  std::string_view question;
  std::string_view model;
  const Settings& settings;
  std::string_view key;
  std::string_view provider_origin;
};

core::Json completed_row(api::ProbeProtocol mode, const api::ProviderAnswer& answer) {
  core::Json row = core::Json::object();
  row["mode"] = api::probe_protocol_name(mode);
  row["status"] = "completed";
  row["timing"] = core::to_sorted(api::serialize_probe_timing(answer.timing));
  // Bytes, not characters: one Thai letter counts as 3 in UTF-8.
  row["output_bytes"] = answer.answer.size();
  row["usage"] = answer.usage ? *answer.usage : core::Json(nullptr);
  row["provider_attempts"] = 1;
  return row;
}

// One trial: its request is in the table from admission until its row is made.
std::expected<core::Json, core::ApiError> run_trial(const std::shared_ptr<Api>& api, const ProtocolRun& run,
                                                    api::ProbeProtocol mode) {
  // A refused admission leaves through the error path and ends the whole run; it does not become a
  // row.
  RequestAdmission admitted = KOVRA_TRY(admit_probe_trial(api, run.question));
  api::ProviderStreamInput input;
  input.question = run.question;
  input.model = run.model;
  // The effort comes from the settings read at the start, not from this admission, so a change
  // between the trials cannot make them unequal. No callbacks are set, as the answer is used only
  // once it is whole.
  input.effort = run.settings.effort;
  input.client = &admitted.client;
  input.provider_origin = run.provider_origin;
  input.key = run.key;
  input.cancel = admitted.cancel;
  input.protocol = mode;
  input.redact = run.key;
  auto answer = api::read_provider_stream(input);
  if (!answer) return failed_probe_row("mode", api::probe_protocol_name(mode), answer.error());
  return completed_row(mode, *answer);
}

}  // namespace

std::expected<core::Json, core::ApiError> run_protocol_probe(const std::shared_ptr<Api>& api,
                                                             std::string_view question,
                                                             std::string_view provider_origin) {
  if (!api::question_in_bounds(question))
    return std::unexpected(
        core::ApiError::create("INVALID_INPUT", std::string(kProtocolQuestionBounds), core::kOutcomeNotSent));
  const Settings settings = KOVRA_TRY(live_probe_settings(*api, kProtocolProbeSettings));
  const ProfileEntry profile = KOVRA_TRY(resolve_profile(settings));
  // `false` rules out the fixture placeholder: this diagnostic works with a stored key or not at
  // all.
  const core::SecretString key = KOVRA_TRY(probe_provider_key(settings, false, kProtocolKeyMissing));

  const ProtocolRun run{question, profile.model, settings, key.expose(), provider_origin};
  core::Json rows = core::Json::array();
  // An error here also discards the rows already made.
  for (api::ProbeProtocol mode : kTrialModes) rows.push_back(KOVRA_TRY(run_trial(api, run, mode)));

  core::Json report = core::Json::object();
  report["schema_version"] = 1;
  report["model"] = profile.model;
  report["effort"] = settings.effort;
  // The report identifies the question by its hash and does not contain its text.
  report["question_sha256"] = core::sha256_hex(question);
  report["planned_requests"] = 2;
  report["automatic_retry"] = false;
  report["endpoint"] = api::question_endpoint(provider_origin);
  report["same_request_body"] = true;
  report["order"] = core::Json::array({"auto", "http1"});
  report["renderer_involved"] = false;
  report["rows"] = std::move(rows);
  return report;
}

}  // namespace kovra::app
