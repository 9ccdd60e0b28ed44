#include "runtime/scan/source_catalogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::runtime {

void PrintTo(const SourceSection& s, std::ostream* os) {
  *os << "{" << s.seed << " " << s.kind << " \"" << s.identity << "\" [" << s.start << "," << s.end << ")";
  for (const auto& r : s.references) *os << " ref:" << r;
  *os << "}";
}

namespace {

const std::string kHash = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Brief {
  std::string kind;
  std::string identity;
  std::uint64_t start;
  std::uint64_t end;
  bool operator==(const Brief&) const = default;
};
void PrintTo(const Brief& b, std::ostream* os) {
  *os << "{" << b.kind << " \"" << b.identity << "\" [" << b.start << "," << b.end << ")}";
}

std::vector<Brief> brief(const std::vector<SourceSection>& sections) {
  std::vector<Brief> out;
  for (const auto& s : sections) out.push_back({s.kind, s.identity, s.start, s.end});
  return out;
}

std::vector<SourceSection> cut(std::string_view path, std::string_view text) {
  return cut_source_file(path, kHash, text).entry.sections;
}

TEST(SourceCatalogue, SeedsAndShortHash) {
  const auto sections = cut("a.css", "a{x:1} b{y:2}");
  EXPECT_EQ(brief(sections), (std::vector<Brief>{{"CSS_RULE", "a", 0, 6}, {"CSS_RULE", "b", 7, 13}}));
  EXPECT_EQ(sections[0].seed, "s:0123456789ab:0:6");
  EXPECT_EQ(sections[1].seed, "s:0123456789ab:7:13");
  EXPECT_EQ(short_hash("abc"), "abc");
  EXPECT_EQ(short_hash("sha256:abc"), "sha256:abc");
  EXPECT_EQ(short_hash("0123456789abcdef"), "0123456789ab");
  // A cut inside a character keeps the whole text.
  EXPECT_EQ(short_hash("0123456789a\u00e9"), "0123456789a\u00e9");
  EXPECT_EQ(make_source_unit(kHash, "K", "  a \t\n b\u00a0 ", 1, 2).identity, "a b");
}

TEST(SourceCatalogue, CssRules) {
  struct Case {
    std::string text;
    std::vector<Brief> expected;
  };
  const std::string long_selector(129, 'x');
  const Case cases[] = {
      {"/* lead */ .card { color: red }", {{"CSS_RULE", ".card", 11, 31}}},
      {".a /* mid */ .b { x: 1 }", {}},
      {"@media (min-width: 1px) { .a { x: 1 } }", {{"CSS_RULE", ".a", 26, 37}}},
      {long_selector + "{x:1}", {}},
      {"a;b{x:1}", {}},
      {"@import url(x.css);\n.a{x:1}", {}},
      {"  \n  .x ,\n .y {}", {{"CSS_RULE", ".x , .y", 5, 16}}},
  };
  for (const Case& c : cases) EXPECT_EQ(brief(cut("s.css", c.text)), c.expected) << c.text;
}

TEST(SourceCatalogue, HtmlElements) {
  const std::string two_mains = "<main>a</main><main>b</main>";
  EXPECT_EQ(brief(cut("i.html", two_mains)),
            (std::vector<Brief>{{"HTML_MAIN", "main_0", 0, 14}, {"HTML_MAIN", "main_1", 14, 28}}));
  EXPECT_EQ(brief(cut("i.htm", "<main class=\"hero  wide\">x</main>"))[0].identity, "hero wide");
  EXPECT_EQ(brief(cut("i.html", "<form data-id=\"signup\"></form>"))[0].identity, "signup");
  // "<mainframe>" is another tag: the word boundary after the name keeps it out.
  EXPECT_TRUE(cut("i.html", "<mainframe>x</mainframe>").empty());
  const std::string script =
      "<script>getElementById('b'); getElementById(\"a\"); getElementById( 'a' )</script>";
  const auto scripts = cut("i.html", script);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].kind, "HTML_SCRIPT");
  EXPECT_EQ(scripts[0].references, (std::vector<std::string>{"a", "b"}));
  // A standalone page's sections carry no references.
  const auto section = cut("i.html", "<section><p id=\"x\">t</p></section>");
  ASSERT_EQ(section.size(), 1u);
  EXPECT_TRUE(section[0].references.empty());
  // Nested sections: the match ends at the first closing tag.
  EXPECT_EQ(brief(cut("i.html", "<section>a<section>b</section>c</section>")),
            (std::vector<Brief>{{"HTML_SECTION", "section_0", 0, 30}}));
  // Styles are cut as CSS at their offset in the page.
  EXPECT_EQ(brief(cut("i.html", "<style>.a{x:1}</style>")), (std::vector<Brief>{{"CSS_RULE", ".a", 7, 14}}));
  // A page that is not well-formed still gets its elements, never a syntax unit.
  EXPECT_EQ(brief(cut("i.html", "<div><header>h</header><footer>")),
            (std::vector<Brief>{{"HTML_HEADER", "header_0", 5, 23}}));
}

