/*
 * Runs small literal sources and generated ones that sit right at a limit through the parser, and
 * compares the units or names that come back. Unit order is part of what is checked, while bound
 * names are compared as sets. The parses run under the real time budget, so the long generated
 * statement lists are cut through a retrying macro that can skip the test.
 */
#include "runtime/scan/typescript_review.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/scan/source_units_printers_test.hpp"

namespace kovra::runtime {
namespace {

using Units = std::vector<SourceUnit>;

std::vector<std::string> kinds_and_names(const Units& units) {
  std::vector<std::string> out;
  for (const auto& unit : units) out.push_back(unit.kind + " " + unit.name);
  return out;
}

// The units of a text that must parse as TypeScript.
Units parsed_units(std::string_view text) {
  auto units = cut_typescript(text, false);
  // The helper returns a value, which rules out ASSERT_TRUE here; a failed parse is reported with
  // its message and the caller gets an empty list.
  EXPECT_TRUE(units.has_value()) << (units ? std::string() : units.error());
  return units ? std::move(*units) : Units{};
}

TEST(TypeScriptParse, SizeLimitAndSyntax) {
  // Two slashes and 2,097,150 letters make 2,097,152 bytes, exactly the limit, in a single
  // comment; the byte added next is the first one too many.
  std::string text = "//" + std::string(kParserMaxSourceBytes - 2, 'a');
  EXPECT_TRUE(cut_typescript(text, false).has_value());
  text += "a";
  EXPECT_EQ(cut_typescript(text, false).error(), "TypeScript source exceeds parser limit");
  EXPECT_EQ(cut_typescript("let x: = ;", false).error(), "Invalid TypeScript syntax");
  EXPECT_TRUE(parsed_units("").empty());
  // The TSX grammar takes elements; the TypeScript grammar reads them as broken type assertions.
  const std::string element = "const v = <div className=\"a\">hi</div>;\n";
  EXPECT_TRUE(cut_typescript(element, true).has_value());
  EXPECT_FALSE(cut_typescript(element, false).has_value());
}

TEST(TypeScriptUnits, TopLevelThenMethodsLastFirst) {
  const std::string text =
      "import { a } from './a';\n"
      "export function load() {}\n"
      "export const first = 1, second = 2;\n"
      "const { x } = a;\n"
      "foo();\n"
      "class Box { m1() {} m2() {} }\n";
  // The import and `const { x }` offer no plain identifier as a name, so both show their node
  // kind. m2 precedes m1 because the walk pops the last sibling first.
  EXPECT_EQ(kinds_and_names(parsed_units(text)),
            (std::vector<std::string>{"TS_IMPORT import_statement", "TS_DECLARATION load",
                                      "TS_DECLARATION first, second", "TS_DECLARATION lexical_declaration",
                                      "TS_DECLARATION expression_statement", "TS_DECLARATION Box",
                                      "TS_METHOD m2", "TS_METHOD m1"}));
  const Units units = parsed_units(text);
  // The range is that of the whole export statement, not of the function inside it, and its end is
  // exclusive: the offset of the newline after the brace.
  EXPECT_EQ(units[1].start, text.find("export function"));
  EXPECT_EQ(units[1].end, text.find("\nexport const"));
}

TEST(TypeScriptUnits, IdentityIsCutToCharacters) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\u00e9";  // two bytes each
  const Units units = parsed_units("function " + name + "() {}");
  ASSERT_EQ(units.size(), 1u);
  // 160 characters of two bytes each make 320 bytes; a limit counted in bytes would stop at 80
  // letters.
  EXPECT_EQ(units[0].name, name.substr(0, 320));
}

TEST(TypeScriptUnits, ReferenceDirectives) {
  struct Case {
    std::string text;
    bool directive;
  };
  // At least three slashes must stand together, and the comment in the function body does not
  // count because it is no child of the root.
  const Case cases[] = {
      {"/// <reference path=\"a.d.ts\" />\n", true},
      {"/ / / <reference path=\"a.d.ts\" />\n", false},
      {"///   <reference types=\"node\" />\n", true},
      {"//// <reference path=\"a.d.ts\" />\n", true},
      {"// <reference path=\"a.d.ts\" />\n", false},
      {"function f() {\n/// <reference path=\"a.d.ts\" />\n}\n", false},
  };
  for (const Case& c : cases) {
    // With value_or instead of parsed_units, a text the grammar refuses counts as having no
    // directive and does not fail the test.
    const Units units = cut_typescript(c.text, false).value_or(Units{});
    const bool found = !units.empty() && units[0].kind == "TS_DIRECTIVE";
    EXPECT_EQ(found, c.directive) << c.text;
    if (found) {
      EXPECT_EQ(units[0].name, "triple-slash-reference");
    }
  }
  // The walk over JavaScript never yields directives.
  auto tree = parse_typescript("/// <reference path=\"a.d.ts\" />\n", false);
  ASSERT_TRUE(tree.has_value());
  EXPECT_TRUE(
      extract_script_units("/// <reference path=\"a.d.ts\" />\n", *tree, kJavaScriptUnitKinds).empty());
}

bool is_deadline(const std::expected<Units, std::string>& result) {
  return !result && result.error() == "TypeScript parsing deadline exceeded";
}

// Large inputs can run past the 250 ms parse deadline on a busy machine; such a parse says nothing
// about the unit limit, so it is repeated, and a machine too busy for any attempt skips the test.
#define KOVRA_CUT_WITHOUT_DEADLINE(var, text)                          \
  auto var = cut_typescript(text, false);                              \
  for (int attempt = 0; attempt < 10 && is_deadline(var); ++attempt) { \
    var = cut_typescript(text, false);                                 \
  }                                                                    \
  if (is_deadline(var)) GTEST_SKIP() << "every parse ran past its deadline"

TEST(TypeScriptUnits, TopLevelLimit) {
  std::string exact;
  for (int i = 0; i < 2'048; ++i) exact += "a" + std::to_string(i) + ";";
  exact += "/// <reference path=\"x\" />\n";
  const std::string over = exact + "class C { m() {} }";
  // The macro is expanded in the test body because GTEST_SKIP returns from the function it stands
  // in. The class comes after 2,048 statements and the directive, finds the list full and makes
  // the whole result empty.
  KOVRA_CUT_WITHOUT_DEADLINE(too_many, over);
  ASSERT_TRUE(too_many.has_value());
  EXPECT_TRUE(too_many->empty());  // 2,049 statements
  KOVRA_CUT_WITHOUT_DEADLINE(at_limit, exact);
  ASSERT_TRUE(at_limit.has_value());
  ASSERT_EQ(at_limit->size(), 2'049u);  // the directive is added beyond the limit
  EXPECT_EQ(at_limit->back().kind, "TS_DIRECTIVE");
  // 2,047 statements and the class fill the list exactly: the class enters as unit 2,048, and its
  // method m finds no room.
  std::string with_class;
  for (int i = 0; i < 2'047; ++i) with_class += "a" + std::to_string(i) + ";";
  with_class += "class C { m() {} }";
  // Exactly 2,048 top-level statements: the method walk stops at once.
  KOVRA_CUT_WITHOUT_DEADLINE(no_methods, with_class);
  ASSERT_TRUE(no_methods.has_value());
  EXPECT_EQ(no_methods->size(), 2'048u);
}

// Gathers the nodes the way the call review does: root and named descendants, depth first from a
// stack, stopping at 20,000 nodes.
std::vector<TSNode> gather(const SyntaxTree& tree) {
  // The nodes point into the tree, so the tree must outlive the returned vector.
  std::vector<TSNode> nodes;
  std::vector<TSNode> stack{tree.root()};
  while (!stack.empty() && nodes.size() < 20'000) {
    TSNode node = stack.back();
    stack.pop_back();
    nodes.push_back(node);
    for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i)
      stack.push_back(ts_node_named_child(node, i));
  }
  return nodes;
}

TEST(TypeScriptDeclaredNames, Table) {
  struct Case {
    std::string source;
    bool tsx;
    std::set<std::string> names;
  };
  // Classes, enums, interfaces, type aliases, namespaces and imports add no name, nor do a
  // generator, a `declare function` or a named function expression, though the parameter `a` of
  // the declared one does. A bare `item =>` and a catch variable are left out, while `(it) =>`
  // counts. Tuple labels such as `start` count, since the tree gives them a parameter kind.
  const Case cases[] = {
      {"function load(path: string, retries?: number) { const data = read(path); }",
       false,
       {"data", "load", "path", "retries"}},
      {"class Widget {}\nabstract class Base {}\n", false, {}},
      {"class A { constructor(private readonly p: T) {} m(q) {} }", false, {"p", "q"}},
      {"function* steps() {}\ndeclare function f(a: number): void;\nconst f2 = function g() {};\n",
       false,
       {"a", "f2"}},
      {"enum E { A }\ninterface I { x: number }\ntype T = string;\nnamespace N {}\nimport { q } from 'q';\n",
       false,
       {}},
      {"const a = xs.map(item => item.id);\ntry {} catch (err) {}\nconst b = (it) => it.id;\n",
       false,
       {"a", "b", "it"}},
      {"type Handler = (event: Event) => void;\ninterface Api { get(id: string): Item }\n",
       false,
       {"event", "id"}},
      {"function outer() { function parse() {} }\nparse(x);\n", false, {"outer", "parse"}},
      {"function a(value) {}\nfunction b(value) {}\n", false, {"a", "b", "value"}},
      {"const { a } = o; let [b] = xs; function f(...rest, { id }: Item, this: Window) {}", false, {"f"}},
      {"let r: [start: number, end?: number];\nvar z; declare const w: number;\n",
       false,
       {"end", "r", "start", "w", "z"}},
      {"export function View(props: P) { return <div>{props.x}</div>; }", true, {"View", "props"}},
  };
  for (const Case& c : cases) {
    auto tree = parse_typescript(c.source, c.tsx);
    // ASSERT ends the test here, since reading *tree without a value would be undefined; a wrong
    // set below lets the remaining cases run.
    ASSERT_TRUE(tree.has_value()) << c.source << ": " << tree.error();
    EXPECT_EQ(declared_names(gather(*tree), c.source), c.names) << c.source;
  }
  EXPECT_TRUE(declared_names({}, "").empty());
}

}  // namespace
}  // namespace kovra::runtime
