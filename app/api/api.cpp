/*
 * Holds the connection state of the application: settings, service client, running requests and
 * the marks for key changes and closing. Functions copy what they need under the lock from
 * lock_api, release it, and only then ask the service or the keyring. Changes are refused while
 * is_busy is true. A key change sets settings_window_active first and clears it at the end, which
 * keeps other changes out while the lock is free. A new connection goes through
 * apply_connection_settings, and choose_generation ends there after the service has agreed.
 */
#include "app/api/api.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "api/exchange.hpp"
#include "api/origin.hpp"
#include "app/api/credentials.hpp"
#include "app/dispatcher.hpp"
#include "app/states.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "core/scope_exit.hpp"
#include "platform/folders/folders.hpp"
#include "platform/secrets/key_dialog.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using core::ApiError;
using core::Json;

}  // namespace

namespace {

constexpr std::string_view kFixtureOriginPrefix = "http://127.0.0.1:";
constexpr std::string_view kFixtureRefusal = "Fixture mode ไม่บันทึก settings หรือ credentials";
constexpr std::string_view kAuthorityRoute = "/v1/desktop/authority/decide";
constexpr std::string_view kConnectionChangedWhileWaiting = "การเชื่อมต่อเปลี่ยนระหว่างรอ Server";

// Without a settings path there is no local store root and HOME is not looked at, which is how
// fixture_api_state builds its state.
std::expected<std::shared_ptr<Api>, ApiError> build_state(const std::optional<fs::path>& settings_path,
                                                          bool fixture) {
  Settings settings = read_settings_at_start(settings_path);
  api::ApiClient client = KOVRA_TRY(api::ApiClient::create(settings.origin));
  std::optional<fs::path> local_store_root;
  if (settings_path) {
    // The user's home folder holds the local store; a relative or empty HOME would put it
    // wherever the program happened to start.
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      return std::unexpected(invalid_input("HOME ไม่พร้อมสำหรับ local memory"));
    }
    // The memory store refuses a link on its way down from "/"; the user's home may well lie behind
    // one (a /home that links to another disk). The home is resolved once, here, so that the rule
    // guards only what the store itself makes below it.
    std::error_code unresolved;
    // weakly_canonical resolves the part of the path that exists and accepts a missing tail. If
    // resolving fails, the home is used as it was given.
    fs::path resolved = fs::weakly_canonical(fs::path(home), unresolved);
    if (unresolved) resolved = fs::path(home);
    local_store_root = resolved / ".evk" / "Reference";
  }
  // The values are matched by position, so the order has to follow ApiInner: settings and client,
  // four empty members, then two flags that start false.
  ApiInner inner{std::move(settings), std::move(client), {}, {}, {}, {}, false, false};
  return std::make_shared<Api>("desktop-" + core::new_uuid_v4(), std::move(local_store_root), settings_path,
                               fixture, std::move(inner));
}

// Busy means that a request is registered or a key change is under way. It reads two members of
// ApiInner, so the caller must hold the lock.
bool is_busy(const ApiInner& inner) { return !inner.requests.empty() || inner.settings_window_active; }

// Marks a key change as under way (the same mark a key prompt sets) so that no request is admitted
// and no connection or key change starts while the keyring is called without the lock.
std::expected<Settings, ApiError> begin_key_change(Api& api, std::string_view busy_message) {
  ApiLock inner = KOVRA_TRY(lock_api(api));
  // The test and the mark share one holding, so two callers cannot both find the state idle. The
  // settings returned stay current while the mark is set, because apply_connection_settings
  // refuses a busy state.
  if (is_busy(*inner)) return std::unexpected(invalid_input(std::string(busy_message)));
  inner->settings_window_active = true;
  return inner->settings;
}

// Clears the mark and, after a change of the keyring, the web state, in one holding of the lock.
void end_key_change(Api& api, bool keyring_changed) {
  // With a broken lock there is nothing to reset, and the caller still reports its own keyring
  // result.
  auto inner = lock_api(api);
  if (!inner) return;
  if (keyring_changed) (*inner)->web = WebCache{};
  (*inner)->settings_window_active = false;
}

std::string lock_failure_text(const ApiError& error) { return error.message; }

}  // namespace