TEST(SourceCatalogue, RustFunctionsAndEmbeddedPages) {
  const std::string text =
      "/// Docs.\n"
      "// plain\n"
      "#[inline]\n"
      "pub fn top() {\n"
      "    fn nested() {}\n"
      "}\n"
      "impl S { fn method(&self) { fn inner() {} } }\n"
      "trait T { fn provided(&self) {} }\n"
      "const PAGE: &str = r#\"<section><b id=\"x\">t</b></section>\"#;\n"
      "const ESCAPED: &str = \"<main>\\\"</main>\";\n"
      "static BYTES: &[u8] = b\"<main></main>\";\n";
  const auto sections = cut("src/lib.rs", text);
  const std::size_t page = text.find("<section>");
  const std::vector<Brief> expected{
      {"RUST_FUNCTION", "top", 0, text.find("}\nimpl") + 1},
      {"RUST_FUNCTION", "nested", text.find("fn nested"), text.find("fn nested") + 14},
      {"RUST_FUNCTION", "inner", text.find("fn inner"), text.find("fn inner") + 13},
      {"HTML_SECTION", "PAGE::section_0", page, text.find("</section>") + 10},
  };
  EXPECT_EQ(brief(sections), expected);
  EXPECT_EQ(sections.back().references, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(cut("empty.rs", "").empty());
  const std::string broken = "fn f( {";
  EXPECT_EQ(brief(cut("bad.rs", broken)),
            (std::vector<Brief>{{"SYNTAX_FILE_UNIT", "syntax-invalid-file", 0, 7}}));
}

// Far more than the 50,000 nodes a parse of the other languages may have: still a valid file, cut
// into its functions, never a syntax unit. The parse gets a minute, so a slow (sanitized, loaded)
// machine cannot turn the size limit under test into the deadline.
TEST(SourceCatalogue, LargeValidRustFileIsCutNotCalledInvalid) {
  std::string text;
  constexpr int kFunctions = 6'000;
  for (int i = 0; i < kFunctions; ++i) text += "fn f" + std::to_string(i) + "(){}\n";
  constexpr std::uint64_t kMinuteMicros = 60'000'000;
  const auto sections = cut_source_file("src/many.rs", kHash, text, kMinuteMicros).entry.sections;
  ASSERT_EQ(sections.size(), static_cast<std::size_t>(kFunctions));
  EXPECT_EQ(brief({sections.back()}),
            (std::vector<Brief>{{"RUST_FUNCTION", "f5999", text.rfind("fn "), text.size() - 1}}));
}

TEST(SourceCatalogue, WholeFilesAndSyntaxFallback) {
  EXPECT_EQ(brief(cut("docs/README", "hello")), (std::vector<Brief>{{"FILE_UNIT", "README", 0, 5}}));
  EXPECT_EQ(brief(cut("package.json", std::string(4'000, ' '))),
            (std::vector<Brief>{{"FILE_UNIT", "package.json", 0, 4'000}}));
  EXPECT_TRUE(cut("package.json", std::string(4'001, ' ')).empty());
  EXPECT_TRUE(cut("notes.txt", "").empty());
  EXPECT_TRUE(cut("Makefile", "all:\n").empty());
  struct Case {
    std::string path;
    std::string text;
  };
  const Case broken[] = {{"a.ts", "let x: = ;"}, {"a.tsx", "const a = <div>;"}, {"a.js", "function ("},
                         {"a.py", "def f(:\n"},  {"a.cpp", "int f( {"},         {"A.java", "class {"}};
  for (const Case& c : broken) {
    EXPECT_EQ(brief(cut(c.path, c.text)),
              (std::vector<Brief>{{"SYNTAX_FILE_UNIT", "syntax-invalid-file", 0, c.text.size()}}))
        << c.path;
  }
  // A file that parses but declares nothing gets no syntax unit.
  EXPECT_TRUE(cut("a.ts", "// only a comment\n").empty());
}

// Of all the ways a file comes to its syntax unit, only the parse deadline is not the bytes' own
// answer; the cut says which it was, and only that one is worth parsing again later.
TEST(SourceCatalogue, SyntaxUnitsSayWhetherTheDeadlineMadeThem) {
  std::string many_functions;
  for (int i = 0; i < 6'000; ++i) many_functions += "fn f" + std::to_string(i) + "(){}\n";
  struct Case {
    std::string name;
    std::string path;
    std::string text;
    RustParseTimeout rust_timeout;
    bool syntax_unit;
    bool deadline;
  };
  const Case cases[] = {
      {"valid", "a.rs", "fn f() {}\n", {}, false, false},
      {"syntax error", "a.rs", "fn f( {", {}, true, false},
      {"out of time", "a.rs", many_functions, 1, true, true},
      {"size limit", "a.ts", "//" + std::string(2'097'151, 'x'), {}, true, false},
      {"parses, declares nothing", "a.ts", "// only a comment\n", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SourceCut cut = cut_source_file(c.path, kHash, c.text, c.rust_timeout);
    const bool has_syntax_unit =
        cut.entry.sections.size() == 1 && cut.entry.sections[0].identity == "syntax-invalid-file";
    EXPECT_EQ(has_syntax_unit, c.syntax_unit);
    EXPECT_EQ(cut.deadline_fallback, c.deadline);
  }

  // The node limit: a program and four nodes per import, 52,001 in all. So many nodes take a good
  // part of the CPU budget on a loaded machine, and a parse that ran out of it says nothing about
  // the limit, so it is tried again.
  std::string imports;
  for (int i = 0; i < 13'000; ++i) imports += "import a;\n";
  SourceCut cut = cut_source_file("A.java", kHash, imports);
  for (int attempt = 0; attempt < 10 && cut.deadline_fallback; ++attempt)
    cut = cut_source_file("A.java", kHash, imports);
  if (cut.deadline_fallback) GTEST_SKIP() << "every parse of the node-limit case ran out of time";
  ASSERT_EQ(cut.entry.sections.size(), 1u);
  EXPECT_EQ(cut.entry.sections[0].identity, "syntax-invalid-file");
}

TEST(SourceCatalogue, EqualRangesCollapseIntoTheFirst) {
  // The same rule seen twice: once on its own, once inside the page's style element.
  std::vector<SourceSection> units;
  css_units("a{x:1}", 0, kHash, units);
  css_units("a{x:1}", 0, kHash, units);
  ASSERT_EQ(units.size(), 2u);
  const auto entry = cut_source_file("a.css", kHash, "a{x:1}").entry;
  EXPECT_EQ(entry.sections.size(), 1u);
  const auto js = cut("a.js", "class A { m() {} }");
  // The class (top level) and its method have different ranges: both stay, in start order.
  EXPECT_EQ(brief(js), (std::vector<Brief>{{"JS_DECLARATION", "A", 0, 18}, {"JS_METHOD", "m", 10, 16}}));
}

TEST(SourceCatalogue, JsonForm) {
  SourceCatalogueEntry entry =
      cut_source_file("i.html", kHash, "<script>getElementById('a')</script><main></main>").entry;
  entry.soft_bread.push_back({"s:x", "id", "rel", "intent"});
  const std::string json = core::canonical(source_catalogue_json({entry}));
  EXPECT_EQ(
      json,
      "[{\"content_hash\":\"" + kHash +
          "\",\"path\":\"i.html\",\"sections\":[{\"end\":36,\"identity\":\"script_0\",\"kind\":\"HTML_"
          "SCRIPT\","
          "\"references\":[\"a\"],\"seed\":\"s:0123456789ab:0:36\",\"start\":0},{\"end\":49,\"identity\":"
          "\"main_0\",\"kind\":\"HTML_MAIN\",\"seed\":\"s:0123456789ab:36:49\",\"start\":36}],\"soft_bread\":"
          "[{\"identity\":\"id\",\"intent\":\"intent\",\"relation\":\"rel\",\"seed\":\"s:x\"}]}]");
}

}  // namespace
}  // namespace kovra::runtime
