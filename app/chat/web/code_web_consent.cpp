/*
 * Polls the service in a loop and acts on each answer until an error or the token ends it. A wait
 * leads straight to the next poll, a consent request goes through checking, the dialog and a
 * report of the decision, and other answers are handed to the tool-call step. CodeWebRun carries
 * the poll body and the accepted consent ids from one round to the next, while the guarded facts
 * are shared with the end of the turn. The project session is checked before each poll and again
 * after the dialog, since the user can switch projects in between.
 */
#include "app/chat/web/code_web_consent.hpp"

#include <utility>

#include "api/exchange.hpp"
#include "app/activity.hpp"
#include "app/api/profiles.hpp"
#include "app/api/settings.hpp"
#include "app/chat/admission/chat_errors.hpp"
#include "app/chat/sources/source_checks.hpp"
#include "app/chat/web/code_web_request.hpp"
#include "app/chat/web/code_web_search.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

using core::Json;

using core::text_or_empty;

std::string intent_text(const Json& body, std::string_view name) {
  return text_or_empty(member_or_null(member_or_null(body, "confirmed_intent"), name));
}

// The user's answer: "N" without a dialog in the self-test fixture and when none can be shown; the
// request's cancellation ends the wait.
std::expected<bool, core::ApiError> ask_user(const CodeWebFlow& flow, std::string prompt,
                                             const core::CancellationToken& token) {
  if (flow.admission.fixture || !flow.ask) return false;
  auto answer = flow.ask(code_web_dialog(std::move(prompt)), token);
  // Must come before the answer is read. A dialog ended by the token returns a failure, which
  // value_or would turn into an "N" the user never gave. With the token still quiet, a failure
  // means the question could not be answered and does count as "N".
  if (token.is_cancelled()) return std::unexpected(core::cancelled_error());
  return answer.value_or(false);
}

// The command has to fit the decision that was sent, so a reply of CONSENT_ACCEPTED after an "N"
// is refused, as is one that names another consent id.
bool consent_reply_matches(const Json& reply, const std::string& consent_id, bool allowed) {
  return text_is(member_or_null(reply, "authority"), "SERVER_CODE_WEB") &&
         text_is(member_or_null(reply, "consent_id"), consent_id) &&
         text_is(member_or_null(reply, "command"), allowed ? "CONSENT_ACCEPTED" : "CONTINUE_WITHOUT_WEB");
}

std::expected<void, core::ApiError> set_declined(const CodeWebFlow& flow) {
  auto facts = flow.facts.lock();
  if (!facts) return std::unexpected(tool_facts_lock_error());
  (*facts)->declined = true;
  return {};
}

// The consent branch: check, ask, report, and keep an accepted consent for the tool calls to come.
std::expected<void, core::ApiError> handle_consent(const CodeWebFlow& flow, CodeWebRun& run,
                                                   const Json& request,
                                                   const core::CancellationToken& token) {
  // Provider and model come from this turn's own settings, so the request is compared with what
  // the desktop uses and not with its own claims.
  const ProfileEntry profile = KOVRA_TRY(resolve_profile(flow.admission.settings));
  const CodeWebTurnBinding binding{run.project_id, run.execution_binding,
                                   intent_text(flow.body, "raw_intent_hash"), std::string(profile.provider),
                                   std::string(profile.model)};
  std::string prompt = KOVRA_TRY(check_code_web_consent_request(request, binding));
  progress_event(flow.channel, "code_web_consent");
  if (token.is_cancelled()) return std::unexpected(core::cancelled_error());
  const bool allowed = KOVRA_TRY(ask_user(flow, std::move(prompt), token));
  // The dialog may have stayed open for a long time, so the session is checked again before the
  // decision leaves the desktop.
  KOVRA_TRY_VOID(ensure_turn_session(flow));
  // Reading the id without a type test relies on check_code_web_consent_request having accepted it
  // as non-empty text.
  const std::string consent_id = member_or_null(request, "consent_id").get<std::string>();
  // Works on a copy, so the consent member does not end up in later polls.
  Json completion = run.poll_body;
  completion["consent"] = Json{{"id", consent_id}, {"decision", allowed ? "Y" : "N"}};
  // Recorded before the report is sent, so the facts show the refusal even when the exchange
  // fails.
  if (!allowed) KOVRA_TRY_VOID(set_declined(flow));
  const Json reply = KOVRA_TRY(
      api::exchange_json(flow.admission.client, kCodeWebCompleteRoute, completion, flow.keys, token));
  if (!consent_reply_matches(reply, consent_id, allowed))
    return std::unexpected(invalid_input(std::string(kConsentReplyMismatch)));
  if (!allowed) {
    progress_event(flow.channel, "code_web_declined");
    return {};
  }
  // Ids are added once the service has confirmed them, and declined ones do not use up the limit.
  // With three ids stored, a fourth accepted consent is refused; so is an id that is already in
  // the set.
  if (run.accepted.size() >= kMaxAcceptedConsents || run.accepted.contains(consent_id))
    return std::unexpected(invalid_input(std::string(kConsentRepeated)));
  run.accepted.insert(consent_id);
  return {};
}

