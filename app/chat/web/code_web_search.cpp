/*
 * Takes one tool call of the service from the permission checks to a reported outcome.
 * run_code_web_tool_call puts the poll's answer through the consent, model and session checks, and
 * an error there ends the flow before a key is read or a search is made. After the search the
 * paths split: both post to kCodeWebCompleteRoute, but a result leads to the next poll, while a
 * failure parks the flow. CodeWebRun holds the accepted consents and used call ids, and flow.facts
 * gathers what the turn keeps.
 */
#include "app/chat/web/code_web_search.hpp"

#include <utility>

#include "api/exchange.hpp"
#include "app/activity.hpp"
#include "app/api/credentials.hpp"
#include "app/api/profiles.hpp"
#include "app/api/settings.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/web/code_web_request.hpp"
#include "core/result.hpp"
#include "runtime/web/native_search.hpp"
#include "runtime/web/web_cache.hpp"

namespace kovra::app {
namespace {

using core::Json;

// Before a code-web call runs: it rests on a consent the user accepted, carries the service's code-web
// authority and an id not seen before in this turn (and the turn's calls stay under their bound).
std::expected<void, core::ApiError> check_call(CodeWebRun& run, const Json& answer) {
  const Json consent = member_or_null(answer, "consent_id");
  const std::string consent_id = consent.is_string() ? consent.get<std::string>() : std::string();
  if (!text_is(member_or_null(answer, "user_decision"), "Y") || !run.accepted.contains(consent_id))
    return std::unexpected(invalid_input(std::string(kNoConsentForCall)));
  if (!is_code_web_freshness(member_or_null(answer, "code_freshness")))
    return std::unexpected(invalid_input(std::string(kCodeToolAuthority)));
  const Json call_id = member_or_null(member_or_null(answer, "tool_call"), "id");
  if (!call_id.is_string()) return std::unexpected(invalid_input(std::string(kToolCallIdMissing)));
  // The size is tested before the insert: with kMaxToolCalls at 3, the third call finds two ids
  // and goes on, while the fourth finds three and is refused even if its id is new.
  if (run.seen_calls.size() >= kMaxToolCalls || run.seen_calls.contains(call_id.get<std::string>()))
    return std::unexpected(invalid_input(std::string(kToolCallRepeated)));
  // Recorded last, so a call refused in this function uses no place, yet before the search, so a
  // call whose search fails cannot come again under the same id.
  run.seen_calls.insert(call_id.get<std::string>());
  return {};
}

// The search key, then the one search; every failure here is the search's outcome, reported to the
// service, rather than the turn's.
std::expected<Json, core::ApiError> search(const CodeWebFlow& flow, const CodeWebRun& run, const Json& answer,
                                           const core::CancellationToken& token) {
  const Settings& settings = flow.admission.settings;
  core::SecretString key = KOVRA_TRY(read_search_key(settings, flow.admission.fixture));
  // Taken from flow.body and not from the service's answer. A missing or non-text hash is passed
  // on as an empty string.
  const Json raw_intent_hash =
      member_or_null(member_or_null(flow.body, "confirmed_intent"), "raw_intent_hash");
  const runtime::web::NativeSearchRun search_run{
      .command = answer,
      .project_id = run.project_id,
      .origin = settings.origin,
      .execution_binding = run.execution_binding,
      .raw_intent_hash = raw_intent_hash.is_string() ? raw_intent_hash.get<std::string>() : std::string(),
      .issued = run.polled_at,
      .search_key = key.expose(),
      .cancel = token,
      .network_consent = true,
      .spent = flow.api->spent_tool_permissions,
      .endpoint = flow.api->web_search_endpoint,
      .clock = flow.clock};
  return runtime::web::run_native_web_search(search_run);
}

// Success: report the result, let the web cache take the service's answer, record the sources.
std::expected<CodeWebStep, core::ApiError> report_result(const CodeWebFlow& flow, const CodeWebRun& run,
                                                         Json completion, Json result,
                                                         const core::CancellationToken& token) {
  // Copied, not moved, because the same result goes to the evidence cache further down.
  completion["data"] = result;
  Json reply = KOVRA_TRY(
      api::exchange_json(flow.admission.client, kCodeWebCompleteRoute, completion, flow.keys, token));
  Json supplied;
  {
    // Locked only after the exchange has come back, so the API state is not held during network
    // traffic. The block releases it before the facts are locked, so the two locks are not held
    // together here.
    auto inner = KOVRA_TRY(lock_api(*flow.api));
    const runtime::web::WebScope scope{flow.admission.settings.origin, flow.admission.settings.profile,
                                       run.project_id};
    supplied = KOVRA_TRY(runtime::web::supply_web_evidence(inner->web, scope, std::move(reply),
                                                           std::move(result), flow.clock.now()));
  }
  // Reached only when the exchange and the cache both succeeded; an earlier error returns with
  // searches and sources unchanged. A reply without a web_sources array still counts as one
  // search.
  auto facts = flow.facts.lock();
  if (!facts) return std::unexpected(tool_facts_lock_error());
  (*facts)->searches += 1;
  const Json sources = member_or_null(supplied, "web_sources");
  if (sources.is_array())
    for (const Json& source : sources) (*facts)->sources.push_back(source);
  progress_event(flow.channel, "code_web_ready");
  return CodeWebStep::kNextPoll;
}

// Failure: keep it for the turn, report it, and park once the service said STOP.
std::expected<CodeWebStep, core::ApiError> report_failure(const CodeWebFlow& flow, Json completion,
                                                          core::ApiError failure,
                                                          const core::CancellationToken& token) {
  // The service learns one of two codes: a missing key has its own, and every other error becomes
  // WEB_SEARCH_FAILED. The code has to be read here, before failure is moved into the facts.
  completion["failure"] =
      failure.code == "WEB_SEARCH_KEY_MISSING" ? "WEB_SEARCH_KEY_REQUIRED" : "WEB_SEARCH_FAILED";
  {
    // Stored ahead of the exchange, so the turn still has the search's own error if reporting it
    // fails.
    auto facts = flow.facts.lock();
    if (!facts) return std::unexpected(tool_facts_lock_error());
    (*facts)->error = std::move(failure);
  }
  const Json reply = KOVRA_TRY(
      api::exchange_json(flow.admission.client, kCodeWebCompleteRoute, completion, flow.keys, token));
  if (!text_is(member_or_null(reply, "authority"), "SERVER_CODE_WEB") ||
      !text_is(member_or_null(reply, "command"), "STOP"))
    return std::unexpected(invalid_input(std::string(kToolFailureCommand)));
  progress_event(flow.channel, "code_web_failed");
  return CodeWebStep::kParked;
}

}  // namespace

std::expected<core::SecretString, core::ApiError> require_search_key(std::optional<core::SecretString> key) {
  if (key) return std::move(*key);
  return std::unexpected(core::ApiError::create("WEB_SEARCH_KEY_MISSING",
                                                "ต้องบันทึกคีย์ " +
                                                    std::string(runtime::web::kWebSearchProviderName) +
                                                    " ใน Setting ก่อนใช้ Kovra Search; ยังไม่เรียก Search API",
                                                core::kOutcomeNotSent));
}

// The fixture branch returns before a credential target is worked out, so a fixture run reads no
// stored key.
std::expected<core::SecretString, core::ApiError> read_search_key(const Settings& settings, bool fixture) {
  if (fixture) return core::SecretString(kFixtureSearchKey);
  const std::string target = KOVRA_TRY(credential_target(settings, kWebSearchSlot));
  return require_search_key(KOVRA_TRY(read_credential(target)));
}

// Both claims must match the profile that the settings resolve to: with gpt-5 there, a permission
// claiming gpt-4 is refused even if the provider agrees.
std::expected<void, core::ApiError> check_tool_permission_model(const Settings& settings,
                                                                const Json& answer) {
  const ProfileEntry profile = KOVRA_TRY(resolve_profile(settings));
  const Json claims = member_or_null(member_or_null(answer, "permission"), "claims");
  if (!text_is(member_or_null(claims, "provider"), profile.provider) ||
      !text_is(member_or_null(claims, "model"), profile.model))
    return std::unexpected(invalid_input(std::string(kToolPermissionModel)));
  return {};
}

std::expected<CodeWebStep, core::ApiError> run_code_web_tool_call(const CodeWebFlow& flow, CodeWebRun& run,
                                                                  const Json& answer,
                                                                  const core::CancellationToken& token) {
  KOVRA_TRY_VOID(check_call(run, answer));
  KOVRA_TRY_VOID(check_tool_permission_model(flow.admission.settings, answer));
  KOVRA_TRY_VOID(ensure_turn_session(flow));
  progress_event(flow.channel, "code_web_search");
  // Kept as a value instead of returned on error, because a failed search, a missing key included,
  // has to be reported to the service.
  std::expected<Json, core::ApiError> outcome = search(flow, run, answer, token);
  // Tested before the outcome is looked at, so a cancelled turn reports neither a result nor a
  // failure.
  if (token.is_cancelled()) return std::unexpected(core::cancelled_error());
  // Repeated because the search takes time; nothing is reported once the session check no longer
  // passes.
  KOVRA_TRY_VOID(ensure_turn_session(flow));
  // A copy of the poll's body, so run.poll_body stays as it was; the permission being used is
  // added to it, then either data or failure.
  Json completion = run.poll_body;
  completion["permission"] = member_or_null(answer, "permission");
  if (outcome) return report_result(flow, run, std::move(completion), std::move(*outcome), token);
  return report_failure(flow, std::move(completion), std::move(outcome.error()), token);
}

}  // namespace kovra::app
