#include "runtime/process/environment.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/utf8.hpp"
#include "runtime/process/step_temp.hpp"

extern char** environ;

namespace kovra::runtime::process {
namespace {

// The Windows names that have a Linux counterpart are replaced by it (the profile folder by HOME);
// the locale variables are added so that tools print UTF-8 text. The remaining Windows-only names stay
// on the list: they are simply never set on Linux. No temporary folder passes: the application's
// TMPDIR may be /tmp or another folder others may write, and every child gets the step's own.
constexpr std::array<std::string_view, 18> kAllowed = {
    "APPDATA",
    "CARGO_HOME",
    "HOME",
    "LANG",
    "LC_ALL",
    "LC_CTYPE",
    "LOCALAPPDATA",
    "NUMBER_OF_PROCESSORS",
    "PATH",
    "PATHEXT",
    "PROCESSOR_ARCHITECTURE",
    "RUSTUP_HOME",
    "RUSTUP_TOOLCHAIN",
    "RUST_BACKTRACE",
    "RUST_LOG",
    "SYSTEMDRIVE",
    "SYSTEMROOT",
    "WINDIR",
};

// Full Unicode upper-casing (so that, for example, a long s or a ligature in a name is compared the
// way the allow-list test demands); bytes that are not UTF-8 become U+FFFD first.
std::string upper_name(std::string_view name) {
  // Names are nearly always ASCII, where full upper-casing changes a to z and nothing else; ICU is
  // only needed (and only paid for) otherwise.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string upper(name);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
  }
  std::string text = core::utf8_decode_lossy(name);
  std::string upper;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(upper);
  return upper;
}

std::string_view name_of(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// "NAME=value" with only the absolute folders of the value's list kept. An empty entry, "." or any
// other relative one names a folder of wherever a program happens to run (the project, or a folder
// it changes into), so a program of the project could be started by its bare name in place of the
// tool. Nothing when no folder is left: an empty PATH would itself mean the current folder.
std::optional<std::string> with_absolute_folders(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  std::string kept(entry.substr(0, eq + 1));
  bool any = false;
  std::string_view rest = entry.substr(eq + 1);
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (folder.starts_with('/')) {
      if (any) kept += ':';
      kept += folder;
      any = true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (!any) return std::nullopt;
  return kept;
}

}  // namespace

bool is_allowed_child_env(std::string_view name) {
  std::string upper = upper_name(name);
  return std::find(kAllowed.begin(), kAllowed.end(), upper) != kAllowed.end();
}

std::vector<std::string> build_child_environment_from(std::span<const std::string> entries,
                                                      std::string_view temp_folder) {
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& entry : entries) {
    std::string_view name = name_of(entry);
    // An entry with an empty name (possible in a raw environment) names nothing to pass on.
    if (name.empty() || name.size() == entry.size()) continue;
    if (!is_allowed_child_env(name)) continue;
    std::string key = upper_name(name);
    if (key == "PATH") {
      if (auto path = with_absolute_folders(entry)) keyed.emplace_back(std::move(key), std::move(*path));
      continue;
    }
    keyed.emplace_back(std::move(key), entry);
  }
  keyed.emplace_back("CARGO_TERM_COLOR", "CARGO_TERM_COLOR=never");
  keyed.emplace_back("TERM", "TERM=dumb");
  // npm otherwise asks the registry about its own new versions and prints its notice into the
  // step's output, which must hold what the project's commands printed.
  keyed.emplace_back("NPM_CONFIG_UPDATE_NOTIFIER", "NPM_CONFIG_UPDATE_NOTIFIER=false");
  // Every name a tool takes its temporary folder from (TMPDIR on Linux; TMP and TEMP where a tool
  // reads the Windows names), so none falls back on /tmp.
  if (!temp_folder.empty()) {
    for (std::string_view name : {"TEMP", "TMP", "TMPDIR"})
      keyed.emplace_back(name, std::string(name) + "=" + std::string(temp_folder));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> block;
  block.reserve(keyed.size());
  for (auto& [key, entry] : keyed) block.push_back(std::move(entry));
  return block;
}

std::expected<std::vector<std::string>, NoStepTemp> build_child_environment(std::string_view what) {
  auto temp = step_temp_folder_for(what);
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  if (!temp)
    return std::unexpected(NoStepTemp{std::move(temp).error(), build_child_environment_from(entries, "")});
  return build_child_environment_from(entries, *temp);
}

}  // namespace kovra::runtime::process
