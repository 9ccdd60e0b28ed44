/*
 * Turns the waiting entries into the next step for the page. An oversized front entry is split
 * first, its string pieces leave one per call, and then what is left of it leads a batch. The byte
 * count is adjusted at each move.
 */
#include "platform/shell/page_queue.hpp"

#include "platform/shell/entry_parts.hpp"

namespace kovra::platform::shell {

PageStep PageQueue::take() {
  // The flag keeps an entry whose rest is still over max_bytes_ from being split again while its
  // pieces are leaving.
  if (!entries_.empty() && !front_taken_apart_ && entries_.front().size() > max_bytes_) take_front_apart();
  if (!pieces_.empty()) {
    PageStep step = std::move(pieces_.front());
    pieces_.pop_front();
    bytes_ -= step.text.size();
    return step;
  }
  return {PageStep::Kind::batch, take_batch()};
}

void PageQueue::take_front_apart() {
  front_taken_apart_ = true;
  EntryParts parts = take_apart(entries_.front(), kLongStringBytes);
  if (parts.strings.empty()) return;
  for (const std::string& text : parts.strings) {
    const auto cut = cut_pieces(text, piece_bytes_);
    for (std::size_t i = 0; i < cut.size(); ++i) {
      PageStep step{i + 1 < cut.size() ? PageStep::Kind::piece : PageStep::Kind::last_piece, {}};
      step.text.reserve(cut[i].size() + 2);
      step.text += '"';
      step.text += cut[i];
      step.text += '"';
      bytes_ += step.text.size();
      pieces_.push_back(std::move(step));
    }
  }
  bytes_ -= entries_.front().size();
  entries_.front() = "[4," + parts.skeleton + "]";
  bytes_ += entries_.front().size();
}

std::string PageQueue::take_batch() {
  if (entries_.empty()) return {};
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const auto& entry : entries_) {
    // The count > 0 test lets an oversized first entry through: with max_bytes_ 25 and sizes 10,
    // 40, 10, three batches carry one entry each.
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
    bytes_ -= entries_.front().size();
    entries_.pop_front();
  }
  // The entry that was split has left with this batch, so the next front may be split in turn.
  front_taken_apart_ = false;
  batch += ']';
  return batch;
}

}  // namespace kovra::platform::shell
