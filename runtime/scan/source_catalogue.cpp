#include "runtime/scan/source_catalogue.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <utility>

#include "kovra/ts_languages.h"
#include "runtime/scan/parse_arena.hpp"
#include "runtime/scan/standard_languages.hpp"
#include "runtime/scan/syntax_tree.hpp"
#include "runtime/scan/typescript_review.hpp"
#include "runtime/scan/white_space.hpp"

namespace kovra::runtime {
namespace {

// RE2's \s, \w and \b are ASCII-only; the catalogue's patterns mean the Unicode classes, so they
// are written out. kSpace is the White_Space property; kWord approximates Unicode \w (letters,
// marks, decimal and letter numbers, connector punctuation, joiners).
#define KOVRA_SPACE \
  R"([\t\n\x0B\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"
#define KOVRA_WORD_CHARS R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})"

constexpr std::string_view kHtmlTags[] = {"main", "form", "section", "header", "footer", "script"};

RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);
  // Element and style bodies can be long; the default memory budget would make RE2 fall back to
  // slower engines on big pages.
  options.set_max_mem(64 << 20);
  return options;
}

// Compiled once, immutable afterwards, shared by every thread.
struct CataloguePatterns {
  RE2 css_rule{R"((?s)([^{}]+)\{[^{}]*\})", pattern_options()};
  RE2 css_comment{R"((?s)/\*.*?\*/)", pattern_options()};
  // "\b" before id/class: the start of the tag text or a non-word character, consumed.
  RE2 html_identity{R"((?i)(?:^|[^)" KOVRA_WORD_CHARS R"(])(?:id|class))" KOVRA_SPACE R"(*=)" KOVRA_SPACE
                    R"(*["']([^"']+)["'])",
                    pattern_options()};
  RE2 element_by_id{R"(getElementById)" KOVRA_SPACE R"(*\()" KOVRA_SPACE R"(*["']([^"']+)["'])" KOVRA_SPACE
                    R"(*\))",
                    pattern_options()};
  // "\bid": the character before "id" must belong to [^>]* and be a non-word character.
  RE2 defined_id{R"((?i)<[a-z][^>]*[^>)" KOVRA_WORD_CHARS R"(]id)" KOVRA_SPACE R"(*=)" KOVRA_SPACE
                 R"(*["']([a-z0-9_:-]{1,128})["'])",
                 pattern_options()};
  RE2 style{R"((?is)<style(?:[^>)" KOVRA_WORD_CHARS R"(][^>]*)?>(.*?)</style)" KOVRA_SPACE R"(*>)",
            pattern_options()};
  std::vector<std::unique_ptr<RE2>> elements;

  CataloguePatterns() {
    for (std::string_view tag : kHtmlTags) {
      std::string pattern = "(?is)<" + std::string(tag) + "(?:[^>" KOVRA_WORD_CHARS "][^>]*)?>.*?</" +
                            std::string(tag) + KOVRA_SPACE "*>";
      elements.push_back(std::make_unique<RE2>(pattern, pattern_options()));
    }
  }
};

const CataloguePatterns& catalogue_patterns() {
  static const CataloguePatterns kPatterns;
  return kPatterns;
}

std::string_view piece_view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

// Calls f(groups) for every match, left to right, without overlap. groups[0] is the whole match.
template <typename F>
void for_each_match(const RE2& re, std::string_view text, int groups, F&& f) {
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
  const re2::StringPiece subject(text.data(), text.size());
  std::size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(subject, pos, text.size(), RE2::UNANCHORED, found.data(), groups + 1)) {
    f(found);
    const std::size_t end = static_cast<std::size_t>(found[0].data() - text.data()) + found[0].size();
    pos = found[0].empty() ? end + 1 : end;
  }
}

std::size_t offset_in(std::string_view text, const re2::StringPiece& piece) {
  return static_cast<std::size_t>(piece.data() - text.data());
}

