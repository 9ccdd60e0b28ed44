// The links to locally served pages that a running program prints, and how they are tied to the
// sockets the Run really listens on. While a Run is under web review, every output chunk passes
// through `find_http_url`, which keeps up to 8 distinct loopback links from complete lines (a line
// is at most 8,192 bytes; longer ones are dropped). `bind_url_to_listener` re-addresses a link to
// the exact listener it fits, so a probe never reaches a host the text merely names. Also the
// small helpers of the page probes: one bare request per probe record, and dropping older
// observations of the same request from a list.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/url.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "platform/process/ports.hpp"

namespace kovra::runtime::runs {

inline constexpr std::size_t kMaxOutputLineBytes = 8'192;
inline constexpr std::size_t kMaxReportedUrls = 8;

struct OutputLinks {
  std::string stdout_line;         // the unfinished line of "stdout"
  std::string other_line;          // the same for every other stream
  std::vector<api::Url> reported;  // in order found, distinct by their written form
};

// Shared by the run's output sinks and the web review's worker.
using OutputLinkState = core::Guarded<OutputLinks>;

// A re-addressed link and the listener it goes to.
struct PreviewTarget {
  std::string url;
  platform::process::Endpoint listener;
};

// Records the acceptable links of every line the chunk completes. A broken lock records nothing.
void find_http_url(OutputLinkState& state, std::string_view stream, std::string_view chunk);

// The parsed link when `text` is an http(s) address of localhost, 127.x.y.z, 0.0.0.0, :: or ::1,
// without user name or password and with a port (given or default) other than 0.
std::optional<api::Url> loopback_http_url(std::string_view text);

// The link moved onto the first listener with its port whose address fits its host ("localhost"
// fits any; 0.0.0.0 any IPv4 listener, :: any IPv6 one; any other address only itself).
std::optional<PreviewTarget> bind_url_to_listener(const api::Url& url,
                                                  const std::vector<platform::process::Endpoint>& listeners);

// The list form over the reported links, in order; links that fit no listener are left out. A
// broken lock gives none.
std::vector<PreviewTarget> bind_reported_urls(OutputLinkState& state,
                                              const std::vector<platform::process::Endpoint>& listeners);

// Removes, in place and keeping order, the elements that name the same request: a "url" and a
// "method" that are texts equal to the given ones.
void remove_same_request_text(std::vector<core::Json>& list, std::string_view url, std::string_view method);

}  // namespace kovra::runtime::runs
