#include "runtime/scan/standard_languages.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "core/ascii.hpp"
#include "kovra/ts_languages.h"
#include "runtime/scan/typescript_review.hpp"

namespace kovra::runtime {
namespace {

using core::ascii_iequal;

constexpr ParseMessages kJavaScriptMessages{
    "JavaScript source exceeds parser limit",
    "JavaScript parser unavailable",
    "JavaScript parsing deadline exceeded",
    "Invalid JavaScript syntax",
};
constexpr std::string_view kJavaScriptTreeTooLarge = "JavaScript syntax tree exceeds parser limit";
constexpr std::string_view kJsxRefused = "JSX is not supported in JavaScript files";
constexpr std::string_view kSourceTooLarge = "Source exceeds parser limit";
constexpr std::string_view kUnsupportedParser = "Unsupported parser";
constexpr std::string_view kTreeTooLarge = "Syntax tree exceeds parser limit";

struct WalkItem {
  TSNode node;
  TSNode parent;    // null for the root
  bool named_path;  // the node and every node above it are named
};

// Every child, named or not, in document order.
void push_children(TSTreeCursor& cursor, const WalkItem& item, std::vector<WalkItem>& stack) {
  ts_tree_cursor_reset(&cursor, item.node);
  if (!ts_tree_cursor_goto_first_child(&cursor)) return;
  do {
    const TSNode child = ts_tree_cursor_current_node(&cursor);
    stack.push_back({child, item.node, item.named_path && ts_node_is_named(child)});
  } while (ts_tree_cursor_goto_next_sibling(&cursor));
}

// Visits nodes the way the size check counts them: take the most recently pushed node, visit it,
// then push its children in document order. The visitor returns false to stop the walk.
template <typename Visit>
void walk_tree(const SyntaxTree& tree, Visit&& visit) {
  const TSNode root = tree.root();
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::vector<WalkItem> stack{{root, TSNode{}, ts_node_is_named(root)}};
  while (!stack.empty()) {
    WalkItem item = stack.back();
    stack.pop_back();
    if (!visit(item)) break;
    push_children(cursor, item, stack);
  }
  ts_tree_cursor_delete(&cursor);
}

// Counts every node and refuses more than kParserMaxNodes; for JavaScript also refuses JSX. The
// count is taken before the kind test, so the earlier node of the walk decides when both apply.
// `also` sees every node that passed, in walk order, so that a caller cutting units needs no walk
// of its own.
template <typename Also>
std::expected<void, std::string> check_tree(const SyntaxTree& tree, bool refuse_jsx, std::string_view too_large,
                                            Also&& also) {
  std::size_t count = 0;
  std::string failure;
  walk_tree(tree, [&](const WalkItem& item) {
    if (++count > kParserMaxNodes) {
      failure = too_large;
      return false;
    }
    if (refuse_jsx) {
      std::string_view kind = node_kind(item.node);
      if (kind.size() >= 4 && kind.starts_with("jsx_")) {
        failure = kJsxRefused;
        return false;
      }
    }
    also(item);
    return true;
  });
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return {};
}

std::expected<void, std::string> check_tree(const SyntaxTree& tree, bool refuse_jsx, std::string_view too_large) {
  return check_tree(tree, refuse_jsx, too_large, [](const WalkItem&) {});
}

const TSLanguage* standard_grammar(std::string_view language) {
  if (language == "cpp") return tree_sitter_cpp();
  if (language == "java") return tree_sitter_java();
  if (language == "python") return tree_sitter_python();
  return nullptr;
}

struct KindRule {
  std::string_view node_kind;
  std::string_view unit_kind;
  std::string_view widen_parent;  // empty: the node's own span
};

constexpr KindRule kCppRules[] = {
    {"function_definition", "CPP_FUNCTION", "template_declaration"},
    {"class_specifier", "CPP_TYPE", "template_declaration"},
    {"struct_specifier", "CPP_TYPE", "template_declaration"},
    {"enum_specifier", "CPP_TYPE", "template_declaration"},
    {"preproc_include", "CPP_INCLUDE", "template_declaration"},
    {"declaration", "CPP_DECLARATION", "template_declaration"},
    {"field_declaration", "CPP_DECLARATION", "template_declaration"},
    {"preproc_def", "CPP_DECLARATION", "template_declaration"},
};
constexpr KindRule kJavaRules[] = {
    {"class_declaration", "JAVA_TYPE", ""},    {"interface_declaration", "JAVA_TYPE", ""},
    {"enum_declaration", "JAVA_TYPE", ""},     {"record_declaration", "JAVA_TYPE", ""},
    {"method_declaration", "JAVA_METHOD", ""}, {"constructor_declaration", "JAVA_METHOD", ""},
    {"import_declaration", "JAVA_IMPORT", ""}, {"package_declaration", "JAVA_IMPORT", ""},
};
constexpr KindRule kPythonRules[] = {
    {"function_definition", "PY_FUNCTION", "decorated_definition"},
    {"class_definition", "PY_CLASS", "decorated_definition"},
    {"import_statement", "PY_IMPORT", "decorated_definition"},
    {"import_from_statement", "PY_IMPORT", "decorated_definition"},
    {"assignment", "PY_STATEMENT", "decorated_definition"},
    {"augmented_assignment", "PY_STATEMENT", "decorated_definition"},
};

template <std::size_t N>
const KindRule* find_rule(const KindRule (&rules)[N], std::string_view kind) {
  for (const KindRule& rule : rules) {
    if (rule.node_kind == kind) return &rule;
  }
  return nullptr;
}

const KindRule* rule_for(std::string_view language, std::string_view kind) {
  if (language == "cpp") return find_rule(kCppRules, kind);
  if (language == "java") return find_rule(kJavaRules, kind);
  return find_rule(kPythonRules, kind);
}

std::string unit_name(const KindRule& rule, TSNode node, std::string_view text) {
  if (auto name = field_child(node, "name")) {
    auto piece = node_text(*name, text);
    return piece ? std::string(*piece) : std::string();
  }
  if (rule.unit_kind == "CPP_FUNCTION") {
    auto declarator = field_child(node, "declarator");
    return declarator ? cpp_declarator_name(*declarator, text) : std::string();
  }
  return std::string(rule.unit_kind) + "-" + std::to_string(ts_node_start_byte(node));
}

// The units of a parsed text, in the walk that checks its size (language_units visits the nodes in
// that walk's order).
std::expected<std::vector<SourceUnit>, std::string> checked_units_of_tree(std::string_view language,
                                                                          std::string_view text,
                                                                          const SyntaxTree& tree) {
  std::vector<SourceUnit> units;
  auto checked = check_tree(tree, false, kTreeTooLarge, [&](const WalkItem& item) {
    const KindRule* rule = rule_for(language, node_kind(item.node));
    if (rule == nullptr) return;
    TSNode span = item.node;
    if (!rule->widen_parent.empty() && !ts_node_is_null(item.parent) &&
        node_kind(item.parent) == rule->widen_parent) {
      span = item.parent;
    }
    std::string name = unit_name(*rule, item.node, text);
    const std::uint64_t start = ts_node_start_byte(span);
    const std::uint64_t end = ts_node_end_byte(span);
    if (!name.empty() && name.size() <= kSourceUnitNameMaxBytes && start < end) {
      units.push_back({std::string(rule->unit_kind), std::move(name), start, end});
    }
  });
  if (!checked) return std::unexpected(std::move(checked).error());
  if (units.empty() && !text.empty()) {
    units.push_back({"SYNTAX_FILE_UNIT", std::string(language) + "-module", 0, text.size()});
  }
  std::stable_sort(units.begin(), units.end(), [](const SourceUnit& a, const SourceUnit& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  units.erase(std::unique(units.begin(), units.end()), units.end());
  return units;
}

// parse_javascript without the walk that checks the tree.
std::expected<SyntaxTree, std::string> parse_javascript_tree(std::string_view text) {
  if (text.size() > kParserMaxSourceBytes) return std::unexpected(std::string(kJavaScriptMessages.too_large));
  return parse_bounded(text, tree_sitter_javascript(), kJavaScriptMessages);
}

// The bounded parse behind parse_standard_source: size limit, grammar, deadline and syntax errors;
// everything but the node count, which the caller checks on the tree it keeps.
std::expected<SyntaxTree, std::string> parse_standard_tree(std::string_view language, std::string_view text) {
  if (text.size() > kParserMaxSourceBytes) return std::unexpected(std::string(kSourceTooLarge));
  const TSLanguage* grammar = standard_grammar(language);
  if (grammar == nullptr) return std::unexpected(std::string(kUnsupportedParser));
  const std::string invalid = "Invalid " + std::string(language) + " syntax";
  const ParseMessages messages{kSourceTooLarge, "Language parser unavailable", "Parsing deadline exceeded",
                               invalid};
  return parse_bounded(text, grammar, messages);
}

// Java main classes.

constexpr std::string_view kUnsupportedJavaPackage = "Unsupported Java package identifier";

// The code point starting at `at`, advancing `at` past it; negative for ill-formed bytes, which then
// count as one unit that is neither white space nor part of an identifier.
UChar32 next_code_point(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, index, length, c);
  at = static_cast<std::size_t>(index);
  return c;
}

bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string_view trim_white(std::string_view text) {
  std::size_t first = 0;
  std::size_t last = 0;
  bool found = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = at;
    if (is_white(next_code_point(text, at))) continue;
    if (!found) first = begin;
    found = true;
    last = at;
  }
  return found ? text.substr(first, last - first) : std::string_view();
}

// The white-space separated words of a text.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = at;
    if (is_white(next_code_point(text, at))) {
      if (in_word) words.push_back(text.substr(word_start, begin - word_start));
      in_word = false;
    } else if (!in_word) {
      word_start = begin;
      in_word = true;
    }
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

std::string without_white(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t begin = at;
    if (!is_white(next_code_point(text, at))) out.append(text.substr(begin, at - begin));
  }
  return out;
}

bool is_ascii_identifier_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
}

