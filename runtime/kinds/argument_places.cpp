#include "runtime/kinds/argument_places.hpp"

#include <sys/stat.h>

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>

#include "runtime/kinds/argument_options.hpp"

namespace kovra::runtime {
namespace {

using namespace argument_options;

// What follows "$ROOT/" in an argument the executor makes into a path below the working folder: a
// relative path without ":", "\" or an empty, "." or ".." part. Any other argument is read as it
// is written (and an invalid token is refused when the executor expands it).
std::optional<std::string_view> root_token_rest(std::string_view argument) {
  constexpr std::string_view kRootToken = "$ROOT/";
  if (!argument.starts_with(kRootToken)) return std::nullopt;
  const std::string_view rest = argument.substr(kRootToken.size());
  if (rest.empty() || rest.find_first_of(":\\") != std::string_view::npos) return std::nullopt;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view part = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (slash == std::string_view::npos) return rest;
    start = slash + 1;
  }
}

// ---- Readings of a value ----

std::string_view unquoted(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    return text.substr(1, text.size() - 2);
  return text;
}

// The path of a "file:" address after its protocol: "//host/path" names "/path" (and a host alone
// the root), anything else is the path itself.
std::string_view address_path(std::string_view rest) {
  if (!rest.starts_with("//")) return rest;
  rest.remove_prefix(2);
  const std::size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
}

// The ways a tool may read a value as a path: the value itself (without one pair of quotes), the
// path of a "file:" address, the part after the first "=" (KEY=VALUE settings, "-Clinker=/x") and
// each part of a comma list.
void add_readings(std::string_view value, bool program, bool rooted, std::vector<NamedPlace>& out) {
  value = unquoted(value);
  out.push_back({std::string(value), program, rooted});
  if (value.starts_with("file:")) out.push_back({std::string(address_path(value.substr(5)))});
  if (const std::size_t equals = value.find('='); equals != std::string_view::npos)
    add_readings(value.substr(equals + 1), false, false, out);
  if (value.find(',') != std::string_view::npos) {
    for (std::size_t start = 0;;) {
      const std::size_t comma = value.find(',', start);
      out.push_back({std::string(
          unquoted(value.substr(start, comma == std::string_view::npos ? comma : comma - start)))});
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_space(text[at])) ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

// Options for another program, as one text or one list element: each word, and what follows a
// one-letter option ("-L/usr/lib").
void add_flag_readings(std::string_view text, std::vector<NamedPlace>& out) {
  for (std::string_view word : words(text)) {
    add_readings(word, false, false, out);
    if (word.size() > 2 && word[0] == '-' && word[1] != '-') add_readings(word.substr(2), false, false, out);
  }
}

// A program with its arguments, as one text: the first word is the program.
void add_command_readings(std::string_view text, std::vector<NamedPlace>& out) {
  const auto split = words(text);
  if (split.empty()) return;
  add_readings(split.front(), true, false, out);
  for (std::size_t i = 1; i < split.size(); ++i) add_readings(split[i], false, false, out);
}

// The compiler's "-C KEY=VALUE" (and "-Z"): the whole text and the value as paths, the value of a
// key that names a program as a program, the value of one that holds a linker's options word by word.
void add_codegen_readings(std::string_view text, std::vector<NamedPlace>& out) {
  text = unquoted(text);
  add_readings(text, false, false, out);
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view value = text.substr(equals + 1);
  switch (codegen_setting(text.substr(0, equals))) {
    case Setting::kProgram:
      add_readings(value, true, false, out);
      return;
    case Setting::kFlags:
      add_flag_readings(value, out);
      return;
    default:
      return;
  }
}

// A package reference as the package tools read one: a path, a protocol that names a place on this
// machine ("link:/x", "git+file:///x"), either after a package name and "@" ("x@file:../x",
// "@scope/x@portal:/x"), and once more inside an alias ("x@npm:y@file:../y"). Only these levels are
// read, so a text full of "@" costs no more than its length.
void add_package_readings(std::string_view ref, std::vector<NamedPlace>& out) {
  constexpr int kLevels = 3;  // the reference, after the name, inside an alias
  ref = unquoted(ref);
  for (int level = 0; level < kLevels && !ref.empty(); ++level) {
    add_readings(ref, false, false, out);
    if (const auto rest = local_package_rest(ref)) add_readings(address_path(*rest), false, false, out);
    const std::size_t at = ref.find('@', 1);  // a scope's "@" opens the name
    if (at == std::string_view::npos) return;
    ref = ref.substr(at + 1);
  }
}

// ---- cargo --config ----

std::expected<std::vector<NamedPlace>, std::string> read_arguments(const ToolRules& tool,
                                                                   std::span<const std::string> arguments,
                                                                   int nesting);

const ToolRules& cargo_rules() { return *tool_rules("cargo"); }

// The texts of a setting's value: a string, or the strings of an array (nested arrays too).
void value_texts(const toml::node& node, std::vector<std::string_view>& out) {
  if (const auto* text = node.as_string()) {
    out.push_back(text->get());
  } else if (const auto* array = node.as_array()) {
    for (const toml::node& element : *array) value_texts(element, out);
  }
}

bool holds_table(const toml::node& node) {
  if (node.is_table()) return true;
  if (const auto* array = node.as_array()) {
    return std::ranges::any_of(*array, [](const toml::node& element) { return holds_table(element); });
  }
  return false;
}

// One setting as cargo takes it on the command line: a dotted key and a value that is no table.
std::expected<void, std::string> read_setting(std::string_view text, int nesting,
                                              std::vector<NamedPlace>& out) {
  const auto refuse = [] { return std::unexpected(std::string("unreadable cargo --config value")); };
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    return refuse();
  }
  std::vector<std::string> key;
  const toml::node* node = &document;
  while (const toml::table* table = node->as_table()) {
    if (table->size() != 1 || (node != &document && table->is_inline())) return refuse();
    key.emplace_back(table->begin()->first.str());
    node = &table->begin()->second;
  }
  if (holds_table(*node)) return refuse();
  std::vector<std::string_view> texts;
  value_texts(*node, texts);
  switch (cargo_setting(key)) {
    case Setting::kFree:
      return {};
    case Setting::kPath:
      for (std::string_view value : texts) add_readings(value, false, false, out);
      return {};
    case Setting::kFlags:
      for (std::string_view value : texts) add_flag_readings(value, out);
      return {};
    case Setting::kProgram:
      if (node->is_array()) {
        for (std::size_t i = 0; i < texts.size(); ++i) add_readings(texts[i], i == 0, false, out);
      } else {
        for (std::string_view value : texts) add_command_readings(value, out);
      }
      return {};
    case Setting::kAlias: {
      // An alias is a command line of cargo's own: its options are read like these.
      if (nesting > 0) return refuse();
      std::vector<std::string> line;
      for (std::string_view value : texts) {
        if (node->is_array()) {
          line.emplace_back(value);
        } else {
          for (std::string_view word : words(value)) line.emplace_back(word);
        }
      }
      // The alias stands where the subcommand stands: its first word is the subcommand.
      auto places = read_arguments(cargo_rules(), line, nesting + 1);
      if (!places) return std::unexpected(std::move(places).error());
      out.insert(out.end(), places->begin(), places->end());
      return {};
    }
  }
  return {};
}

// A --config value: cargo reads it as a file when one of that name exists, else as one setting. Both
// readings must stay inside; a value that holds "=" but is no readable setting is refused.
std::expected<void, std::string> read_cargo_config(std::string_view value, int nesting,
                                                   std::vector<NamedPlace>& out) {
  add_readings(value, false, false, out);
  if (value.find('=') == std::string_view::npos) return {};
  return read_setting(value, nesting, out);
}

// ---- Reading a command line ----

class LineReader {
 public:
  LineReader(const ToolRules& tool, std::span<const std::string> arguments, int nesting)
      : tool_(tool), arguments_(arguments), nesting_(nesting) {}

  std::expected<std::vector<NamedPlace>, std::string> read();

 private:
  std::expected<void, std::string> option(std::string_view argument);
  std::expected<void, std::string> value(const Row& row, std::optional<std::string_view> inline_value);
  std::expected<void, std::string> use(const Row& row, std::string_view text, bool whole);
  void operand(std::string_view text, bool whole);
  void finish_rooted();

  const ToolRules& tool_;
  std::span<const std::string> arguments_;
  int nesting_;
  std::size_t next_ = 0;
  std::vector<NamedPlace> places_;
  std::size_t operands_ = 0;
  bool place_operands_ = false;  // the command's operands name places
  // The program that reads the arguments after "--" (the compiler after "cargo rustc --").
  const ToolRules* receiver_ = nullptr;
  bool script_done_ = false;  // node: the script is known, or there is none
  bool test_files_ = false;   // node --test
  // Places read from vite's or vitest's root, and from the output folder under it.
  struct Deferred {
    Value value;  // kOutDir, kRootPath or kOutPath
    std::string path;
    bool rooted;  // a whole "$ROOT/" token, read from the working folder whatever the root
  };
  std::optional<std::string> root_;
  std::optional<std::string> out_dir_;
  std::vector<Deferred> deferred_;
};

std::expected<std::vector<NamedPlace>, std::string> LineReader::read() {
  while (next_ < arguments_.size()) {
    const std::string& argument = arguments_[next_++];
    if (argument == "$USER_ARGUMENTS") continue;  // the user's own arguments, after a "--"
    if (argument == "--" && receiver_ != nullptr) {
      // The compiler's or the formatter's own command line, read by its own rules.
      auto places = read_arguments(*receiver_, arguments_.subspan(next_), nesting_);
      if (!places) return std::unexpected(std::move(places).error());
      places_.insert(places_.end(), places->begin(), places->end());
      break;
    }
    if (argument == "--") {
      // What follows is node's script (when none came yet), or the package or program that "npm
      // exec" and the like run, and then that program's own arguments.
      const bool one_more =
          tool_.operands == Operands::kNodeScript ? !script_done_ && !test_files_ : place_operands_;
      if (tool_.operands == Operands::kNodeScript || place_operands_) {
        if (one_more && next_ < arguments_.size() && arguments_[next_] != "$USER_ARGUMENTS")
          operand(arguments_[next_], true);
        break;
      }
      if (!tool_.reads_past_double_dash) break;
      continue;
    }
    if (argument.size() > 1 && argument[0] == '-') {
      if (auto read = option(argument); !read) return std::unexpected(read.error());
    } else {
      operand(argument, true);
    }
    if (tool_.operands == Operands::kNodeScript && script_done_ && !test_files_ && operands_ > 0) break;
  }
  finish_rooted();
  return std::move(places_);
}

std::expected<void, std::string> LineReader::option(std::string_view argument) {
  const bool double_dash = argument.starts_with("--");
  std::string_view body = argument.substr(double_dash ? 2 : 1);
  const std::size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  const std::optional<std::string_view> inline_value =
      equals == std::string_view::npos ? std::nullopt : std::optional(body.substr(equals + 1));
  // "--name", and "-name" as tsc and npm read it.
  if (const Row* row = long_option(tool_, name)) return value(*row, inline_value);
  if (double_dash) return {};
  // One-letter options, several in one argument ("-gC", "-Zunstable-options", "-C=/x").
  for (std::size_t i = 0; i < body.size(); ++i) {
    const Row* row = short_option(tool_, body[i]);
    if (row == nullptr) continue;
    if (!takes_value(row->value)) {
      if (auto used = value(*row, std::nullopt); !used) return used;
      continue;
    }
    std::string_view rest = body.substr(i + 1);
    if (rest.starts_with('=')) rest.remove_prefix(1);
    return value(*row, rest.empty() ? std::nullopt : std::optional(rest));
  }
  return {};
}

std::expected<void, std::string> LineReader::value(const Row& row,
                                                   std::optional<std::string_view> inline_value) {
  if (!takes_value(row.value)) return use(row, "", false);
  if (inline_value) return use(row, *inline_value, false);
  if (next_ >= arguments_.size()) return {};
  const std::string& following = arguments_[next_];
  if (row.optional && following.starts_with('-')) return {};
  if (following == "$USER_ARGUMENTS") {
    if (row.value == Value::kOther) return {};
    return std::unexpected("the value of an option is the run arguments' placeholder");
  }
  ++next_;
  return use(row, following, true);
}

std::expected<void, std::string> LineReader::use(const Row& row, std::string_view text, bool whole) {
  const std::optional<std::string_view> rest = whole ? root_token_rest(text) : std::nullopt;
  const bool rooted = rest.has_value();
  const std::string_view path = rest.value_or(text);
  switch (row.value) {
    case Value::kPackage:
      if (!rooted) {
        add_package_readings(text, places_);
        return {};
      }
      [[fallthrough]];  // a whole "$ROOT/" token is a plain path below the working folder
    case Value::kPath:
      add_readings(path, false, rooted, places_);
      return {};
    case Value::kProgram:
      add_readings(path, true, rooted, places_);
      return {};
    case Value::kFlags:
      add_flag_readings(text, places_);
      return {};
    case Value::kCargoConfig:
      if (rooted) {
        add_readings(path, false, true, places_);
        return {};
      }
      return read_cargo_config(text, nesting_, places_);
    case Value::kCodegen:
      add_codegen_readings(text, places_);
      return {};
    case Value::kRoot:
      add_readings(path, false, rooted, places_);
      root_ = rooted ? std::string(path) : std::string(unquoted(path));
      return {};
    case Value::kOutDir:
      out_dir_ = std::string(unquoted(path));
      deferred_.push_back({row.value, std::string(path), rooted});
      return {};
    case Value::kRootPath:
    case Value::kOutPath:
      deferred_.push_back({row.value, std::string(path), rooted});
      return {};
    case Value::kGlobal:
      // The global folder is where the tool lives, never in the project.
      places_.push_back({"/"});
      return {};
    case Value::kLocation:
      if (unquoted(text) != "project") places_.push_back({"~"});
      return {};
    case Value::kNoScript:
      script_done_ = true;
      return {};
    case Value::kTestFiles:
      test_files_ = true;
      return {};
    case Value::kOther:
      return {};
  }
  return {};
}

void LineReader::operand(std::string_view text, bool whole) {
  if (tool_.response_files && text.starts_with('@')) {
    // A file of further arguments, which the tool reads from wherever it names.
    add_readings(text.substr(1), false, false, places_);
    return;
  }
  const std::size_t index = operands_++;
  const std::optional<std::string_view> rest = whole ? root_token_rest(text) : std::nullopt;
  const bool rooted = rest.has_value();
  const std::string_view path = rest.value_or(text);
  switch (tool_.operands) {
    case Operands::kPass:
      return;
    case Operands::kPaths:
      add_readings(path, false, rooted, places_);
      return;
    case Operands::kNodeScript:
      if (test_files_ || !script_done_) add_readings(path, false, rooted, places_);
      script_done_ = true;
      return;
    case Operands::kTrunk:
      if (index > 0) add_readings(path, false, rooted, places_);
      return;
    case Operands::kVite:
      if (index == 0 && is_vite_command(text)) return;
      if (!root_) root_ = std::string(path);
      add_readings(path, false, rooted, places_);
      return;
    case Operands::kCargo:
      if (place_operands_) {
        add_readings(path, false, rooted, places_);
      } else if (text.starts_with('+')) {
        --operands_;  // a toolchain, named or by its folder; the subcommand follows
        add_readings(text.substr(1), false, false, places_);
      } else if (index == 0) {
        // "new" and "init" make a package folder, "vendor" fills one; a path instead of a
        // subcommand is a script.
        place_operands_ = is_cargo_place_command(text);
        receiver_ = double_dash_receiver(tool_, text);
        if (text.find('/') != std::string_view::npos || text.ends_with(".rs"))
          add_readings(path, false, rooted, places_);
      }
      return;
    case Operands::kPackageTool:
      if (place_operands_ && rooted) {
        add_readings(path, false, true, places_);
      } else if (place_operands_) {
        add_package_readings(text, places_);
      } else if (index == 0) {
        place_operands_ = is_place_command(text);
        // yarn's "global" command installs outside any project.
        if (text == "global") places_.push_back({"/"});
      }
      return;
  }
}

std::string joined(std::string_view base, std::string_view path) {
  if (base.empty() || path.starts_with('/') || path.starts_with('~')) return std::string(path);
  return std::string(base) + "/" + std::string(path);
}

// Places read from the root and the output folder, once both are known (they may come later on the
// line than the options read from them).
void LineReader::finish_rooted() {
  const std::string root = root_.value_or("");
  for (const Deferred& place : deferred_) {
    if (place.rooted) {
      add_readings(place.path, false, true, places_);
      continue;
    }
    const std::string base = place.value == Value::kOutPath ? joined(root, out_dir_.value_or("")) : root;
    add_readings(joined(base, place.path), false, false, places_);
  }
}

std::expected<std::vector<NamedPlace>, std::string> read_arguments(const ToolRules& tool,
                                                                   std::span<const std::string> arguments,
                                                                   int nesting) {
  return LineReader(tool, arguments, nesting).read();
}

// The parts of a path, "/" and "\" both separating them (some tools take either).
template <typename Each>
void for_each_part(std::string_view path, bool backslash, Each&& each) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || (backslash && path[i] == '\\')) {
      if (!each(path.substr(start, i - start))) return;
      start = i + 1;
    }
  }
}

}  // namespace

