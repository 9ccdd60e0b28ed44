// The connection settings (origin, generation profile and effort, provider slots, generation mode):
// their reading and checking rules and their file "connection.json".
#pragma once
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

// The origin used until the user configures one. The reserved ".invalid" top-level domain never
// resolves, so a build without a configured origin cannot reach any real host by accident.
inline constexpr std::string_view kDefaultOrigin = "https://api.kovra.invalid";

inline constexpr std::string_view kSettingsFileName = "connection.json";
inline constexpr std::string_view kBackupOpenRouter = "pre-openrouter-v136.json";
inline constexpr std::string_view kBackupModels = "pre-models-v185.json";
inline constexpr std::string_view kBackupGoogle = "pre-google-v196.json";
// An older file larger than this is never copied: the save moves it aside under a name of its own.
inline constexpr std::size_t kMaxOldSettingsBytes = 65536;
// A file that did not load as it is (a newer version's profile, a slot list of another length, text
// that is no settings record) is kept under "connection.not-loaded-<16 hex of its SHA-256>.json"
// before a save replaces it; one that was too large is moved to "connection.too-large-<16 hex>.json".
inline constexpr std::string_view kNotLoadedBackupPrefix = "connection.not-loaded-";
inline constexpr std::string_view kTooLargeBackupPrefix = "connection.too-large-";

// The provider ids, in the order of the default slot list.
inline constexpr std::array<std::string_view, 7> kProviderIds = {
    "anthropic", "openai", "zai_general", "openrouter", "deepseek", "zai_coding", "google"};

bool is_provider_id(std::string_view id);

struct Settings {
  std::string origin;
  std::string profile;
  std::string effort;
  std::vector<std::string> provider_slots;
  std::optional<std::string> generation_mode;

  friend bool operator==(const Settings&, const Settings&) = default;
};

std::vector<std::string> default_provider_slots();
Settings default_settings();

// The reading rules for a settings record given as a JSON object (only the five members, origin,
// profile and effort required strings, providerSlots an optional array of strings, generationMode
// an optional string where null means absent) or as an array of three to five elements in field
// order. The error text says what was wrong, for the command's argument error; it never holds a
// value from the input.
std::expected<Settings, std::string> settings_from_json(const core::Json& value);

// The same rules for the file's bytes: one JSON value and nothing after it but white space; a
// byte-order mark and a repeated member are errors.
std::expected<Settings, std::string> parse_settings_file(std::string_view bytes);

// The JSON form, members in field order; generationMode is left out when absent.
core::OrderedJson settings_to_json(const Settings& settings);

// The file's text: two-space indentation, one slot per line, no line break at the end.
std::string settings_to_file_text(const Settings& settings);

// Upgrades older slot lists, then checks generation mode, slots, origin (normalizing it), profile
// and effort. Every failure is INVALID_INPUT / "not_sent" (the origin rule's own error for a bad
// origin).
std::expected<Settings, core::ApiError> validate_generation_settings(Settings settings);

// The settings at start: the validated file, or the defaults when there is no path or the file is
// missing, unreadable or refused. Never fails, reports nothing, never changes the file.
Settings read_settings_at_start(const std::optional<std::filesystem::path>& settings_path);

// What a successful save has to tell the user besides the new settings: that an old file too large
// to keep beside them was moved aside (said in the reply of that one save only).
struct SettingsSaved {
  std::optional<std::string> notice;
};

// Saves the settings to the path (folders created 0700, file 0600, replaced atomically), after a
// one-time backup of an older file's bytes and a backup of a file that did not load as it is. A file
// over kMaxOldSettingsBytes is renamed aside first. When the path is a symbolic link, the link stays
// and its target receives the new content.
std::expected<SettingsSaved, core::ApiError> write_connection_settings(
    const std::filesystem::path& settings_path, const Settings& settings);

// Copies an older "connection.json" to its backup name, once per name: an existing backup is kept.
// A file that does not load as it is and whose bytes no backup holds yet is copied to its
// not-loaded name. A file over kMaxOldSettingsBytes is refused ("Settings เดิมเกินขอบเขต ยังไม่เขียนทับ").
std::expected<void, core::ApiError> backup_old_settings(const std::filesystem::path& settings_path);

// INVALID_INPUT / "not_sent": the failure of every check of a value that the page or the file gave.
core::ApiError invalid_input(std::string message);

}  // namespace kovra::app
