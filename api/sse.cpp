#include "api/sse.hpp"

#include <string.h>

#include <cstring>

#include "core/utf8.hpp"

namespace kovra::api {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The next position of `byte` at or after `from`, or `end` when there is none, found with memchr and
// remembered in `cached` until `from` passes it: a chunk with many lines but few of one terminator
// (a stream of CR line ends) is then still searched once, not once per line.
const char* next_of(char byte, const char* from, const char* end, const char*& cached) {
  if (cached == nullptr || (cached < from && cached != end)) {
    const void* found = std::memchr(from, byte, static_cast<std::size_t>(end - from));
    cached = found != nullptr ? static_cast<const char*>(found) : end;
  }
  return cached;
}

// The first line terminator (LF or CR) in [from, end), or end.
const char* find_terminator(const char* from, const char* end) {
  const auto size = static_cast<std::size_t>(end - from);
  const void* lf = std::memchr(from, '\n', size);
  const char* limit = lf != nullptr ? static_cast<const char*>(lf) : end;
  const void* cr = std::memchr(from, '\r', static_cast<std::size_t>(limit - from));
  return cr != nullptr ? static_cast<const char*>(cr) : limit;
}

// The last line terminator in [from, end), or nullptr.
const char* last_terminator(const char* from, const char* end) {
  const auto size = static_cast<std::size_t>(end - from);
  const auto* lf = static_cast<const char*>(::memrchr(from, '\n', size));
  const char* after = lf != nullptr ? lf + 1 : from;
  const auto* cr = static_cast<const char*>(::memrchr(after, '\r', static_cast<std::size_t>(end - after)));
  return cr != nullptr ? cr : lf;
}

}  // namespace

std::expected<std::vector<SseEvent>, SplitFailure> LineSplitter::push(std::string_view chunk) {
  auto events = push_in_place(chunk);
  if (!events) return std::unexpected(SplitFailure{});
  std::vector<SseEvent> out;
  out.reserve(events->size());
  for (const SseEventView& e : *events) out.push_back(SseEvent{std::string(e.event), std::string(e.data)});
  return out;
}

std::expected<std::span<const SseEventView>, SplitFailure> LineSplitter::push_in_place(
    std::string_view chunk) {
  events_.clear();
  kept_count_ = 0;
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  if (p == end) return std::span<const SseEventView>();
  // The LF of a CR LF pair whose CR ended the previous chunk.
  if (after_cr_ && *p == '\n') ++p;
  after_cr_ = false;
  // Every line that ends in this chunk must be valid UTF-8. Terminators are ASCII, which no
  // multi-byte sequence contains, so the lines are all valid exactly when the bytes from the first
  // whole line to the last terminator are: one check over the chunk instead of one per line. Only
  // a line begun in an earlier chunk is checked on its own, once it ends. A bad line fails the
  // push wherever it is, as the events of a failed push are dropped with it.
  const char* last_end = last_terminator(p, end);
  if (last_end != nullptr) {
    const char* first_end = line_.empty() ? p : find_terminator(p, last_end + 1);
    if (!core::is_valid_utf8(std::string_view(first_end, static_cast<std::size_t>(last_end - first_end))))
      return std::unexpected(SplitFailure{});
  }
  const char* next_lf = nullptr;
  const char* next_cr = nullptr;
  while (p < end) {
    const char* lf = next_of('\n', p, end, next_lf);
    const char* cr = next_of('\r', p, end, next_cr);
    const char* stop = lf < cr ? lf : cr;
    const auto n = static_cast<std::uint64_t>(stop - p);
    if (event_bytes_ + n > kMaxEventBytes) return std::unexpected(SplitFailure{});
    event_bytes_ += n;
    if (stop == end) {
      line_.append(p, stop);  // the next chunk finishes this line
      break;
    }
    if (line_.empty()) {
      end_line(std::string_view(p, static_cast<std::size_t>(n)), true);
    } else {
      line_.append(p, stop);
      if (!core::is_valid_utf8(line_)) return std::unexpected(SplitFailure{});
      end_line(line_, false);
      line_.clear();
    }
    p = stop + 1;
    if (*stop == '\r') {
      if (p == end) {
        after_cr_ = true;
      } else if (*p == '\n') {
        ++p;
      }
    }
  }
  own_pending();
  return std::span<const SseEventView>(events_);
}

std::string_view LineSplitter::keep(std::string_view text, bool owned, std::string& storage) {
  if (!owned) return text;
  if (kept_count_ == kept_.size()) kept_.emplace_back();
  std::string& slot = kept_[kept_count_++];
  slot.swap(storage);
  storage.clear();
  return slot;
}

void LineSplitter::own_pending() {
  if (!event_owned_ && !event_.empty()) {
    event_text_.assign(event_);
    event_ = event_text_;
    event_owned_ = true;
  }
  if (has_data_ && !data_owned_) {
    data_text_.assign(data_);
    data_ = data_text_;
    data_owned_ = true;
  }
}

void LineSplitter::end_line(std::string_view line, bool in_chunk) {
  if (!first_line_seen_) {
    first_line_seen_ = true;
    if (line.size() > 2 && line.starts_with(kBom)) {
      while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
    }
  }
  if (line.empty()) {
    if (has_data_) {
      const std::string_view name = keep(event_, event_owned_, event_text_);
      events_.push_back(SseEventView{name, keep(data_, data_owned_, data_text_)});
      data_ = {};
      data_owned_ = false;
      has_data_ = false;
    }
    event_ = {};
    event_owned_ = false;
    event_bytes_ = 0;
    return;
  }
  if (line.front() == ':') return;  // comment
  // Field names are short: a plain loop finds the colon sooner than a memchr call would start.
  std::size_t colon = 0;
  while (colon < line.size() && line[colon] != ':') ++colon;
  const std::string_view name = line.substr(0, colon);
  std::string_view value;
  if (colon < line.size()) {
    value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "data") {
    if (!has_data_ && in_chunk) {
      data_ = value;  // the usual single data line: read where it is
    } else {
      // A line of line_ is reused at once, and several lines are joined: both need a copy.
      if (!data_owned_) data_text_.assign(data_);
      if (has_data_) data_text_.push_back('\n');
      data_text_.append(value);
      data_ = data_text_;
      data_owned_ = true;
    }
    has_data_ = true;
  } else if (name == "event") {
    if (in_chunk) {
      event_ = value;
      event_owned_ = false;
    } else {
      event_text_.assign(value);
      event_ = event_text_;
      event_owned_ = true;
    }
  }
}

}  // namespace kovra::api
