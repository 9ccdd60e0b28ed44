#include "api/sse.hpp"

#include <cstring>

#include "core/utf8.hpp"

namespace kovra::api {

namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

std::expected<std::vector<SseEvent>, SplitFailure> LineSplitter::push(std::string_view chunk) {
  std::vector<SseEvent> out;
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  while (p < end) {
    if (*p == '\n') {
      ++p;
      if (after_cr_) {
        after_cr_ = false;  // the LF of a CR LF pair, possibly split across chunks
        continue;
      }
      if (!end_line(out)) return std::unexpected(SplitFailure{});
      continue;
    }
    after_cr_ = false;
    if (*p == '\r') {
      ++p;
      after_cr_ = true;
      if (!end_line(out)) return std::unexpected(SplitFailure{});
      continue;
    }
    // Copy the run of ordinary bytes up to the next terminator in one step.
    const char* stop = p;
    while (stop < end && *stop != '\n' && *stop != '\r') ++stop;
    const auto n = static_cast<std::uint64_t>(stop - p);
    if (event_bytes_ + n > kMaxEventBytes) return std::unexpected(SplitFailure{});
    event_bytes_ += n;
    line_.append(p, stop);
    p = stop;
  }
  return out;
}

bool LineSplitter::end_line(std::vector<SseEvent>& out) {
  std::string line;
  line.swap(line_);
  if (!core::is_valid_utf8(line)) return false;
  if (!first_line_seen_) {
    first_line_seen_ = true;
    if (line.size() > 2 && line.starts_with(kBom)) {
      std::size_t cut = 0;
      while (std::string_view(line).substr(cut).starts_with(kBom)) cut += kBom.size();
      line.erase(0, cut);
    }
  }
  if (line.empty()) {
    if (!data_.empty()) {
      SseEvent ev;
      ev.event = std::move(event_);
      std::size_t total = data_.size() - 1;
      for (const auto& d : data_) total += d.size();
      ev.data.reserve(total);
      for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i) ev.data.push_back('\n');
        ev.data += data_[i];
      }
      out.push_back(std::move(ev));
      data_.clear();
    }
    event_.clear();
    event_bytes_ = 0;
    return true;
  }
  if (line.front() == ':') return true;  // comment
  std::string_view name = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string::npos) {
    name = std::string_view(line).substr(0, colon);
    value = std::string_view(line).substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "data") {
    data_.emplace_back(value);
  } else if (name == "event") {
    event_.assign(value);
  }
  return true;
}

}  // namespace kovra::api
