// The `Api` state that every command talking to the service reaches: the current settings and
// client, the request table, the connection changes and the key commands.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "api/keys.hpp"
#include "app/api/profiles.hpp"
#include "app/api/settings.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "runtime/web/native_tools.hpp"
#include "runtime/web/web_cache.hpp"
#include "runtime/web/web_search.hpp"

namespace kovra::app {

// ---------------------------------------------------------------------------------------------
// The Api state

// A server request in flight, keyed in the table by its request id exactly as the caller wrote it.
// The chat turn's admission creates the entries and its handle removes them; the exit fires the
// tokens of the entries that are not exclusive.
struct ActiveRequest {
  api::ApiClient client;  // copies taken at admission
  Settings settings;
  // The request id, only for the chat stream: that request is also cancelled at the service.
  std::optional<std::string> server_cancel_id;
  core::CancellationToken cancel;
  bool exclusive = false;  // the internal apply-plan and rollover requests run alone
};

// The hand-off that a session rollover leaves for the next chat requests of a project.
struct PendingHandoff {
  std::string session_id;
  std::string handoff_context;
  core::Json manifest;  // [{"path","content_hash"}...] of the project before the rollover
  core::Instant created{};
};

// The web state of the web tools; emptied as a whole after every key change.
using WebCache = runtime::web::WebCache;

// Everything that only ever changes under the Api lock.
struct ApiInner {
  Settings settings;
  api::ApiClient client;
  WebCache web;
  std::map<std::string, PendingHandoff> rollover_handoffs;  // by project id
  std::map<std::string, ActiveRequest> requests;            // by request id
  // Cancels that arrived for an id not (yet) in the table, with the instant they arrived.
  std::map<std::string, core::Instant> early_cancels;
  // A key prompt is open or a key is being changed: no request is admitted and no connection or
  // key change is allowed meanwhile.
  bool settings_window_active = false;
  bool app_closing = false;
};

class Api {
 public:
  Api(std::string workspace_id, std::optional<std::filesystem::path> local_store_root,
      std::optional<std::filesystem::path> settings_path, bool fixture, ApiInner inner);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // "desktop-" + a random UUID, made once per start and never stored.
  const std::string workspace_id;
  // $HOME/.evk/Reference; absent in fixture mode. Neither created nor tested here.
  const std::optional<std::filesystem::path> local_store_root;
  // The full path of "connection.json"; absent in fixture mode.
  const std::optional<std::filesystem::path> settings_path;
  // Serving a self-test fixture origin: nothing is saved, placeholder keys are used.
  const bool fixture;
  // The monotonic clock of the early cancels; tests put a manual one here before use.
  const core::Clock* clock = &core::system_clock();
  // Files written by Apply, for the self-test reports; never reset.
  std::atomic<std::uint64_t> applied_writes{0};
  // The web-search permissions spent in this run: a one-time permission is refused for the rest of
  // the run, whichever request presents it again. Thread-safe on its own; no Api lock needed.
  const std::shared_ptr<runtime::web::SpentPermissions> spent_tool_permissions =
      std::make_shared<runtime::web::SpentPermissions>();
  // Where web searches go: the provider. Only test programs can name another endpoint (a loopback
  // fixture), and they set it before the first request.
  runtime::web::WebSearchEndpoint web_search_endpoint = runtime::web::WebSearchEndpoint::provider();