// A reported search failure parks the flow until the stream ends.
std::expected<void, core::ApiError> park(const core::CancellationToken& token) {
  // The wait ends when the token fires. The long interval has no meaning of its own, as the loop
  // simply starts another one.
  while (!token.wait_for(std::chrono::hours(24))) {
  }
  return std::unexpected(core::cancelled_error());
}

}  // namespace

platform::shell::ConfirmDialog code_web_dialog(std::string prompt) {
  return {.title = std::string(kCodeWebDialogTitle),
          .text = std::move(prompt),
          .accept_label = std::string(kCodeWebAllow),
          .cancel_label = std::string(kCodeWebDecline)};
}

core::ApiError tool_facts_lock_error() { return invalid_input(std::string(kToolFactsLockFailed)); }

std::expected<void, core::ApiError> ensure_turn_session(const CodeWebFlow& flow) {
  if (flow.context == nullptr) return {};
  return ensure_same_project_session(*flow.context, flow.projects, flow.admission.settings.origin, flow.body);
}

std::expected<void, core::ApiError> run_code_web_consent(const CodeWebFlow& flow,
                                                         const core::CancellationToken& token) {
  CodeWebRun run;
  run.project_id = text_or_empty(member_or_null(flow.body, "project_id"));
  run.execution_binding = intent_text(flow.body, "execution_binding");
  run.poll_body = Json{{"request_id", flow.admission.request_id},
                       {"project_id", run.project_id},
                       {"execution_binding", run.execution_binding}};
  for (;;) {
    // The loop adds no pause of its own between polls, so the token is looked at on every pass.
    if (token.is_cancelled()) return std::unexpected(core::cancelled_error());
    KOVRA_TRY_VOID(ensure_turn_session(flow));
    // Taken before the request goes out, so a time measured from it includes the round trip.
    run.polled_at = flow.clock.now();
    const Json answer = KOVRA_TRY(
        api::exchange_json(flow.admission.client, kCodeWebPollRoute, run.poll_body, flow.keys, token));
    // A WAIT without the code-web authority is not accepted as a wait and falls through to the
    // tool-call step. The authority of a consent request is checked later, in
    // check_code_web_consent_request.
    if (text_is(member_or_null(answer, "authority"), "SERVER_CODE_WEB") &&
        text_is(member_or_null(answer, "command"), "WAIT"))
      continue;
    if (text_is(member_or_null(answer, "command"), "REQUEST_CODE_WEB_CONSENT")) {
      KOVRA_TRY_VOID(handle_consent(flow, run, answer, token));
      continue;
    }
    // Any step other than kParked leads back to the next poll.
    const CodeWebStep step = KOVRA_TRY(run_code_web_tool_call(flow, run, answer, token));
    if (step == CodeWebStep::kParked) return park(token);
  }
}

}  // namespace kovra::app