void sort_unique(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void append_raw_units(const std::vector<SourceUnit>& raw, std::uint64_t base, std::string_view content_hash,
                      std::vector<SourceSection>& units) {
  units.reserve(units.size() + raw.size());
  for (const SourceUnit& unit : raw) {
    units.push_back(make_source_unit(content_hash, unit.kind, unit.name, base + unit.start, base + unit.end));
  }
}

// ---- Rust ----

constexpr ParseMessages kRustMessages{
    "Rust source exceeds parser limit",
    "Rust parser unavailable",
    "Rust parsing deadline exceeded",
    "Invalid Rust syntax",
};

// Bounded by the text's size and the parse deadline only. A node limit would call a valid file of
// some hundred kilobytes invalid, and a catalogued file is at most 1,500,000 bytes anyway, a tree
// the walk below handles with its own stack.
std::expected<SyntaxTree, std::string> parse_rust(std::string_view text, RustParseTimeout timeout) {
  return parse_bounded(text, tree_sitter_rust(), kRustMessages, timeout.value_or(kParseTimeoutMicros));
}

bool is_outer_doc_comment(TSNode node) {
  const std::string_view kind = node_kind(node);
  return (kind == "line_comment" || kind == "block_comment") && field_child(node, "outer").has_value();
}

bool is_plain_comment(TSNode node) {
  const std::string_view kind = node_kind(node);
  return (kind == "line_comment" || kind == "block_comment") && !field_child(node, "outer") &&
         !field_child(node, "inner");
}

// An item's span begins at its first outer attribute or doc comment; plain comments between them
// are not tokens and are passed over.
std::uint32_t item_start(TSNode item) {
  std::uint32_t start = ts_node_start_byte(item);
  for (TSNode prev = ts_node_prev_sibling(item); !ts_node_is_null(prev); prev = ts_node_prev_sibling(prev)) {
    if (node_kind(prev) == "attribute_item" || is_outer_doc_comment(prev)) {
      start = ts_node_start_byte(prev);
    } else if (!is_plain_comment(prev)) {
      break;
    }
  }
  return start;
}

// HTML held in a const or static whose value is one string literal without escapes (a raw string
// qualifies; a byte or C string does not).
void rust_constant_html_units(TSNode item, std::string_view text, std::uint64_t base,
                              std::string_view content_hash, std::vector<SourceSection>& units) {
  auto name = field_child(item, "name");
  auto value = field_child(item, "value");
  if (!name || !value) return;
  const std::string_view value_kind = node_kind(*value);
  if (value_kind != "string_literal" && value_kind != "raw_string_literal") return;
  auto literal = node_text(*value, text);
  auto item_name = node_text(*name, text);
  if (!literal || !item_name || literal->empty()) return;
  if (literal->front() != '"' && literal->front() != 'r') return;
  const std::size_t first = literal->find('"');
  const std::size_t last = literal->rfind('"');
  if (first == std::string_view::npos || last <= first) return;
  const std::string_view inner = literal->substr(first + 1, last - first - 1);
  // A cooked string whose source holds a backslash (an escape) or a CR (folded by the compiler) has
  // a value that differs from its source text, so offsets into it would be wrong.
  if (value_kind == "string_literal" && inner.find_first_of("\\\r") != std::string_view::npos) return;
  const std::uint64_t inner_offset = ts_node_start_byte(*value) + first + 1;
  std::vector<SourceSection> html;
  html_units(inner, base + inner_offset, content_hash, html);
  for (SourceSection& section : html) {
    std::string identity = std::string(*item_name) + "::" + section.identity;
    if (identity.size() > kCatalogueIdentityMaxBytes) continue;
    section.identity = std::move(identity);
    units.push_back(std::move(section));
  }
}

struct RustWalkItem {
  TSNode node;
  bool member_body;       // the body of an impl or trait block
  bool in_impl_or_trait;  // a direct member of such a body: its fns are methods, not units
};

// Every fn item outside impl and trait bodies, and the HTML of string constants, in source order.
void rust_units_of_tree(const SyntaxTree& tree, std::string_view text, std::uint64_t base,
                        std::string_view content_hash, std::vector<SourceSection>& units) {
  TSTreeCursor cursor = ts_tree_cursor_new(tree.root());
  // Methods make no units, but their bodies are still searched: a fn nested in a method is an item.
  std::vector<RustWalkItem> stack{{tree.root(), false, false}};
  std::vector<TSNode> children;
  while (!stack.empty()) {
    const RustWalkItem item = stack.back();
    stack.pop_back();
    const std::string_view kind = node_kind(item.node);
    if (!item.in_impl_or_trait) {
      if (kind == "function_item") {
        if (auto name = field_child(item.node, "name")) {
          auto name_text = node_text(*name, text);
          const std::uint64_t start = item_start(item.node);
          const std::uint64_t end = ts_node_end_byte(item.node);
          if (name_text && start < end) {
            units.push_back(
                make_source_unit(content_hash, "RUST_FUNCTION", *name_text, base + start, base + end));
          }
        }
      } else if (kind == "const_item" || kind == "static_item") {
        rust_constant_html_units(item.node, text, base, content_hash, units);
      }
    }
    children.clear();
    ts_tree_cursor_reset(&cursor, item.node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        children.push_back(ts_tree_cursor_current_node(&cursor));
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    const bool has_member_body = kind == "impl_item" || kind == "trait_item";
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      stack.push_back({*it, has_member_body && node_kind(*it) == "declaration_list", item.member_body});
    }
  }
  ts_tree_cursor_delete(&cursor);
}

// ---- JSON ----

core::Json section_json(const SourceSection& section) {
  core::Json json = core::Json::object();
  json["seed"] = section.seed;
  json["kind"] = section.kind;
  json["identity"] = section.identity;
  json["start"] = section.start;
  json["end"] = section.end;
  if (!section.references.empty()) json["references"] = section.references;
  return json;
}

}  // namespace

