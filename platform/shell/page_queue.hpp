// The entries waiting for the page (command answers, channel messages, events, as JSON texts), in
// the order posted, taken out in steps of bounded size. A step goes to the page as one script
// (page_link.cpp): a batch, the text of one JSON array, which the page's transport takes entry by
// entry, or a piece of a long string of a long entry (entry_parts.hpp). The bounds keep each step
// short enough that the page takes it in one quick step: a backlog reaches the page in steps, its
// first messages at once, rather than as one long script after the whole of it.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace kovra::platform::shell {

// One step for the page.
struct PageStep {
  enum class Kind {
    batch,       // a JSON array of entries
    piece,       // a JSON string: a piece of a long string that goes on in the next step
    last_piece,  // a JSON string: the last piece of a long string
  };
  Kind kind = Kind::batch;
  std::string text;
};

// How many steps may be on their way to the page, not yet run by it. A backlog (more than a small
// step's worth waiting) goes while fewer than kMaxInFlight steps are out, so entries gather into the
// next batch while the page is busy and a burst travels in few, bounded scripts. What waits when it
// fits in a small step (a lone message of a stream that idles between messages) goes at once while
// fewer than kMaxSmallInFlight steps are out: it never waits for the page to answer the steps before
// it, which under load costs a trip to the page and back.
//
// A small step that would follow the step before it within kGatherGap waits out the rest of that
// gap (or until a step is answered): the messages of a burst, sent microseconds apart, then gather
// into a few batches instead of going as dozens of small scripts, each of which costs the page a
// round of its own; a paced message comes long after the step before it and still goes at once.
inline constexpr int kMaxInFlight = 2;
inline constexpr int kMaxSmallInFlight = 16;
inline constexpr std::size_t kSmallStepBytes = 16 * 1024;
inline constexpr std::chrono::microseconds kGatherGap{1000};

// Whether the next step may go while `in_flight` steps are out and `waiting_bytes` wait;
// `just_sent`: the step before it left less than kGatherGap ago.
constexpr bool may_send_step(int in_flight, std::size_t waiting_bytes, bool just_sent = false) {
  return in_flight < kMaxInFlight ||
         (!just_sent && in_flight < kMaxSmallInFlight && waiting_bytes <= kSmallStepBytes);
}

class PageQueue {
 public:
  // What one batch carries at most. A batch holds at least one entry; an entry larger than the byte
  // bound sends its long strings ahead in pieces of at most kPieceBytes and goes as the rest,
  // [4,<rest>], which travels alone when it is still larger than the bound.
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxBytes = 1024 * 1024;
  static constexpr std::size_t kPieceBytes = 256 * 1024;
  // A string value of a long entry that goes ahead in pieces has at least this many bytes.
  static constexpr std::size_t kLongStringBytes = 16 * 1024;

  explicit PageQueue(std::size_t max_entries = kMaxEntries, std::size_t max_bytes = kMaxBytes,
                     std::size_t piece_bytes = kPieceBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes), piece_bytes_(piece_bytes) {}

  void push(std::string entry) {
    bytes_ += entry.size();
    entries_.push_back(std::move(entry));
  }
  bool empty() const { return entries_.empty(); }
  // What waits, in bytes of entries and of pieces not yet taken.
  std::size_t bytes() const { return bytes_; }
  void clear() {
    entries_.clear();
    pieces_.clear();
    bytes_ = 0;
    front_taken_apart_ = false;
  }

  // Removes the next step: a piece of a long first entry's strings while it has any, else the
  // oldest entries up to the bounds as one batch (a batch with empty text when nothing waits).
  PageStep take();

 private:
  // Sends the long strings of a long first entry ahead; the entry becomes [4,<the rest>].
  void take_front_apart();
  std::string take_batch();

  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::size_t piece_bytes_;
  std::deque<std::string> entries_;
  std::deque<PageStep> pieces_;  // of the first entry, still to go
  std::size_t bytes_ = 0;
  bool front_taken_apart_ = false;
};

}  // namespace kovra::platform::shell
