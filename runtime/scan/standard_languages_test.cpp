/*
 * Runs short source texts through the bounded parsers, the unit cutters, the path table and the
 * Java entry point search, and compares the results with exact units, names or messages. The limit
 * tests build texts that sit on a byte or node limit and then step past it, so a changed limit or
 * order of checks shows up as a different message. Tests that parse very wide trees go through a
 * retry macro, because a slow parse would report a deadline in place of the node limit. The Java
 * entry point tests are driven by a table of labelled cases.
 */
#include "runtime/scan/standard_languages.hpp"

#include "runtime/scan/source_units_printers_test.hpp"
#include "runtime/scan/typescript_review.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::runtime {
namespace {

// Reserves the final size first, so the tens of thousands of appends in the limit tests do not
// regrow the string. A count of zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(StandardLanguages, SizeLimitIsCheckedBeforeParsing) {
  // One long comment line: few nodes, so only the size limit can refuse it.
  std::string python = "#" + std::string(kParserMaxSourceBytes - 1, 'a');
  // "#" plus limit - 1 letters is exactly the limit, and the parsers refuse only sizes greater
  // than it.
  EXPECT_TRUE(parse_standard_source("python", python).has_value());
  python += "a";
  EXPECT_EQ(parse_standard_source("python", python).error(), "Source exceeds parser limit");
  // The size test comes before the language name test.
  EXPECT_EQ(parse_standard_source("rust", python).error(), "Source exceeds parser limit");

  // The comment marker takes two bytes here, hence limit - 2 letters to land exactly on the limit.
  std::string js = "//" + std::string(kParserMaxSourceBytes - 2, 'a');
  EXPECT_TRUE(cut_javascript(js).has_value());
  js += "a";
  EXPECT_EQ(cut_javascript(js).error(), "JavaScript source exceeds parser limit");
}

// The grammar lookup compares case-sensitively with "cpp", "java" and "python". "c++" and "py" are
// aliases in the language table, but the parse functions do not consult that table, so a caller
// has to pass the row name.
TEST(StandardLanguages, OnlyExactLanguageNamesAreParsed) {
  for (std::string_view name : {"c++", "Java", "py", "CPP", ""}) {
    EXPECT_EQ(parse_standard_source(name, "x").error(), "Unsupported parser") << name;
    // "x = 1" would give a unit under "python"; here the list is empty because language_units
    // drops the message and returns no units.
    EXPECT_TRUE(language_units(name, "x = 1").empty()) << name;
  }
}

TEST(StandardLanguages, SyntaxErrorsAreReportedByLanguage) {
  struct Case {
    std::string_view language;
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"python", "def f(:\n  pass\n", "Invalid python syntax"},
      {"cpp", "int f( { return 1; }", "Invalid cpp syntax"},
      {"java", "class A { void f( }", "Invalid java syntax"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_standard_source(c.language, c.text).error(), c.message);
    // A failed parse gives no units at all, not even the whole-file unit that a valid text without
    // matching nodes receives.
    EXPECT_TRUE(language_units(c.language, c.text).empty()) << c.language;
  }
  // The JavaScript message is a fixed constant, while the other languages build theirs from the
  // name they were given, which is why "python" appears there in lower case.
  EXPECT_EQ(cut_javascript("function (").error(), "Invalid JavaScript syntax");
}

TEST(StandardLanguages, JavaScriptRefusesJsx) {
  const std::string text = "const a = 1;\nconst view = <div>hi</div>;\n";
  // The grammar itself accepts JSX, so the parse succeeds and the refusal comes from the tree
  // check, at the first node whose kind starts with "jsx_".
  EXPECT_EQ(cut_javascript(text).error(), "JSX is not supported in JavaScript files");
}

// Matches the lower-case word that both deadline messages share, "JavaScript parsing deadline
// exceeded" and "Parsing deadline exceeded". Being a template, it takes results that hold units,
// trees or class names. The error is read only after the test for a missing value, since reading
// it from a successful result is undefined.
template <typename T>
bool is_deadline(const std::expected<T, std::string>& result) {
  return !result && result.error().find("deadline") != std::string::npos;
}

// A parse that hits its 250 ms deadline on a busy machine says nothing about the node limit, so
// such an attempt is repeated; a machine too busy for any attempt skips the test.
#define KOVRA_WITHOUT_DEADLINE(var, expr)                              \
  auto var = (expr);                                                   \
  for (int attempt = 0; attempt < 10 && is_deadline(var); ++attempt) { \
    var = (expr);                                                      \
  }                                                                    \
  if (is_deadline(var)) GTEST_SKIP() << "every parse ran past its deadline"