std::string short_hash(std::string_view content_hash) {
  std::string_view rest = content_hash;
  if (rest.starts_with("sha256:")) rest.remove_prefix(7);
  if (rest.size() >= 12 && (rest.size() == 12 || (static_cast<unsigned char>(rest[12]) & 0xC0) != 0x80)) {
    return std::string(rest.substr(0, 12));
  }
  return std::string(content_hash);
}

SourceSection make_source_unit(std::string_view content_hash, std::string_view kind,
                               std::string_view identity, std::uint64_t start, std::uint64_t end) {
  SourceSection section;
  section.seed = "s:" + short_hash(content_hash) + ":" + std::to_string(start) + ":" + std::to_string(end);
  section.kind = std::string(kind);
  section.identity = collapse_white_space(identity);
  section.start = start;
  section.end = end;
  return section;
}

void whole_file_units(std::string_view text, std::uint64_t base, std::string_view content_hash,
                      std::vector<SourceSection>& units) {
  if (text.empty() || text.size() > kWholeFileUnitMaxBytes) return;
  units.push_back(make_source_unit(content_hash, "FILE_UNIT", "project-text", base, base + text.size()));
}

void css_units(std::string_view text, std::uint64_t base, std::string_view content_hash,
               std::vector<SourceSection>& units) {
  const CataloguePatterns& p = catalogue_patterns();
  for_each_match(p.css_rule, text, 1, [&](const std::vector<re2::StringPiece>& found) {
    std::string cleaned(piece_view(found[1]));
    RE2::GlobalReplace(&cleaned, p.css_comment, "");
    const std::string_view selector = trim_white_space(cleaned);
    if (selector.empty() || selector.size() > kCatalogueIdentityMaxBytes) return;
    if (selector.find(';') != std::string_view::npos || selector.starts_with('@')) return;
    if (selector.find("/*") != std::string_view::npos || selector.find("*/") != std::string_view::npos)
      return;
    const std::string_view match = piece_view(found[0]);
    const std::size_t at = match.find(selector);
    if (at == std::string_view::npos) return;
    const std::uint64_t match_start = offset_in(text, found[0]);
    units.push_back(make_source_unit(content_hash, "CSS_RULE", selector, base + match_start + at,
                                     base + match_start + match.size()));
  });
}

void html_units(std::string_view text, std::uint64_t base, std::string_view content_hash,
                std::vector<SourceSection>& units) {
  const CataloguePatterns& p = catalogue_patterns();
  for (std::size_t t = 0; t < std::size(kHtmlTags); ++t) {
    const std::string_view tag = kHtmlTags[t];
    std::string kind = "HTML_";
    for (char c : tag) kind.push_back(static_cast<char>(c - 'a' + 'A'));
    std::size_t number = 0;
    for_each_match(*p.elements[t], text, 0, [&](const std::vector<re2::StringPiece>& found) {
      const std::string_view element = piece_view(found[0]);
      const std::size_t element_number = number++;
      const std::string_view opening = element.substr(0, element.find('>'));
      std::string identity;
      re2::StringPiece id_group;
      re2::StringPiece groups[2];
      if (p.html_identity.Match(re2::StringPiece(opening.data(), opening.size()), 0, opening.size(),
                                RE2::UNANCHORED, groups, 2)) {
        id_group = groups[1];
        identity = std::string(piece_view(id_group));
      } else {
        identity = std::string(tag) + "_" + std::to_string(element_number);
      }
      if (identity.size() > kCatalogueIdentityMaxBytes) return;
      const std::uint64_t start = base + offset_in(text, found[0]);
      SourceSection section = make_source_unit(content_hash, kind, identity, start, start + element.size());
      if (tag == "script") {
        for_each_match(p.element_by_id, element, 1, [&](const std::vector<re2::StringPiece>& ids) {
          section.references.emplace_back(piece_view(ids[1]));
        });
        sort_unique(section.references);
      } else if (base != 0) {
        for_each_match(p.defined_id, element, 1, [&](const std::vector<re2::StringPiece>& ids) {
          section.references.emplace_back(piece_view(ids[1]));
        });
        sort_unique(section.references);
        if (section.references.size() > kHtmlReferenceLimit) section.references.resize(kHtmlReferenceLimit);
      }
      units.push_back(std::move(section));
    });
  }
  for_each_match(p.style, text, 1, [&](const std::vector<re2::StringPiece>& found) {
    css_units(piece_view(found[1]), base + offset_in(text, found[1]), content_hash, units);
  });
}

