/*
 * Reads workspace patterns out of a parsed package.json or the text of a pnpm-workspace.yaml, and
 * matches folders against them. Both readers pass each text to add_patterns, which expands its
 * braces first and then splits every result at its slashes, so the check for paths leading outside
 * sees the final form. Matching walks pattern parts and folder names side by side, going back to
 * try other lengths for "*" and "**". Nothing is kept between calls. The matcher does not look at
 * `negated`; applying it is left to the caller.
 */
#include "runtime/process/workspace_patterns.hpp"

#include <cstddef>
#include <optional>

namespace kovra::runtime::process {
namespace {

// "a/{b,c}/d" as "a/b/d" and "a/c/d" (nested braces expanded from the first one outwards).
void expand_braces(const std::string& pattern, std::vector<std::string>& out) {
  const std::size_t open = pattern.find('{');
  if (open == std::string::npos) {
    out.push_back(pattern);
    return;
  }
  int depth = 0;
  std::size_t close = std::string::npos;
  std::vector<std::size_t> commas;
  for (std::size_t at = open; at < pattern.size(); ++at) {
    if (pattern[at] == '{') ++depth;
    // Only commas of the outermost list count here: "a/{b,{c,d}}" is first cut into "a/b" and
    // "a/{c,d}", and the recursion cuts the second.
    if (pattern[at] == ',' && depth == 1) commas.push_back(at);
    if (pattern[at] == '}' && --depth == 0) {
      close = at;
      break;
    }
  }
  if (close == std::string::npos || commas.empty()) {
    out.push_back(pattern);  // not a list: the braces are taken as written
    return;
  }
  const std::string head = pattern.substr(0, open);
  const std::string tail = pattern.substr(close + 1);
  std::size_t from = open + 1;
  // The closing brace serves as a last comma, so the loop cuts the final choice too: in
  // "a/{b,c}/d" the ends are 4 and 6, giving "b" and "c".
  commas.push_back(close);
  for (std::size_t comma : commas) {
    // The tail is still unexpanded, so a later list is expanded once for each choice:
    // "{a,b}/{c,d}" gives four patterns.
    expand_braces(head + pattern.substr(from, comma - from) + tail, out);
    from = comma + 1;
  }
}

// The pattern's parts; nothing for one that could name a folder outside the project.
std::optional<WorkspacePattern> split_pattern(std::string_view text) {
  WorkspacePattern pattern;
  if (text.starts_with('!')) {
    pattern.negated = true;
    text.remove_prefix(1);
  }
  // Tested after the "!" is taken off, so "!/a" is refused as well.
  if (text.starts_with('/')) return std::nullopt;
  for (;;) {
    const std::size_t slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") pattern.parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  // A pattern such as "." ends up with no parts, and would otherwise match the empty folder path.
  if (pattern.parts.empty()) return std::nullopt;
  return pattern;
}

void add_patterns(const std::string& text, std::vector<WorkspacePattern>& out) {
  std::vector<std::string> expanded;
  expand_braces(text, expanded);
  for (const std::string& one : expanded) {
    // Each expansion is judged alone: "{a,../b}" keeps "a" and loses only "../b".
    if (auto pattern = split_pattern(one)) out.push_back(std::move(*pattern));
  }
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The "\r" is what a line ending in CRLF keeps after the split at "\n".
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// The text before a YAML comment: a "#" at the start or after a blank, outside quotes.
std::string_view without_comment(std::string_view line) {
  // Holds the quote character that is open, so that the other kind inside it does not close it.
  char quote = 0;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '#' && (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t')) {
      return line.substr(0, at);
    }
  }
  return line;
}

// A YAML scalar as written in a list: quotes taken off.
std::string unquoted(std::string_view item) {
  item = trimmed(item);
  // The size check keeps a lone quote character, which is first and last at once, as written.
  if (item.size() >= 2 && (item.front() == '\'' || item.front() == '"') && item.back() == item.front())
    item = item.substr(1, item.size() - 2);
  return std::string(item);
}

// The length of the set "[...]" that `part` starts with; nothing when it is no set (a "[" that is
// never closed stands for itself).
std::optional<std::size_t> set_length(std::string_view part) {
  std::size_t at = 1;
  if (at < part.size() && (part[at] == '!' || part[at] == '^')) ++at;
  if (at < part.size() && part[at] == ']') ++at;  // a "]" first is one of the set
  // In "[]a]" the search starts at 2, past the leading "]", finds the close at 3 and gives a
  // length of 4.
  const std::size_t close = part.find(']', at);
  if (close == std::string_view::npos) return std::nullopt;
  return close + 1;
}

bool in_set(std::string_view set, char c) {
  set = set.substr(1, set.size() - 2);
  const bool negate = !set.empty() && (set.front() == '!' || set.front() == '^');
  if (negate) set.remove_prefix(1);
  bool found = false;
  for (std::size_t at = 0; at < set.size(); ++at) {
    // A range needs a character on both sides of the "-", so in "[a-]" the dash stands for itself.
    if (at + 2 < set.size() && set[at + 1] == '-') {
      found = found || (set[at] <= c && c <= set[at + 2]);
      at += 2;
    } else {
      found = found || set[at] == c;
    }
  }
  return found != negate;
}

bool part_matches(std::string_view part, std::string_view name) {
  if (part.empty()) return name.empty();
  if (part.front() == '*') {
    while (part.starts_with('*')) part.remove_prefix(1);
    // The bound includes the whole name, so the star can take everything or nothing: "*.js" meets
    // "a.js" once one character is skipped.
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (part_matches(part, name.substr(skip))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (part.front() == '?') return part_matches(part.substr(1), name.substr(1));
  if (part.front() == '[') {
    if (auto length = set_length(part)) {
      return in_set(part.substr(0, *length), name.front()) &&
             part_matches(part.substr(*length), name.substr(1));
    }
  }
  return part.front() == name.front() && part_matches(part.substr(1), name.substr(1));
}

bool matches_from(const std::vector<std::string>& parts, std::size_t p,
                  const std::vector<std::string>& folder, std::size_t f) {
  if (p == parts.size()) return f == folder.size();
  if (parts[p] == "**") {
    for (std::size_t skip = f; skip <= folder.size(); ++skip) {
      if (matches_from(parts, p + 1, folder, skip)) return true;
      if (skip < folder.size() && folder[skip].starts_with('.')) return false;
    }
    return false;
  }
  return f < folder.size() && workspace_part_matches(parts[p], folder[f]) &&
         matches_from(parts, p + 1, folder, f + 1);
}

}  // namespace

std::vector<WorkspacePattern> npm_workspace_patterns(const core::Json& manifest) {
  std::vector<WorkspacePattern> out;
  if (!manifest.is_object()) return out;
  auto found = manifest.find("workspaces");
  if (found == manifest.end()) return out;
  const core::Json* list = &*found;
  if (list->is_object()) {
    auto packages = list->find("packages");
    if (packages == list->end()) return out;
    list = &*packages;
  }
  if (!list->is_array()) return out;
  for (const core::Json& item : *list) {
    if (item.is_string()) add_patterns(item.get<std::string>(), out);
  }
  return out;
}

// Goes line by line in one of three states: looking for the key, inside a block list, or gathering
// a flow list until its "]". Comments are cut before a line is used, so they do not end up in the
// gathered text.
std::vector<WorkspacePattern> pnpm_workspace_patterns(std::string_view yaml) {
  std::vector<WorkspacePattern> out;
  bool in_list = false;
  std::string flow;  // a flow list "[...]" being gathered over lines
  bool in_flow = false;
  while (!yaml.empty()) {
    const std::size_t end = yaml.find('\n');
    const std::string_view raw = yaml.substr(0, end);
    yaml = end == std::string_view::npos ? std::string_view() : yaml.substr(end + 1);
    const std::string_view line = without_comment(raw);
    if (in_flow) {
      flow += line;
    } else if (in_list) {
      const std::string_view item = trimmed(line);
      // Blank and comment-only lines leave the list open; past this point the line has a first
      // character to test.
      if (item.empty()) continue;
      // Trimming turns an item with no text into "-", hence the second test. Items are tested
      // before the indentation, so a list written at column zero is read too.
      if (item.starts_with("- ") || item == "-") {
        add_patterns(unquoted(item.substr(1)), out);
        continue;
      }
      // Another key at the top level ends the list.
      if (line.front() != ' ' && line.front() != '\t') in_list = false;
      continue;
    } else if (line.starts_with("packages")) {
      const std::string_view rest = trimmed(line.substr(8));
      // Turns away longer keys that merely begin with "packages".
      if (!rest.starts_with(':')) continue;
      const std::string_view value = trimmed(rest.substr(1));
      if (value.starts_with('[')) {
        in_flow = true;
        flow = value;
      } else {
        in_list = value.empty();
      }
    }
    // Tested after the branches above, so a flow list that opens and closes on one line is
    // finished at once.
    if (in_flow && flow.find(']') != std::string::npos) {
      in_flow = false;
      std::string_view items(flow);
      items = items.substr(1, items.find(']') - 1);
      for (;;) {
        const std::size_t comma = items.find(',');
        const std::string item = unquoted(items.substr(0, comma));
        // A trailing comma, as in "[a,]", leaves an empty item.
        if (!item.empty()) add_patterns(item, out);
        if (comma == std::string_view::npos) break;
        items.remove_prefix(comma + 1);
      }
    }
  }
  return out;
}

bool workspace_part_matches(std::string_view part, std::string_view name) {
  // Tested once against the whole name, not in part_matches, whose recursion sees only the
  // remainder: there the "." of "a.b" would look like a leading one, and "a*" would fail to match
  // it.
  if (name.starts_with('.') && !part.starts_with('.')) return false;
  return part_matches(part, name);
}

bool workspace_pattern_matches(const WorkspacePattern& pattern, const std::vector<std::string>& folder) {
  return matches_from(pattern.parts, 0, folder, 0);
}

}  // namespace kovra::runtime::process
