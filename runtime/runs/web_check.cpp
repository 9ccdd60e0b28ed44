/*
 * Fetches one page from a loopback listener and turns the answer into a JSON record. run_web_check
 * begins with a record that says "no answer" and returns it as it stands when a stage fails:
 * checked_target vets the URL, then the request is sent, and read_head, parse_head and
 * read_body_bytes take the answer apart. The two readers share one socket and one deadline, and
 * body bytes that arrived with the head are handed on as the start of the body. A complete body is
 * then judged by looks_like_html_document and, for a page, review_assets.
 */
#include "runtime/runs/web_check.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "api/url.hpp"
#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "runtime/runs/loopback_socket.hpp"
#include "core/unicode_space.hpp"
#include "runtime/runs/web_review.hpp"

namespace kovra::runtime::runs {
namespace {

using core::ascii_lower;

using core::Json;
using core::trim_unicode_space;
using core::trim_unicode_space_left;
using core::unicode_space_at;
using platform::process::Endpoint;
using Clock = std::chrono::steady_clock;

constexpr int kConnectMs = 300;
constexpr int kReadMs = 500;
constexpr int kWriteMs = 300;
// Covers head and body together: a head that takes 1.5 seconds leaves half a second for the body.
// The deadline is tested between receives, so kReadMs still has to bound a single one.
constexpr auto kReadingWindow = std::chrono::seconds(2);
// Bytes asked for in one receive, not limits on the head or the body.
constexpr std::size_t kHeadRead = 2'048;
constexpr std::size_t kBodyRead = 4'096;



bool equals_folded(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Splits at runs of white space and yields no empty pieces. The pieces are views into `text`,
// which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!(text = trim_unicode_space_left(text)).empty()) {
    std::size_t i = 0;
    // Steps by whole characters, so a space is looked for at character starts; the minimum of 1
    // keeps the loop moving whatever the sequence length says.
    while (i < text.size() && unicode_space_at(text, i) == 0)
      i += std::max<std::size_t>(1, core::utf8_sequence_length(text, i));
    out.push_back(text.substr(0, i));
    text.remove_prefix(i);
  }
  return out;
}

// One leading '+' is allowed, so "+2" is 2. Empty text, a lone '+', a minus sign or a value beyond
// 64 bits gives nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently. After 1844674407370955161 a
    // digit 5 still fits, giving UINT64_MAX, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // The shift below would push the top four bits out, so they must still be zero: sixteen digits
    // fit, but 10000000000000000 is refused at its seventeenth.
    if (digit < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// The request target, when the URL may be checked against `address` at all: plain http to the very
// loopback address and port the run listens on, with no credentials, fragment or control characters.
// Anything else is not this run's page and is never requested.
std::optional<std::string> checked_target(const api::Url& url, const Endpoint& address) {
  if (url.scheme != "http") return std::nullopt;
  static constexpr std::array<std::uint8_t, 16> kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1};
  const bool loopback = address.v6 ? address.address == kIpv6Loopback : address.address[0] == 127;
  if (!loopback) return std::nullopt;
  if (!url.username.empty() || !url.password.empty() || url.fragment) return std::nullopt;
  if (api::effective_port(url) != address.port) return std::nullopt;
  std::string host = url.host;
  // inet_pton wants an IPv6 address without the URL's brackets: "[::1]" becomes "::1".
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  unsigned char bytes[16] = {};
  // Converts numeric addresses alone, so a name such as "localhost" is refused here and no name is
  // looked up.
  if (::inet_pton(address.v6 ? AF_INET6 : AF_INET, host.c_str(), bytes) != 1) return std::nullopt;
  // Compared as bytes, so two spellings of one IPv6 address are equal. An IPv4 address fills just
  // the first 4 of the 16 bytes.
  if (std::memcmp(bytes, address.address.data(), address.v6 ? 16 : 4) != 0) return std::nullopt;
  std::string target = url.path;
  if (url.query) target.append("?").append(*url.query);
  if (target.size() > kWebCheckMaxTarget) return std::nullopt;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    // A carriage return or line feed would end the request line early and turn the rest of the
    // target into header lines.
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    // U+0080 to U+009F are control characters too, encoded as C2 80 to C2 9F, so the byte after C2
    // decides.
    if (c == 0xC2 && i + 1 < target.size() && static_cast<unsigned char>(target[i + 1]) <= 0x9F)
      return std::nullopt;
  }
  return target;
}