// "(String[] name)", "(String... name)" or either with "java.lang.String", white space already removed;
// the name is an ASCII identifier. The parameter may carry nothing else: no modifier, no annotation,
// no C-style "String name[]".
bool is_main_parameter_list(std::string_view p) {
  if (p.size() < 2 || p.front() != '(' || p.back() != ')') return false;
  p = p.substr(1, p.size() - 2);
  if (p.starts_with("java.lang.")) p.remove_prefix(10);
  if (!p.starts_with("String")) return false;
  p.remove_prefix(6);
  if (p.starts_with("[]")) {
    p.remove_prefix(2);
  } else if (p.starts_with("...")) {
    p.remove_prefix(3);
  } else {
    return false;
  }
  if (p.empty() || !is_ascii_identifier_start(p.front())) return false;
  return std::all_of(p.begin() + 1, p.end(),
                     [](char c) { return is_ascii_identifier_start(c) || (c >= '0' && c <= '9'); });
}

// Every child of a node in document order, named or not. A cursor keeps this linear in the number of
// children, which indexed access is not.
std::vector<TSNode> children_of(TSNode node) {
  std::vector<TSNode> children;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      children.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return children;
}

std::optional<std::string_view> field_text(TSNode node, std::string_view field, std::string_view text) {
  auto child = field_child(node, field);
  if (!child) return std::nullopt;
  return node_text(*child, text);
}

