// The code-web consent flow beside an open chat stream. When the stream announces that the service
// awaits the user's consent to search the web for code, this loop polls the service's code-web route;
// each answer is a wait, a consent request (checked, asked through the native dialog, the decision
// reported) or a tool call (code_web_search.hpp: one permitted search, its result or failure
// reported). What happened is gathered in the turn's `CodeWebFacts`, which the end of the turn copies
// into its reply, and each step is announced to the page as a progress stage.
//
// The flow returns only with an error: in a turn that goes well it is still polling (or parked after a
// reported search failure) when the stream ends, and the race beside the stream drops it through its
// token. It runs on the race's pool thread; the dialog runs on the main loop and is waited for.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/keys.hpp"
#include "app/api/api.hpp"
#include "app/chat/admission/admission.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/projects/projects.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "platform/shell/confirm_dialog.hpp"
#include "platform/shell/shell.hpp"

namespace kovra::app {

inline constexpr std::string_view kCodeWebPollRoute = "/v1/desktop/code-web/poll";
inline constexpr std::string_view kCodeWebCompleteRoute = "/v1/desktop/code-web/complete";
inline constexpr std::string_view kCodeWebDialogTitle = "Kovra · AI ขอค้นเว็บเพื่อเขียนโค้ด";
inline constexpr std::string_view kCodeWebAllow = "Y · อนุญาตค้นเว็บ";
inline constexpr std::string_view kCodeWebDecline = "N · เขียนโค้ดต่อ";
inline constexpr std::string_view kToolFactsLockFailed = "Tool facts lock failed";
inline constexpr std::string_view kConsentReplyMismatch = "Server consent reply ไม่ตรง";
inline constexpr std::string_view kConsentRepeated = "Consent ซ้ำหรือเกินขอบเขต";
inline constexpr std::size_t kMaxAcceptedConsents = 3;

// What the turn's code-web work did, shared by the flow and the end of the turn.
struct CodeWebFacts {
  std::vector<core::Json> sources;      // web_sources of every supplied search, in order
  std::optional<core::ApiError> error;  // the last failed search
  std::uint32_t searches = 0;
  bool declined = false;
};
using SharedCodeWebFacts = core::Guarded<CodeWebFacts>;

// The native consent question: true for the accepting button; false for the other or a closed
// dialog; a failure when it was not answered (its token fired, or it could not be shown).
using CodeWebDialog = std::function<std::expected<bool, std::string>(const platform::shell::ConfirmDialog&,
                                                                     const core::CancellationToken&)>;

// Everything the flow uses of its turn; the turn owns it all and outlives the flow.
struct CodeWebFlow {
  const RequestAdmission& admission;
  const api::RequestKeys& keys;
  const core::Json& body;  // the turn's request body as sent
  const platform::shell::Channel& channel;
  std::shared_ptr<Api> api;
  const SourceContext* context;  // the Project Space of the turn, when one is open
  Projects& projects;
  SharedCodeWebFacts& facts;
  CodeWebDialog ask;  // none: the question cannot be shown, which answers "N"
  const core::Clock& clock = core::system_clock();
};

// The per-run state of one flow.
struct CodeWebRun {
  std::string project_id;
  std::string execution_binding;
  core::Json poll_body;
  std::set<std::string> accepted;    // consent ids the service confirmed as accepted
  std::set<std::string> seen_calls;  // tool-call ids
  core::Instant polled_at{};         // when the latest poll was sent
};

// The dialog of a consent request with its prompt text.
platform::shell::ConfirmDialog code_web_dialog(std::string prompt);

// INVALID_INPUT "Tool facts lock failed" (not_sent).
core::ApiError tool_facts_lock_error();

// The flow; `token` ends every wait (the request's cancellation, or the stream ending first).
std::expected<void, core::ApiError> run_code_web_consent(const CodeWebFlow& flow,
                                                         const core::CancellationToken& token);

// The project and memory session of the turn are still those of its context (nothing to check
// without a Project Space).
std::expected<void, core::ApiError> ensure_turn_session(const CodeWebFlow& flow);

}  // namespace kovra::app
