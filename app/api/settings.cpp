/*
 * Reads connection settings from a JSON value or a file's bytes, checks and upgrades them, and
 * writes them back after keeping a copy of what would be lost. Reading judges only the shape: both
 * inputs end in settings_from_json, while the values are judged by validate_generation_settings.
 * The writer stores the record exactly as given, so validation has to come before it. A save finds
 * the link's target, moves an oversized file aside, makes the backups and only then replaces the
 * target, so a failed backup ends the save before the old content is overwritten.
 */
#include "app/api/settings.hpp"

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "api/exchange.hpp"
#include "api/origin.hpp"
#include "app/api/credentials.hpp"
#include "app/dispatcher.hpp"
#include "app/states.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "platform/folders/folders.hpp"
#include "platform/secrets/key_dialog.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using core::ApiError;
using core::Json;

// The reader, both writers and the choice of backup name share these names. Renaming one changes
// the file format, and existing files would then be refused for an unknown member.
constexpr std::string_view kMemberOrigin = "origin";
constexpr std::string_view kMemberProfile = "profile";
constexpr std::string_view kMemberEffort = "effort";
constexpr std::string_view kMemberSlots = "providerSlots";
constexpr std::string_view kMemberMode = "generationMode";

// The name is used only for the error text, so the object and array forms report alike. An empty
// string passes, since an empty profile and effort are legal.
std::expected<std::string, std::string> required_string(const Json& value, std::string_view name) {
  if (!value.is_string()) return std::unexpected("settings: " + std::string(name) + " must be a string");
  return value.get<std::string>();
}