Api::Api(std::string workspace_id_in, std::optional<fs::path> local_store_root_in,
         std::optional<fs::path> settings_path_in, bool fixture_in, ApiInner inner_in)
    : workspace_id(std::move(workspace_id_in)),
      local_store_root(std::move(local_store_root_in)),
      settings_path(std::move(settings_path_in)),
      fixture(fixture_in),
      inner(std::move(inner_in)) {}

// Turns a broken lock into an ApiError that callers can pass on. The lock lasts as long as the
// returned ApiLock, which is why callers open a small block around it and leave that block before
// slow work.
std::expected<ApiLock, ApiError> lock_api(Api& api) {
  auto locked = api.inner.lock();
  if (!locked) return std::unexpected(invalid_input(std::string(kApiNotReady)));
  return std::move(*locked);
}

std::expected<std::shared_ptr<Api>, ApiError> load_api_state(const std::optional<fs::path>& settings_path) {
  return build_state(settings_path, false);
}

std::expected<std::shared_ptr<Api>, ApiError> fixture_api_state(std::string_view origin) {
  const std::string normalized = KOVRA_TRY(api::validate_origin(origin));
  if (normalized.size() <= 16 || !normalized.starts_with(kFixtureOriginPrefix)) {
    return std::unexpected(invalid_input("Fixture origin ต้องเป็น loopback"));
  }
  // build_state made its client for the origin in the settings it read. The client and the stored
  // origin are therefore both replaced below, so that they name the same service.
  std::shared_ptr<Api> state = KOVRA_TRY(build_state(std::nullopt, true));
  ApiLock inner = KOVRA_TRY(lock_api(*state));
  inner->client = KOVRA_TRY(api::ApiClient::create(normalized));
  inner->settings.origin = normalized;
  return state;
}

core::OrderedJson serialize_api_status(const ApiStatus& status) {
  core::OrderedJson out = core::OrderedJson::object();
  out["settings"] = settings_to_json(status.settings);
  out["provider"] = status.provider;
  out["model"] = status.model;
  out["kovraKey"] = status.kovra_key;
  out["providerKey"] = status.provider_key;
  out["workspaceId"] = status.workspace_id;
  out["activeRequests"] = status.active_requests;
  core::OrderedJson providers = core::OrderedJson::array();
  for (const ProviderStatus& p : status.providers) {
    core::OrderedJson row = core::OrderedJson::object();
    row["provider"] = p.provider;
    row["configured"] = p.configured;
    // An optional text is left out when it is not set, not written as null, so a reader has to
    // test for the key. The same holds for settingsNotice and keyringIssue.
    if (p.credential_issue) row["credentialIssue"] = *p.credential_issue;
    providers.push_back(std::move(row));
  }
  out["providers"] = std::move(providers);
  if (status.settings_notice) out["settingsNotice"] = *status.settings_notice;
  if (status.keyring_issue) out["keyringIssue"] = *status.keyring_issue;
  return out;
}

namespace {

// The status for settings and a request count already copied under the Api lock: the profile, which
// keys each provider has, and the Kovra and profile keys. The keyring is read here, outside the lock,
// since the Secret Service may be slow to answer.
std::expected<ApiStatus, ApiError> status_of(Api& api, const Settings& settings,
                                             std::uint64_t active_requests) {
  // Failing to resolve the profile or to read a key ends the whole status with that error.
  // apply_connection_settings relies on this to build its fallback.
  ApiStatus status;
  status.settings = settings;
  status.active_requests = active_requests;
  std::optional<ProfileEntry> profile;
  // With no profile chosen, provider and model keep their initial values and the profile's key is
  // not looked up.
  if (!status.settings.profile.empty()) {
    profile = KOVRA_TRY(resolve_profile(status.settings));
    status.provider = profile->provider;
    status.model = profile->model;
  }
  for (std::string_view provider : kProviderIds) {
    // The row starts as configured, which is the answer in fixture mode. Otherwise the keyring's
    // answer replaces it.
    ProviderStatus row{std::string(provider), true, std::nullopt};
    if (!api.fixture) {
      const std::string target = KOVRA_TRY(credential_target(status.settings, provider));
      const std::optional<core::SecretString> key = KOVRA_TRY(read_credential(target));
      row.configured = key.has_value();
      if (key) {
        // A stored key of the wrong type still counts as configured; the row then also carries the
        // text of the refusal.
        if (auto checked = check_provider_key_type(provider, key->expose()); !checked) {
          row.credential_issue = checked.error().message;
        }
      }
    }
    status.providers.push_back(std::move(row));
  }
  if (api.fixture) {
    status.kovra_key = true;
    status.provider_key = true;
  } else {
    const std::string kovra_target = KOVRA_TRY(credential_target(status.settings, kKovraSlot));
    status.kovra_key = KOVRA_TRY(read_credential(kovra_target)).has_value();
    if (profile) {
      const std::string target = KOVRA_TRY(credential_target(status.settings, profile->provider));
      status.provider_key = KOVRA_TRY(read_credential(target)).has_value();
    }
  }
  status.workspace_id = api.workspace_id;
  return status;
}

}  // namespace

