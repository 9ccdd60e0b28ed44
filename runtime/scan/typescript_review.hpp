// TypeScript and TSX sources: the bounded parse, the syntax check, the cutting of a file into
// source units (imports, top-level declarations, methods, triple-slash reference directives) with
// the walker that JavaScript shares, and the names a file binds itself, which the call review uses
// to leave out calls that may reach a local binding instead of an import.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/scan/syntax_tree.hpp"

namespace kovra::runtime {

inline constexpr std::size_t kScriptUnitLimit = 2'048;
inline constexpr std::size_t kScriptMethodWalkNodes = 50'000;
inline constexpr std::size_t kScriptIdentityChars = 160;

// The three unit kinds a caller of the shared walker asks for.
struct ScriptUnitKinds {
  std::string_view import_kind;
  std::string_view declaration_kind;
  std::string_view method_kind;
};
inline constexpr ScriptUnitKinds kTypeScriptUnitKinds{"TS_IMPORT", "TS_DECLARATION", "TS_METHOD"};
inline constexpr ScriptUnitKinds kJavaScriptUnitKinds{"JS_IMPORT", "JS_DECLARATION", "JS_METHOD"};

// A tree of the text under the TSX grammar (tsx set) or the TypeScript grammar, or one of
// "TypeScript source exceeds parser limit", "TypeScript parser unavailable",
// "TypeScript parsing deadline exceeded", "Invalid TypeScript syntax".
std::expected<SyntaxTree, std::string> parse_typescript(std::string_view text, bool tsx);

// The units of a file, or the parse message when it does not parse.
std::expected<std::vector<SourceUnit>, std::string> cut_typescript(std::string_view text, bool tsx);

// Top-level units in document order, then methods in the order of the walk (last sibling first).
// `text` must be the text the tree was parsed from.
std::vector<SourceUnit> extract_script_units(std::string_view text, const SyntaxTree& tree,
                                             const ScriptUnitKinds& kinds);

// extract_script_units for a caller that walked the tree already: `methods` are the
// method_definition nodes its method walk (named nodes only, last sibling first, at most
// kScriptMethodWalkNodes of them) meets, in that order.
std::vector<SourceUnit> script_units_with_methods(std::string_view text, const SyntaxTree& tree,
                                                  const ScriptUnitKinds& kinds,
                                                  const std::vector<TSNode>& methods);

std::string script_unit_identity(TSNode node, std::string_view text);

// Names bound by function declarations, variable declarators and parameters; see declared_name.
std::set<std::string> declared_names(const std::vector<TSNode>& nodes, std::string_view text);

// The name one node binds: the identifier in its "name" field (or, without one, its "pattern"
// field) of a function_declaration, variable_declarator, required_parameter or
// optional_parameter. A range that cannot be cut from the text gives the empty name.
std::optional<std::string> declared_name(TSNode node, std::string_view text);

}  // namespace kovra::runtime
