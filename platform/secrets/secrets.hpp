// Secrets kept by the desktop's Secret Service (GNOME Keyring, KWallet's bridge, KeePassXC ...)
// over D-Bus. One schema, "com.kovra.desktop.Credential", with the attributes `target` and `user`;
// an entry is found by both. There is deliberately no other place a secret can go: without a
// Secret Service, or with the keyring locked, every call fails and nothing is written anywhere.
//
// The calls block on D-Bus round trips and must not run on the GTK main thread. They never ask the
// user to unlock a keyring: a locked keyring is reported as such, so the caller can tell the user
// instead of a password prompt appearing out of nowhere.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace kovra::platform::secrets {

enum class SecretsErrorKind {
  kUnavailable,  // no session bus, no Secret Service, no keyring to store into
  kLocked,       // the keyring holding (or to hold) the entry is locked
  kFailed,       // the service refused or failed the call
};

struct SecretsError {
  SecretsErrorKind kind;
  // The service's own error text, for tests and diagnostics; never holds a secret, and is never
  // shown to the user (callers map the kind to their own message).
  std::string detail;
};

inline constexpr std::string_view kSchemaName = "com.kovra.desktop.Credential";

// The bytes stored under (target, user) in the default keyring (where store_secret writes), or
// nothing when it holds no such entry. An entry without a value reads as empty bytes.
std::expected<std::optional<core::SecretString>, SecretsError> read_secret(std::string_view target,
                                                                           std::string_view user);

// Stores the bytes under (target, user) in the default keyring, replacing an entry with the same
// attributes there. The label is what keyring managers show for the entry.
std::expected<void, SecretsError> store_secret(std::string_view target, std::string_view user,
                                               std::string_view label, const core::SecretString& secret);

// Deletes every entry stored under (target, user). No entry is success.
std::expected<void, SecretsError> delete_secret(std::string_view target, std::string_view user);

}  // namespace kovra::platform::secrets
