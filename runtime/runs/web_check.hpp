// The web check of a running program's page: one plain GET to the loopback socket the run itself
// listens on, read within tight time and size bounds, reported as a small JSON record (status,
// whether the whole answer came, its media type, whether it is an HTML document and, for a page,
// the same-origin assets it references). It never follows a redirect, never retries, never decodes
// a compressed body and never talks to anything but the loopback address the URL itself names.
//
// Blocking, for at most the connect and write time-outs, a two-second reading window and one last
// read time-out; it shares nothing with other threads and never fails: every problem shows in the
// record as a null "status" or a false "response_complete".
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/process/ports.hpp"

namespace kovra::runtime::runs {

inline constexpr std::size_t kWebCheckMaxTarget = 2'048;
inline constexpr std::size_t kWebCheckMaxHead = 16'384;
inline constexpr std::size_t kWebCheckMaxBody = 262'144;
inline constexpr std::size_t kWebCheckMaxTrailer = 16'384;
inline constexpr std::size_t kWebCheckExcerptChars = 1'200;

struct WebCheckResult {
  core::Json record;    // {"assets","content_type","html_document_detected","method",...}, keys in byte order
  std::string excerpt;  // for a status of 400 or more: the body's first 1,200 characters
};

WebCheckResult run_web_check(std::string_view url, const platform::process::Endpoint& address,
                             bool read_body);

// The body of a complete chunked transfer coding at the start of `bytes` (at most 262,144 bytes of
// data, a trailer of at most 16,384 bytes); nothing while it is incomplete or when it breaks a rule.
std::optional<std::string> decode_chunked_body(std::string_view bytes);

}  // namespace kovra::runtime::runs
