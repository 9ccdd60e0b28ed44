/*
 * Parses TypeScript or TSX text and turns the tree into flat lists: source units with byte ranges,
 * or the set of names that given nodes bind. A stack walk first collects the method nodes, then a
 * pass over the root's children emits the top-level units and appends those methods. Tree nodes
 * hold offsets and not the characters, so each step needs the very text that was parsed.
 */
#include "runtime/scan/typescript_review.hpp"

#include <array>

#include "kovra/ts_languages.h"
#include "runtime/scan/white_space.hpp"

namespace kovra::runtime {
namespace {

// The order follows the fields of ParseMessages. The third text has to end in "deadline exceeded",
// because is_parse_deadline_failure recognises a timeout by that suffix.
constexpr ParseMessages kTypeScriptMessages{
    "TypeScript source exceeds parser limit",
    "TypeScript parser unavailable",
    "TypeScript parsing deadline exceeded",
    "Invalid TypeScript syntax",
};

// Appends the named children of a node in document order, moving `cursor` (any cursor of the tree).
void append_named_children(TSTreeCursor& cursor, TSNode node, std::vector<TSNode>& out) {
  // The reset makes `node` the cursor's root, so the sibling steps below cannot leave its
  // children.
  ts_tree_cursor_reset(&cursor, node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (ts_node_is_named(child)) out.push_back(child);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
}

std::vector<TSNode> named_children(TSNode node) {
  std::vector<TSNode> children;
  children.reserve(ts_node_named_child_count(node));
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  append_named_children(cursor, node, children);
  ts_tree_cursor_delete(&cursor);
  return children;
}

// "///" (or more slashes), optional white space, then "<reference": a triple-slash directive.
bool is_reference_directive(std::string_view comment) {
  std::string_view rest = trim_white_space_start(comment);
  if (!rest.starts_with("///")) return false;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // The slashes are gone by now, so "////  <reference" passes like "///<reference"; a block
  // comment has already failed the test for "///".
  rest = trim_white_space_start(rest);
  return rest.starts_with("<reference");
}

std::string text_or_empty(TSNode node, std::string_view text) {
  auto piece = node_text(node, text);
  return piece ? std::string(*piece) : std::string();
}

bool is_identifier_kind(std::string_view kind) {
  return kind == "identifier" || kind == "type_identifier" || kind == "property_identifier" ||
         kind == "private_property_identifier";
}

}  // namespace

std::expected<SyntaxTree, std::string> parse_typescript(std::string_view text, bool tsx) {
  if (text.size() > kParserMaxSourceBytes) return std::unexpected(std::string(kTypeScriptMessages.too_large));
  return parse_bounded(text, tsx ? tree_sitter_tsx() : tree_sitter_typescript(), kTypeScriptMessages);
}

std::expected<std::vector<SourceUnit>, std::string> cut_typescript(std::string_view text, bool tsx) {
  auto tree = parse_typescript(text, tsx);
  if (!tree) return std::unexpected(std::move(tree).error());
  return extract_script_units(text, *tree, kTypeScriptUnitKinds);
}

// Tries three sources in turn: the name field, the joined declarator names, then the node kind.
// `export const a = 1, b = 2` has no name of its own, so its declaration yields "a, b"; `export {
// a }` has no declaration and stays "export_statement".
std::string script_unit_identity(TSNode node, std::string_view text) {
  TSNode target = node;
  if (node_kind(node) == "export_statement") {
    if (auto declaration = field_child(node, "declaration")) target = *declaration;
  }
  if (auto name = field_child(target, "name"); name && is_identifier_kind(node_kind(*name))) {
    return std::string(first_chars(text_or_empty(*name, text), kScriptIdentityChars));
  }
  const std::string_view kind = node_kind(target);
  if (kind == "lexical_declaration" || kind == "variable_declaration") {
    std::string joined;
    bool found = false;
    for (TSNode child : named_children(target)) {
      auto name = field_child(child, "name");
      // Destructuring declarators are passed over: `const { x } = o, y = 1` is named "y", and with
      // patterns alone the result is the node kind.
      if (!name || node_kind(*name) != "identifier") continue;
      if (found) joined += ", ";
      joined += text_or_empty(*name, text);
      found = true;
    }
    if (found) return std::string(first_chars(joined, kScriptIdentityChars));
  }
  return std::string(kind);
}

std::vector<SourceUnit> extract_script_units(std::string_view text, const SyntaxTree& tree,
                                             const ScriptUnitKinds& kinds) {
  // One cursor for the whole walk: a list of children per node would cost an allocation per node.
  const TSNode root = tree.root();
  std::vector<TSNode> methods;
  std::vector<TSNode> stack{root};
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  // `taken` counts the nodes popped, the root included. At the limit the nodes still on the stack
  // are dropped, and methods under them are missing from the result.
  for (std::size_t taken = 1; !stack.empty() && taken <= kScriptMethodWalkNodes; ++taken) {
    TSNode node = stack.back();
    stack.pop_back();
    // A method is still descended into, so one nested in its body is found too and comes after it
    // in the list.
    if (node_kind(node) == "method_definition") methods.push_back(node);
    // Named children in document order: the last one is visited first.
    append_named_children(cursor, node, stack);
  }
  ts_tree_cursor_delete(&cursor);
  return script_units_with_methods(text, tree, kinds, methods);
}

std::vector<SourceUnit> script_units_with_methods(std::string_view text, const SyntaxTree& tree,
                                                  const ScriptUnitKinds& kinds,
                                                  const std::vector<TSNode>& methods) {
  std::vector<SourceUnit> units;
  const TSNode root = tree.root();
  for (TSNode child : named_children(root)) {
    const std::string_view kind = node_kind(child);
    const std::uint64_t start = ts_node_start_byte(child);
    const std::uint64_t end = ts_node_end_byte(child);
    // Only children of the root are looked at, so a directive inside a function body is not seen.
    if (kind == "comment") {
      // Directives are counted outside the unit limit on purpose: a reference directive changes
      // how the whole file compiles, so it is never dropped.
      if (kinds.import_kind == "TS_IMPORT" && is_reference_directive(text_or_empty(child, text))) {
        units.push_back({"TS_DIRECTIVE", "triple-slash-reference", start, end});
      }
      continue;
    }
    // A file with more top-level statements than the limit gets no units at all rather than a
    // catalogue that silently misses its tail.
    if (units.size() >= kScriptUnitLimit) return {};
    units.push_back({std::string(kind == "import_statement" ? kinds.import_kind : kinds.declaration_kind),
                     script_unit_identity(child, text), start, end});
  }
  // Methods until the units reach the limit.
  for (TSNode method : methods) {
    // Unlike the top-level pass, a full list here only cuts the tail: the statements already
    // recorded stay, and the methods the walk met last are left out.
    if (units.size() >= kScriptUnitLimit) break;
    units.push_back({std::string(kinds.method_kind), script_unit_identity(method, text),
                     ts_node_start_byte(method), ts_node_end_byte(method)});
  }
  return units;
}

std::optional<std::string> declared_name(TSNode node, std::string_view text) {
  static constexpr std::array<std::string_view, 4> kDeclaringKinds{
      "function_declaration", "variable_declarator", "required_parameter", "optional_parameter"};
  const std::string_view kind = node_kind(node);
  bool declaring = false;
  for (std::string_view k : kDeclaringKinds) declaring = declaring || kind == k;
  if (!declaring) return std::nullopt;
  // Declarators and functions carry "name", ordinary parameters "pattern". A target that is not a
  // plain identifier, such as `{ id }`, `...rest` or `this`, gives no name.
  auto name = field_child(node, "name");
  if (!name) name = field_child(node, "pattern");
  if (!name || node_kind(*name) != "identifier") return std::nullopt;
  return text_or_empty(*name, text);
}

// Scopes are ignored: a name bound inside a nested function counts like a top-level one, and a
// name bound twice appears once.
std::set<std::string> declared_names(const std::vector<TSNode>& nodes, std::string_view text) {
  std::set<std::string> names;
  for (TSNode node : nodes) {
    if (auto name = declared_name(node, text)) names.insert(std::move(*name));
  }
  return names;
}

}  // namespace kovra::runtime
