#include "app/api/credentials.hpp"

#include <array>
#include <string>
#include <utility>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "platform/secrets/secrets.hpp"

namespace kovra::app {
namespace {

using core::ApiError;
using core::SecretString;
using platform::secrets::SecretsError;
using platform::secrets::SecretsErrorKind;

// The keyring's messages. A locked keyring gets its own text, since the user can fix it; a write or
// delete says that nothing was changed.
constexpr std::string_view kKeyringUnavailable = "Secret Service keyring ไม่พร้อมใช้งาน";
constexpr std::string_view kKeyringLocked = "Secret Service keyring ถูกล็อกอยู่ กรุณาปลดล็อก keyring แล้วลองอีกครั้ง";
constexpr std::string_view kNotSaved = " ยังไม่ได้บันทึก key";
constexpr std::string_view kNotDeleted = " ยังไม่ได้ลบ key";

std::string keyring_message(const SecretsError& error, std::string_view suffix) {
  std::string out(error.kind == SecretsErrorKind::kLocked ? kKeyringLocked : kKeyringUnavailable);
  out += suffix;
  return out;
}

bool valid_key_text(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  for (unsigned char c : key) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

struct PrefixOwner {
  std::string_view prefix;
  std::string_view owner;
  std::string_view label;
};

// The vendors' published key formats. All but Google's share "sk-", which alone names no owner.
constexpr std::array<PrefixOwner, 5> kOwnedPrefixes = {{
    {"AIza", "google", "Google"},
    {"sk-or-", "openrouter", "OpenRouter"},
    {"sk-ant-api", "anthropic", "Anthropic"},
    {"sk-proj-", "openai", "OpenAI"},
    {"sk-svcacct-", "openai", "OpenAI"},
}};
// OAuth access tokens of Anthropic's command-line coding tool: not an API key for any provider.
constexpr std::string_view kCodingToolTokenPrefix = "sk-ant-oat";

void wipe_json_string(core::Json& value) {
  auto& text = value.get_ref<std::string&>();
  core::wipe(text);
}

}  // namespace

std::expected<std::string, ApiError> credential_target(const Settings& settings, std::string_view slot) {
  if (slot != kKovraSlot && !is_provider_id(slot))
    return std::unexpected(core::not_sent_error("INVALID_INPUT", "Provider ไม่รองรับ"));
  std::string out(kTargetPrefix);
  out += core::sha256_hex(settings.origin);
  out += ':';
  out += slot;
  return out;
}

std::optional<Slot> slot_from_text(std::string_view text) {
  if (text == "kovra") return Slot::kKovra;
  if (text == "provider") return Slot::kProvider;
  return std::nullopt;
}

std::expected<std::string, ApiError> slot_credential_target(const Settings& settings, Slot slot) {
  if (slot == Slot::kKovra) return credential_target(settings, kKovraSlot);
  const ProfileEntry profile = KOVRA_TRY(resolve_profile(settings));
  return credential_target(settings, profile.provider);
}

std::expected<std::optional<SecretString>, ApiError> read_credential(std::string_view target) {
  auto stored = platform::secrets::read_secret(target, kCredentialUser);
  if (!stored) return std::unexpected(core::not_sent_error("CREDENTIAL_READ", keyring_message(stored.error(), "")));
  if (!stored->has_value()) return std::optional<SecretString>();
  const SecretString& key = **stored;
  if (key.empty() || key.size() > kMaxKeyBytes || !core::is_valid_utf8(key.expose())) {
    return std::unexpected(core::not_sent_error("CREDENTIAL_FORMAT", std::string(kKeyringUnavailable)));
  }
  return std::move(*stored);
}

std::expected<void, ApiError> write_credential(std::string_view target, const SecretString& key) {
  if (!valid_key_text(key.expose())) {
    return std::unexpected(core::not_sent_error("CREDENTIAL_FORMAT", "Key ต้องเป็น ASCII ไม่มีช่องว่าง และไม่เกิน 5120 bytes"));
  }
  // Keyring managers show the label; the target names the origin's hash and the slot, never the key.
  auto stored = platform::secrets::store_secret(target, kCredentialUser, target, key);
  if (!stored)
    return std::unexpected(core::not_sent_error("CREDENTIAL_WRITE", keyring_message(stored.error(), kNotSaved)));
  return {};
}

std::expected<void, ApiError> delete_credential(std::string_view target) {
  auto deleted = platform::secrets::delete_secret(target, kCredentialUser);
  if (!deleted) {
    return std::unexpected(core::not_sent_error("CREDENTIAL_DELETE", keyring_message(deleted.error(), kNotDeleted)));
  }
  return {};
}

std::expected<void, ApiError> check_provider_key_type(std::string_view slot, std::string_view key) {
  if (slot == kKovraSlot) return {};
  if (key.starts_with(kCodingToolTokenPrefix)) {
    return std::unexpected(
        core::not_sent_error("PROVIDER_KEY_TYPE_INVALID",
                 "Anthropic โดยตรงต้องใช้ API key จาก Claude Console; token ของ Claude Code ใช้แทนไม่ได้"));
  }
  for (const PrefixOwner& entry : kOwnedPrefixes) {
    if (!key.starts_with(entry.prefix)) continue;
    if (entry.owner == slot) return {};
    return std::unexpected(
        core::not_sent_error("PROVIDER_KEY_MISMATCH", "Key นี้เป็นของ " + std::string(entry.label) +
                                              " แต่บันทึกในช่องผู้ให้บริการอื่น กรุณาใช้ API key ของผู้ให้บริการที่เลือก"));
  }
  return {};
}

std::expected<api::RequestKeys, ApiError> load_request_keys(const Settings& settings, bool provider_needed,
                                                            bool fixture) {
  if (fixture) return api::RequestKeys{SecretString(kFixtureKovraKey), SecretString(kFixtureProviderKey)};
  const std::string kovra_target = KOVRA_TRY(credential_target(settings, kKovraSlot));
  std::optional<SecretString> kovra_key = KOVRA_TRY(read_credential(kovra_target));
  if (!kovra_key) return std::unexpected(core::not_sent_error("MISSING_KEY", "ตั้ง Kovra key ก่อนส่ง"));
  if (!provider_needed) return api::RequestKeys{std::move(*kovra_key), SecretString()};
  // From here every failure drops kovra_key, and SecretString wipes it on the way out.
  const ProfileEntry profile = KOVRA_TRY(resolve_profile(settings));
  const std::string provider_target = KOVRA_TRY(credential_target(settings, profile.provider));
  std::optional<SecretString> provider_key = KOVRA_TRY(read_credential(provider_target));
  if (!provider_key) return std::unexpected(core::not_sent_error("MISSING_KEY", "ตั้ง Provider key ก่อนส่ง"));
  KOVRA_TRY_VOID(check_provider_key_type(profile.provider, provider_key->expose()));
  return api::RequestKeys{std::move(*kovra_key), std::move(*provider_key)};
}

void wipe_key_fields(core::Json& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if ((name == "api_key" || name == "provider_key") && member.is_string()) {
        wipe_json_string(member);
      } else {
        wipe_key_fields(member);
      }
    }
  } else if (value.is_array()) {
    for (core::Json& element : value) wipe_key_fields(element);
  }
}

}  // namespace kovra::app