// One entry of another type refuses the whole list. The length is not judged here, because the
// shorter lists of older files must still reach the upgrade in validate_generation_settings.
std::expected<std::vector<std::string>, std::string> string_list(const Json& value) {
  if (!value.is_array())
    return std::unexpected(std::string("settings: providerSlots must be an array of strings"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& entry : value) {
    if (!entry.is_string()) {
      return std::unexpected(std::string("settings: providerSlots must be an array of strings"));
    }
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// Null gives the same empty optional as a missing member, so a record read with null is written
// back without the member. Whether the text is an accepted mode is decided during validation.
std::expected<std::optional<std::string>, std::string> optional_mode(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return std::unexpected(std::string("settings: generationMode must be a string"));
  return std::optional<std::string>(value.get<std::string>());
}

std::expected<Settings, std::string> settings_from_object(const Json& object) {
  // Unknown names are looked for before missing ones: an object with only "origin" and "theme"
  // fails for the unknown member, not for the missing profile.
  for (const auto& [name, member] : object.items()) {
    if (name != kMemberOrigin && name != kMemberProfile && name != kMemberEffort && name != kMemberSlots &&
        name != kMemberMode) {
      return std::unexpected(std::string("settings: unknown member"));
    }
  }
  Settings out;
  // Each pair joins a member name to the field it fills. The pairs are in field order, so an
  // object that lacks all three reports the missing origin.
  for (auto [name, field] : {std::pair{kMemberOrigin, &out.origin}, std::pair{kMemberProfile, &out.profile},
                             std::pair{kMemberEffort, &out.effort}}) {
    const auto found = object.find(std::string(name));
    if (found == object.end()) return std::unexpected("settings: missing " + std::string(name));
    *field = KOVRA_TRY(required_string(*found, name));
  }
  // Only a missing list gets the defaults. An empty array counts as given, stays empty through the
  // upgrades and is refused later for its length.
  if (const auto slots = object.find(std::string(kMemberSlots)); slots != object.end()) {
    out.provider_slots = KOVRA_TRY(string_list(*slots));
  } else {
    out.provider_slots = default_provider_slots();
  }
  if (const auto mode = object.find(std::string(kMemberMode)); mode != object.end()) {
    out.generation_mode = KOVRA_TRY(optional_mode(*mode));
  }
  return out;
}

std::expected<Settings, std::string> settings_from_array(const Json& array) {
  // Checked before any indexing, so elements 0 to 2 exist below. Three elements give the default
  // slots and no generation mode.
  if (array.size() < 3 || array.size() > 5) {
    return std::unexpected(std::string("settings: an array form needs three to five elements"));
  }
  Settings out;
  out.origin = KOVRA_TRY(required_string(array[0], kMemberOrigin));
  out.profile = KOVRA_TRY(required_string(array[1], kMemberProfile));
  out.effort = KOVRA_TRY(required_string(array[2], kMemberEffort));
  // The fields are found by position, so a mode in the fifth place needs a slot list in the
  // fourth; null there is refused, as it is not an array.
  out.provider_slots = array.size() > 3 ? KOVRA_TRY(string_list(array[3])) : default_provider_slots();
  if (array.size() > 4) out.generation_mode = KOVRA_TRY(optional_mode(array[4]));
  return out;
}

// Appends one more slot when the list has exactly `length` entries: the provider, or a free slot
// when the provider already has one.
void upgrade_slots(std::vector<std::string>& slots, std::size_t length, std::string_view provider) {
  // Any other length is left alone, so the validation can call the steps one after another without
  // knowing how old the list is.
  if (slots.size() != length) return;
  const bool present = std::find(slots.begin(), slots.end(), provider) != slots.end();
  // The empty view becomes an empty entry, which stands for a free slot. Adding the provider a
  // second time would make valid_slot_list refuse the list.
  slots.emplace_back(present ? std::string_view() : provider);
}

// Wants one entry for each known provider id, in any order. Free slots may repeat, a provider may
// not.
bool valid_slot_list(const std::vector<std::string>& slots) {
  if (slots.size() != kProviderIds.size()) return false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].empty()) continue;
    if (!is_provider_id(slots[i])) return false;
    // Searches only the entries before this one, so "not found" is the end of that shorter range,
    // not slots.end(). For i = 0 the range is empty and nothing can match.
    if (std::find(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(i), slots[i]) !=
        slots.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

}  // namespace

ApiError invalid_input(std::string message) {
  return ApiError::create("INVALID_INPUT", std::move(message), core::kOutcomeNotSent);
}

// The match is exact and case-sensitive. The empty string is no id, which is why valid_slot_list
// skips free slots before asking.
bool is_provider_id(std::string_view id) {
  return std::find(kProviderIds.begin(), kProviderIds.end(), id) != kProviderIds.end();
}

std::vector<std::string> default_provider_slots() { return {kProviderIds.begin(), kProviderIds.end()}; }

// Profile and effort are both empty, the one combination that validation accepts without looking
// up a profile.
Settings default_settings() {
  return Settings{std::string(kDefaultOrigin), "", "", default_provider_slots(), std::nullopt};
}

std::expected<Settings, std::string> settings_from_json(const Json& value) {
  if (value.is_object()) return settings_from_object(value);
  if (value.is_array()) return settings_from_array(value);
  return std::unexpected(std::string("settings: expected an object or an array"));
}

// A repeated member is refused because two origins in one file would leave it unclear which one
// counts. The parser's own error is replaced by one fixed text.
std::expected<Settings, std::string> parse_settings_file(std::string_view bytes) {
  core::ParseOptions options;
  options.refuse_bom = true;
  options.refuse_duplicates = true;
  auto parsed = core::parse_json(bytes, options);
  if (!parsed) return std::unexpected(std::string("settings: not a valid JSON text"));
  return settings_from_json(*parsed);
}

core::OrderedJson settings_to_json(const Settings& settings) {
  core::OrderedJson out = core::OrderedJson::object();
  out[std::string(kMemberOrigin)] = settings.origin;
  out[std::string(kMemberProfile)] = settings.profile;
  out[std::string(kMemberEffort)] = settings.effort;
  out[std::string(kMemberSlots)] = settings.provider_slots;
  if (settings.generation_mode) out[std::string(kMemberMode)] = *settings.generation_mode;
  return out;
}

std::string settings_to_file_text(const Settings& settings) {
  std::string out = "{\n";
  auto member = [&out](std::string_view name) {
    out += "  ";
    core::append_json_string(out, name);
    out += ": ";
  };
  member(kMemberOrigin);
  core::append_json_string(out, settings.origin);
  out += ",\n";
  member(kMemberProfile);
  core::append_json_string(out, settings.profile);
  out += ",\n";
  member(kMemberEffort);
  core::append_json_string(out, settings.effort);
  out += ",\n";
  member(kMemberSlots);
  if (settings.provider_slots.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < settings.provider_slots.size(); ++i) {
      out += "    ";
      core::append_json_string(out, settings.provider_slots[i]);
      // The last entry gets no comma: with seven slots, i = 6 gives 7 < 7, which is false.
      out += i + 1 < settings.provider_slots.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  // The comma is written together with the mode, so a record without one ends after the slot list
  // with no trailing comma, which JSON does not allow.
  if (settings.generation_mode) {
    out += ",\n";
    member(kMemberMode);
    core::append_json_string(out, *settings.generation_mode);
  }
  out += "\n}";
  return out;
}

// Works on its own copy and returns it changed. Callers must go on with the returned record, since
// its slots and origin may differ from what they passed.
std::expected<Settings, ApiError> validate_generation_settings(Settings settings) {
  // Older files had three, four or six slots; each step sees the length the previous one left.
  upgrade_slots(settings.provider_slots, 3, "openrouter");
  // A list of three is four long by now and goes on through five and six to seven: "anthropic",
  // "openai", "zai_general" ends as the default list. The guard keeps a list that arrived with
  // five entries from being extended; it stays at five and is refused.
  if (settings.provider_slots.size() == 4) {
    upgrade_slots(settings.provider_slots, 4, "deepseek");
    upgrade_slots(settings.provider_slots, 5, "zai_coding");
  }
  upgrade_slots(settings.provider_slots, 6, "google");

  // An absent mode passes, but an empty string does not: "manual" is the only text accepted.
  if (settings.generation_mode && *settings.generation_mode != "manual") {
    return std::unexpected(invalid_input("Server generation mode ไม่ถูกต้อง"));
  }
  if (!valid_slot_list(settings.provider_slots))
    return std::unexpected(invalid_input("Provider slots ไม่ถูกต้อง"));
  settings.origin = KOVRA_TRY(api::validate_origin(settings.origin));
  // Both empty means that no profile is chosen yet. With only one of them empty the checks below
  // still run.
  if (settings.profile.empty() && settings.effort.empty()) return settings;
  const ProfileEntry profile = KOVRA_TRY(resolve_profile(settings));
  if (std::find(profile.efforts.begin(), profile.efforts.end(), settings.effort) == profile.efforts.end()) {
    return std::unexpected(invalid_input("Effort ไม่อยู่ใน profile"));
  }
  return settings;
}

namespace {

// The settings a file's bytes stand for, or nothing when they do not load as they are.
std::optional<Settings> load_settings(std::string_view bytes) {
  // Shape and values must both pass. A well-formed file with five slots therefore counts as not
  // loaded, and backup_old_settings relies on that to keep a copy.
  auto parsed = parse_settings_file(bytes);
  if (!parsed) return std::nullopt;
  auto valid = validate_generation_settings(std::move(*parsed));
  if (!valid) return std::nullopt;
  return std::move(*valid);
}

// Writes `bytes` to a new backup `name` beside the settings file; an existing name is left as it is.
std::expected<void, ApiError> keep_backup(const fs::path& settings_path, std::string_view name,
                                          std::string_view bytes) {
  const fs::path backup = settings_path.parent_path() / std::string(name);
  auto written =
      platform::folders::write_file_atomic(backup, bytes, platform::folders::WriteMode::kCreateNew);
  // EEXIST counts as success, so success does not prove that the backup holds these bytes. A
  // caller that needs to know has to read the file back.
  if (!written && written.error() != EEXIST) {
    return std::unexpected(invalid_input("เก็บ settings เดิมไม่สำเร็จ ยังไม่เขียนทับ"));
  }
  return {};
}

// The migration backup an older file gets by its shape, or nothing.
std::optional<std::string_view> migration_backup_name(std::string_view old) {
  // This parse only looks for the shape and lets repeated members through. The stricter parse at
  // the end still denies such a file a migration name.
  core::ParseOptions any_value;
  any_value.refuse_bom = true;
  any_value.refuse_duplicates = false;
  auto value = core::parse_json(old, any_value);
  if (!value) return std::nullopt;
  const Json* slots = nullptr;
  if (value->is_object()) {
    if (auto found = value->find(std::string(kMemberSlots)); found != value->end()) slots = &*found;
  }
  const bool has_mode = value->is_object() && value->contains(std::string(kMemberMode));
  std::optional<std::string_view> name;
  // Six or four slots decide the name whatever the mode is. The last branch takes records without
  // a mode that have three slots or no list, which includes the array form. Five or seven slots
  // get no name.
  if (slots != nullptr && slots->is_array() && slots->size() == 6) {
    name = kBackupGoogle;
  } else if (slots != nullptr && slots->is_array() && slots->size() == 4) {
    name = kBackupModels;
  } else if (!has_mode && (slots == nullptr || !slots->is_array() || slots->size() == 3)) {
    name = kBackupOpenRouter;
  }
  // Only a file that still reads as a settings record is worth keeping as the older version.
  if (name && !parse_settings_file(old)) return std::nullopt;
  return name;
}

// The name follows from the content: saving over the same bytes again finds the copy already
// there, while other bytes get a file of their own.
std::string not_loaded_backup_name(std::string_view bytes) {
  return std::string(kNotLoadedBackupPrefix) + core::sha256_hex(bytes).substr(0, 16) + ".json";
}

// Moves a settings file too large to copy aside, in its own folder, and says where it went.
std::expected<std::string, ApiError> move_oversized_aside(const fs::path& file) {
  // Only a name already in use is worth another try, with new random digits. Any other error would
  // not go away with a new name and ends the loop.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name =
        std::string(kTooLargeBackupPrefix) + core::to_hex(core::random_bytes(8)) + ".json";
    auto moved = platform::folders::rename_aside(file, name);
    if (moved) {
      return "Settings เดิมเกินขอบเขต ย้ายไปเก็บเป็น " + name + " แล้ว และบันทึก settings ใหม่แทน";
    }
    if (moved.error() != EEXIST) break;
  }
  return std::unexpected(invalid_input("เก็บ settings เดิมไม่สำเร็จ ยังไม่เขียนทับ"));
}

}  // namespace

Settings read_settings_at_start(const std::optional<fs::path>& settings_path) {
  if (!settings_path) return default_settings();
  auto bytes = platform::folders::read_regular_file(*settings_path);
  if (!bytes) return default_settings();
  // The defaults replace the whole record, not just the bad member: a file with a good origin but
  // a repeated provider starts with kDefaultOrigin.
  return load_settings(*bytes).value_or(default_settings());
}

std::expected<void, ApiError> backup_old_settings(const fs::path& settings_path) {
  auto old = platform::folders::read_regular_file(settings_path, kMaxOldSettingsBytes);
  if (!old) {
    // Only EFBIG is a failure here. After any other read error, such as ENOENT on a first save,
    // the function succeeds without making a copy.
    if (old.error() == EFBIG) return std::unexpected(invalid_input("Settings เดิมเกินขอบเขต ยังไม่เขียนทับ"));
    return {};
  }
  // Becomes true only when the named backup is read back with exactly these bytes. If an earlier
  // file already holds the name and this one does not load, it still gets a not-loaded copy below.
  bool kept = false;
  if (const auto name = migration_backup_name(*old)) {
    const fs::path backup = settings_path.parent_path() / std::string(*name);
    KOVRA_TRY_VOID(keep_backup(settings_path, *name, *old));
    // The first backup of a name is never replaced, so it may hold an even older file.
    kept = platform::folders::read_regular_file(backup, kMaxOldSettingsBytes) == *old;
  }
  // A file this build could not load (written by a newer version, or by hand) is the user's own
  // choice of connection: it is kept before the save replaces it.
  if (!kept && !old->empty() && !load_settings(*old)) {
    KOVRA_TRY_VOID(keep_backup(settings_path, not_loaded_backup_name(*old), *old));
  }
  return {};
}

std::expected<SettingsSaved, ApiError> write_connection_settings(const fs::path& settings_path,
                                                                 const Settings& settings) {
  const fs::path folder = settings_path.parent_path();
  // Backups are placed in the parent folder, so a bare "connection.json" is refused for having
  // none, and a path ending in a slash for having no file name.
  if (folder.empty() || !settings_path.has_filename()) {
    return std::unexpected(invalid_input("Settings path ไม่ถูกต้อง"));
  }
  if (!platform::folders::create_private_folders(folder)) {
    return std::unexpected(invalid_input("บันทึก settings ไม่สำเร็จ"));
  }
  // A settings file kept as a link (a dotfile manager's) stays a link: its target gets the content.
  auto target = platform::folders::resolve_link_chain(settings_path);
  // From here the target is what is read, moved and replaced; renaming settings_path itself would
  // move the link. The backups still go beside settings_path.
  if (!target) return std::unexpected(invalid_input("บันทึก settings ไม่สำเร็จ"));

  SettingsSaved saved;
  // Read only to learn whether the file is too large. This must come before backup_old_settings,
  // which refuses such a file; once it is moved, there is nothing left there to copy.
  auto current = platform::folders::read_regular_file(*target, kMaxOldSettingsBytes);
  if (!current && current.error() == EFBIG) saved.notice = KOVRA_TRY(move_oversized_aside(*target));
  KOVRA_TRY_VOID(backup_old_settings(settings_path));
  const std::string text = settings_to_file_text(settings);
  if (!platform::folders::write_file_atomic(*target, text, platform::folders::WriteMode::kReplace)) {
    return std::unexpected(invalid_input("บันทึก settings ไม่สำเร็จ"));
  }
  return saved;
}

}  // namespace kovra::app