struct Head {
  int status = 0;
  std::string content_type;
  // Absent is not the same as 0: a length of 0 is met at once, while an unchunked body without a
  // length lasts until the stream ends.
  std::optional<std::uint64_t> content_length;
  bool encoded = false;
  bool chunked = false;
};

// The status line and the headers the check needs; nothing when the answer is not a valid HTTP/1.x
// response.
std::optional<Head> parse_head(std::string_view block) {
  Head head;
  bool first = true;
  std::size_t from = 0;
  while (from < block.size()) {
    // A last line without a line break makes find return npos, which min turns into the end of the
    // block; `from` then passes the size and the loop ends.
    const std::size_t end = std::min(block.find("\r\n", from), block.size());
    const std::string_view line = block.substr(from, end - from);
    from = end + 2;
    if (first) {
      first = false;
      const auto pieces = words(line);
      // Two pieces are enough, as the reason phrase may be missing: "HTTP/1.1 404" is accepted.
      if (pieces.size() < 2 || (pieces[0] != "HTTP/1.0" && pieces[0] != "HTTP/1.1")) return std::nullopt;
      const auto code = parse_decimal(pieces[1]);
      if (!code || *code < 100 || *code > 599) return std::nullopt;
      head.status = static_cast<int>(*code);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii_lower(trim_unicode_space(line.substr(0, colon)));
    const std::string_view value = trim_unicode_space(line.substr(colon + 1));
    if (name == "content-type") {
      head.content_type = ascii_lower(trim_unicode_space(value.substr(0, value.find(';'))));
    } else if (name == "content-length") {
      const auto length = parse_decimal(value);
      // A repeated length must agree in value: 2 and "+2" pass, while 2 and 3 void the whole
      // answer, because the body's end would be ambiguous.
      if (!length || (head.content_length && *head.content_length != *length)) return std::nullopt;
      head.content_length = length;
    } else if (name == "content-encoding") {
      head.encoded = !equals_folded(value, "identity");
    } else if (name == "transfer-encoding") {
      // Chunks are the one transfer coding undone here, so "gzip, chunked" voids the answer.
      if (!equals_folded(value, "chunked")) return std::nullopt;
      head.chunked = true;
    }
  }
  if (first) return std::nullopt;
  return head;
}

// The header block and what came after it, or nothing when the block is too long, not UTF-8, or does
// not arrive before the deadline.
std::optional<std::pair<std::string, std::string>> read_head(int fd, Clock::time_point deadline) {
  std::string buffer;
  char chunk[kHeadRead];
  while (buffer.size() <= kWebCheckMaxHead && Clock::now() <= deadline) {
    const auto got = receive_some(fd, chunk, sizeof chunk);
    if (!got || *got == 0) return std::nullopt;
    buffer.append(chunk, *got);
    // Searches the whole buffer again after each receive, so a blank line split between two
    // receives is still found.
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const std::size_t length = end + 4;
    // The last receive may have carried the buffer past the limit, so the head's own length is
    // checked again. The body bytes behind it need not be UTF-8.
    if (length > kWebCheckMaxHead || !core::is_valid_utf8(std::string_view(buffer).substr(0, length)))
      return std::nullopt;
    return std::pair{buffer.substr(0, length), buffer.substr(length)};
  }
  return std::nullopt;
}

// The body of an answer that has one, read up to its length, its last chunk or the end of the stream
// within the size bound and the deadline; nothing when it is cut short or too long.
std::optional<std::string> read_body_bytes(int fd, const Head& head, std::string body,
                                           Clock::time_point deadline) {
  // Tells a closed stream from a failed or late read; without a length or chunks, the close is the
  // one proof that the body is whole.
  bool end_of_stream = false;
  char chunk[kBodyRead];
  for (;;) {
    // Tested before receiving, since the bytes that came with the head may already be the whole
    // body and another receive could wait for nothing.
    if (head.content_length && body.size() >= *head.content_length) break;
    // Nothing comes back for an unfinished body and for a malformed one alike, so a malformed one
    // is read on until another bound ends the loop.
    if (head.chunked && decode_chunked_body(body)) break;
    if (body.size() > kWebCheckMaxBody || Clock::now() > deadline) break;
    const auto got = receive_some(fd, chunk, sizeof chunk);
    if (!got) break;
    if (*got == 0) {
      end_of_stream = true;
      break;
    }
    body.append(chunk, *got);
  }
  if (head.chunked) return decode_chunked_body(body);
  if (head.content_length) {
    if (*head.content_length > kWebCheckMaxBody || body.size() < *head.content_length) return std::nullopt;
    // Drops what follows the declared length: "hiEXTRA" with a length of 2 becomes "hi".
    body.resize(*head.content_length);
    return body;
  }
  if (!end_of_stream || body.size() > kWebCheckMaxBody) return std::nullopt;
  return body;
}

bool looks_like_html_document(std::string_view body) {
  const std::string text = core::utf8_decode_lossy(body);
  std::string_view rest = text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  rest = trim_unicode_space_left(rest);
  // 14 is the length of "<!doctype html", the longer of the two openings. Anything else in front,
  // even a comment, means the body does not count as a document.
  const std::string start = ascii_lower(rest.substr(0, 14));
  return start.starts_with("<!doctype html") || start.starts_with("<html");
}

// The page's same-origin assets, resolved against its base, so the check can say whether what the
// page loads is there too.
void review_assets(Json& record, std::string_view url, std::string_view body) {
  if (!core::is_valid_utf8(body)) {
    record["references_complete"] = false;
    return;
  }
  const WebOutputReview review = review_web_output(body);
  const auto page = api::parse_url(url);
  if (!page) return;
  std::optional<api::Url> base;
  // The base may itself be relative, so it is resolved against the page; when it is missing or
  // cannot be parsed, the page's own URL takes its place.
  if (review.base_href) base = api::parse_url(*review.base_href, &*page);
  const api::Url& against = base ? *base : *page;
  Json& assets = record["assets"];
  for (const std::string& reference : review.references) {
    auto resolved = api::parse_url(reference, &against);
    if (!resolved) continue;
    // Without its fragment "style.css#x" is the same asset as "style.css" and is listed once.
    resolved->fragment.reset();
    // The origin is the page's, not the base's, so a base on another host leaves no relative
    // reference in the list.
    if (resolved->scheme != "http" || resolved->host != page->host ||
        api::effective_port(*resolved) != api::effective_port(*page) || !resolved->username.empty() ||
        !resolved->password.empty()) {
      continue;
    }
    const std::string text = api::serialize_url(*resolved);
    if (text.size() > kMaxWebReferenceBytes) continue;
    if (std::find(assets.begin(), assets.end(), Json(text)) == assets.end()) assets.push_back(text);
  }
  record["references_complete"] = review.complete;
}

std::string excerpt_of(std::string_view body) {
  const std::string text = core::utf8_decode_lossy(body);
  std::size_t i = 0;
  // Counts characters, not bytes, so the cut cannot split one; 1,200 characters may take up to
  // 4,800 bytes.
  for (std::size_t count = 0; i < text.size() && count < kWebCheckExcerptChars; ++count)
    i += std::max<std::size_t>(1, core::utf8_sequence_length(text, i));
  return text.substr(0, i);
}

}  // namespace

