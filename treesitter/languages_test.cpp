/*
 * Parses one short snippet per grammar and requires an error-free tree with content. Each sample
 * pairs a grammar's entry point with source text; the test loads that grammar into a fresh parser,
 * parses the text and inspects the root. A new grammar is covered only once it has a sample here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kovra/ts_languages.h"

namespace {

struct Sample {
  const char* name;
  const TSLanguage* (*language)();
  std::string source;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of raw bytes.
void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

class GrammarTest : public ::testing::TestWithParam<Sample> {};

TEST_P(GrammarTest, ParsesSampleWithoutErrors) {
  const Sample& s = GetParam();
  const TSLanguage* lang = s.language();
  ASSERT_NE(lang, nullptr);
  // ABI 15 grammars need a 0.25 core; an older core refuses them here.
  std::unique_ptr<TSParser, decltype(&ts_parser_delete)> parser(ts_parser_new(), ts_parser_delete);
  ASSERT_TRUE(ts_parser_set_language(parser.get(), lang));
  std::unique_ptr<TSTree, decltype(&ts_tree_delete)> tree(
      ts_parser_parse_string(parser.get(), nullptr, s.source.data(), static_cast<uint32_t>(s.source.size())),
      ts_tree_delete);
  ASSERT_NE(tree, nullptr);
  TSNode root = ts_tree_root_node(tree.get());
  // The flag covers the whole subtree, so checking the root catches an error at any depth.
  EXPECT_FALSE(ts_node_has_error(root)) << ts_node_string(root);
  // An empty tree has no errors either, so at least one named child is required.
  EXPECT_GT(ts_node_named_child_count(root), 0u);
}

// The name becomes the test's suffix, as in .../cpp, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Languages, GrammarTest,
    ::testing::Values(
        Sample{"cpp", tree_sitter_cpp, "#include <vector>\nnamespace a { int f(int x) { return x * 2; } }\n"},
        Sample{"java", tree_sitter_java, "class A { int f(int x) { return x + 1; } }\n"},
        Sample{"javascript", tree_sitter_javascript, "export function f(x) { return `v${x}`; }\n"},
        Sample{"python", tree_sitter_python, "def f(x):\n    return [i for i in range(x)]\n"},
        Sample{"typescript", tree_sitter_typescript,
               "interface P { a: number }\nexport const f = (p: P): number => p.a;\n"},
        Sample{"tsx", tree_sitter_tsx, "export const C = (p: {t: string}) => <div>{p.t}</div>;\n"},
        Sample{"rust", tree_sitter_rust, "fn main() { let v: Vec<u8> = vec![1, 2]; println!(\"{}\", v.len()); }\n"}),
    [](const ::testing::TestParamInfo<Sample>& info) { return std::string(info.param.name); });

}  // namespace
