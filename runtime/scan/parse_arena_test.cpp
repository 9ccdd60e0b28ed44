#include "runtime/scan/parse_arena.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kovra/ts_languages.h"
#include "runtime/scan/source_catalogue.hpp"
#include "runtime/scan/syntax_tree.hpp"

namespace kovra::runtime {
namespace {

constexpr ParseMessages kMessages{"too large", "unavailable", "deadline", "invalid"};
constexpr std::uint64_t kNoDeadline = 60'000'000;

std::string python_source(int functions) {
  std::string text;
  for (int i = 0; i < functions; ++i) {
    text += "def f" + std::to_string(i) +
            "(a, b=2):\n    total = a + b\n    return [x * total for x in range(a)]\n\n";
  }
  return text;
}

// The text of every node, depth first: two trees of the same bytes must give the same walk.
std::vector<std::string> node_kinds(const SyntaxTree& tree) {
  std::vector<std::string> kinds;
  TSTreeCursor cursor = ts_tree_cursor_new(tree.root());
  for (bool more = true; more;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    kinds.push_back(std::string(ts_node_type(node)) + "@" + std::to_string(ts_node_start_byte(node)));
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  return kinds;
}

TEST(ParseArena, BlocksKeepTheirBytesThroughGrowthReuseAndReset) {
  ParseArena arena;
  // Blocks of every size class and beyond, each filled with its own byte.
  std::vector<std::pair<unsigned char*, std::size_t>> blocks;
  for (std::size_t size : {1u, 15u, 16u, 17u, 100u, 2'048u, 2'049u, 70'000u, 3u << 20}) {
    auto* block = static_cast<unsigned char*>(arena.allocate(size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u) << size;
    EXPECT_TRUE(arena.owns(block));
    std::memset(block, static_cast<int>(blocks.size() + 1), size);
    blocks.emplace_back(block, size);
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto [block, size] = blocks[i];
    for (std::size_t at : {std::size_t{0}, size - 1}) EXPECT_EQ(block[at], i + 1) << size;
  }
  // Growing keeps the old bytes, whether the block grows in place (the last one made) or moves.
  auto* grown = static_cast<unsigned char*>(arena.resize(blocks[2].first, 5'000));
  EXPECT_EQ(grown[0], 3);
  EXPECT_EQ(grown[15], 3);
  auto* last = static_cast<unsigned char*>(arena.allocate(40));
  std::memset(last, 9, 40);
  auto* in_place = static_cast<unsigned char*>(arena.resize(last, 4'000));
  EXPECT_EQ(in_place, last);
  EXPECT_EQ(in_place[39], 9);
  // A freed block of a listed size is the next block of that size.
  arena.release(blocks[4].first);
  EXPECT_EQ(arena.allocate(100), blocks[4].first);
  int outside = 0;
  EXPECT_FALSE(arena.owns(&outside));
  arena.reset();
  EXPECT_NE(arena.allocate(64), nullptr);
}

TEST(ParseArena, TreesInsideAScopeMatchTreesOutsideAndOutsideTreesSurviveIt) {
  const std::string text = python_source(300);
  auto before = parse_bounded(text, tree_sitter_python(), kMessages, kNoDeadline);
  ASSERT_TRUE(before.has_value());
  const auto expected = node_kinds(*before);
  {
    const ParseScope scope;
    auto inside = parse_bounded(text, tree_sitter_python(), kMessages, kNoDeadline);
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(node_kinds(*inside), expected);
    {
      // A scope inside a scope shares the outer one's memory: its end must not drop the outer tree.
      const ParseScope nested;
      auto again = parse_bounded(text, tree_sitter_python(), kMessages, kNoDeadline);
      ASSERT_TRUE(again.has_value());
    }
    EXPECT_EQ(node_kinds(*inside), expected);
    // A tree made before the scope is freed to malloc while the scope is open.
    before = parse_bounded("x = 1\n", tree_sitter_python(), kMessages, kNoDeadline);
    ASSERT_TRUE(before.has_value());
  }
  // The thread's own parser and trees made outside any scope are untouched by the scope's end.
  EXPECT_EQ(node_kinds(*before).size(),
            node_kinds(*parse_bounded("x = 1\n", tree_sitter_python(), kMessages)).size());
  auto after = parse_bounded(text, tree_sitter_python(), kMessages, kNoDeadline);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(node_kinds(*after), expected);
}

TEST(ParseArena, FilesCutOneAfterAnotherGiveTheirOwnUnits) {
  // Each cut reuses the memory of the one before: a file must not see anything of another.
  const std::vector<std::pair<std::string, std::string>> files{
      {"a.py", python_source(40)},
      {"b.rs", "fn alpha() {}\nfn beta(x: i32) -> i32 { x }\n"},
      {"c.py", "def broken(:\n"},
      {"d.ts", "export function f(a: number) { return a; }\nclass K { m() {} }\n"},
      {"e.py", python_source(3)},
  };
  std::vector<SourceCatalogueEntry> first;
  for (const auto& [path, text] : files)
    first.push_back(cut_source_file(path, "sha256:0123456789abcdef", text).entry);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = files.size(); i-- > 0;) {
      EXPECT_EQ(cut_source_file(files[i].first, "sha256:0123456789abcdef", files[i].second).entry, first[i])
          << files[i].first;
    }
  }
  EXPECT_EQ(first[2].sections.size(), 1u);
  EXPECT_EQ(first[2].sections[0].identity, "syntax-invalid-file");
  EXPECT_EQ(first[1].sections.size(), 2u);
}

}  // namespace
}  // namespace kovra::runtime