// The settings and the request count come from one holding, so they belong together. The keys are
// read afterwards.
std::expected<ApiStatus, ApiError> api_status(Api& api) {
  Settings settings;
  std::uint64_t active_requests = 0;
  {
    ApiLock inner = KOVRA_TRY(lock_api(api));
    settings = inner->settings;
    active_requests = inner->requests.size();
  }
  return status_of(api, settings, active_requests);
}

// Checks and builds all it can before taking the lock, then replaces the connection in one
// holding. A null `unchanged_since` skips the comparison. Once the settings are in place the call
// succeeds, even if the keyring cannot be read.
std::expected<ApiStatus, ApiError> apply_connection_settings(Api& api, Settings settings,
                                                             const Settings* unchanged_since) {
  if (api.fixture) return std::unexpected(invalid_input(std::string(kFixtureRefusal)));
  Settings valid = KOVRA_TRY(validate_generation_settings(std::move(settings)));
  api::ApiClient client = KOVRA_TRY(api::ApiClient::create(valid.origin));
  SettingsSaved saved;
  std::uint64_t active_requests = 0;
  {
    ApiLock inner = KOVRA_TRY(lock_api(api));
    // This also refuses the change while a key change is under way, since that key's target was
    // worked out from the current settings.
    if (is_busy(*inner)) return std::unexpected(invalid_input("รอหรือยกเลิกงานก่อนเปลี่ยนการเชื่อมต่อ"));
    // Compared in the holding that replaces the settings, so a change made meanwhile is never
    // overwritten silently.
    if (unchanged_since != nullptr &&
        !core::equal(settings_to_json(inner->settings), settings_to_json(*unchanged_since))) {
      return std::unexpected(invalid_input(std::string(kConnectionChangedWhileWaiting)));
    }
    // Saved under the lock, so that no request is admitted halfway through the change.
    if (api.settings_path) saved = KOVRA_TRY(write_connection_settings(*api.settings_path, valid));
    // The file was written first: if that fails, the function has already returned and the
    // settings in memory are still the old ones. Settings and client are replaced together, so
    // connected_client, which copies both under the lock, cannot pair an old client with new
    // settings.
    inner->settings = valid;
    inner->client = std::move(client);
    inner->rollover_handoffs.clear();
    active_requests = inner->requests.size();
  }
  // The lock is free again here, so a slow keyring does not hold up other callers.
  auto status = status_of(api, valid, active_requests);
  if (!status) {
    // The settings are saved and in use; only the keys could not be read.
    ApiStatus fallback;
    fallback.settings = std::move(valid);
    fallback.active_requests = active_requests;
    for (std::string_view provider : kProviderIds)
      fallback.providers.push_back({std::string(provider), false, {}});
    fallback.workspace_id = api.workspace_id;
    // The key fields above say "not configured" only because nothing could be read; this text
    // tells the reader why.
    fallback.keyring_issue = status.error().message;
    status = std::move(fallback);
  }
  // Set after both paths have met, so a notice from saving is kept in the fallback too.
  status->settings_notice = std::move(saved.notice);
  return status;
}

// Collects what one exchange with the service needs. Settings and client are copied in one
// holding, and the keys are then loaded for exactly those settings. The caller works on copies, so
// a later change of connection does not alter an exchange already begun.
std::expected<ConnectedClient, ApiError> connected_client(Api& api) {
  Settings settings;
  std::optional<api::ApiClient> client;
  {
    ApiLock inner = KOVRA_TRY(lock_api(api));
    settings = inner->settings;
    client = inner->client;
  }
  api::RequestKeys keys = KOVRA_TRY(load_request_keys(settings, false, api.fixture));
  return ConnectedClient{client->for_press(), std::move(keys), core::CancellationToken()};
}