  core::Guarded<ApiInner> inner;
};

using ApiLock = core::Guarded<ApiInner>::Locked;

inline constexpr std::string_view kApiNotReady = "API host ไม่พร้อมใช้งาน";

// The lock over ApiInner; INVALID_INPUT "API host ไม่พร้อมใช้งาน" once a failure unwound through it.
std::expected<ApiLock, core::ApiError> lock_api(Api& api);

// The state at start: settings from the file (or the defaults), a client for their origin, the
// local store root under HOME when a settings path is given.
std::expected<std::shared_ptr<Api>, core::ApiError> load_api_state(
    const std::optional<std::filesystem::path>& settings_path);

// The state of the self-test modes, for a plain-HTTP origin on 127.0.0.1 with an explicit port.
std::expected<std::shared_ptr<Api>, core::ApiError> fixture_api_state(std::string_view origin);

struct ProviderStatus {
  std::string provider;
  bool configured = false;
  std::optional<std::string> credential_issue;
};

struct ApiStatus {
  Settings settings;
  std::string provider;
  std::string model;
  bool kovra_key = false;
  bool provider_key = false;
  std::string workspace_id;
  std::uint64_t active_requests = 0;
  std::vector<ProviderStatus> providers;
  // Only in the reply of a save: what the save did besides writing the settings (an old file moved
  // aside), and why the keys could not be read afterwards (the key members then read false). The
  // settings were saved either way.
  std::optional<std::string> settings_notice;
  std::optional<std::string> keyring_issue;
};

// Members in declared order; credentialIssue, settingsNotice and keyringIssue left out when there is
// none. Never holds a key.
core::OrderedJson serialize_api_status(const ApiStatus& status);

// The connection status the page shows: settings, profile, which keys are stored (never the keys).
// Reads the keyring without holding the Api lock.
std::expected<ApiStatus, core::ApiError> api_status(Api& api);

// Validates and saves the settings and switches to a client for their origin; refused while a
// request runs or a key prompt is open. With `unchanged_since`, also refused ("การเชื่อมต่อเปลี่ยนระหว่างรอ
// Server") unless the current settings still equal it, compared in the same holding of the lock as the
// replacement. Once the file is written the reply is a status: a keyring that cannot be read then is
// reported in `keyring_issue`, not as a failure of the save.
std::expected<ApiStatus, core::ApiError> apply_connection_settings(Api& api, Settings settings,
                                                                   const Settings* unchanged_since = nullptr);

// The server client and the Kovra key of one request, with a new cancellation token. The keyring
// is read after the lock is released. The client is one press's (ApiClient::for_press): a command
// that refuses what the service answered marks its failure so (api::answered_refusal).
struct ConnectedClient {
  api::ApiClient client;
  api::RequestKeys keys;
  core::CancellationToken token;
};
std::expected<ConnectedClient, core::ApiError> connected_client(Api& api);

// Asks the service for an authority decision and checks that its record is bound to this request.
std::expected<core::Json, core::ApiError> decide_authority(const ConnectedClient& connected,
                                                           std::string_view project_id, std::string_view kind,
                                                           const core::Json& observations);

// Lets the service confirm a generation profile and effort, then saves them. A refusal made after
// the service answered says so in its body (api::answered_refusal); its outcome stays "not_sent".
std::expected<ApiStatus, core::ApiError> choose_generation(Api& api, const std::string& profile,
                                                           const std::optional<std::string>& effort);

// The ordered exit's part of the Api state.
std::expected<void, std::string> begin_app_exit(Api& api);
std::expected<bool, std::string> api_is_idle(Api& api);
void cancel_app_exit(Api& api);

// Clears settings_window_active; a broken lock leaves it set. Never fails.
void release_settings_window_flag(Api& api);

// ---------------------------------------------------------------------------------------------
// Key commands

// The slot argument of the key commands: the Kovra key, or the key of the current profile's provider.
enum class Slot { kKovra, kProvider };

// What the native key dialog gives back: the typed key, nothing when the user cancelled, or an
// error. Runs the dialog on the main thread and waits for it.
using KeyDialog =
    std::function<std::expected<std::optional<core::SecretString>, core::ApiError>(const std::string& label)>;

// Shows the dialog, checks the key against the slot and stores it: true when a key was stored,
// false when the user cancelled.
std::expected<bool, core::ApiError> prompt_for_credential(const std::string& target, const std::string& label,
                                                          const KeyDialog& dialog);

std::expected<ApiStatus, core::ApiError> prompt_credential(Api& api, Slot slot, const KeyDialog& dialog);
std::expected<ApiStatus, core::ApiError> remove_credential(Api& api, Slot slot);
// The body shared by save_provider_credential (with a key) and remove_provider_credential.
std::expected<ApiStatus, core::ApiError> set_provider_credential(
    Api& api, std::string_view provider, const std::optional<core::SecretString>& key);

// The key-management page of a provider in the user's browser; nothing for a provider without one
// (the Kovra slot included).
std::optional<std::string> provider_key_page(std::string_view provider);

// Opens the provider's key page with `open_in_browser` (true when the browser was started); in
// fixture mode nothing is opened. Takes no lock.
std::expected<void, core::ApiError> open_provider_key_page(
    const Api& api, std::string_view provider,
    const std::function<bool(const std::string& url)>& open_in_browser);

}  // namespace kovra::app
