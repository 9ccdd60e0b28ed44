#include "runtime/scan/parse_arena.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kovra::runtime {
namespace {

// A new chunk's size: most files' parses fit in one or two; a larger request gets a chunk of its
// own size.
constexpr std::size_t kChunkBytes = 512 << 10;
// What a thread keeps between files. A parse that needed more gives the rest back at its end.
constexpr std::size_t kKeptBytes = 2 << 20;

// Each block is preceded by its capacity, which keeps blocks 16-byte aligned like malloc's.
constexpr std::size_t kHeaderBytes = 16;

std::size_t& capacity_of(void* block) {
  return *reinterpret_cast<std::size_t*>(static_cast<char*>(block) - kHeaderBytes);
}

// The scope open on this thread and the thread's arena. The arena lives as long as its thread, so
// each file of a scan reuses memory that is already mapped rather than faulting in fresh pages.
// The pointer itself has no destructor: a parser freed at thread exit after the arena (the
// thread's own parser is one) still reads it, as null, and goes to free().
thread_local ParseScope* open_scope = nullptr;
thread_local ParseArena* thread_arena = nullptr;
struct ArenaOwner {
  bool made = false;
  ~ArenaOwner() {
    delete thread_arena;
    thread_arena = nullptr;
  }
};
thread_local ArenaOwner arena_owner;

ParseArena& arena() {
  if (thread_arena == nullptr) {
    arena_owner.made = true;  // the owner is made now, so it ends with the thread
    thread_arena = new ParseArena();
  }
  return *thread_arena;
}

// tree-sitter cannot go on without the memory it asked for: like its own default allocator, this
// one ends the process rather than hand it a null block.
void* or_abort(void* block, std::size_t bytes) {
  if (block == nullptr && bytes > 0) {
    std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes", bytes);
    std::abort();
  }
  return block;
}

// tree-sitter's allocator is one set of process-wide function pointers, installed once. They keep
// no state of their own: each call goes to the arena when a scope is open on the calling thread
// (or, for a block, when the block is the arena's), and to malloc otherwise.
void* dispatch_malloc(std::size_t bytes) {
  return or_abort(open_scope != nullptr ? arena().allocate(bytes) : std::malloc(bytes), bytes);
}

void* dispatch_calloc(std::size_t count, std::size_t size) {
  if (open_scope == nullptr) return or_abort(std::calloc(count, size), count);
  if (size != 0 && count > SIZE_MAX / size) return or_abort(nullptr, count);
  void* block = or_abort(arena().allocate(count * size), count);
  std::memset(block, 0, count * size);
  return block;
}

bool arena_owns(const void* block) { return thread_arena != nullptr && thread_arena->owns(block); }

void* dispatch_realloc(void* block, std::size_t bytes) {
  if (block == nullptr) return dispatch_malloc(bytes);
  return or_abort(arena_owns(block) ? thread_arena->resize(block, bytes) : std::realloc(block, bytes), bytes);
}

void dispatch_free(void* block) {
  if (block == nullptr) return;
  if (arena_owns(block)) {
    thread_arena->release(block);
  } else {
    std::free(block);
  }
}

void install_allocator() {
  static std::once_flag installed;
  std::call_once(installed, [] { ts_set_allocator(dispatch_malloc, dispatch_calloc, dispatch_realloc, dispatch_free); });
}

}  // namespace

ParseArena::~ParseArena() {
  for (const Chunk& chunk : chunks_) std::free(chunk.data);
}

