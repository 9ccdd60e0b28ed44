#include "runtime/node/missing_dependencies.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>

#include "runtime/kinds/subprojects.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/node/project_packages.hpp"

namespace kovra::runtime {
namespace {

using core::Json;

// Run by the shell itself, never looked up on PATH.
constexpr std::string_view kBuiltins[] = {
    ":",      ".",    "[",      "[[",       "alias",   "break", "cd",      "continue", "echo",
    "eval",   "exit", "export", "false",    "getopts", "hash",  "kill",    "let",      "local",
    "printf", "pwd",  "read",   "readonly", "return",  "set",   "shift",   "source",   "test",
    "times",  "trap", "true",   "type",     "ulimit",  "umask", "unalias", "unset",    "wait"};
// Words that hand on to the next word, which is the command they start.
constexpr std::string_view kHandOn[] = {"!",  "{",    "if",      "then", "else",  "elif", "while", "until",
                                        "do", "exec", "command", "time", "nohup", "nice", "env"};
// Words after which the command starts no program by its name.
constexpr std::string_view kNoProgram[] = {"for",  "case", "select", "function", "fi",
                                           "done", "esac", "}",      "in"};

bool one_of(std::string_view word, std::span<const std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

struct Word {
  std::string text;   // without its quotes
  bool plain = true;  // no quote, escape, variable or substitution in it
};

// The commands of a script's text and their words, split as sh splits them as far as a report needs:
// quotes keep separators inside a word, "2>&1" and "&>" are redirections, "#" at a word's start
// comments out the rest of the line, and a parenthesis (a subshell, "$(...)") ends a command.
std::vector<std::vector<Word>> commands_of(std::string_view script) {
  std::vector<std::vector<Word>> commands(1);
  Word word;
  bool in_word = false;
  char quote = 0;
  const auto end_word = [&] {
    if (in_word) commands.back().push_back(std::move(word));
    word = {};
    in_word = false;
  };
  const auto end_command = [&] {
    end_word();
    if (!commands.back().empty()) commands.emplace_back();
  };
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    const char next = i + 1 < script.size() ? script[i + 1] : '\0';
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        if (c == '\\' && quote == '"' && next != '\0') ++i;
        word.text += script[i];
      }
      continue;
    }
    switch (c) {
      case '\'':
      case '"':
        quote = c;
        in_word = true;
        word.plain = false;
        continue;
      case '\\':
        if (next == '\n') {  // a line continued
          ++i;
          end_word();
          continue;
        }
        in_word = true;
        word.plain = false;
        if (next != '\0') word.text += script[++i];
        continue;
      case ' ':
      case '\t':
      case '\r':
        end_word();
        continue;
      case '\n':
      case ';':
      case '(':
      case ')':
        end_command();
        continue;
      case '|':
        end_command();
        if (next == '|') ++i;
        continue;
      case '&':
        if ((in_word && (word.text.ends_with('>') || word.text.ends_with('<'))) || next == '>') break;
        end_command();
        if (next == '&') ++i;
        continue;
      case '#':
        if (in_word) break;
        while (i + 1 < script.size() && script[i + 1] != '\n') ++i;
        continue;
      case '$':
      case '`':
        word.plain = false;
        break;
      default:
        break;
    }
    in_word = true;
    word.text += c;
  }
  end_word();
  if (commands.back().empty()) commands.pop_back();
  return commands;
}

bool is_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  const std::string_view name = word.substr(0, equals);
  if (name.front() >= '0' && name.front() <= '9') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A name the shell looks up on PATH: no slash, nothing but letters, digits and . _ + -.
bool is_plain_name(std::string_view word) {
  if (word.empty() || word.front() == '-' || word.front() == '.') return false;
  return std::ranges::all_of(word, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-';
  });
}

// The program a command starts by name, or nothing.
std::optional<std::string> program_of(const std::vector<Word>& command) {
  bool handed_on = false;
  for (const Word& word : command) {
    if (is_assignment(word.text)) continue;
    if (!word.plain) return std::nullopt;
    // An option of "env", "nice", ... and its number ("nice -n 5").
    if (handed_on && (word.text.starts_with('-') ||
                      std::ranges::all_of(word.text, [](char c) { return c >= '0' && c <= '9'; }))) {
      continue;
    }
    if (one_of(word.text, kHandOn)) {
      handed_on = true;
      continue;
    }
    if (one_of(word.text, kNoProgram) || one_of(word.text, kBuiltins) || !is_plain_name(word.text)) {
      return std::nullopt;
    }
    return word.text;
  }
  return std::nullopt;
}

// "name" or "@scope/name", each part a plain folder name: what may be joined under node_modules.
bool is_package_path(std::string_view name) {
  const auto part_ok = [](std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find('\\') == std::string_view::npos &&
           part.find('\0') == std::string_view::npos;
  };
  const std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return part_ok(name);
  return name.front() == '@' && part_ok(name.substr(0, slash)) && part_ok(name.substr(slash + 1)) &&
         name.find('/', slash + 1) == std::string_view::npos;
}

// Whether node_modules holds the package: its folder there has a package.json, links followed as
// Node follows them (pnpm's store, a workspace member, a "file:" folder).
bool installed(const std::string& root, std::string_view name) {
  if (!is_package_path(name)) return false;
  struct stat st {};
  const std::string manifest = root + "/node_modules/" + std::string(name) + "/package.json";
  return ::stat(manifest.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> script_programs(std::string_view script) {
  std::vector<std::string> programs;
  for (const std::vector<Word>& command : commands_of(script)) {
    std::optional<std::string> program = program_of(command);
    if (program && std::ranges::find(programs, *program) == programs.end())
      programs.push_back(std::move(*program));
  }
  return programs;
}

Json missing_node_dependencies(const ProjectSpace& project, const Json& package) {
  std::set<std::string, std::less<>> missing;
  for (const char* section : {"dependencies", "devDependencies"}) {
    const auto found = package.is_object() ? package.find(section) : package.end();
    if (found == package.end() || !found->is_object()) continue;
    for (const auto& [name, version] : found->items()) {
      if (!installed(project.root, name)) missing.insert(name);
    }
  }
  Json programs = Json::array();
  const auto scripts = package.is_object() ? package.find("scripts") : package.end();
  if (scripts != package.end() && scripts->is_object()) {
    for (std::string_view script : kStepScripts) {
      const auto text = scripts->find(std::string(script));
      if (text == scripts->end() || !text->is_string()) continue;
      for (const std::string& program : script_programs(text->get_ref<const std::string&>())) {
        if (holds_program(project, "", program) || find_tool(captured_root_of(project), program)) continue;
        programs.push_back(Json{{"program", program}, {"script", script}});
      }
    }
  }
  return Json{{"missing_packages", Json(std::vector<std::string>(missing.begin(), missing.end()))},
              {"missing_programs", std::move(programs)}};
}

}  // namespace kovra::runtime
