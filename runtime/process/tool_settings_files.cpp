#include "runtime/process/tool_settings_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/folders/folders.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;

// No one's settings file is larger; a larger one is not read (its names stay unknown, as for a file
// that cannot be read).
constexpr std::size_t kLargestNpmrc = 1 << 20;

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The value of `name` in the block, as npm's process sees it.
std::optional<std::string_view> block_value(std::span<const std::string> environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry[name.size()] == '=' && std::string_view(entry).starts_with(name))
      return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

// npm's setting `key` from the block: npm_config_<key> in any letter case ("-" written "_"); the last
// one wins, as npm reads them in order.
std::optional<std::string> npm_variable(std::span<const std::string> environment, std::string_view key) {
  std::string wanted = "npm_config_" + std::string(key);
  std::ranges::replace(wanted, '-', '_');
  std::optional<std::string> found;
  for (const std::string& entry : environment) {
    const std::size_t eq = entry.find('=');
    if (eq != wanted.size()) continue;
    const bool same = std::ranges::equal(std::string_view(entry).substr(0, eq), wanted, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    if (same) found = entry.substr(eq + 1);
  }
  return found;
}

// ${NAME} replaced as npm replaces it in a setting's value.
std::string with_variables(std::string_view value, std::span<const std::string> environment) {
  std::string out;
  for (;;) {
    const std::size_t open = value.find("${");
    if (open == std::string_view::npos) break;
    const std::size_t close = value.find('}', open + 2);
    if (close == std::string_view::npos) break;
    std::string_view name = value.substr(open + 2, close - open - 2);
    const bool optional = name.ends_with('?');
    if (optional) name.remove_suffix(1);
    out += value.substr(0, open);
    const bool escaped = open > 0 && value[open - 1] == '\\';
    const bool plain = !name.empty() && name.find_first_of("${}?") == std::string_view::npos;
    if (escaped) out.pop_back();  // "\${NAME}" stands for "${NAME}" itself
    if (escaped || !plain) {
      out += value.substr(open, close + 1 - open);
    } else if (auto found = block_value(environment, name)) {
      out += *found;
    } else if (!optional) {
      out += value.substr(open, close + 1 - open);
    }
    value.remove_prefix(close + 1);
  }
  return out + std::string(value);
}

// A value as npm's ini reader takes it: quotes taken off, else cut at an inline comment (";" or "#"
// not escaped by a backslash), the escapes taken off.
std::string ini_value(std::string_view raw) {
  raw = trimmed(raw);
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front())
    return std::string(raw.substr(1, raw.size() - 2));
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\\' && i + 1 < raw.size() && (raw[i + 1] == '\\' || raw[i + 1] == ';' || raw[i + 1] == '#')) {
      out += raw[++i];
      continue;
    }
    if (c == ';' || c == '#') break;
    out += c;
  }
  return std::string(trimmed(out));
}

// A path setting as npm resolves it: "~/" from the home folder, a relative one from the folder npm
// runs in.
fs::path npm_path(const std::string& value, const fs::path& home, const std::string& working_dir) {
  if (value.starts_with("~/") && !home.empty()) return (home / value.substr(2)).lexically_normal();
  const fs::path path(value);
  return (path.is_absolute() ? path : fs::path(working_dir) / path).lexically_normal();
}

// The absolute folders of the block's PATH, in order.
std::vector<std::string> path_folders(std::span<const std::string> environment) {
  std::vector<std::string> folders;
  std::string_view rest = block_value(environment, "PATH").value_or("");
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (folder.starts_with('/')) folders.emplace_back(folder);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return folders;
}

// Where the first program `name` on PATH really lies, as a shell finds it (a regular file with an
// execute bit, links followed); nothing when there is none.
std::optional<fs::path> real_program_on_path(const std::vector<std::string>& folders, std::string_view name) {
  for (const std::string& folder : folders) {
    const fs::path program = fs::path(folder) / std::string(name);
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    std::error_code failed;
    fs::path real = fs::canonical(program, failed);
    if (!failed) return real;
  }
  return std::nullopt;
}

class NamedFiles {
 public:
  void add(const fs::path& file, ToolReading reading) {
    if (file.empty() || !file.is_absolute()) return;
    const fs::path normal = file.lexically_normal();
    if (std::ranges::any_of(files_, [&](const ToolSettingsFile& known) { return known.file == normal; }))
      return;
    files_.push_back(ToolSettingsFile{normal, reading});
  }
  std::vector<ToolSettingsFile> take() && { return std::move(files_); }

 private:
  std::vector<ToolSettingsFile> files_;
};

void add_npm_global_settings(NamedFiles& found, std::span<const std::string> environment,
                             const std::vector<std::string>& path, const fs::path& home,
                             const std::string& working_dir) {
  // The user's settings (npm reads ~/.npmrc of the home folder it is given).
  std::string user;
  if (!home.empty()) {
    if (auto text = platform::folders::read_regular_file(home / ".npmrc", kLargestNpmrc))
      user = std::move(*text);
  }
  const auto setting = [&](std::string_view key) -> std::optional<std::string> {
    if (auto set = npm_variable(environment, key)) return with_variables(*set, environment);
    return npmrc_value(user, key, environment);
  };
  const auto add_path = [&](const std::optional<std::string>& value, std::string_view below) {
    if (!value || value->empty()) return;
    const fs::path named = npm_path(*value, home, working_dir);
    found.add(below.empty() ? named : named / std::string(below), ToolReading::kNpmGlobalSettings);
  };
  add_path(setting("globalconfig"), "");
  add_path(setting("prefix"), "etc/npmrc");
  // npm's own prefix, which its global settings follow when none is named: PREFIX, else the folder
  // above the bin folder of the node it runs on.
  if (auto prefix = block_value(environment, "PREFIX"); prefix && !prefix->empty()) {
    add_path(std::string(*prefix), "etc/npmrc");
  } else if (auto node = real_program_on_path(path, "node")) {
    found.add(node->parent_path().parent_path() / "etc" / "npmrc", ToolReading::kNpmGlobalSettings);
  }
}

void add_git_system_settings(NamedFiles& found, const std::vector<std::string>& path) {
  auto git = real_program_on_path(path, "git");
  if (!git) return;
  // <prefix>/bin/git, or <prefix>/libexec/git-core/git.
  fs::path prefix = git->parent_path().parent_path();
  if (git->parent_path().filename() == "git-core") prefix = prefix.parent_path();
  if (prefix == "/usr" || prefix == "/" || prefix.empty()) return;
  found.add(prefix / "etc" / "gitconfig", ToolReading::kGitSystemSettings);
}

}  // namespace

std::optional<std::string> npmrc_value(std::string_view text, std::string_view key,
                                       std::span<const std::string> environment) {
  std::optional<std::string> value;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') break;  // what follows belongs to a section
    const std::size_t eq = line.find('=');
    if (trimmed(line.substr(0, eq)) != key) continue;
    value = eq == std::string_view::npos ? std::string("true") : ini_value(line.substr(eq + 1));
  }
  if (!value) return std::nullopt;
  return with_variables(*value, environment);
}

std::vector<ToolSettingsFile> tool_settings_files(std::span<const std::string> environment,
                                                  const fs::path& home, const std::string& working_dir) {
  const std::vector<std::string> path = path_folders(environment);
  NamedFiles found;
  add_npm_global_settings(found, environment, path, home, working_dir);
  add_git_system_settings(found, path);
  return std::move(found).take();
}

}  // namespace kovra::runtime::process