// Asks the service for a decision and accepts the reply only if it repeats the request's identity:
// project, request id, kind and the hash of the request text. An error from the exchange is passed
// on as it is.
std::expected<Json, ApiError> decide_authority(const ConnectedClient& connected, std::string_view project_id,
                                               std::string_view kind, const Json& observations) {
  Json request = Json::object();
  request["project_id"] = project_id;
  // A fresh id for each call, so that a reply to another request fails the check below.
  request["request_id"] = core::new_uuid_v4();
  request["kind"] = kind;
  request["observations"] = observations;
  // The service binds its record to the exact text it received: the compact form the client sends.
  const std::string request_hash = core::sha256_label(core::canonical(request));
  Json reply = KOVRA_TRY(
      api::exchange_json(connected.client, kAuthorityRoute, request, connected.keys, connected.token));
  // A reply that is not an object, or lacks the member, counts as a mismatch and does not raise an
  // error. A reply that passes is therefore known to be an object, which confirm_generation
  // depends on when it searches the record.
  auto member_is = [&reply](const char* name, const Json& expected) {
    if (!reply.is_object()) return false;
    auto found = reply.find(name);
    return found != reply.end() && core::equal(*found, expected);
  };
  if (!member_is("authority", "SERVER_DESKTOP_AUTHORITY") || !member_is("schema_version", 1) ||
      !member_is("project_id", request["project_id"]) || !member_is("request_id", request["request_id"]) ||
      !member_is("kind", request["kind"]) || !member_is("request_hash", request_hash)) {
    return std::unexpected(invalid_input("Server authority response binding ไม่ตรง"));
  }
  return reply;
}