void* ParseArena::from_chunk(std::size_t capacity) {
  const std::size_t needed = capacity + kHeaderBytes;
  while (cursor_ == nullptr || static_cast<std::size_t>(limit_ - cursor_) < needed) {
    if (cursor_ != nullptr) ++current_;
    if (current_ < chunks_.size() && chunks_[current_].size < needed) {
      // A spare too small for this block: the rest of the spares are used first, it later.
      const auto fits = std::find_if(chunks_.begin() + static_cast<std::ptrdiff_t>(current_), chunks_.end(),
                                     [&](const Chunk& chunk) { return chunk.size >= needed; });
      if (fits != chunks_.end()) std::iter_swap(chunks_.begin() + static_cast<std::ptrdiff_t>(current_), fits);
    }
    if (current_ >= chunks_.size() || chunks_[current_].size < needed) {
      const std::size_t size = std::max(kChunkBytes, needed);
      auto* data = static_cast<char*>(std::aligned_alloc(kHeaderBytes, (size + kHeaderBytes - 1) / kHeaderBytes * kHeaderBytes));
      if (data == nullptr) return nullptr;
      chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(std::min(current_, chunks_.size())), Chunk{data, size});
    }
    cursor_ = chunks_[current_].data;
    limit_ = cursor_ + chunks_[current_].size;
  }
  void* block = cursor_ + kHeaderBytes;
  cursor_ += needed;
  capacity_of(block) = capacity;
  return block;
}

void* ParseArena::allocate(std::size_t bytes) {
  const std::size_t capacity = (std::max<std::size_t>(bytes, 1) + kGrain - 1) / kGrain * kGrain;
  if (capacity <= kListedMaxBytes) {
    void*& list = free_lists_[capacity / kGrain];
    if (list != nullptr) {
      void* block = list;
      list = *static_cast<void**>(block);
      return block;
    }
  }
  return from_chunk(capacity);
}

void ParseArena::release(void* block) {
  const std::size_t capacity = capacity_of(block);
  if (static_cast<char*>(block) + capacity == cursor_) {
    // The last block made: its room goes straight back to the chunk.
    cursor_ = static_cast<char*>(block) - kHeaderBytes;
    return;
  }
  if (capacity <= kListedMaxBytes) {
    void*& list = free_lists_[capacity / kGrain];
    *static_cast<void**>(block) = list;
    list = block;
  }
}

void* ParseArena::resize(void* block, std::size_t bytes) {
  const std::size_t capacity = capacity_of(block);
  if (bytes <= capacity) return block;
  const std::size_t wanted = (bytes + kGrain - 1) / kGrain * kGrain;
  char* end = static_cast<char*>(block) + capacity;
  if (end == cursor_ && static_cast<std::size_t>(limit_ - static_cast<char*>(block)) >= wanted) {
    // The last block made grows in place: what an array that keeps growing usually is.
    cursor_ = static_cast<char*>(block) + wanted;
    capacity_of(block) = wanted;
    return block;
  }
  void* moved = allocate(bytes);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, capacity);
  release(block);
  return moved;
}

bool ParseArena::owns(const void* block) const {
  const auto* at = static_cast<const char*>(block);
  for (std::size_t i = 0; i <= current_ && i < chunks_.size(); ++i) {
    if (at >= chunks_[i].data && at < chunks_[i].data + chunks_[i].size) return true;
  }
  return false;
}

void ParseArena::reset() {
  std::fill(std::begin(free_lists_), std::end(free_lists_), nullptr);
  std::size_t kept = 0;
  std::erase_if(chunks_, [&](const Chunk& chunk) {
    kept += chunk.size;
    if (kept <= kKeptBytes) return false;
    std::free(chunk.data);
    return true;
  });
  current_ = 0;
  cursor_ = nullptr;
  limit_ = nullptr;
}

std::size_t ParseArena::chunk_bytes() const {
  std::size_t total = 0;
  for (const Chunk& chunk : chunks_) total += chunk.size;
  return total;
}

ParseScope::ParseScope() : outer_(open_scope) {
  install_allocator();
  open_scope = this;
}

ParseScope::~ParseScope() {
  if (outer_ == nullptr) {
    // A parse that returned destroyed its scanner state (malloc memory of the grammar's own);
    // this destroys any a parse left, before the arena forgets the parser.
    if (parser_ != nullptr) ts_parser_reset(parser_);
    arena().reset();
  }
  open_scope = outer_;
}

ParseScope* ParseScope::current() { return open_scope; }

TSParser* ParseScope::parser() {
  // A scope opened inside another shares its arena, and so its parser.
  if (outer_ != nullptr) return outer_->parser();
  if (parser_ == nullptr) parser_ = ts_parser_new();
  return parser_;
}

}  // namespace kovra::runtime