std::optional<std::string> decode_chunked_body(std::string_view bytes) {
  std::string data;
  std::size_t at = 0;
  for (;;) {
    const std::size_t line_end = bytes.find("\r\n", at);
    if (line_end == std::string_view::npos) return std::nullopt;
    const std::string_view line = bytes.substr(at, line_end - at);
    if (!core::is_valid_utf8(line)) return std::nullopt;
    const auto size = parse_hex(trim_unicode_space(line.substr(0, line.find(';'))));
    if (!size) return std::nullopt;
    at = line_end + 2;
    if (*size == 0) break;
    // `data` stays within the limit, so the subtraction cannot wrap, and a size that passes is
    // small enough for the `*size + 2` below not to overflow.
    if (*size > kWebCheckMaxBody - data.size()) return std::nullopt;
    if (bytes.size() - at < *size + 2) return std::nullopt;
    if (bytes.substr(at + *size, 2) != "\r\n") return std::nullopt;
    data.append(bytes.substr(at, *size));
    at += *size + 2;
  }
  const std::string_view rest = bytes.substr(at);
  // An empty trailer: the blank line follows the last chunk directly, and whatever comes after it
  // is ignored.
  if (rest.starts_with("\r\n")) return data;
  const std::size_t end = rest.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > kWebCheckMaxTrailer) return std::nullopt;
  const std::string_view trailer = rest.substr(0, end);
  if (!core::is_valid_utf8(trailer)) return std::nullopt;
  // `trailer` lacks its final line break, so its last line stops at its size and `from` then lands
  // two past it, which ends the loop. A line without a colon voids the whole body.
  for (std::size_t from = 0; from <= trailer.size();) {
    const std::size_t stop = std::min(trailer.find("\r\n", from), trailer.size());
    if (trailer.substr(from, stop - from).find(':') == std::string_view::npos) return std::nullopt;
    from = stop + 2;
  }
  return data;
}