bool is_runnable_main(TSNode method, std::string_view text) {
  if (field_text(method, "name", text) != "main") return false;
  if (field_text(method, "type", text) != "void") return false;
  std::optional<std::string_view> modifiers;
  for (TSNode child : children_of(method)) {
    if (ts_node_is_named(child) && node_kind(child) == "modifiers") {
      modifiers = node_text(child, text);
      break;
    }
  }
  if (!modifiers) return false;
  const auto words = words_of(*modifiers);
  const auto has = [&](std::string_view word) { return std::ranges::find(words, word) != words.end(); };
  if (!has("public") || !has("static")) return false;
  const auto parameters = field_text(method, "parameters", text);
  return parameters && is_main_parameter_list(without_white(*parameters));
}

// The package of a file: empty when it has none, nullopt when its name is not dotted identifiers.
// Only the first package declaration counts.
std::optional<std::string> java_package(TSNode root, std::string_view text) {
  for (TSNode child : children_of(root)) {
    if (node_kind(child) != "package_declaration") continue;
    auto declaration = node_text(child, text);
    if (!declaration) return std::nullopt;
    std::string_view name = *declaration;
    while (name.starts_with("package")) name.remove_prefix(7);
    name = trim_white(name);
    while (name.ends_with(';')) name.remove_suffix(1);
    name = trim_white(name);
    if (name.empty()) return std::string();
    // The pieces are not trimmed: white space or a comment inside the dotted name, or an annotation
    // before the keyword, leaves a piece that is no identifier.
    for (std::size_t start = 0;;) {
      const std::size_t dot = name.find('.', start);
      if (!is_java_identifier(name.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
        return std::nullopt;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return std::string(name);
  }
  return std::string();
}


}  // namespace

const std::vector<LanguageRow>& source_languages() {
  static const std::vector<LanguageRow> kRows = [] {
    const std::vector<std::string_view> html_kinds{
        "HTML_MAIN", "HTML_FORM", "HTML_SECTION", "HTML_HEADER", "HTML_FOOTER", "HTML_SCRIPT", "CSS_RULE"};
    std::vector<std::string_view> rust_kinds{"SYNTAX_FILE_UNIT", "RUST_FUNCTION"};
    rust_kinds.insert(rust_kinds.end(), html_kinds.begin(), html_kinds.end());
    const std::vector<std::string_view> ts_kinds{"SYNTAX_FILE_UNIT", "TS_DECLARATION", "TS_METHOD",
                                                 "TS_IMPORT", "TS_DIRECTIVE"};
    return std::vector<LanguageRow>{
        {"rust", {"rust"}, {"rs"}, rust_kinds, false},
        {"html", {"html", "htm"}, {"html", "htm"}, html_kinds, false},
        {"css", {"css"}, {"css"}, {"CSS_RULE"}, false},
        {"typescript", {"typescript", "ts"}, {"ts", "mts", "cts"}, ts_kinds, false},
        {"tsx", {"tsx", "typescript-react"}, {"tsx"}, ts_kinds, false},
        {"javascript",
         {"javascript", "js", "mjs", "cjs"},
         {"js", "mjs", "cjs"},
         {"SYNTAX_FILE_UNIT", "JS_DECLARATION", "JS_METHOD", "JS_IMPORT"},
         false},
        {"python",
         {"python", "py"},
         {"py", "pyi"},
         {"SYNTAX_FILE_UNIT", "PY_FUNCTION", "PY_CLASS", "PY_IMPORT", "PY_STATEMENT"},
         false},
        {"cpp",
         {"cpp", "c++", "cxx"},
         {"cpp", "cc", "cxx", "h", "hpp", "hh", "hxx"},
         {"SYNTAX_FILE_UNIT", "CPP_FUNCTION", "CPP_TYPE", "CPP_INCLUDE", "CPP_DECLARATION"},
         false},
        {"java", {"java"}, {"java"}, {"SYNTAX_FILE_UNIT", "JAVA_METHOD", "JAVA_TYPE", "JAVA_IMPORT"}, false},
        {"svg", {"svg"}, {"svg"}, {"FILE_UNIT"}, true},
        {"project-text",
         {"project-text"},
         {"toml", "json", "yaml", "yml", "md", "txt", "lock", "sql"},
         {"FILE_UNIT"},
         true},
    };
  }();
  return kRows;
}

const LanguageRow* special_file_kind(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  const auto& rows = source_languages();
  const LanguageRow* project_text = &rows.back();
  for (std::string_view special : {"readme", "license", "dockerfile", ".gitignore", ".dockerignore"}) {
    if (ascii_iequal(name, special)) return project_text;
  }
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.size() > kLanguageExtensionMaxBytes) return nullptr;
  for (const LanguageRow& row : rows) {
    for (std::string_view listed : row.extensions) {
      if (ascii_iequal(extension, listed)) return &row;
    }
  }
  return nullptr;
}

std::expected<SyntaxTree, std::string> parse_javascript(std::string_view text) {
  auto tree = parse_javascript_tree(text);
  if (!tree) return tree;
  if (auto checked = check_tree(*tree, true, kJavaScriptTreeTooLarge); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return tree;
}

std::expected<SyntaxTree, std::string> parse_standard_source(std::string_view language,
                                                             std::string_view text) {
  auto tree = parse_standard_tree(language, text);
  if (!tree) return tree;
  if (auto checked = check_tree(*tree, false, kTreeTooLarge); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return tree;
}

std::expected<std::vector<SourceUnit>, std::string> cut_javascript(std::string_view text) {
  auto tree = parse_javascript_tree(text);
  if (!tree) return std::unexpected(std::move(tree).error());
  // The shared walker's method walk follows named nodes only, in this walk's order; the methods it
  // would meet are gathered here, in the walk that checks the tree.
  std::vector<TSNode> methods;
  auto checked = check_tree(*tree, true, kJavaScriptTreeTooLarge, [&](const WalkItem& item) {
    if (item.named_path && node_kind(item.node) == "method_definition") methods.push_back(item.node);
  });
  if (!checked) return std::unexpected(std::move(checked).error());
  return script_units_with_methods(text, *tree, kJavaScriptUnitKinds, methods);
}

std::expected<std::vector<SourceUnit>, std::string> cut_language(std::string_view language,
                                                                 std::string_view text) {
  auto tree = parse_standard_tree(language, text);
  if (!tree) return std::unexpected(std::move(tree).error());
  return checked_units_of_tree(language, text, *tree);
}

std::vector<SourceUnit> language_units(std::string_view language, std::string_view text) {
  auto units = cut_language(language, text);
  return units ? std::move(units).value() : std::vector<SourceUnit>{};
}

bool is_java_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t at = 0; at < text.size();) {
    const bool first = at == 0;
    const UChar32 c = next_code_point(text, at);
    if (c < 0) return false;
    if (c == '$' || c == '_' || (c < 0x80 && is_ascii_identifier_start(static_cast<char>(c)))) continue;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
    if (first) return false;
    if (c >= '0' && c <= '9') continue;
    const auto type = u_charType(c);
    if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER) return false;
  }
  return true;
}

