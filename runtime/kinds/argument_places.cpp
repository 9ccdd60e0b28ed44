#include "runtime/kinds/argument_places.hpp"

#include <sys/stat.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>

#include "runtime/kinds/argument_options.hpp"
#include "runtime/kinds/argument_readings.hpp"

namespace kovra::runtime {
namespace {

using namespace argument_options;
using namespace argument_readings;

// Command lines inside command lines (an alias, the compiler's flags in a setting, a tool a package
// manager runs) are read to this depth; deeper is refused.
constexpr int kMaxNesting = 4;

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

// ---- What a refusal says ----

// A name from the arguments as a refusal shows it: at most 64 bytes, cut before a character, not
// inside one.
std::string shown(std::string_view text) {
  constexpr std::size_t kMost = 64;
  if (text.size() <= kMost) return std::string(text);
  std::size_t end = kMost;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

std::string quoted(std::string_view text) { return "\"" + shown(text) + "\""; }

std::string unknown_option(std::string_view option, std::string_view tool) {
  return "ตัวเลือก " + quoted(option) + " ของ " + std::string(tool) + " ไม่อยู่ในรายการที่รับได้";
}

std::string code_option(std::string_view option, std::string_view tool) {
  return "ตัวเลือก " + quoted(option) + " ของ " + std::string(tool) + " ส่งโค้ดหรือคำสั่งให้รัน";
}

std::string unknown_command(std::string_view name, std::string_view tool) {
  return "คำสั่ง " + quoted(name) + " ของ " + std::string(tool) + " ไม่อยู่ในรายการที่รับได้";
}

std::string unknown_program(std::string_view program, std::string_view tool) {
  return "โปรแกรม " + quoted(program) + " ที่ " + std::string(tool) + " จะรันไม่อยู่ในรายการที่รับได้";
}

std::string unknown_key(std::string_view key, std::string_view where) {
  return "ค่า " + quoted(key) + " ของ " + std::string(where) + " ไม่อยู่ในรายการที่รับได้";
}

const std::string kUnreadableConfig = "อ่านค่า --config ของ cargo ไม่ได้";
const std::string kTooDeep = "คำสั่งซ้อนกันลึกเกินไป";

std::string placeholder_value(std::string_view option, std::string_view tool) {
  return "ค่าของตัวเลือก " + quoted(option) + " ของ " + std::string(tool) + " เป็น $USER_ARGUMENTS";
}

std::string operand_in_options(std::string_view operand) {
  return "ตัวเลือกที่ส่งต่อให้ node มี " + quoted(operand) + " ที่ไม่ใช่ตัวเลือก";
}

using Read = std::expected<void, std::string>;
using Places = std::expected<std::vector<NamedPlace>, std::string>;

Places read_arguments(const ToolRules& tool, std::span<const std::string> arguments, int nesting,
                      bool options_only = false);

// Words read as one more command line of `rules` (a program's options given as one text or list).
Read read_words(const ToolRules& rules, const std::vector<std::string>& line, int nesting, bool options_only,
                std::vector<NamedPlace>& out) {
  auto places = read_arguments(rules, line, nesting + 1, options_only);
  if (!places) return std::unexpected(std::move(places).error());
  out.insert(out.end(), places->begin(), places->end());
  return {};
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view word : words(text)) out.emplace_back(word);
  return out;
}

// The value of a keyed setting, as one text or the texts of a list.
Read setting_value(Setting setting, const std::vector<std::string_view>& texts, bool list, int nesting,
                   std::vector<NamedPlace>& out) {
  switch (setting) {
    case Setting::kFree:
    case Setting::kAlias:  // read by the cargo setting itself
      return {};
    case Setting::kPath:
      for (std::string_view value : texts) add_readings(value, false, false, out);
      return {};
    case Setting::kProgram:
      if (list) {
        for (std::size_t i = 0; i < texts.size(); ++i) add_readings(texts[i], i == 0, false, out);
      } else {
        for (std::string_view value : texts) add_command_readings(value, out);
      }
      return {};
    case Setting::kLinkerFlags:
      for (std::string_view value : texts) add_linker_readings(value, out);
      return {};
    case Setting::kCompilerFlags:
    case Setting::kDocFlags: {
      // The compiler's own options, read by its rules wherever they are given.
      std::vector<std::string> line;
      for (std::string_view value : texts) {
        if (list) {
          line.emplace_back(value);
        } else {
          for (std::string_view word : words(value)) line.emplace_back(word);
        }
      }
      return read_words(*program_rules(setting == Setting::kDocFlags ? "rustdoc" : "rustc"), line, nesting,
                        false, out);
    }
  }
  return {};
}

// ---- cargo --config ----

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

// One setting as cargo takes it on the command line: a dotted key and a value that is no table. A
// quoted key part that holds dots ("build.target-dir") is the same key as its parts.
Read read_setting(std::string_view text, int nesting, std::vector<NamedPlace>& out) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::unexpected(kUnreadableConfig);
  }
  std::vector<std::string> key;
  const toml::node* node = &document;
  while (const toml::table* table = node->as_table()) {
    if (table->size() != 1 || (node != &document && table->is_inline()))
      return std::unexpected(kUnreadableConfig);
    const std::string_view part = table->begin()->first.str();
    for (std::size_t start = 0;;) {
      const std::size_t dot = part.find('.', start);
      key.emplace_back(part.substr(start, dot == std::string_view::npos ? dot : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    node = &table->begin()->second;
  }
  if (holds_table(*node)) return std::unexpected(kUnreadableConfig);
  std::vector<std::string_view> texts;
  value_texts(*node, texts);
  const std::optional<Setting> setting = cargo_setting(key);
  if (!setting) {
    std::string dotted;
    for (const std::string& part : key) dotted += (dotted.empty() ? "" : ".") + part;
    return std::unexpected(unknown_key(dotted, "cargo --config"));
  }
  if (*setting != Setting::kAlias) return setting_value(*setting, texts, node->is_array(), nesting, out);
  // An alias is a command line of cargo's own, standing where the command stands; an alias inside
  // an alias is not followed.
  if (nesting > 0) return std::unexpected(kUnreadableConfig);
  std::vector<std::string> line;
  for (std::string_view value : texts) {
    if (node->is_array()) {
      line.emplace_back(value);
    } else {
      for (std::string_view word : words(value)) line.emplace_back(word);
    }
  }
  return read_words(*tool_rules("cargo"), line, nesting, false, out);
}

// A --config value: cargo reads it as a file when one of that name exists, else as one setting. Both
// readings must stay inside; a value that holds "=" but is no readable setting is refused.
Read read_cargo_config(std::string_view value, int nesting, std::vector<NamedPlace>& out) {
  add_readings(value, false, false, out);
  if (value.find('=') == std::string_view::npos) return {};
  return read_setting(value, nesting, out);
}

// ---- Reading a command line ----

class LineReader {
 public:
  LineReader(const ToolRules& tool, std::span<const std::string> arguments, int nesting, bool options_only)
      : tool_(tool), arguments_(arguments), nesting_(nesting), options_only_(options_only) {}

  Places read();

 private:
  Read option(std::string_view argument);
  Read value(const Row& row, std::string_view option, std::optional<std::string_view> inline_value);
  Read use(const Row& row, std::string_view option, std::string_view text, bool whole);
  Read keyed(std::optional<Setting> (*lookup)(std::string_view), std::string_view where,
             std::string_view text);
  Read double_dash();
  Read operand(std::string_view text);
  Read first_operand(std::string_view text);
  Read enter(CommandKind kind, std::string_view name);
  Read command_operand(std::string_view text);
  Read script_or_program(std::string_view name);
  Read hand_rest(const ToolRules& rules);
  void finish_rooted();

  const ToolRules& tool_;
  std::span<const std::string> arguments_;
  int nesting_;
  bool options_only_;  // options for another program (node's), where an operand has no place
  std::size_t next_ = 0;
  std::vector<NamedPlace> places_;
  bool options_ended_ = false;  // after "--": every argument is an operand
  bool done_ = false;           // the rest belongs to the project's own script or program
  // Tools that take commands: the command, and how many operands followed it.
  bool have_command_ = false;
  CommandKind kind_ = CommandKind::kPlain;
  std::size_t command_operands_ = 0;
  // The program that reads the arguments after "--" (the compiler after "cargo rustc --").
  const ToolRules* receiver_ = nullptr;
  // npm exec: the program it runs, read by its own rules once its arguments are all known (npm
  // takes its own options anywhere before "--").
  const ToolRules* exec_ = nullptr;
  std::vector<std::string> exec_arguments_;
  bool test_files_ = false;  // node --test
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

Places LineReader::read() {
  if (nesting_ > kMaxNesting) return std::unexpected(kTooDeep);
  while (!done_ && next_ < arguments_.size()) {
    const std::string& argument = arguments_[next_++];
    if (argument == "$USER_ARGUMENTS") continue;  // the user's own arguments, after a "--"
    Read read = !options_ended_ && argument == "--"                            ? double_dash()
                : !options_ended_ && argument.size() > 1 && argument[0] == '-' ? option(argument)
                                                                               : operand(argument);
    if (!read) return std::unexpected(std::move(read).error());
  }
  if (exec_ != nullptr) {
    if (auto read = read_words(*exec_, exec_arguments_, nesting_, false, places_); !read)
      return std::unexpected(std::move(read).error());
  }
  finish_rooted();
  return std::move(places_);
}

Read LineReader::double_dash() {
  options_ended_ = true;
  if (receiver_ != nullptr) return hand_rest(*receiver_);
  if (have_command_ && (kind_ == CommandKind::kScript || kind_ == CommandKind::kScriptArgs ||
                        kind_ == CommandKind::kProgramArgs)) {
    done_ = true;  // the script's or the program's own arguments
  }
  return {};
}

Read LineReader::option(std::string_view argument) {
  const bool double_dash = argument.starts_with("--");
  const std::string_view body = argument.substr(double_dash ? 2 : 1);
  const std::size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  const std::string_view spelled = argument.substr(0, argument.size() - body.size() + name.size());
  const std::optional<std::string_view> inline_value =
      equals == std::string_view::npos ? std::nullopt : std::optional(body.substr(equals + 1));
  if (double_dash || tool_.single_dash_long) {
    if (const Row* row = long_option(tool_, name)) return value(*row, spelled, inline_value);
    const bool negated = name.size() > 3 && (name[0] == 'n' || name[0] == 'N') &&
                         (name[1] == 'o' || name[1] == 'O') && name[2] == '-';
    if (tool_.negation && negated && long_option(tool_, name.substr(3)) != nullptr) return {};  // turned off
    if (double_dash) return std::unexpected(unknown_option(spelled, tool_.name));
  }
  // One-letter options, several in one argument ("-gC", "-Zunstable-options", "-C=/x").
  for (std::size_t i = 0; i < body.size(); ++i) {
    const std::string letter = "-" + std::string(1, body[i]);
    const Row* row = short_option(tool_, body[i]);
    if (row == nullptr) return std::unexpected(unknown_option(letter, tool_.name));
    if (!takes_value(row->value)) {
      if (auto used = value(*row, letter, std::nullopt); !used) return used;
      continue;
    }
    std::string_view rest = body.substr(i + 1);
    if (rest.starts_with('=')) rest.remove_prefix(1);
    return value(*row, letter, rest.empty() ? std::nullopt : std::optional(rest));
  }
  return {};
}

Read LineReader::value(const Row& row, std::string_view option,
                       std::optional<std::string_view> inline_value) {
  if (row.value == Value::kCode) return std::unexpected(code_option(option, tool_.name));
  if (!takes_value(row.value)) return use(row, option, "", false);
  if (inline_value) return use(row, option, *inline_value, false);
  if (next_ >= arguments_.size()) return {};
  const std::string& following = arguments_[next_];
  if (following == "--") return {};
  if (following == "$USER_ARGUMENTS") {
    if (row.value == Value::kFree || row.arity == Arity::kOptional) return {};
    return std::unexpected(placeholder_value(option, tool_.name));
  }
  if (following.size() > 1 && following[0] == '-') {
    if (row.arity == Arity::kOptional) return {};
    // Some tools take it as the value, others as the next option: it is read both ways.
    return use(row, option, following, true);
  }
  ++next_;
  return use(row, option, following, true);
}

Read LineReader::use(const Row& row, std::string_view option, std::string_view text, bool whole) {
  const std::optional<std::string_view> rest = whole ? root_token_rest(text) : std::nullopt;
  const bool rooted = rest.has_value();
  const std::string_view path = rest.value_or(text);
  switch (row.value) {
    case Value::kNone:
    case Value::kFree:
    case Value::kCode:
      return {};
    case Value::kModule:
      if (!rooted && names_code(text)) return std::unexpected(code_option(option, tool_.name));
      add_readings(path, false, rooted, places_);
      return {};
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
    case Value::kSelector:
      add_selector_readings(text, places_);
      return {};
    case Value::kNodeOptions:
      return read_words(*tool_rules("node"), split_words(unquoted(text)), nesting_, true, places_);
    case Value::kCargoConfig:
      if (rooted) {
        add_readings(path, false, true, places_);
        return {};
      }
      return read_cargo_config(text, nesting_, places_);
    case Value::kCargoFlag:
      return keyed(cargo_unstable_flag, "cargo -Z", text);
    case Value::kCodegen:
      return keyed(codegen_setting, std::string(tool_.name) + " -C", text);
    case Value::kCompilerFlag:
      return keyed(compiler_unstable_flag, std::string(tool_.name) + " -Z", text);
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
    case Value::kTestFiles:
      test_files_ = true;
      return {};
  }
  return {};
}

// KEY[=VALUE] of a keyed option (the compiler's -C and -Z, cargo's -Z): the key must be in its table,
// and the value is what the table says.
Read LineReader::keyed(std::optional<Setting> (*lookup)(std::string_view), std::string_view where,
                       std::string_view text) {
  text = unquoted(text);
  const std::size_t equals = text.find('=');
  const std::string_view key = text.substr(0, equals);
  const std::optional<Setting> setting = lookup(key);
  if (!setting) return std::unexpected(unknown_key(key, where));
  if (equals == std::string_view::npos) return {};
  const std::string_view value = text.substr(equals + 1);
  // A program the compiler starts ("-C linker=...") is the whole value, without arguments.
  if (*setting == Setting::kProgram) {
    add_readings(value, true, false, places_);
    return {};
  }
  return setting_value(*setting, {value}, false, nesting_, places_);
}

Read LineReader::operand(std::string_view text) {
  if (tool_.response_files && text.starts_with('@')) {
    // A file of further arguments, which the tool reads from wherever it names.
    add_readings(text.substr(1), false, false, places_);
    return {};
  }
  const std::optional<std::string_view> rest = root_token_rest(text);
  switch (tool_.operands) {
    case Operands::kPaths:
      add_readings(rest.value_or(text), false, rest.has_value(), places_);
      return {};
    case Operands::kNodeScript:
      if (options_only_) return std::unexpected(operand_in_options(text));
      add_readings(rest.value_or(text), false, rest.has_value(), places_);
      // Without --test the first operand is the script; what follows is its own.
      if (!test_files_) done_ = true;
      return {};
    case Operands::kCommand:
      return have_command_ ? command_operand(text) : first_operand(text);
  }
  return {};
}

// The first operand of a tool that takes commands: the command, or what the tool takes in its place.
Read LineReader::first_operand(std::string_view text) {
  if (tool_.bit == tool_rules("cargo")->bit) {
    if (text.starts_with('+')) {
      // A toolchain, named or by its folder; the command follows.
      add_readings(text.substr(1), false, false, places_);
      return {};
    }
    if (command(tool_, text) == nullptr &&
        (text.find('/') != std::string_view::npos || text.ends_with(".rs"))) {
      // A script instead of a command; what follows is its own.
      const std::optional<std::string_view> rest = root_token_rest(text);
      add_readings(rest.value_or(text), false, rest.has_value(), places_);
      have_command_ = true;
      done_ = true;
      return {};
    }
  }
  if (const Command* known = command(tool_, text)) return enter(known->kind, text);
  switch (tool_.other_command) {
    case OtherCommand::kRefused:
      return std::unexpected(unknown_command(text, tool_.name));
    case OtherCommand::kRoot:
      have_command_ = true;
      kind_ = CommandKind::kRoot;
      return command_operand(text);
    case OtherCommand::kPlain:
      have_command_ = true;
      kind_ = CommandKind::kPlain;
      return {};
    case OtherCommand::kScript:
      have_command_ = true;
      kind_ = CommandKind::kScriptArgs;
      return script_or_program(text);
  }
  return {};
}

// pnpm and yarn run the project's script of that name, or else a program of that name, and hand it
// all that follows: a tool of the table is read by its rules; a path is no script's name.
Read LineReader::script_or_program(std::string_view name) {
  if (const ToolRules* program = exec_rules(name)) return hand_rest(*program);
  if (name.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(unknown_command(name, tool_.name));
  done_ = true;
  return {};
}

Read LineReader::enter(CommandKind kind, std::string_view name) {
  have_command_ = true;
  kind_ = kind;
  switch (kind) {
    case CommandKind::kRefused:
      return std::unexpected(unknown_command(name, tool_.name));
    case CommandKind::kReceiver:
      receiver_ = double_dash_receiver(tool_, name);
      return {};
    case CommandKind::kNode:
      return hand_rest(*tool_rules("node"));
    case CommandKind::kScriptArgs:
      if (tool_.rest_to_script) done_ = true;
      return {};
    default:
      return {};
  }
}

Read LineReader::command_operand(std::string_view text) {
  const std::size_t index = command_operands_++;
  const std::optional<std::string_view> rest = root_token_rest(text);
  const bool rooted = rest.has_value();
  const std::string_view path = rest.value_or(text);
  switch (kind_) {
    case CommandKind::kPaths:
      add_readings(path, false, rooted, places_);
      return {};
    case CommandKind::kPackages:
      if (rooted) {
        add_readings(path, false, true, places_);
      } else {
        add_package_readings(text, places_);
      }
      return {};
    case CommandKind::kRoot:
      if (!root_) root_ = std::string(path);
      add_readings(path, false, rooted, places_);
      return {};
    case CommandKind::kScript:
      // The script's name; with pnpm and yarn everything after it is the script's, and they run a
      // program of that name when the project has no such script.
      if (index > 0 || !tool_.rest_to_script) return {};
      return script_or_program(text);
    case CommandKind::kExec:
      if (index > 0) {
        exec_arguments_.emplace_back(text);
        return {};
      }
      if (const ToolRules* program = exec_rules(text)) {
        if (tool_.rest_to_script) return hand_rest(*program);
        exec_ = program;
        return {};
      }
      return std::unexpected(unknown_program(text, std::string(tool_.name) + " exec"));
    default:
      return {};
  }
}

// The rest of the line is the command line of another program, read by that program's rules.
Read LineReader::hand_rest(const ToolRules& rules) {
  std::vector<std::string> line(arguments_.begin() + static_cast<std::ptrdiff_t>(next_), arguments_.end());
  done_ = true;
  have_command_ = true;
  return read_words(rules, line, nesting_, false, places_);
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

Places read_arguments(const ToolRules& tool, std::span<const std::string> arguments, int nesting,
                      bool options_only) {
  return LineReader(tool, arguments, nesting, options_only).read();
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
