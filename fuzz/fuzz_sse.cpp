// Event-stream framing with any bytes, cut into chunks at the places the input itself chooses: the
// events must not depend on where the chunks were cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "api/sse.hpp"

namespace {

// Everything one splitter hands back for the chunks, and whether it failed.
struct Outcome {
  std::vector<kovra::api::SseEvent> events;
  bool failed = false;
  bool unfinished = false;
};

Outcome split(std::string_view body, std::size_t step) {
  kovra::api::LineSplitter splitter;
  Outcome out;
  for (std::size_t at = 0; at < body.size(); at += step) {
    auto events = splitter.push(body.substr(at, step));
    if (!events) {
      out.failed = true;
      return out;
    }
    out.events.insert(out.events.end(), events->begin(), events->end());
  }
  out.unfinished = splitter.has_unfinished_frame();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size; the rest is the body.
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = split(body, body.size() + 1);
  const Outcome cut = split(body, step);
  if (whole.failed != cut.failed) std::abort();
  if (!whole.failed && (whole.events != cut.events || whole.unfinished != cut.unfinished)) std::abort();
  return 0;
}