std::expected<std::vector<NamedPlace>, std::string> places_named_by(std::string_view tool,
                                                                    std::span<const std::string> arguments) {
  const ToolRules* rules = tool_rules(tool);
  if (rules == nullptr) return std::unexpected("not a package tool");
  return read_arguments(*rules, arguments, 0);
}

bool place_stays_inside(const NamedPlace& place, std::string_view folder) {
  const std::string_view path = place.path;
  if (path.empty()) return true;  // no place (an empty wrapper setting turns it off)
  if (path.find("${") != std::string_view::npos) return false;
  if (place.program && !place.rooted && path.find('/') == std::string_view::npos) return false;
  if (path.front() == '/' || path.front() == '\\' || path.front() == '~') return false;
  long depth = 0;
  for_each_part(folder, false, [&](std::string_view part) {
    if (!part.empty()) ++depth;
    return true;
  });
  bool inside = true;
  for_each_part(path, true, [&](std::string_view part) {
    if (part == "..") {
      inside = --depth >= 0;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    return inside;
  });
  return inside;
}

bool place_stays_on_disk(const NamedPlace& place, const std::string& root, std::string_view folder) {
  if (!place.path.empty() && (place.path.front() == '/' || place.path.front() == '~')) return false;
  struct stat base {};
  if (::stat(root.c_str(), &base) != 0) return false;
  std::vector<std::string> walked{root};
  bool inside = true;
  bool ended = false;  // a part that does not exist yet
  auto step = [&](std::string_view part) {
    if (part.empty() || part == ".") return true;
    if (part == "..") {
      // The folder left is a plain one checked on the way down, so ".." is its parent.
      if (walked.size() == 1) return inside = false;
      walked.pop_back();
      return true;
    }
    std::string at = walked.back() + "/" + std::string(part);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      inside = errno == ENOENT || errno == ENOTDIR;
      ended = true;
      return false;
    }
    if (S_ISLNK(st.st_mode) || st.st_dev != base.st_dev) return inside = false;
    walked.push_back(std::move(at));
    return true;
  };
  for_each_part(folder, false, step);
  if (inside && !ended) for_each_part(place.path, false, step);
  return inside;
}

}  // namespace kovra::runtime