std::expected<void, std::string> check_rust_syntax(std::string_view text, RustParseTimeout timeout) {
  auto tree = parse_rust(text, timeout);
  if (!tree) return std::unexpected(std::move(tree).error());
  return {};
}

void rust_units(std::string_view text, std::uint64_t base, std::string_view content_hash,
                std::vector<SourceSection>& units, RustParseTimeout timeout) {
  auto tree = parse_rust(text, timeout);
  if (tree) rust_units_of_tree(*tree, text, base, content_hash, units);
}

SourceCut cut_source_file(std::string_view path, std::string_view content_hash, std::string_view text,
                          RustParseTimeout rust_timeout) {
  SourceCut cut{SourceCatalogueEntry{std::string(path), std::string(content_hash), {}, {}}, false};
  std::vector<SourceSection>& units = cut.entry.sections;
  const LanguageRow* language = special_file_kind(path);
  if (language == nullptr) return cut;
  const std::string_view name = language->name;
  // Every tree of this cut lives and dies in here.
  const ParseScope parse_scope;
  // The parse message of the languages whose failure becomes a syntax unit; empty when it parsed.
  // Each text is parsed once: the same parse gives the units and, failing, the reason.
  std::optional<std::string> parse_failure;
  auto take = [&](std::expected<std::vector<SourceUnit>, std::string> raw) {
    if (raw) {
      append_raw_units(*raw, 0, content_hash, units);
    } else {
      parse_failure = std::move(raw).error();
    }
  };
  if (name == "rust") {
    auto tree = parse_rust(text, rust_timeout);
    if (tree) {
      rust_units_of_tree(*tree, text, 0, content_hash, units);
    } else {
      parse_failure = std::move(tree).error();
    }
  } else if (name == "html") {
    html_units(text, 0, content_hash, units);
  } else if (name == "css") {
    css_units(text, 0, content_hash, units);
  } else if (name == "typescript" || name == "tsx") {
    take(cut_typescript(text, name == "tsx"));
  } else if (name == "javascript") {
    take(cut_javascript(text));
  } else if (name == "python" || name == "cpp" || name == "java") {
    take(cut_language(name, text));
  } else if (language->whole_file) {
    whole_file_units(text, 0, content_hash, units);
    for (SourceSection& unit : units) unit.identity = std::string(file_name(path));
  }

  if (!text.empty() && units.empty() && parse_failure) {
    units.push_back(
        make_source_unit(content_hash, "SYNTAX_FILE_UNIT", "syntax-invalid-file", 0, text.size()));
    cut.deadline_fallback = is_parse_deadline_failure(*parse_failure);
  }

  std::stable_sort(units.begin(), units.end(), [](const SourceSection& a, const SourceSection& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  units.erase(std::unique(units.begin(), units.end(),
                          [](const SourceSection& kept, const SourceSection& next) {
                            return kept.seed == next.seed;
                          }),
              units.end());
  // A catalogue holds every entry of the project for as long as the project is open: no room to
  // spare is kept beside the sections.
  units.shrink_to_fit();
  return cut;
}

core::Json source_entry_json(const SourceCatalogueEntry& entry) {
  core::Json json = core::Json::object();
  json["path"] = entry.path;
  json["content_hash"] = entry.content_hash;
  core::Json sections = core::Json::array();
  for (const SourceSection& section : entry.sections) sections.push_back(section_json(section));
  json["sections"] = std::move(sections);
  core::Json crumbs = core::Json::array();
  for (const SoftBreadcrumb& crumb : entry.soft_bread) {
    crumbs.push_back(core::Json{{"seed", crumb.seed},
                                {"identity", crumb.identity},
                                {"relation", crumb.relation},
                                {"intent", crumb.intent}});
  }
  json["soft_bread"] = std::move(crumbs);
  return json;
}

core::Json source_catalogue_json(const std::vector<SourceCatalogueEntry>& entries) {
  core::Json json = core::Json::array();
  for (const SourceCatalogueEntry& entry : entries) json.push_back(source_entry_json(entry));
  return json;
}

}  // namespace kovra::runtime