namespace {

// The choice once the service was asked on `connected`: the service's record checked, then saved over
// `snapshot` unless the connection changed meanwhile.
std::expected<ApiStatus, ApiError> confirm_generation(Api& api, const ConnectedClient& connected,
                                                      const Settings& snapshot, const std::string& profile,
                                                      const std::optional<std::string>& effort) {
  Json observations = Json::object();
  observations["profile"] = profile;
  // No chosen effort is sent as an explicit null, so the member is present either way.
  observations["effort"] = effort ? Json(*effort) : Json(nullptr);
  const Json record = KOVRA_TRY(decide_authority(connected, api.workspace_id, "generation", observations));

  auto string_member = [&record](const char* name) -> std::optional<std::string> {
    auto found = record.find(name);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const std::optional<std::string> answered_effort = string_member("effort");
  // An effort is compared only when one was asked for. Asked "high" and answered "low" is refused
  // here; with none asked, "low" is accepted and becomes the saved effort.
  if (string_member("command") != "SELECT_GENERATION" || string_member("profile") != profile ||
      (effort && answered_effort != effort)) {
    return std::unexpected(invalid_input("Server generation response ไม่ตรงกับคำขอ"));
  }
  // The service has to name an effort even when the caller left it open, because this value is
  // what gets saved.
  if (!answered_effort) return std::unexpected(invalid_input("Server ไม่ส่งค่า effort"));
  {
    ApiLock inner = KOVRA_TRY(lock_api(api));
    if (!core::equal(settings_to_json(inner->settings), settings_to_json(snapshot))) {
      return std::unexpected(invalid_input(std::string(kConnectionChangedWhileWaiting)));
    }
  }
  std::optional<std::string> mode;
  // A missing or null mode leaves `mode` empty, and a mode kept in the old settings is then
  // cleared. Besides that, only the text "manual" is accepted.
  if (auto found = record.find("generation_mode"); found != record.end() && !found->is_null()) {
    if (!found->is_string() || found->get<std::string>() != "manual") {
      return std::unexpected(invalid_input("Server generation mode ไม่ถูกต้อง"));
    }
    mode = "manual";
  }
  // Starting from the snapshot keeps the other settings, the origin among them, as they were when
  // the service was asked.
  Settings next = snapshot;
  next.profile = profile;
  next.effort = *answered_effort;
  next.generation_mode = std::move(mode);
  // The comparison above answers first, as before; apply_connection_settings compares once more in
  // the holding that replaces the settings, which closes the gap between the two.
  return apply_connection_settings(api, std::move(next), &snapshot);
}

}  // namespace

std::expected<ApiStatus, ApiError> choose_generation(Api& api, const std::string& profile,
                                                     const std::optional<std::string>& effort) {
  Settings snapshot;
  {
    ApiLock inner = KOVRA_TRY(lock_api(api));
    snapshot = inner->settings;
  }
  // The snapshot has to be taken before the client. If the connection changes between the two, the
  // snapshot is the older one and the comparisons in confirm_generation find the difference. The
  // other way round, an answer from the old service could be saved under the new connection.
  const ConnectedClient connected = KOVRA_TRY(connected_client(api));
  auto chosen = confirm_generation(api, connected, snapshot, profile, effort);
  if (!chosen)
    return std::unexpected(kovra::api::answered_refusal(connected.client, std::move(chosen.error())));
  return chosen;
}

std::expected<void, std::string> begin_app_exit(Api& api) {
  auto inner = lock_api(api);
  if (!inner) return std::unexpected(lock_failure_text(inner.error()));
  // A second call while closing is refused, so one closing attempt is prepared at a time until
  // cancel_app_exit clears the mark.
  if ((*inner)->app_closing) return std::unexpected(std::string("กำลังเตรียมปิดแอปอยู่แล้ว"));
  (*inner)->app_closing = true;
  for (auto& [id, request] : (*inner)->requests) {
    // Exclusive requests are left to finish. Cancelling only signals a request and does not remove
    // it from the map, so api_is_idle can still answer false after this returns.
    if (!request.exclusive) request.cancel.cancel();
  }
  return {};
}

std::expected<bool, std::string> api_is_idle(Api& api) {
  auto inner = lock_api(api);
  if (!inner) return std::unexpected(lock_failure_text(inner.error()));
  // A key prompt that is still open also counts as work, so this is not just a count of requests.
  return !is_busy(**inner);
}

void cancel_app_exit(Api& api) {
  // Only the mark is taken back; requests cancelled by begin_app_exit stay cancelled.
  if (auto inner = lock_api(api)) (*inner)->app_closing = false;
}

void release_settings_window_flag(Api& api) {
  // Sets the mark to false without checking who set it, so it belongs to the end of the key change
  // that did.
  if (auto inner = lock_api(api)) (*inner)->settings_window_active = false;
}

// ---------------------------------------------------------------------------------------------
// Key commands

std::expected<bool, ApiError> prompt_for_credential(const std::string& target, const std::string& label,
                                                    const KeyDialog& dialog) {
  std::optional<core::SecretString> key = KOVRA_TRY(dialog(label));
  // False means that the dialog gave no key; the stored one is left as it was. Failures come back
  // as an error instead.
  if (!key) return false;
  // The slot is the text after the last colon: "a:b:openai" gives "openai". Without a colon, rfind
  // returns npos, adding 1 wraps to 0, and the whole target is used.
  const std::string_view slot = std::string_view(target).substr(target.rfind(':') + 1);
  // Checked before writing, so a key of the wrong type does not replace the one already stored.
  KOVRA_TRY_VOID(check_provider_key_type(slot, key->expose()));
  KOVRA_TRY_VOID(write_credential(target, *key));
  return true;
}

// Runs the dialog without holding the lock, since the user may take long to answer. The mark set
// by begin_key_change keeps other changes out meanwhile, and the copied settings decide both the
// target and the label.
std::expected<ApiStatus, ApiError> prompt_credential(Api& api, Slot slot, const KeyDialog& dialog) {
  if (api.fixture) return std::unexpected(invalid_input(std::string(kFixtureRefusal)));
  const Settings settings = KOVRA_TRY(begin_key_change(api, "รอหรือยกเลิกงานก่อนตั้ง key"));
  // From here the mark is cleared on every way out, after the status has been built.
  core::ScopeExit release([&api] { release_settings_window_flag(api); });
  const std::string target = KOVRA_TRY(slot_credential_target(settings, slot));
  // The origin leads the label because keys are kept by connection settings as well as by slot.
  std::string label = settings.origin + " · ";
  if (slot == Slot::kKovra) {
    label += "Kovra API";
  } else {
    label += KOVRA_TRY(resolve_profile(settings)).provider;
  }
  // An error returns from here and leaves the web state alone, while the scope exit still clears
  // the mark.
  KOVRA_TRY(prompt_for_credential(target, label, dialog));
  {
    // Saved or cancelled, the web state starts afresh.
    ApiLock inner = KOVRA_TRY(lock_api(api));
    inner->web = WebCache{};
  }
  return api_status(api);
}

std::expected<ApiStatus, ApiError> remove_credential(Api& api, Slot slot) {
  if (api.fixture) return std::unexpected(invalid_input(std::string(kFixtureRefusal)));
  std::string target;
  {
    ApiLock inner = KOVRA_TRY(lock_api(api));
    if (is_busy(*inner)) return std::unexpected(invalid_input("รอหรือยกเลิกงานก่อนลบ key"));
    // Worked out before the mark is set, so a failure here returns without leaving the state busy.
    target = KOVRA_TRY(slot_credential_target(inner->settings, slot));
    inner->settings_window_active = true;
  }
  auto deleted = delete_credential(target);
  // Has to run before the error is returned, or the mark would stay set and later changes would be
  // refused. The web state is reset only if the deletion succeeded.
  end_key_change(api, deleted.has_value());
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return api_status(api);
}

// Stores the given key, or deletes the stored one when `key` is empty. The Kovra key is refused
// here and has to go through its own dialog.
std::expected<ApiStatus, ApiError> set_provider_credential(Api& api, std::string_view provider,
                                                           const std::optional<core::SecretString>& key) {
  if (api.fixture) return std::unexpected(invalid_input("Fixture mode ไม่บันทึก credentials"));
  std::string target;
  {
    ApiLock inner = KOVRA_TRY(lock_api(api));
    if (is_busy(*inner)) return std::unexpected(invalid_input("รอหรือยกเลิกงานก่อนเปลี่ยน key"));
    if (provider == kKovraSlot) return std::unexpected(invalid_input("ใช้หน้าต่างตั้ง Kovra key"));
    target = KOVRA_TRY(credential_target(inner->settings, provider));
    // A wrong key is turned away before the mark is set and before the keyring is touched.
    if (key) KOVRA_TRY_VOID(check_provider_key_type(provider, key->expose()));
    inner->settings_window_active = true;
  }
  auto changed = key ? write_credential(target, *key) : delete_credential(target);
  end_key_change(api, changed.has_value());
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The mark is already cleared at this point, unlike in prompt_credential, so another change may
  // begin while this status is being read.
  return api_status(api);
}

namespace {

struct KeyPage {
  std::string_view provider;
  std::string_view url;
};

// The providers' own key-management pages.
constexpr std::array<KeyPage, 7> kKeyPages = {{
    {"anthropic", "https://console.anthropic.com/settings/keys?ws=default"},
    {"openai", "https://platform.openai.com/settings/organization/api-keys"},
    {"zai_general", "https://z.ai/manage-apikey/apikey-list"},
    {"zai_coding", "https://z.ai/manage-apikey/apikey-list"},
    {"openrouter", "https://openrouter.ai/workspaces/default/keys"},
    {"deepseek", "https://platform.deepseek.com/api_keys"},
    {"google", "https://aistudio.google.com/apikey"},
}};

}  // namespace

std::optional<std::string> provider_key_page(std::string_view provider) {
  // Two provider ids may share one page, as zai_general and zai_coding do. An id outside the table
  // gives nothing.
  for (const KeyPage& page : kKeyPages) {
    if (page.provider == provider) return std::string(page.url);
  }
  return std::nullopt;
}

std::expected<void, ApiError> open_provider_key_page(
    const Api& api, std::string_view provider,
    const std::function<bool(const std::string&)>& open_in_browser) {
  const std::optional<std::string> url = provider_key_page(provider);
  if (!url) return std::unexpected(invalid_input("Provider ไม่มีหน้าจัดการ API key"));
  // This comes after the lookup, so fixture mode still refuses an unknown provider, while a known
  // one succeeds without opening a browser.
  if (api.fixture) return {};
  if (!open_in_browser(*url)) return std::unexpected(invalid_input("เปิดหน้าจัดการ API key ไม่สำเร็จ"));
  return {};
}

}  // namespace kovra::app