TEST(StandardLanguages, TreeSizeLimitCountsEveryNode) {
  // "[1,1,...,1]" has program, statement, array, "[", "]", n numbers and n - 1 commas: 2n + 4 nodes.
  const std::string exact = "[" + repeat("1,", 24'997) + "1]";  // 50,000 nodes
  // 24,998 numbers and as many commas, plus program, statement, array and the two brackets: 49,996
  // + 5 = 50,001, one past the limit.
  const std::string over = "[" + repeat("1,", 24'998) + "]";    // a trailing comma: 50,001
  // The macro declares its variable in the test's own scope, so each use needs a new name. It
  // evaluates the expression once and then up to ten more times, and its skip returns from the
  // test body, leaving the checks below it unrun.
  KOVRA_WITHOUT_DEADLINE(at_limit, cut_javascript(exact));
  EXPECT_TRUE(at_limit.has_value());
  KOVRA_WITHOUT_DEADLINE(past_limit, cut_javascript(over));
  EXPECT_EQ(past_limit.error(), "JavaScript syntax tree exceeds parser limit");
  // module, statement, list, "[", "]", n integers, n - 1 commas and "x", "=", assignment: 2n + 7.
  const std::string python = "x = [" + repeat("1,", 25'000) + "1]";
  // n is 25,001 here, so the tree has 2 * 25,001 + 7 = 50,009 nodes.
  KOVRA_WITHOUT_DEADLINE(python_result, parse_standard_source("python", python));
  EXPECT_EQ(python_result.error(), "Syntax tree exceeds parser limit");
  // The cut counts in the walk that finds its units, with the same limit: a module, a statement and
  // a name per "x" line and five nodes for "x.y" make exactly 50,000; one more line is over.
  const std::string python_at_limit = repeat("x\n", 24'997) + "x.y\n";
  // 1 module + 24,997 * 2 + 5 = 50,000 nodes.
  KOVRA_WITHOUT_DEADLINE(cut_at_limit, cut_language("python", python_at_limit));
  ASSERT_TRUE(cut_at_limit.has_value()) << cut_at_limit.error();
  // A bare name or attribute matches none of the Python rules, so the cut falls back to one unit
  // covering the whole text.
  EXPECT_EQ(*cut_at_limit, (std::vector<SourceUnit>{{"SYNTAX_FILE_UNIT", "python-module", 0, python_at_limit.size()}}));
  // The extra line adds a statement and a name, making 50,002 nodes.
  KOVRA_WITHOUT_DEADLINE(cut_past_limit, cut_language("python", python_at_limit + "x\n"));
  EXPECT_EQ(cut_past_limit.error(), "Syntax tree exceeds parser limit");
}

TEST(StandardLanguages, PythonUnits) {
  using Units = std::vector<SourceUnit>;
  // An assignment has no "name" field, so its name is the unit kind and the start byte.
  EXPECT_EQ(language_units("python", "x = 1"), (Units{{"PY_STATEMENT", "PY_STATEMENT-0", 0, 5}}));
  // The whole-file fallback needs a non-empty text; an empty one parses but has no units.
  EXPECT_TRUE(language_units("python", "").empty());
  const std::string doc = "\"\"\"Only a docstring.\"\"\"\n# and a comment\n";
  EXPECT_EQ(language_units("python", doc), (Units{{"SYNTAX_FILE_UNIT", "python-module", 0, doc.size()}}));

  const std::string text =
      "import os\n"
      "@wrap\n"
      "@other(1)\n"
      "def run(a):\n"
      "    total += a\n"
      "class Box:\n"
      "    def get(self):\n"
      "        return 1\n";
  const Units units = language_units("python", text);
  // A decorated function takes the span of its decorated_definition parent, so the unit starts at
  // the first decorator, not at "def".
  const std::size_t decorated = text.find("@wrap");
  // The span of run stops before the newline that precedes the class, hence run_end - 1 below.
  const std::size_t run_end = text.find("class Box");
  const std::size_t class_start = run_end;
  const std::size_t get_start = text.find("def get");
  // The import statement names its module in its "name" field.
  const Units expected{
      {"PY_IMPORT", "os", 0, 9},
      {"PY_FUNCTION", "run", decorated, run_end - 1},
      {"PY_STATEMENT", "PY_STATEMENT-" + std::to_string(text.find("total")), text.find("total"),
       text.find("total") + 10},
      {"PY_CLASS", "Box", class_start, text.size() - 1},
      {"PY_FUNCTION", "get", get_start, text.size() - 1},
  };
  // Units may nest: the assignment lies inside run, and get inside Box. The tree walk meets later
  // siblings first, so this text order comes from the sort by start, then by end.
  EXPECT_EQ(units, expected);
}

TEST(StandardLanguages, CppUnits) {
  const std::string text =
      "#include <vector>\n"
      "#define LIMIT 4\n"
      "template <typename T> T twice(T v) { return v + v; }\n"
      "int Widget::size() const { return 1; }\n"
      "bool operator==(const A&, const A&) { return true; }\n"
      "Widget::~Widget() {}\n"
      "int& broken() { static int x; return x; }\n";
  const auto units = language_units("cpp", text);
  // Returns the first unit with the name, or null. The pointer leads into units, which must stay
  // unchanged while it is in use; the ASSERT lines stop the test before a null one is read.
  auto find = [&](std::string_view name) -> const SourceUnit* {
    for (const auto& unit : units) {
      if (unit.name == name) return &unit;
    }
    return nullptr;
  };
  // An include has no "name" field, so it is named by its kind and start byte, 0 for the first
  // line.
  ASSERT_NE(find("CPP_INCLUDE-0"), nullptr);
  EXPECT_EQ(find("CPP_INCLUDE-0")->kind, "CPP_INCLUDE");
  ASSERT_NE(find("LIMIT"), nullptr);
  EXPECT_EQ(find("LIMIT")->kind, "CPP_DECLARATION");
  ASSERT_NE(find("twice"), nullptr);
  // The function sits directly under a template_declaration, so its span is widened to include the
  // template header.
  EXPECT_EQ(find("twice")->start, text.find("template"));
  EXPECT_EQ(find("twice")->kind, "CPP_FUNCTION");
  // A function definition has no "name" field; the name is found by following "declarator" fields
  // down to a qualified name or operator name, whose text is kept whole, scope included.
  EXPECT_NE(find("Widget::size"), nullptr);
  EXPECT_NE(find("operator=="), nullptr);
  EXPECT_NE(find("Widget::~Widget"), nullptr);
  // A reference declarator keeps its function declarator outside the "declarator" field.
  EXPECT_EQ(find("broken"), nullptr);
  // Compares neighbours with "less or equal" because the sort allows equal starts and then orders
  // by end.
  for (std::size_t i = 1; i < units.size(); ++i) EXPECT_LE(units[i - 1].start, units[i].start);
}

TEST(StandardLanguages, JavaUnits) {
  // One byte over kSourceUnitNameMaxBytes (128), so this method is left out of the units while its
  // neighbours remain.
  const std::string long_name(129, 'm');
  const std::string text =
      "package a.b;\nimport java.util.List;\nclass Outer {\n  class Inner { void run() {} }\n  void " +
      long_name + "() {}\n}\n";
  const auto units = language_units("java", text);
  std::vector<std::string> names;
  // Offsets are checked just through the generated names: "package a.b;" and its newline take 13
  // bytes, so the import is JAVA_IMPORT-13. The package line has the import kind too.
  for (const auto& unit : units) names.push_back(unit.kind + " " + unit.name);
  const std::vector<std::string> expected{"JAVA_IMPORT JAVA_IMPORT-0", "JAVA_IMPORT JAVA_IMPORT-13",
                                          "JAVA_TYPE Outer", "JAVA_TYPE Inner", "JAVA_METHOD run"};
  EXPECT_EQ(names, expected);
}

TEST(StandardLanguages, JavaScriptUnitsUseTheSharedWalker) {
  const std::string text = "import x from 'y';\nexport function load() {}\nclass A { m() {} }\n";
  const auto cut = cut_javascript(text);
  ASSERT_TRUE(cut.has_value()) << cut.error();
  const std::vector<SourceUnit>& units = *cut;
  // Stops the test on a wrong count, so the indexing below stays in range.
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].kind, "JS_IMPORT");
  EXPECT_EQ(units[1].kind, "JS_DECLARATION");
  EXPECT_EQ(units[1].name, "load");
  EXPECT_EQ(units[2].name, "A");
  EXPECT_EQ(units[3].kind, "JS_METHOD");
  EXPECT_EQ(units[3].name, "m");
}

// The cut gathers methods in the walk that checks the tree; it finds what the shared walker finds on
// its own, methods of nested classes, object literals and class expressions included, in its order.
TEST(StandardLanguages, JavaScriptCutFindsWhatTheSharedWalkerFinds) {
  const std::string text =
      "class A { m() {} static s() { return class { inner() {} }; } }\n"
      "const o = { get g() { return 1; }, f() { class B { b() {} } } };\n"
      "export default function wrap() { return { w() {} }; }\n";
  auto tree = parse_javascript(text);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  // Reference result: the shared walker searches for methods itself, on a tree that has passed the
  // same size and JSX checks.
  const auto walked = extract_script_units(text, *tree, kJavaScriptUnitKinds);
  auto cut = cut_javascript(text);
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(*cut, walked);
  std::vector<std::string> methods;
  for (const SourceUnit& unit : walked) {
    if (unit.kind == "JS_METHOD") methods.push_back(unit.name);
  }
  // Methods come in walk order, not text order. The walk takes the most recently pushed node, so
  // later siblings go first and a node's children follow it at once: w from the last statement,
  // then f with its nested b before g, then s with its nested inner before m.
  EXPECT_EQ(methods, (std::vector<std::string>{"w", "f", "b", "g", "s", "inner", "m"}));
}

TEST(StandardLanguages, SpecialFileKind) {
  struct Case {
    std::string_view path;
    std::string_view language;  // empty: none
  };
  // Special names must match the whole last component, so "README.md" gets its row through "md"
  // and "licence" gets none. In ".env" the text after the dot counts as an extension, which no row
  // lists. In "dir.rs/file" the dot belongs to a directory and is ignored.
  const Case cases[] = {
      {"docs/README", "project-text"},
      {"LICENSE", "project-text"},
      {"Dockerfile", "project-text"},
      {"a\\b\\.gitignore", "project-text"},
      {"Cargo.lock", "project-text"},
      {"README.md", "project-text"},
      {"src/Main.HPP", "cpp"},
      {"app.MJS", "javascript"},
      {"x.tsx", "tsx"},
      {"x.cts", "typescript"},
      {"pic.svg", "svg"},
      {"main.rs", "rust"},
      {"Makefile", ""},
      {"licence", ""},
      {".env", ""},
      {"a.abcdefghijklmnop", ""},  // 16-byte extension
      {"a.abcdefghijklmno", ""},   // 15 bytes, but no row lists it
      {"dir.rs/file", ""},
  };
  for (const Case& c : cases) {
    const LanguageRow* row = special_file_kind(c.path);
    if (c.language.empty()) {
      EXPECT_EQ(row, nullptr) << c.path;
    } else {
      ASSERT_NE(row, nullptr) << c.path;
      EXPECT_EQ(row->name, c.language) << c.path;
    }
  }
}

// One row of the table below. The label is printed on failure, and classes is not looked at when
// error is set.
struct JavaMainCase {
  std::string_view label;
  std::string text;
  std::vector<std::string> classes;
  std::string_view error;  // empty: the list is expected
};

// Wraps a method header in a public class Main with an empty method body, so such cases differ in
// the header alone.
std::string main_class(std::string_view header) {
  return "public class Main {\n  " + std::string(header) + " {}\n}\n";
}

TEST(JavaMainClasses, FindsTopLevelRunnableMains) {
  using V = std::vector<std::string>;
  // Parameter lists are compared with white space removed: "( String [ ]\n  args )" becomes
  // "(String[]args)" and matches, while "final String[] args" becomes "finalString[]args" and
  // fails because it does not start with "String". The enum gives nothing because its methods sit
  // one level below the enum body, in a node of their own. In the annotated package the
  // declaration text starts with "@Deprecated", so the keyword is not stripped and the first
  // dotted piece is no identifier.
  const JavaMainCase cases[] = {
      {"package", "package com.example.app;\n" + main_class("public static void main(String[] args)"),
       V{"com.example.app.Main"}, ""},
      {"no package", main_class("public static void main(String[] args)"), V{"Main"}, ""},
      {"varargs", main_class("public static void main(String... args)"), V{"Main"}, ""},
      {"qualified String", main_class("public static void main(java.lang.String[] a)"), V{"Main"}, ""},
      {"white space in parameters", main_class("public static void main( String [ ]\n  args )"), V{"Main"},
       ""},
      {"modifier order and extras",
       main_class("@SuppressWarnings(\"x\") final static public void main(String[] $a1)"), V{"Main"}, ""},
      {"final parameter", main_class("static public final void main(final String[] args)"), V{}, ""},
      {"C-style array", main_class("public static void main(String args[])"), V{}, ""},
      {"not static", main_class("public void main(String[] args)"), V{}, ""},
      {"not public", main_class("static void main(String[] args)"), V{}, ""},
      {"returns int", "public class Main { public static int main(String[] a) { return 0; } }", V{}, ""},
      {"no parameter", main_class("public static void main()"), V{}, ""},
      {"two parameters", main_class("public static void main(String[] a, int b)"), V{}, ""},
      {"other name", main_class("public static void run(String[] args)"), V{}, ""},
      {"generic String", main_class("public static void main(List<String>[] args)"), V{}, ""},
      {"non-ASCII parameter name", main_class("public static void main(String[] größe)"), V{}, ""},
      {"interface", "interface Main { public static void main(String[] a) {} }", V{}, ""},
      {"nested class", "class Outer { static class Inner { public static void main(String[] a) {} } }", V{},
       ""},
      {"enum", "enum E { A; public static void main(String[] a) {} }", V{}, ""},
      {"record", "record R(int x) { public static void main(String[] a) {} }", V{"R"}, ""},
      {"two classes in file order",
       "package p;\nclass B { public static void main(String[] a) {} }\n"
       "class A { public static void main(String... a) {} }\n",
       V{"p.B", "p.A"}, ""},
      {"overload beside the entry point",
       "class M { public static void main(int x) {} public static void main(String[] a) {} }", V{"M"}, ""},
      {"Unicode names", "package straße.x;\nclass Größe { public static void main(String[] a) {} }",
       V{"straße.x.Größe"}, ""},
      {"no class", "package a;\nimport java.util.List;\n", V{}, ""},
      {"empty file", "", V{}, ""},
      {"white space in package",
       "package com.example . app;\n" + main_class("public static void main(String[] a)"), V{},
       "Unsupported Java package identifier"},
      {"comment in package", "package a./*x*/b;\nclass M {}\n", V{}, "Unsupported Java package identifier"},
      {"annotated package", "@Deprecated package a.b;\nclass M {}\n", V{},
       "Unsupported Java package identifier"},
      {"syntax error", "public class Main { public static void main(String[] a) {", V{},
       "Invalid java syntax"},
  };
  for (const JavaMainCase& c : cases) {
    const auto found = java_main_classes(c.text);
    if (c.error.empty()) {
      // The streamed error is evaluated only when the assertion fails, that is, when there is an
      // error to read.
      ASSERT_TRUE(found.has_value()) << c.label << ": " << found.error();
      EXPECT_EQ(*found, c.classes) << c.label;
    } else {
      ASSERT_FALSE(found.has_value()) << c.label;
      EXPECT_EQ(found.error(), c.error) << c.label;
    }
  }
}

TEST(JavaMainClasses, ParserLimitsPassThrough) {
  // Two slashes plus a full limit of letters: two bytes too many.
  const std::string huge = "//" + std::string(kParserMaxSourceBytes, 'a');
  EXPECT_EQ(java_main_classes(huge).error(), "Source exceeds parser limit");
  // Empty statements: each ";" is a node, so the text stays small while the tree passes the limit.
  const std::string wide = "class M { void f() {" + repeat(";", kParserMaxNodes) + "} }";
  // The semicolons alone reach the node limit, and the class and method around them push the count
  // past it.
  KOVRA_WITHOUT_DEADLINE(over, java_main_classes(wide));
  EXPECT_EQ(over.error(), "Syntax tree exceeds parser limit");
}

TEST(JavaMainClasses, OnlyTheFirstPackageCounts) {
  // Not valid Java, but the parser accepts it; the first declaration names the package.
  const auto found =
      java_main_classes("package a;\npackage b.c;\nclass M { public static void main(String[] x) {} }");
  ASSERT_TRUE(found.has_value()) << found.error();
  // The search for a package returns at the first declaration, so "b.c" has no effect on the name.
  EXPECT_EQ(*found, std::vector<std::string>{"a.M"});
}

TEST(JavaMainClasses, Identifiers) {
  // Numbers such as "²" and "٣" are accepted after the first character but do not make a valid
  // start. "Ⅻ" may come first because Unicode counts it as Alphabetic. Keywords pass, since just
  // the characters are tested. "\xc3" begins a two-byte sequence that never finishes, so it is
  // refused as invalid UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"$value", true}, {"_", true},     {"Straße", true}, {"x²", true},     {"Ⅻx", true},
      {"a٣", true},     {"class", true}, {"", false},      {"2x", false},    {"a-b", false},
      {"a b", false},   {"²x", false},   {"a.b", false},   {"a\xc3", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_java_identifier(text), valid) << text;
}

}  // namespace
}  // namespace kovra::runtime
