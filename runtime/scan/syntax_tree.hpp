// The bounded tree-sitter parse that every source reader of the runtime shares: one parser per
// thread, reset for every text, a size limit checked before the parser is touched, and a deadline
// in the parsing thread's CPU time, so a hostile or huge file costs a known amount of work, and the
// same bytes give the same result however loaded the machine is.
#pragma once
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kovra::runtime {

inline constexpr std::size_t kParserMaxSourceBytes = 2'097'152;
inline constexpr std::uint64_t kParseTimeoutMicros = 250'000;
inline constexpr std::size_t kParserMaxNodes = 50'000;

// One unit of a source text: a typed, named byte range. The TypeScript walker calls the name its
// identity; it is the same field.
struct SourceUnit {
  std::string kind;
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const SourceUnit&) const = default;
};

// Owns a parsed tree; move-only. A tree made in a ParseScope (parse_arena.hpp) belongs to the
// scope's arena, which drops it whole: deleting it would only visit every node to free it.
class SyntaxTree {
 public:
  explicit SyntaxTree(TSTree* tree, bool dropped_with_scope = false) noexcept
      : tree_(tree), dropped_with_scope_(dropped_with_scope) {}
  SyntaxTree(SyntaxTree&& other) noexcept
      : tree_(std::exchange(other.tree_, nullptr)), dropped_with_scope_(other.dropped_with_scope_) {}
  SyntaxTree& operator=(SyntaxTree&& other) noexcept {
    if (this != &other) {
      reset();
      tree_ = std::exchange(other.tree_, nullptr);
      dropped_with_scope_ = other.dropped_with_scope_;
    }
    return *this;
  }
  SyntaxTree(const SyntaxTree&) = delete;
  SyntaxTree& operator=(const SyntaxTree&) = delete;
  ~SyntaxTree() { reset(); }

  TSNode root() const { return ts_tree_root_node(tree_); }
  const TSTree* get() const { return tree_; }

 private:
  void reset() noexcept {
    if (tree_ != nullptr && !dropped_with_scope_) ts_tree_delete(tree_);
    tree_ = nullptr;
  }
  TSTree* tree_;
  bool dropped_with_scope_;
};

// The messages a parse failure reports; each language family words them its own way.
struct ParseMessages {
  std::string_view too_large;
  std::string_view unavailable;
  std::string_view deadline;
  std::string_view invalid;
};

// Steps shared by every grammar: refuse text over kParserMaxSourceBytes, reset this thread's
// parser and give it the grammar (a grammar whose ABI the library refuses is "unavailable"), parse
// from scratch under the deadline (kParseTimeoutMicros of this thread's CPU time unless a caller
// that must not depend on the machine's speed, such as a test, passes its own), and refuse a tree
// whose root reports an error or missing node.
std::expected<SyntaxTree, std::string> parse_bounded(std::string_view text, const TSLanguage* language,
                                                     const ParseMessages& messages,
                                                     std::uint64_t timeout_micros = kParseTimeoutMicros);

// True for the deadline message of any language family ("... deadline exceeded"): the one parse
// failure that says nothing about the bytes, so the only one worth trying again.
bool is_parse_deadline_failure(std::string_view message);

// The text of a byte range, or nullopt when the range is reversed, runs past the end or does not
// start and end on character boundaries.
std::optional<std::string_view> range_text(std::string_view text, std::uint32_t start, std::uint32_t end);
inline std::optional<std::string_view> node_text(TSNode node, std::string_view text) {
  return range_text(text, ts_node_start_byte(node), ts_node_end_byte(node));
}

// The child in a named field, or nullopt.
std::optional<TSNode> field_child(TSNode node, std::string_view field);

inline std::string_view node_kind(TSNode node) { return ts_node_type(node); }

}  // namespace kovra::runtime
