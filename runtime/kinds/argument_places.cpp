#include "runtime/kinds/argument_places.hpp"

#include <toml++/toml.h>
#include <algorithm>
#include <cstddef>
#include <optional>

#include "runtime/kinds/argument_options.hpp"
#include "runtime/kinds/argument_readings.hpp"
#include "runtime/kinds/argument_refusals.hpp"

namespace kovra::runtime {
namespace {

using namespace argument_options;
using namespace argument_readings;
using namespace argument_refusals;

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

using Read = std::expected<void, std::string>;
using Reading = std::expected<ArgumentReading, std::string>;

Reading read_arguments(const ToolRules& tool, std::span<const std::string> arguments, int nesting,
                       bool options_only = false);

template <typename T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Words read as one more command line of `rules` (a program's options given as one text or list, a
// tool a package manager runs).
Read read_words(const ToolRules& rules, const std::vector<std::string>& line, int nesting, bool options_only,
                ArgumentReading& out) {
  auto read = read_arguments(rules, line, nesting + 1, options_only);
  if (!read) return std::unexpected(std::move(read).error());
  append(out.places, std::move(read->places));
  append(out.modules, std::move(read->modules));
  append(out.scripts, std::move(read->scripts));
  append(out.workspaces, std::move(read->workspaces));
  append(out.pnpm_workspace, std::move(read->pnpm_workspace));
  return {};
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view word : words(text)) out.emplace_back(word);
  return out;
}

// The value of a keyed setting, as one text or the texts of a list.
Read setting_value(Setting setting, const std::vector<std::string_view>& texts, bool list, int nesting,
                   ArgumentReading& out) {
  switch (setting) {
    case Setting::kFree:
    case Setting::kAlias:  // read by the cargo setting itself
      return {};
    case Setting::kPath:
      for (std::string_view value : texts) add_readings(value, false, false, out.places);
      return {};
    case Setting::kProgram:
      if (list) {
        for (std::size_t i = 0; i < texts.size(); ++i) add_readings(texts[i], i == 0, false, out.places);
      } else {
        for (std::string_view value : texts) add_command_readings(value, out.places);
      }
      return {};
    case Setting::kLinkerFlags:
      for (std::string_view value : texts) add_linker_readings(value, out.places);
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
Read read_setting(std::string_view text, int nesting, ArgumentReading& out) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::unexpected(std::string(kUnreadableConfig));
  }
  std::vector<std::string> key;
  const toml::node* node = &document;
  while (const toml::table* table = node->as_table()) {
    if (table->size() != 1 || (node != &document && table->is_inline()))
      return std::unexpected(std::string(kUnreadableConfig));
    const std::string_view part = table->begin()->first.str();
    for (std::size_t start = 0;;) {
      const std::size_t dot = part.find('.', start);
      key.emplace_back(part.substr(start, dot == std::string_view::npos ? dot : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    node = &table->begin()->second;
  }
  if (holds_table(*node)) return std::unexpected(std::string(kUnreadableConfig));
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
  if (nesting > 0) return std::unexpected(std::string(kUnreadableConfig));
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
Read read_cargo_config(std::string_view value, int nesting, ArgumentReading& out) {
  add_readings(value, false, false, out.places);
  if (value.find('=') == std::string_view::npos) return {};
  return read_setting(value, nesting, out);
}

// ---- Reading a command line ----

// The script a command of a package manager runs by its own name ("npm t" runs "test").
std::string_view script_of_command(std::string_view command) {
  return command == "t" || command == "tst" ? std::string_view("test") : command;
}

class LineReader {
 public:
  LineReader(const ToolRules& tool, std::span<const std::string> arguments, int nesting, bool options_only)
      : tool_(tool), arguments_(arguments), nesting_(nesting), options_only_(options_only) {}

  Reading read();

 private:
  Read option(std::string_view argument);
  Read value(const Row& row, std::string_view option, std::optional<std::string_view> inline_value);
  Read use(const Row& row, std::string_view option, std::string_view text, bool whole);
  Read use_value(const Row& row, std::string_view option, std::string_view text, bool whole);
  Read module(const Row& row, std::string_view option, std::string_view text);
  Read keyed(std::optional<Setting> (*lookup)(std::string_view), std::string_view where,
             std::string_view text);
  Read double_dash();
  Read operand(std::string_view text);
  Read first_operand(std::string_view text);
  Read enter(CommandKind kind, std::string_view name);
  Read command_operand(std::string_view text);
  Read script(std::string_view name, bool or_program);
  Read start_program(const ToolRules& program, std::string_view name);
  void hand_to_script();
  void hand_to_workspaces(std::optional<std::string> name, std::vector<std::string> words);
  Read hand_rest(const ToolRules& rules);
  void name_places(std::size_t from, std::string_view option);
  void finish_rooted();

  const ToolRules& tool_;
  std::span<const std::string> arguments_;
  int nesting_;
  bool options_only_;  // options for another program (node's), where an operand has no place
  std::size_t next_ = 0;
  ArgumentReading out_;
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
  std::optional<std::string> started_;  // the program a runner starts (npm exec, pnpm exec, yarn exec)
  // The script the words of the line go to (out_.scripts), and the first option of a package
  // manager that runs the scripts of other packages.
  std::optional<std::size_t> script_;
  std::string other_packages_;
  bool test_files_ = false;  // node --test
  // Places read from vite's or vitest's root, and from the output folder under it.
  struct Deferred {
    Value value;  // kOutDir, kRootPath or kOutPath
    std::string path;
    bool rooted;  // a whole "$ROOT/" token, read from the working folder whatever the root
    std::string option;
  };
  std::optional<std::string> root_;
  std::optional<std::string> out_dir_;
  std::vector<Deferred> deferred_;
};

Reading LineReader::read() {
  if (nesting_ > kMaxNesting) return std::unexpected(std::string(kTooDeep));
  while (!done_ && next_ < arguments_.size()) {
    const std::string& argument = arguments_[next_++];
    if (argument == "$USER_ARGUMENTS") continue;  // the user's own arguments, after a "--"
    const std::size_t before = out_.places.size();
    Read read = !options_ended_ && argument == "--"                            ? double_dash()
                : !options_ended_ && argument.size() > 1 && argument[0] == '-' ? option(argument)
                                                                               : operand(argument);
    if (!read) return std::unexpected(std::move(read).error());
    name_places(before, "");  // an operand's places; an option's are named as it is read
  }
  if (exec_ != nullptr) {
    if (auto read = read_words(*exec_, exec_arguments_, nesting_, false, out_); !read)
      return std::unexpected(std::move(read).error());
  }
  for (ScriptCall& call : out_.scripts) {
    if (call.manager == tool_.name && call.other_packages.empty()) call.other_packages = other_packages_;
  }
  // Moved to another package, a runner looks for the program there, not in the node_modules/.bin
  // the executor looks at.
  if (started_ && !other_packages_.empty())
    return std::unexpected(program_of_other_packages(other_packages_, tool_.name, *started_));
  finish_rooted();
  return std::move(out_);
}

// The places read since `from` that no reader named yet are the option's (or, with none, the
// operand's) of this tool.
void LineReader::name_places(std::size_t from, std::string_view option) {
  for (std::size_t i = from; i < out_.places.size(); ++i) {
    NamedPlace& place = out_.places[i];
    if (!place.tool.empty()) continue;
    place.option = std::string(option);
    place.tool = std::string(tool_.name);
  }
}

Read LineReader::double_dash() {
  options_ended_ = true;
  if (receiver_ != nullptr) return hand_rest(*receiver_);
  if (!have_command_) return {};
  if ((kind_ == CommandKind::kScript || kind_ == CommandKind::kScriptArgs) && script_) {
    hand_to_script();
  } else if (kind_ == CommandKind::kScript || kind_ == CommandKind::kScriptArgs ||
             kind_ == CommandKind::kProgramArgs) {
    done_ = true;  // no script named ("npm run --"), or the project's own program's arguments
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
  if (row.value == Value::kFetch) return std::unexpected(fetch_option(option, tool_.name));
  if (row.reach != Reach::kOwn && other_packages_.empty()) other_packages_ = std::string(option);
  if (row.reach == Reach::kWorkspace && tool_.name == "pnpm") out_.pnpm_workspace.emplace_back(option);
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
  const std::size_t before = out_.places.size();
  Read read = use_value(row, option, text, whole);
  name_places(before, option);
  return read;
}

Read LineReader::use_value(const Row& row, std::string_view option, std::string_view text, bool whole) {
  const std::optional<std::string_view> rest = whole ? root_token_rest(text) : std::nullopt;
  const bool rooted = rest.has_value();
  const std::string_view path = rest.value_or(text);
  std::vector<NamedPlace>& places = out_.places;
  switch (row.value) {
    case Value::kNone:
    case Value::kFree:
    case Value::kCode:
    case Value::kFetch:
      return {};
    case Value::kModule:
      if (rooted) {
        add_readings(path, false, true, places);
        return {};
      }
      return module(row, option, text);
    case Value::kPackage:
      if (!rooted) {
        add_package_readings(text, places);
        return {};
      }
      [[fallthrough]];  // a whole "$ROOT/" token is a plain path below the working folder
    case Value::kPath:
      add_readings(path, false, rooted, places);
      return {};
    case Value::kAddress:
      // An address with a protocol names no place here, but a "file:" one (or none at all) does.
      if (!names_code(text)) add_readings(path, false, rooted, places);
      return {};
    case Value::kProgram:
      add_readings(path, true, rooted, places);
      return {};
    case Value::kSelector:
      add_selector_readings(text, places);
      return {};
    case Value::kNodeOptions:
      return read_words(*tool_rules("node"), split_words(unquoted(text)), nesting_, true, out_);
    case Value::kCargoConfig:
      if (rooted) {
        add_readings(path, false, true, places);
        return {};
      }
      return read_cargo_config(text, nesting_, out_);
    case Value::kCargoFlag:
      return keyed(cargo_unstable_flag, "cargo -Z", text);
    case Value::kCodegen:
      return keyed(codegen_setting, std::string(tool_.name) + " -C", text);
    case Value::kCompilerFlag:
      return keyed(compiler_unstable_flag, std::string(tool_.name) + " -Z", text);
    case Value::kRoot:
      add_readings(path, false, rooted, places);
      root_ = rooted ? std::string(path) : std::string(unquoted(path));
      return {};
    case Value::kOutDir:
      out_dir_ = std::string(unquoted(path));
      deferred_.push_back({row.value, std::string(path), rooted, std::string(option)});
      return {};
    case Value::kRootPath:
    case Value::kOutPath:
      deferred_.push_back({row.value, std::string(path), rooted, std::string(option)});
      return {};
    case Value::kGlobal:
      // The global folder is where the tool lives, never in the project.
      places.push_back({"/"});
      return {};
    case Value::kLocation:
      if (unquoted(text) != "project") places.push_back({"~"});
      return {};
    case Value::kTestFiles:
      test_files_ = true;
      return {};
  }
  return {};
}

// A module an option loads: code is refused, a path must stay inside, one of the tool's own names
// passes (with what it loads in turn), and a bare name is a package, or a program, that the
// project's node_modules must hold: the tool looks it up in every node_modules above the working
// folder, and only one of the project's own ends the lookup inside.
Read LineReader::module(const Row& row, std::string_view option, std::string_view text) {
  const std::string_view value = trimmed(unquoted(text));
  if (names_code(value)) return std::unexpected(code_option(option, tool_.name));
  if (names_path(value)) {
    add_readings(value, false, false, out_.places);
    return {};
  }
  const ModuleName meaning = module_name(tool_, row, value);
  NamedModule named{std::string(option), std::string(tool_.name), std::string(value), {}, {}, false};
  std::string_view wanted = value;
  switch (meaning.kind) {
    case ModuleName::Kind::kBuiltIn:
      if (meaning.needs.empty()) return {};
      wanted = meaning.needs;
      named.program = meaning.needs_program;
      break;
    case ModuleName::Kind::kPackage:
      break;
    case ModuleName::Kind::kPrefixedPackage:
      named.package = std::string(meaning.prefix);
      break;
    case ModuleName::Kind::kProgram:
      named.program = true;
      break;
  }
  const std::string full = named.package + std::string(wanted);
  const bool valid = named.program
                         ? split_package_name(full, named.package, named.subpath) && named.subpath.empty()
                         : split_package_name(full, named.package, named.subpath);
  if (!valid) {
    named.package = full;
    return std::unexpected(module_not_held(named));
  }
  out_.modules.push_back(std::move(named));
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
    add_readings(value, true, false, out_.places);
    return {};
  }
  return setting_value(*setting, {value}, false, nesting_, out_);
}

Read LineReader::operand(std::string_view text) {
  if (tool_.response_files && text.starts_with('@')) {
    // A file of further arguments, which the tool reads from wherever it names.
    add_readings(text.substr(1), false, false, out_.places);
    return {};
  }
  const std::optional<std::string_view> rest = root_token_rest(text);
  switch (tool_.operands) {
    case Operands::kPaths:
      add_readings(rest.value_or(text), false, rest.has_value(), out_.places);
      return {};
    case Operands::kNames:
      return {};
    case Operands::kNodeScript:
      if (options_only_) return std::unexpected(operand_in_options(text));
      add_readings(rest.value_or(text), false, rest.has_value(), out_.places);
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
      add_readings(text.substr(1), false, false, out_.places);
      return {};
    }
    if (command(tool_, text) == nullptr &&
        (text.find('/') != std::string_view::npos || text.ends_with(".rs"))) {
      // A script instead of a command; what follows is its own.
      const std::optional<std::string_view> rest = root_token_rest(text);
      add_readings(rest.value_or(text), false, rest.has_value(), out_.places);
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
      kind_ = CommandKind::kScript;
      command_operands_ = 1;
      return script(text, true);
  }
  return {};
}

// The project's script of that name, which gets the words that follow it on the line (with pnpm and
// yarn all of them, with npm its operands and all after "--"). pnpm and yarn run the program of that
// name when the project has no such script: a tool of the list, whose words are read by its rules
// here, and the executor makes sure it is the script or node_modules/.bin holds the program. A path
// is no script's name.
Read LineReader::script(std::string_view name, bool or_program) {
  if (name.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(unknown_command(name, tool_.name));
  out_.scripts.push_back(
      {.manager = std::string(tool_.name), .script = std::string(name), .or_program = or_program});
  script_ = out_.scripts.size() - 1;
  if (!tool_.rest_to_script) return {};
  if (or_program) {
    if (const ToolRules* program = exec_rules(name)) {
      std::vector<std::string> rest(arguments_.begin() + static_cast<std::ptrdiff_t>(next_),
                                    arguments_.end());
      if (auto read = read_words(*program, rest, nesting_, false, out_); !read) return read;
    }
  }
  hand_to_script();
  return {};
}

// The rest of the line is the script's.
void LineReader::hand_to_script() {
  std::vector<std::string>& words = out_.scripts[*script_].words;
  for (; next_ < arguments_.size(); ++next_) {
    if (arguments_[next_] != "$USER_ARGUMENTS") words.push_back(arguments_[next_]);
  }
  done_ = true;
}

void LineReader::hand_to_workspaces(std::optional<std::string> name, std::vector<std::string> words) {
  for (; next_ < arguments_.size(); ++next_) {
    if (arguments_[next_] != "$USER_ARGUMENTS") words.push_back(arguments_[next_]);
  }
  out_.workspaces.push_back({std::move(name), std::move(words)});
  done_ = true;
}

// A program a package manager starts: a tool of the list, which the project's node_modules/.bin must
// hold (else the manager would fetch it, or take one from PATH).
Read LineReader::start_program(const ToolRules& program, std::string_view name) {
  const std::string runner = std::string(tool_.name) + " exec";
  out_.modules.push_back({"", runner, std::string(name), std::string(name), {}, true});
  started_ = std::string(name);
  if (tool_.rest_to_script) return hand_rest(program);
  exec_ = &program;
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
    case CommandKind::kScriptArgs: {
      const std::string_view named = script_of_command(name);
      ScriptCall call{.manager = std::string(tool_.name), .script = std::string(named)};
      // npm and pnpm start "node server.js" for a project without a start script.
      if (named == "start" && tool_.name != "yarn") call.fallback = "node server.js";
      out_.scripts.push_back(std::move(call));
      script_ = out_.scripts.size() - 1;
      if (tool_.rest_to_script) hand_to_script();
      return {};
    }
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
      add_readings(path, false, rooted, out_.places);
      return {};
    case CommandKind::kPackages:
      if (rooted) {
        add_readings(path, false, true, out_.places);
      } else {
        add_package_readings(text, out_.places);
      }
      return {};
    case CommandKind::kRoot:
      if (!root_) root_ = std::string(path);
      add_readings(path, false, rooted, out_.places);
      return {};
    case CommandKind::kScript:
      if (index == 0) return script(text, tool_.rest_to_script);
      [[fallthrough]];
    case CommandKind::kScriptArgs:
      // npm hands a script the operands after its name too.
      if (script_) out_.scripts[*script_].words.emplace_back(text);
      return {};
    case CommandKind::kExec:
      if (index > 0) {
        exec_arguments_.emplace_back(text);
        return {};
      }
      if (const ToolRules* program = exec_rules(text)) return start_program(*program, text);
      return std::unexpected(unknown_program(text, std::string(tool_.name) + " exec"));
    case CommandKind::kWorkspace:
      hand_to_workspaces(std::string(text), {});
      return {};
    case CommandKind::kWorkspaces:
      if (text != "run")
        return std::unexpected(unknown_command(text, std::string(tool_.name) + " workspaces"));
      hand_to_workspaces(std::nullopt, {"run"});
      return {};
    default:
      return {};
  }
}

// The rest of the line is the command line of another program, read by that program's rules.
Read LineReader::hand_rest(const ToolRules& rules) {
  std::vector<std::string> line(arguments_.begin() + static_cast<std::ptrdiff_t>(next_), arguments_.end());
  done_ = true;
  have_command_ = true;
  return read_words(rules, line, nesting_, false, out_);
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
    const std::size_t before = out_.places.size();
    if (place.rooted) {
      add_readings(place.path, false, true, out_.places);
    } else {
      const std::string base = place.value == Value::kOutPath ? joined(root, out_dir_.value_or("")) : root;
      add_readings(joined(base, place.path), false, false, out_.places);
    }
    name_places(before, place.option);
  }
}

Reading read_arguments(const ToolRules& tool, std::span<const std::string> arguments, int nesting,
                       bool options_only) {
  return LineReader(tool, arguments, nesting, options_only).read();
}

}  // namespace

std::expected<ArgumentReading, std::string> read_tool_arguments(std::string_view tool,
                                                                std::span<const std::string> arguments) {
  const ToolRules* rules = tool_rules(tool);
  if (rules == nullptr) return std::unexpected("not a package tool");
  return read_arguments(*rules, arguments, 0);
}

}  // namespace kovra::runtime