WebCheckResult run_web_check(std::string_view url, const Endpoint& address, bool read_body) {
  WebCheckResult result;
  Json& record = result.record;
  // These six keys are what an early return hands back. "content_type" joins them once a head is
  // parsed, "html_document_detected" once a body is complete.
  record = Json{{"url", url},
                {"method", "GET"},
                {"status", nullptr},
                {"response_complete", false},
                {"references_complete", true},
                {"assets", Json::array()}};
  const auto parsed = api::parse_url(url);
  if (!parsed) return result;
  const auto target = checked_target(*parsed, address);
  if (!target) return result;
  auto socket = connect_with_timeouts(address, kConnectMs, kReadMs, kWriteMs);
  if (!socket) return result;
  // "Connection: close" asks the server to end the stream after its answer, which a body without a
  // length needs in order to count as whole.
  const std::string request = "GET " + *target +
                              " HTTP/1.1\r\nHost: " + platform::process::endpoint_text(address) +
                              "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n";
  if (!send_all(socket->fd(), request)) return result;
  const auto deadline = Clock::now() + kReadingWindow;

  auto received = read_head(socket->fd(), deadline);
  if (!received) return result;
  const auto head = parse_head(received->first);
  if (!head) return result;

  std::optional<std::string> body;
  // Without read_body, a valid head is all that was asked for and counts as complete.
  bool complete = true;
  if (read_body) {
    body = read_body_bytes(socket->fd(), *head, std::move(received->second), deadline);
    // An encoded body counts as incomplete even when all its bytes came, since it is not decoded
    // and could not be judged as text.
    complete = body.has_value() && !head->encoded;
  }
  *socket = Socket();  // closed here in every case

  record["status"] = head->status;
  record["response_complete"] = complete;
  record["content_type"] = head->content_type;
  if (read_body && complete) {
    record["html_document_detected"] = looks_like_html_document(*body);
    if (head->content_type == "text/html" || head->content_type == "application/xhtml+xml")
      review_assets(record, url, *body);
  }
  if (head->status >= 400 && body) result.excerpt = excerpt_of(*body);
  return result;
}

}  // namespace kovra::runtime::runs
