#include "runtime/process/web_entry.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <string>

#include "core/utf8.hpp"

namespace kovra::runtime::process {
namespace {

// RE2's \s is ASCII only; the scan treats every Unicode white space character as space, so the
// class is written out.
#define KOVRA_WS "[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]"

// RE2's \b is ASCII only as well: "<linké" would end its tag name after "link". A word boundary here
// is where a word character as Unicode counts it (alphabetic, mark, decimal digit, connector
// punctuation, the two joiners) meets one that is not, and both expressions below and the choice of
// a tag's name use this one class.
#define KOVRA_WORD                                                                                         \
  "\\p{L}\\p{Nl}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}\\x{1F150}-" \
  "\\x{1F169}\\x{1F170}-\\x{1F189}"

// The rest of a start tag after its name: quoted values may hold ">".
#define KOVRA_TAG_REST "(?:[^>\"']|\"[^\"]*\"|'[^']*')*>"

// A hidden element's name always ends in a word character, so the boundary after it is a next
// character that is not one.
const RE2& hidden_content() {
  static const RE2 re("(?is)<!--.*?(?:-->|$)|<(?:script|style|textarea|title|xmp)(?:[^>" KOVRA_WORD
                      "][^>]*)?>.*?"
                      "(?:</(?:script|style|textarea|title|xmp)" KOVRA_WS "*>|$)");
  return re;
}

// A start tag: "<", a name with a word boundary after it, the rest. The boundary comes in its two
// forms: a name ending in a word character before one that is not (or before the rest's quote or
// ">"), and a name ending in ":" or "-" before a word character. Which name the tag has is chosen
// by tag_name_length.
const RE2& start_tag() {
  static const RE2 re("(?is)<(?:[a-z](?:[a-z0-9:-]*[a-z0-9])?(?:>|(?:[^>\"'" KOVRA_WORD
                      "]|\"[^\"]*\"|'[^']*')" KOVRA_TAG_REST ")|[a-z][a-z0-9:-]*[:-][" KOVRA_WORD
                      "]" KOVRA_TAG_REST ")");
  return re;
}

const RE2& name_run() {
  static const RE2 re("(?i)([a-z][a-z0-9:-]*)");
  return re;
}

const RE2& word_character() {
  static const RE2 re("[" KOVRA_WORD "]");
  return re;
}

const RE2& attribute() {
  static const RE2 re("(?is)([a-z_:][a-z0-9_:.-]*)(?:" KOVRA_WS "*=" KOVRA_WS
                      "*(?:\"([^\"]*)\"|'([^']*)'|([^\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}>]+)))?");
  return re;
}

#undef KOVRA_TAG_REST
#undef KOVRA_WORD
#undef KOVRA_WS

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether the text starts with a word character (false for the empty text).
bool starts_with_word(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  return RE2::Consume(&input, word_character());
}

// The length of a start tag's name, as a backtracking "<([a-z][a-z0-9:-]*)\b" gives it: the longest
// name whose end is a word boundary. That is the whole run of name characters when its last
// character and the one after it differ in kind; otherwise the run up to where the kind changed
// last inside it (start_tag matched only where some boundary exists).
std::size_t tag_name_length(std::string_view tag) {
  re2::StringPiece input(tag.data() + 1, tag.size() - 1);
  re2::StringPiece run;
  if (!RE2::Consume(&input, name_run(), &run)) return 0;
  std::string_view name(run.data(), run.size());
  bool word = false;
  std::size_t last_change = 0;
  for (std::size_t i = 0; i < name.size();) {
    const bool here = starts_with_word(name.substr(i));
    if (i > 0 && here != word) last_change = i;
    word = here;
    i += std::max<std::size_t>(1, core::utf8_sequence_length(name, i));
  }
  if (word != starts_with_word(tag.substr(1 + name.size()))) return name.size();
  return last_change;
}

bool is_rust_link(std::string_view tag) {
  // The attribute text lies after "<link" and before the final ">".
  std::string_view attributes = tag.substr(5, tag.size() - 6);
  std::map<std::string, std::string> map;
  re2::StringPiece input(attributes.data(), attributes.size());
  re2::StringPiece name;
  re2::StringPiece dq;
  re2::StringPiece sq;
  re2::StringPiece bare;
  while (!input.empty()) {
    const char* before = input.data();
    dq = sq = bare = re2::StringPiece();
    if (!RE2::FindAndConsume(&input, attribute(), &name, &dq, &sq, &bare)) break;
    std::string key = ascii_lower(std::string_view(name.data(), name.size()));
    std::string value;
    if (dq.data() != nullptr) {
      value.assign(dq.data(), dq.size());
    } else if (sq.data() != nullptr) {
      value.assign(sq.data(), sq.size());
    } else if (bare.data() != nullptr) {
      value.assign(bare.data(), bare.size());
    }
    if (!map.emplace(std::move(key), std::move(value)).second) return false;  // a repeated attribute
    if (input.data() == before) input.remove_prefix(1);                       // never loop on nothing
  }
  if (!map.contains("data-trunk")) return false;
  auto rel = map.find("rel");
  if (rel == map.end() || ascii_lower(rel->second) != "rust") return false;
  auto href = map.find("href");
  return href == map.end() || is_cargo_manifest_href(href->second);
}

}  // namespace

bool is_cargo_manifest_href(std::string_view href) { return href == "Cargo.toml" || href == "./Cargo.toml"; }

bool scan_html_rust_link(std::string_view page) {
  std::string cleaned(page);
  RE2::GlobalReplace(&cleaned, hidden_content(), "");
  re2::StringPiece input(cleaned);
  while (!input.empty()) {
    re2::StringPiece match;
    if (!start_tag().Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) break;
    std::string_view tag(match.data(), match.size());
    input.remove_prefix(static_cast<std::size_t>(match.data() + match.size() - input.data()));
    if (ascii_lower(tag.substr(1, tag_name_length(tag))) != "link") continue;
    if (is_rust_link(tag)) return true;
  }
  return false;
}

}  // namespace kovra::runtime::process
