// Keys in the Secret Service keyring: one entry per origin and slot, the check that a key fits the
// provider it is stored for, the keys of one server request, and the wiping of keys placed in
// request bodies. A key is never written to a file, never sent to the page and never logged; every
// copy lives in a SecretString and is wiped when released.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/keys.hpp"
#include "app/api/api.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"

namespace kovra::app {

// The slot of the Kovra service key; the other slots are the provider ids.
inline constexpr std::string_view kKovraSlot = "kovra";
// The `user` attribute of every entry the application writes.
inline constexpr std::string_view kCredentialUser = "Kovra Desktop";
inline constexpr std::string_view kTargetPrefix = "KovraDesktop:v1:";
inline constexpr std::size_t kMaxKeyBytes = 5120;

// Placeholder keys of the self-test fixture mode: not keys of any service, sent only to the
// loopback fixture origin. Both begin with kFixtureKeyPrefix, so a test can prove that no reply to
// the page ever carries one.
inline constexpr std::string_view kFixtureKeyPrefix = "fixture-";
inline constexpr std::string_view kFixtureKovraKey = "fixture-kovra-key-local";        // 23 characters
inline constexpr std::string_view kFixtureProviderKey = "fixture-provider-key-local";  // 26 characters

// "KovraDesktop:v1:" + hex SHA-256 of settings.origin + ":" + slot. INVALID_INPUT "Provider ไม่รองรับ"
// for a slot that is neither "kovra" nor a provider id.
std::expected<std::string, core::ApiError> credential_target(const Settings& settings, std::string_view slot);

// Decodes the page's slot text; nothing for any other text.
std::optional<Slot> slot_from_text(std::string_view text);

// The target of a slot under settings.origin; "provider" needs a chosen profile ("Profile ไม่รองรับ").
std::expected<std::string, core::ApiError> slot_credential_target(const Settings& settings, Slot slot);

// The stored key, or nothing when none is stored. CREDENTIAL_READ when the keyring cannot be read,
// CREDENTIAL_FORMAT for a stored value that is empty, over 5,120 bytes or not UTF-8.
std::expected<std::optional<core::SecretString>, core::ApiError> read_credential(std::string_view target);

// Stores a key of 1 to 5,120 bytes, each 0x21..0x7E (CREDENTIAL_FORMAT otherwise, checked before
// the keyring is called); CREDENTIAL_WRITE when the keyring refuses.
std::expected<void, core::ApiError> write_credential(std::string_view target, const core::SecretString& key);

// Deletes the key; no key stored is success. CREDENTIAL_DELETE when the keyring refuses.
std::expected<void, core::ApiError> delete_credential(std::string_view target);

// Refuses a key whose published prefix shows it belongs to another provider
// (PROVIDER_KEY_MISMATCH), and a coding-tool access token in any provider slot
// (PROVIDER_KEY_TYPE_INVALID). The Kovra key is never tested.
std::expected<void, core::ApiError> check_provider_key_type(std::string_view slot, std::string_view key);

// The keys of one server request: the Kovra key, and the current profile's provider key when
// asked. In fixture mode the placeholders, without touching the keyring.
std::expected<api::RequestKeys, core::ApiError> load_request_keys(const Settings& settings,
                                                                  bool provider_needed, bool fixture);

// Wipes, in place, the text of every "api_key" and "provider_key" member holding a string, at any
// depth of objects and arrays.
void wipe_key_fields(core::Json& value);

}  // namespace kovra::app
