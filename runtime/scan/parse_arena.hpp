// Memory for the parses of one source file. A parse makes and frees a node, a stack entry or a
// growing array for almost every token, and general-purpose malloc spends a good part of the cut
// of a file on that, and as much again freeing the finished tree node by node. While a ParseScope
// lives on a thread, every tree-sitter allocation on that thread comes from the thread's arena
// instead: a pointer bump, or a block taken from a free list of its size; the scope's end drops all
// of it at once, without visiting a node.
//
// Within a scope parse_bounded parses with a parser made in the arena (the thread's long-lived
// parser keeps its malloc memory), and the trees it returns are dropped with the scope: none of
// them may outlive it. Memory tree-sitter took before the scope (a tree, a parser, a query) is
// recognised by its address and still goes back to malloc.
#pragma once
#include <tree_sitter/api.h>

#include <cstddef>
#include <vector>

namespace kovra::runtime {

class ParseArena {
 public:
  ParseArena() = default;
  ~ParseArena();
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  void* allocate(std::size_t bytes);
  void release(void* block);
  void* resize(void* block, std::size_t bytes);
  bool owns(const void* block) const;
  // Forgets every block, keeping a few chunks for the next file.
  void reset();

  std::size_t chunk_bytes() const;

 private:
  struct Chunk {
    char* data = nullptr;
    std::size_t size = 0;
  };
  static constexpr std::size_t kGrain = 16;
  static constexpr std::size_t kListedMaxBytes = 2'048;  // larger freed blocks wait for reset()

  void* from_chunk(std::size_t capacity);

  std::vector<Chunk> chunks_;  // chunks_[current_] is the one being filled; later ones are spares
  std::size_t current_ = 0;
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  void* free_lists_[kListedMaxBytes / kGrain + 1] = {};
};

class ParseScope {
 public:
  ParseScope();
  ~ParseScope();
  ParseScope(const ParseScope&) = delete;
  ParseScope& operator=(const ParseScope&) = delete;

  // The scope that is open on this thread, or null.
  static ParseScope* current();
  // A parser made in the arena on first use; parse_bounded resets it before each parse.
  TSParser* parser();

 private:
  ParseScope* outer_;
  TSParser* parser_ = nullptr;
};

}  // namespace kovra::runtime
