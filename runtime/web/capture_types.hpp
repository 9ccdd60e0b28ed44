// The records a web capture hands back, shared by the capture run, the web search (which makes
// fragments of its own kind), the web evidence cache and the chat turn's capture report.
//
// A capture result is one JSON object {"fragments": [fragment...], "audit": [entry...]}: the overview
// fragment, at most 20 region fragments and the screenshot fragment, then the capture browser's audit
// entries. The overview's content carries a "gateway" object (blocked request reasons, coverage note,
// whether JavaScript ran). Fragments travel as JSON objects with members in ascending order; the
// typed form below is what the producers build them from.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kovra::runtime::web {

inline constexpr std::string_view kFragmentDomRegion = "DOM_REGION";
inline constexpr std::string_view kFragmentScreenshot = "SCREENSHOT";
inline constexpr std::string_view kFragmentSearchExcerpt = "SEARCH_EXCERPT";

inline constexpr std::string_view kOverviewFragmentId = "overview";
inline constexpr std::string_view kScreenshotFragmentId = "screenshot";
inline constexpr std::string_view kScreenshotLabel = "Rendered viewport 1280 x 900";
inline constexpr std::string_view kScreenshotName = "web-reference.jpg";
inline constexpr std::string_view kScreenshotMime = "image/jpeg";
inline constexpr std::size_t kMaxCaptureRegions = 20;

inline constexpr std::string_view kCaptureCoverage =
    "Observed excerpt only; blocked resources or disabled JavaScript can make the page incomplete";

struct WebImage {
  std::string name;       // "web-reference.jpg"
  std::string mime_type;  // "image/jpeg"
  std::string data;       // the JPEG file in standard base64
};

// One item of web evidence. "content" belongs to DOM_REGION (a JSON text describing the page or a
// region) and SEARCH_EXCERPT (the excerpt); "image" to SCREENSHOT; "published_at" (text or null) and
// "retrieved_at_ms" (Unix milliseconds) to SEARCH_EXCERPT, where both are always written.
struct WebFragment {
  std::string id;  // "overview", "region-<i>", "screenshot"; a search result's "W<position>"
  std::string label;
  std::string kind;  // one of the three kinds above
  std::string url;   // an https address that passes check_public_https_url
  std::optional<std::string> content;
  std::optional<WebImage> image;
  std::optional<std::string> published_at;
  std::int64_t retrieved_at_ms = 0;
};

// The fragment as its JSON object: members in ascending order, only those of its kind.
core::Json to_json(const WebFragment& fragment);

// A capture result as the capture run returns it: {"fragments": [...], "audit": [...]}, any further
// members of the capture browser's output kept.
using WebCaptureResult = core::Json;

}  // namespace kovra::runtime::web