std::expected<std::vector<std::string>, std::string> java_main_classes(std::string_view text) {
  auto tree = parse_standard_source("java", text);
  if (!tree) return std::unexpected(std::move(tree).error());
  const TSNode root = tree->root();
  const auto package = java_package(root, text);
  if (!package) return std::unexpected(std::string(kUnsupportedJavaPackage));
  std::vector<std::string> classes;
  // Only top-level classes, records and enums are searched, by the name the launcher is given:
  // package + "." + simple name. Nested types and interfaces are not entry points here.
  for (TSNode declaration : children_of(root)) {
    const std::string_view kind = node_kind(declaration);
    if (kind != "class_declaration" && kind != "record_declaration" && kind != "enum_declaration") continue;
    const auto name = field_text(declaration, "name", text);
    if (!name || !is_java_identifier(*name)) continue;
    const auto body = field_child(declaration, "body");
    if (!body) continue;
    // Direct members only: methods in an enum's extra declarations sit one level deeper and are not
    // looked at.
    for (TSNode member : children_of(*body)) {
      if (!ts_node_is_named(member) || node_kind(member) != "method_declaration") continue;
      if (!is_runnable_main(member, text)) continue;
      classes.push_back(package->empty() ? std::string(*name) : *package + "." + std::string(*name));
    }
  }
  return classes;
}

std::string cpp_declarator_name(TSNode node, std::string_view text) {
  // Iterative along the declarator chain; the chain is as deep as the declarator's nesting.
  while (true) {
    const std::string_view kind = node_kind(node);
    if (kind == "identifier" || kind == "operator_name" || kind == "destructor_name" ||
        kind == "field_identifier" || kind == "qualified_identifier") {
      auto piece = node_text(node, text);
      return piece ? std::string(*piece) : std::string();
    }
    auto inner = field_child(node, "declarator");
    if (!inner) return {};
    node = *inner;
  }
}

}  // namespace kovra::runtime
