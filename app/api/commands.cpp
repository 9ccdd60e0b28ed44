#include "app/api/commands.hpp"

#include <string>
#include <utility>

#include "app/api/api.hpp"
#include "app/api/credentials.hpp"
#include "app/dispatcher.hpp"
#include "app/states.hpp"
#include "core/result.hpp"
#include "core/scope_exit.hpp"
#include "platform/folders/folders.hpp"
#include "platform/secrets/key_dialog.hpp"

namespace kovra::app {

using core::ApiError;
using core::Json;

std::expected<void, std::string> setup_api_state(AppStates& states) {
  std::expected<std::shared_ptr<Api>, ApiError> built;
  if (states.smoke.fixture_origin) {
    built = fixture_api_state(*states.smoke.fixture_origin);
  } else {
    auto folder = platform::folders::app_config_folder();
    if (!folder) return std::unexpected(folder.error());
    built = load_api_state(*folder / std::string(kSettingsFileName));
  }
  // The cause is dropped: start-up reports only that the server connection could not be set up.
  if (!built) return std::unexpected(std::string("API initialization failed"));
  if (!states.api) states.api = std::move(*built);
  return {};
}

namespace {

std::expected<Api*, CommandError> require_api(CommandCall& call) {
  if (!call.states().api) {
    return std::unexpected(CommandError(std::string("state not managed for field `api` on command `") +
                                        std::string(call.info().name) + "`"));
  }
  return call.states().api.get();
}

CommandResult status_reply(std::expected<ApiStatus, ApiError> got) {
  if (!got) return std::unexpected(CommandError(std::move(got.error())));
  return serialize_api_status(*got);
}

std::expected<Slot, CommandError> slot_arg(CommandCall& call) {
  const std::string text = KOVRA_TRY(call.arg<std::string>("slot"));
  if (auto slot = slot_from_text(text)) return *slot;
  return std::unexpected(
      CommandError(InvalidArgs{"invalid args `slot` for command `" + std::string(call.info().name) +
                               "`: unknown variant, expected `kovra` or `provider`"}));
}

// The dialog of prompt_credential, on the main thread, with the texts of the native prompt.
std::expected<std::optional<core::SecretString>, ApiError> native_key_dialog(const std::string& label) {
  platform::secrets::KeyDialogText text;
  text.caption = "Kovra Desktop · ตั้ง API key";
  // The message sends the user to the field by its label, so both come from one name.
  text.field_label = "Password";
  text.message = label + "\nใส่ API key ในช่อง " + text.field_label +
                 " (ไม่ใช่รหัสผ่าน Linux)\nKey จะเก็บใน Secret Service keyring และไม่ถูกส่งกลับหน้าเว็บ";
  text.user_label = "Kovra Desktop API key";
  auto answer = platform::secrets::ask_for_key(text, core::CancellationToken());
  if (!answer) {
    return std::unexpected(invalid_input(answer.error() == platform::secrets::KeyDialogFailure::kNoWindow
                                             ? "Native window ไม่พร้อม"
                                             : "Native credential dialog ไม่สำเร็จ"));
  }
  return std::move(*answer);
}

}  // namespace

void register_api_commands(Dispatcher& dispatcher) {
  dispatcher.add("api_status", [](CommandCall& call) -> CommandResult {
    Api* api = KOVRA_TRY(require_api(call));
    return status_reply(api_status(*api));
  });
  dispatcher.add("configure_connection", [](CommandCall& call) -> CommandResult {
    Api* api = KOVRA_TRY(require_api(call));
    const Json value = KOVRA_TRY(call.arg<Json>("settings"));
    auto settings = settings_from_json(value);
    if (!settings) {
      return std::unexpected(CommandError(
          InvalidArgs{"invalid args `settings` for command `configure_connection`: " + settings.error()}));
    }
    return status_reply(apply_connection_settings(*api, std::move(*settings)));
  });
  dispatcher.add("choose_generation", [](CommandCall& call) -> CommandResult {
    Api* api = KOVRA_TRY(require_api(call));
    const std::string profile = KOVRA_TRY(call.arg<std::string>("profile"));
    const std::optional<std::string> effort = KOVRA_TRY(call.optional_arg<std::string>("effort"));
    return status_reply(choose_generation(*api, profile, effort));
  });
  dispatcher.add("prompt_credential", [](CommandCall& call) -> CommandResult {
    Api* api = KOVRA_TRY(require_api(call));
    const Slot slot = KOVRA_TRY(slot_arg(call));
    return status_reply(prompt_credential(*api, slot, native_key_dialog));
  });
  dispatcher.add("remove_credential", [](CommandCall& call) -> CommandResult {
    Api* api = KOVRA_TRY(require_api(call));
    const Slot slot = KOVRA_TRY(slot_arg(call));
    return status_reply(remove_credential(*api, slot));
  });
  dispatcher.add("save_provider_credential", [](CommandCall& call) -> CommandResult {
    // The call's own copy of the key is wiped on every way out; the decoded copy moves into a
    // SecretString, which wipes itself.
    core::ScopeExit wipe_arguments([&call] { call.wipe_string_arg("key"); });
    Api* api = KOVRA_TRY(require_api(call));
    const std::string provider = KOVRA_TRY(call.arg<std::string>("provider"));
    const std::optional<core::SecretString> key(core::SecretString(KOVRA_TRY(call.arg<std::string>("key"))));
    return status_reply(set_provider_credential(*api, provider, key));
  });
  dispatcher.add("remove_provider_credential", [](CommandCall& call) -> CommandResult {
    Api* api = KOVRA_TRY(require_api(call));
    const std::string provider = KOVRA_TRY(call.arg<std::string>("provider"));
    return status_reply(set_provider_credential(*api, provider, std::nullopt));
  });
  dispatcher.add("open_provider_key_page", [](CommandCall& call) -> CommandResult {
    Api* api = KOVRA_TRY(require_api(call));
    const std::string provider = KOVRA_TRY(call.arg<std::string>("provider"));
    AppHandle& app = call.app();
    auto opened = open_provider_key_page(
        *api, provider, [&app](const std::string& url) { return app.open_in_browser(url).has_value(); });
    if (!opened) return std::unexpected(CommandError(std::move(opened.error())));
    return core::OrderedJson(nullptr);
  });
}

}  // namespace kovra::app
