// Incremental framing of a server-sent-event body. Chunks may be cut anywhere (inside a line, between
// CR and LF, inside a UTF-8 sequence); the splitter carries every partial state over to the next
// chunk and hands back only complete events.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::api {

struct SseEvent {
  std::string event;  // last "event" field of the block, empty when there was none
  std::string data;   // "data" values joined with a line feed

  bool operator==(const SseEvent&) const = default;
};

// Why a push failed is not reported: every caller maps the failure to its own error.
struct SplitFailure {};

class LineSplitter {
 public:
  // Bytes of lines between two blank lines (terminators not counted) that one event block may hold.
  static constexpr std::uint64_t kMaxEventBytes = 4'000'000;

  // Events completed within this chunk, in stream order. After a failure the stream is abandoned.
  std::expected<std::vector<SseEvent>, SplitFailure> push(std::string_view chunk);

  // A partial line, a pending event name or pending data lines are held.
  bool has_unfinished_frame() const { return !line_.empty() || !event_.empty() || !data_.empty(); }

 private:
  bool end_line(std::vector<SseEvent>& out);

  std::string line_;
  std::string event_;
  std::vector<std::string> data_;
  std::uint64_t event_bytes_ = 0;
  bool after_cr_ = false;
  bool first_line_seen_ = false;
};

}  // namespace kovra::api
