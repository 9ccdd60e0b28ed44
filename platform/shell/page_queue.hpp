// The entries waiting for the page (command answers, channel messages, events, as JSON texts), in
// the order posted, taken out in batches of bounded size. A batch goes to the page as the text of
// one JSON array (page_link.cpp), which the page's transport takes entry by entry. The bounds keep
// each batch short enough that the page takes it in one quick step: a backlog reaches the page in
// steps, its first messages at once, rather than as one long script after the whole of it.
#pragma once
#include <cstddef>
#include <deque>
#include <string>
#include <utility>

namespace kovra::platform::shell {

class PageQueue {
 public:
  // What one batch carries at most. A batch holds at least one entry, so an entry larger than the
  // byte bound travels alone.
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxBytes = 1024 * 1024;

  explicit PageQueue(std::size_t max_entries = kMaxEntries, std::size_t max_bytes = kMaxBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  void push(std::string entry) { entries_.push_back(std::move(entry)); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  // Removes the oldest entries up to the bounds and returns them as one JSON array text, in the
  // order posted; empty when nothing waits.
  std::string take_batch();

 private:
  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::deque<std::string> entries_;
};

}  // namespace kovra::platform::shell
