#include "runtime/process/web_entry.hpp"

#include <re2/re2.h>

#include <map>
#include <string>

namespace kovra::runtime::process {
namespace {

// RE2's \s is ASCII only; the scan treats every Unicode white space character as space, so the
// class is written out.
#define KOVRA_WS "[\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}]"

const RE2& hidden_content() {
  static const RE2 re(
      "(?is)<!--.*?(?:-->|$)|<(?:script|style|textarea|title|xmp)\\b[^>]*>.*?"
      "(?:</(?:script|style|textarea|title|xmp)" KOVRA_WS "*>|$)");
  return re;
}

const RE2& start_tag() {
  static const RE2 re("(?is)(<([a-z][a-z0-9:-]*)\\b(?:[^>\"']|\"[^\"]*\"|'[^']*')*>)");
  return re;
}

const RE2& attribute() {
  static const RE2 re("(?is)([a-z_:][a-z0-9_:.-]*)(?:" KOVRA_WS "*=" KOVRA_WS
                      "*(?:\"([^\"]*)\"|'([^']*)'|([^\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}>]+)))?");
  return re;
}

#undef KOVRA_WS

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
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
  re2::StringPiece tag;
  re2::StringPiece name;
  while (RE2::FindAndConsume(&input, start_tag(), &tag, &name)) {
    if (ascii_lower(std::string_view(name.data(), name.size())) != "link") continue;
    if (is_rust_link(std::string_view(tag.data(), tag.size()))) return true;
  }
  return false;
}

}  // namespace kovra::runtime::process
