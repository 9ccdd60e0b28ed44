/*
 * Turns the text of one argument into the places it could name, and sorts a module's name into
 * code, path or package. add_readings is the base: the command, linker, package and selector
 * functions cut their text into pieces and hand them to it, so one value often gives several
 * places and the same place may come twice. The functions share no state beyond the caller's
 * `out`, which they append to. Nothing is judged here, and the option and tool of an appended
 * place stay empty. unquoted, trimmed and words return views into the text given, which must
 * outlive them.
 */
#include "runtime/kinds/argument_readings.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "runtime/kinds/argument_options.hpp"

namespace kovra::runtime::argument_readings {
namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The path of a "file:" address after its protocol: "//host/path" names "/path" (and a host alone
// the root), anything else is the path itself.
std::string_view address_path(std::string_view rest) {
  // "file:../x" arrives here as "../x" and is returned unchanged.
  if (!rest.starts_with("//")) return rest;
  rest.remove_prefix(2);
  // An empty host works the same way: "///a/b" loses two slashes and the search then finds the
  // third at once, giving "/a/b".
  const std::size_t slash = rest.find('/');
  return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
}

// Where `needle` (in lower case) occurs in `text` at or after `from`, without regard to case.
std::size_t find_folded(std::string_view text, std::string_view needle, std::size_t from) {
  // The bound is a sum, not text.size() - needle.size(), which would wrap around when the text is
  // shorter than the needle.
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (std::ranges::equal(text.substr(at, needle.size()), needle,
                           [](char a, char b) { return folded(a) == b; })) {
      return at;
    }
  }
  return std::string_view::npos;
}

// `split` is true for a word as it was written and false for the parts of its comma list, so the
// recursion goes one level deep.
void add_linker_word(std::string_view word, bool split, std::vector<NamedPlace>& out) {
  add_readings(word, false, false, out);
  if (word.starts_with('@')) add_readings(word.substr(1), false, false, out);
  // "-L/x" gives "/x". A "--name=/x" word is left out here because add_readings already takes the
  // part after "=".
  if (word.size() > 2 && word[0] == '-' && word[1] != '-') add_readings(word.substr(2), false, false, out);
  if (!split || word.find(',') == std::string_view::npos) return;
  // The parts come back through this function, not just add_readings, so that an option inside the
  // list is opened too: "-Wl,-L/x" gives "-Wl", "-L/x" and from that "/x".
  for (std::size_t start = 0;;) {
    const std::size_t comma = word.find(',', start);
    add_linker_word(word.substr(start, comma == std::string_view::npos ? comma : comma - start), false, out);
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

}  // namespace

std::string_view unquoted(std::string_view text) {
  // The size test keeps a lone quote character from counting as its own pair, where size - 2 would
  // wrap around.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    return text.substr(1, text.size() - 2);
  return text;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
  return text;
}

// Quotes do not hold words together here: a quoted "a b" gives two words, each with one quote left
// on it.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_white(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_white(text[at])) ++at;
    // White space at the end of the text leaves at == start, and without this test would add an
    // empty word.
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

void add_readings(std::string_view value, bool program, bool rooted, std::vector<NamedPlace>& out) {
  value = unquoted(value);
  out.push_back({std::string(value), program, rooted});
  if (value.starts_with("file:")) out.push_back({std::string(address_path(value.substr(5)))});
  // The rest is read in full again, so nested settings are reached: "link=/a,dep-info=/b" leads to
  // "/a,dep-info=/b", whose own "=" gives "/b" and whose comma list gives "/a".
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

void add_command_readings(std::string_view text, std::vector<NamedPlace>& out) {
  const auto split = words(text);
  // front() needs at least one word; a blank text names no place.
  if (split.empty()) return;
  add_readings(split.front(), true, false, out);
  for (std::size_t i = 1; i < split.size(); ++i) add_readings(split[i], false, false, out);
}

void add_linker_readings(std::string_view text, std::vector<NamedPlace>& out) {
  for (std::string_view word : words(unquoted(text))) add_linker_word(unquoted(word), true, out);
}

void add_package_readings(std::string_view ref, std::vector<NamedPlace>& out) {
  ref = trimmed(unquoted(ref));
  add_readings(ref, false, false, out);
  // After the name: "x@../y" is the folder ../y. A scope's "@" opens the name.
  if (const std::size_t at = ref.find('@', 1); at != std::string_view::npos)
    add_readings(trimmed(ref.substr(at + 1)), false, false, out);
  // A protocol that names a place, wherever it stands: after the name, inside an alias, inside an
  // alias of an alias. One reading each, so a text full of them costs no more than its length each.
  for (std::string_view protocol : argument_options::local_package_protocols()) {
    // The search folds only the text, so the listed protocols must be in lower case. It goes on
    // one character after each hit, which finds every occurrence.
    for (std::size_t at = find_folded(ref, protocol, 0); at != std::string_view::npos;
         at = find_folded(ref, protocol, at + 1)) {
      out.push_back({std::string(address_path(trimmed(ref.substr(at + protocol.size()))))});
    }
  }
}

void add_selector_readings(std::string_view selector, std::vector<NamedPlace>& out) {
  std::string_view core = trimmed(unquoted(selector));
  add_readings(core, false, false, out);
  // The marks come off from the outside in, each at most once: "!...^web" and "web^..." both end
  // as "web". Testing for "^" before "..." would miss it in both.
  if (core.starts_with('!')) core.remove_prefix(1);
  if (core.starts_with("...")) core.remove_prefix(3);
  if (core.starts_with('^')) core.remove_prefix(1);
  if (core.ends_with("...")) core.remove_suffix(3);
  if (core.ends_with('^')) core.remove_suffix(1);
  add_readings(core, false, false, out);
  const std::size_t open = core.find('{');
  const std::size_t close = core.rfind('}');
  // The first "{" and the last "}" are taken, so "{../x}[main]" gives "../x"; close > open keeps
  // the length from wrapping around on "}x{".
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    add_readings(core.substr(open + 1, close - open - 1), false, false, out);
}

bool names_code(std::string_view module) {
  module = trimmed(unquoted(module));
  const std::size_t colon = module.find(':');
  // A scheme needs two characters or more, so the drive letter of "C:\x" is not taken for one.
  if (colon == std::string_view::npos || colon < 2 || !is_letter(module[0])) return false;
  const std::string_view scheme = module.substr(0, colon);
  const bool is_scheme = std::ranges::all_of(scheme, [](char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
  if (!is_scheme) return false;
  std::string lowered(scheme);
  std::ranges::transform(lowered, lowered.begin(), folded);
  // "DATA:..." is code just as "data:..." is, while "node:fs" and "file:" addresses are not.
  return lowered != "file" && lowered != "node";
}

bool names_path(std::string_view module) {
  constexpr std::string_view kFile = "file:";
  const bool address =
      module.size() >= kFile.size() && std::ranges::equal(module.substr(0, kFile.size()), kFile,
                                                          [](char a, char b) { return folded(a) == b; });
  return address || module == "." || module == ".." || module.starts_with("./") ||
         module.starts_with("../") || module.starts_with('/') || module.starts_with('~');
}

bool split_package_name(std::string_view name, std::string& package, std::string& subpath) {
  const std::size_t parts = name.starts_with('@') ? 2 : 1;
  std::size_t end = std::string_view::npos;
  std::size_t part = 0;
  for (std::size_t start = 0;; ++part) {
    const std::size_t slash = name.find('/', start);
    const std::string_view piece =
        name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\\') != std::string_view::npos)
      return false;
    // `end` becomes the slash that closes the name: for "@scope/name/sub" it is 11, and the
    // subpath is "sub". Without a subpath it stays npos.
    if (part + 1 == parts) end = slash;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (part + 1 < parts) return false;  // a scope without a name
  package = std::string(name.substr(0, end));
  subpath = end == std::string_view::npos ? std::string() : std::string(name.substr(end + 1));
  // Both outputs are already written when the characters are checked, so the caller must not use
  // them after a false.
  const auto name_char = [](char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
  };
  const std::size_t first = parts == 2 ? 1 : 0;  // after a scope's "@"
  const std::size_t scope_end = parts == 2 ? package.find('/') : std::string::npos;
  for (std::size_t i = first; i < package.size(); ++i) {
    if (i != scope_end && !name_char(package[i])) return false;
  }
  return package[first] != '.';
}

}  // namespace kovra::runtime::argument_readings
