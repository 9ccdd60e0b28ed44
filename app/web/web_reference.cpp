/*
 * Turns the two ids of a cited source into its stored address and passes that to a browser
 * callback. The command handler checks the state, reads the arguments and wraps the application
 * handle in the callback, so the lookup itself needs no window. A failure on the way returns at
 * once, and the callback runs only with an address the lookup accepted.
 */
#include "app/web/web_reference.hpp"

#include <optional>
#include <utility>

#include "app/chat/admission/chat_errors.hpp"
#include "app/dispatcher.hpp"
#include "runtime/web/web_cache.hpp"

namespace kovra::app {
namespace {

// The open Project Space's id, else the workspace id; nothing when the lock is broken.
std::optional<std::string> scope_project_id(const Api& api, Projects& projects) {
  auto space = projects.space.lock();
  if (!space) return std::nullopt;
  // The id is copied out, so nothing refers to the guarded project once the lock is released on
  // return.
  return **space ? (**space)->id : api.workspace_id;
}

}  // namespace

std::expected<void, core::ApiError> open_web_reference(
    Api& api, Projects& projects, std::string_view reference_id, std::string_view fragment_id,
    const std::function<bool(const std::string& url)>& open_in_browser) {
  const std::optional<std::string> project_id = scope_project_id(api, projects);
  if (!project_id) return std::unexpected(projects_lock_error());
  auto inner = lock_api(api);
  if (!inner) return std::unexpected(inner.error());
  // Evidence cached under another origin, profile or project does not match this scope, so ids
  // from before a switch are refused.
  const runtime::web::WebScope scope{(*inner)->settings.origin, (*inner)->settings.profile, *project_id};
  auto url =
      runtime::web::find_web_fragment_url((*inner)->web, reference_id, fragment_id, scope, api.clock->now());
  if (!url) return std::unexpected(url.error());
  // Placed after the lookup so that a fixture run still reports its errors.
  if (api.fixture) return {};
  // The Api lock is still held here, so the callback must not take it.
  if (!open_in_browser(*url))
    return std::unexpected(
        core::ApiError::create("INVALID_INPUT", std::string(kWebReferenceOpenFailed), core::kOutcomeNotSent));
  return {};
}

void register_web_commands(Dispatcher& dispatcher) {
  dispatcher.add("open_web_reference", [](CommandCall& call) -> CommandResult {
    AppStates& s = call.states();
    // Only this state can be absent, as the setup step builds it later than the others.
    if (!s.api)
      return std::unexpected(
          CommandError(std::string("state not managed for field `api` on command `open_web_reference`")));
    auto reference_id = call.arg<std::string>("referenceId");
    if (!reference_id) return std::unexpected(CommandError(reference_id.error()));
    auto fragment_id = call.arg<std::string>("fragmentId");
    if (!fragment_id) return std::unexpected(CommandError(fragment_id.error()));
    AppHandle& app = call.app();
    auto opened =
        open_web_reference(*s.api, *s.projects, *reference_id, *fragment_id,
                           [&app](const std::string& url) { return app.open_in_browser(url).has_value(); });
    if (!opened) return std::unexpected(CommandError(std::move(opened.error())));
    return core::OrderedJson(nullptr);
  });
}

}  // namespace kovra::app
