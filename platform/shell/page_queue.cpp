#include "platform/shell/page_queue.hpp"

namespace kovra::platform::shell {

std::string PageQueue::take_batch() {
  if (entries_.empty()) return {};
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const auto& entry : entries_) {
    if (count == max_entries_ || (count > 0 && bytes + entry.size() > max_bytes_)) break;
    bytes += entry.size();
    ++count;
  }
  std::string batch;
  batch.reserve(bytes + count + 1);
  batch += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) batch += ',';
    batch += entries_.front();
    entries_.pop_front();
  }
  batch += ']';
  return batch;
}

}  // namespace kovra::platform::shell
