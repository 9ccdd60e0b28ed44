// Incremental framing of a server-sent-event body. Chunks may be cut anywhere (inside a line, between
// CR and LF, inside a UTF-8 sequence); the splitter carries every partial state over to the next
// chunk and hands back only complete events.
#pragma once
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::api {

struct SseEvent {
  std::string event;  // last "event" field of the block, empty when there was none
  std::string data;   // "data" values joined with a line feed

  bool operator==(const SseEvent&) const = default;
};

// The same event read in place: its texts lie in the chunk that completed it or in the splitter,
// and stay valid until the splitter's next push.
struct SseEventView {
  std::string_view event;
  std::string_view data;
};

// Why a push failed is not reported: every caller maps the failure to its own error.
struct SplitFailure {};

class LineSplitter {
 public:
  // Bytes of lines between two blank lines (terminators not counted) that one event block may hold.
  static constexpr std::uint64_t kMaxEventBytes = 4'000'000;

  // Events completed within this chunk, in stream order. After a failure the stream is abandoned.
  std::expected<std::vector<SseEvent>, SplitFailure> push(std::string_view chunk);

  // The same events, read in place: valid until the next push, and until the chunk's bytes change.
  // A field that lies whole in the chunk is not copied; only what outlives the chunk (a line or an
  // event block that the next chunk finishes) or must be joined (several data lines) is.
  std::expected<std::span<const SseEventView>, SplitFailure> push_in_place(std::string_view chunk);

  // A partial line, a pending event name or pending data lines are held.
  bool has_unfinished_frame() const { return !line_.empty() || !event_.empty() || has_data_; }

 private:
  // Acts on one whole line, already checked to be valid UTF-8. `in_chunk`: the line lies in the
  // chunk (else in line_, which is reused at once).
  void end_line(std::string_view line, bool in_chunk);
  // A pending text as the event keeps it: a view of the chunk stays one; a text of the splitter's
  // moves to a slot of this push (reusing that slot's memory) and becomes a view of it.
  std::string_view keep(std::string_view text, bool owned, std::string& storage);
  // The pending texts that are views of the chunk are copied before the chunk goes.
  void own_pending();

  std::string line_;        // only a line that the chunk did not finish; a finished one is read in place
  std::string_view event_;  // the pending event name: a view of the chunk or of event_text_
  std::string_view data_;   // the pending data lines, joined: a view of the chunk or of data_text_
  bool event_owned_ = false;
  bool data_owned_ = false;
  bool has_data_ = false;
  std::string event_text_;
  std::string data_text_;
  std::uint64_t event_bytes_ = 0;
  bool after_cr_ = false;
  bool first_line_seen_ = false;
  std::vector<SseEventView> events_;  // the events of the last push
  std::deque<std::string> kept_;      // texts of the last push's events; a deque, so views stay put
  std::size_t kept_count_ = 0;
};

}  // namespace kovra::api
