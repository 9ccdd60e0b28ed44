// The HTML asset review and the output link finder with any bytes: no crash, and their limits hold
// (at most 12 distinct references of 1 to 2,048 bytes; at most 8 distinct loopback links).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "runtime/runs/output_links.hpp"
#include "runtime/runs/web_review.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace runs = kovra::runtime::runs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const runs::WebOutputReview review = runs::review_web_output(text);
  if (review.references.size() > runs::kMaxWebReferences) std::abort();
  std::set<std::string> distinct;
  for (const std::string& reference : review.references) {
    if (reference.empty() || reference.size() > runs::kMaxWebReferenceBytes) std::abort();
    if (!distinct.insert(reference).second) std::abort();
  }

  // The same bytes as program output, cut in three chunks over both streams.
  runs::OutputLinkState links;
  const std::size_t third = size / 3;
  runs::find_http_url(links, "stdout", text.substr(0, third));
  runs::find_http_url(links, "stderr", text.substr(third, third));
  runs::find_http_url(links, "stdout", text.substr(2 * third));
  auto held = links.lock();
  if (!held) std::abort();
  if ((*held)->reported.size() > runs::kMaxReportedUrls) std::abort();
  if ((*held)->stdout_line.size() > runs::kMaxOutputLineBytes) std::abort();
  for (const auto& url : (*held)->reported) {
    if (!runs::loopback_http_url(kovra::api::serialize_url(url))) std::abort();
  }
  return 0;
}
