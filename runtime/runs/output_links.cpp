/*
 * Collects the local web links a run prints and later ties them to the addresses it listens on.
 * find_http_url joins chunks into lines, scan_line cuts candidates out of each, and offer_link
 * keeps those that loopback_http_url accepts. bind_reported_urls then takes the kept links and
 * rewrites each to a listener that fits its port and host. Collecting and binding share the state
 * through its lock.
 */
#include "runtime/runs/output_links.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/unicode_space.hpp"
#include "core/utf8.hpp"

namespace kovra::runtime::runs {
namespace {

using core::unicode_space_at;
using platform::process::Endpoint;

// Where a link candidate ends: white space, a control character or one of " ' < > `.
bool ends_candidate(std::string_view line, std::size_t i) {
  const auto c = static_cast<unsigned char>(line[i]);
  if (c < 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') return true;
  // The control characters U+0080 to U+009F, which UTF-8 writes as C2 followed by 80 to 9F.
  if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
      static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
    return true;
  }
  return unicode_space_at(line, i) > 0;
}

void offer_link(OutputLinks& links, std::string_view candidate) {
  while (!candidate.empty() && (candidate.back() == '.' || candidate.back() == ',' ||
                                candidate.back() == ')' || candidate.back() == ';')) {
    candidate.remove_suffix(1);
  }
  if (candidate.empty()) return;
  auto url = loopback_http_url(candidate);
  if (!url || links.reported.size() >= kMaxReportedUrls) return;
  const std::string text = api::serialize_url(*url);
  for (const api::Url& known : links.reported) {
    if (api::serialize_url(known) == text) return;
  }
  links.reported.push_back(std::move(*url));
}

void scan_line(OutputLinks& links, std::string_view line) {
  for (std::string_view pattern : {std::string_view("http://"), std::string_view("https://")}) {
    for (std::size_t at = line.find(pattern); at != std::string_view::npos;) {
      std::size_t end = at;
      // Moves by whole characters so that no continuation byte is tested as a character. The
      // minimum of one keeps the loop moving, and a length that runs past the line is cut back
      // below.
      while (end < line.size() && !ends_candidate(line, end))
        end += std::max<std::size_t>(1, core::utf8_sequence_length(line, end));
      end = std::min(end, line.size());
      offer_link(links, line.substr(at, end - at));
      // Resumes just behind the pattern, not behind the candidate, so a link inside another link's
      // query is offered too.
      at = line.find(pattern, at + pattern.size());
    }
  }
}

bool parses_as(int family, const std::string& text, unsigned char* out) {
  return ::inet_pton(family, text.c_str(), out) == 1;
}

// "localhost" fits a listener of either family. An address must be of the listener's family and
// either equal its bytes or be all zeros, which stands for every interface.
bool host_fits(const api::Url& url, const Endpoint& listener) {
  if (url.host == "localhost") return true;
  unsigned char bytes[16] = {};
  if (url.host.starts_with('[')) {
    // The URL keeps IPv6 hosts in brackets, which inet_pton does not accept.
    if (!listener.v6 || !parses_as(AF_INET6, url.host.substr(1, url.host.size() - 2), bytes)) return false;
    static constexpr unsigned char kAny[16] = {};
    return std::memcmp(bytes, kAny, 16) == 0 || std::memcmp(bytes, listener.address.data(), 16) == 0;
  }
  if (listener.v6 || !parses_as(AF_INET, url.host, bytes)) return false;
  static constexpr unsigned char kAny[4] = {};
  return std::memcmp(bytes, kAny, 4) == 0 || std::memcmp(bytes, listener.address.data(), 4) == 0;
}

core::Json member_or_null(const core::Json& record, const char* name) {
  if (!record.is_object()) return nullptr;
  const auto found = record.find(name);
  return found == record.end() ? core::Json(nullptr) : *found;
}

bool text_member_is(const core::Json& record, const char* name, std::string_view expected) {
  const core::Json value = member_or_null(record, name);
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

}  // namespace

void find_http_url(OutputLinkState& state, std::string_view stream, std::string_view chunk) {
  auto links = state.lock();
  if (!links) return;
  // Each side has its own buffer, so a stderr chunk arriving in the middle of a stdout line does
  // not break a link.
  std::string& buffer = stream == "stdout" ? (*links)->stdout_line : (*links)->other_line;
  while (!chunk.empty()) {
    const std::size_t feed = chunk.find('\n');
    const std::size_t length = feed == std::string_view::npos ? chunk.size() : feed + 1;
    const std::string_view piece = chunk.substr(0, length);
    chunk.remove_prefix(length);
    // The gathered text and the piece at hand are both dropped, so the buffer never holds more
    // than kMaxOutputLineBytes.
    if (buffer.size() + piece.size() > kMaxOutputLineBytes) {
      buffer.clear();
      continue;
    }
    buffer.append(piece);
    if (piece.ends_with('\n')) {
      const std::string line = std::move(buffer);
      // A moved-from string has no promised content, so it is emptied before reuse.
      buffer.clear();
      scan_line(**links, line);
    }
  }
}

std::optional<api::Url> loopback_http_url(std::string_view text) {
  auto url = api::parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  // Links with a user name or password are refused, as is port 0, on which nothing can be reached.
  if (!url->username.empty() || !url->password.empty() || api::effective_port(*url) == 0) return std::nullopt;
  const std::string& host = url->host;
  unsigned char v4[4] = {};
  const bool ipv4 = !host.starts_with('[') && parses_as(AF_INET, host, v4);
  const bool loopback = host == "localhost" || host == "[::]" || host == "[::1]" ||
                        (ipv4 && (v4[0] == 127 || (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0)));
  if (!loopback) return std::nullopt;
  return url;
}

std::optional<PreviewTarget> bind_url_to_listener(const api::Url& url,
                                                  const std::vector<Endpoint>& listeners) {
  const std::uint16_t port = api::effective_port(url);
  for (const Endpoint& listener : listeners) {
    // The first fitting listener wins, so the order of the list decides when "localhost" fits
    // several.
    if (listener.port != port || !host_fits(url, listener)) continue;
    auto rebuilt = api::parse_url(url.scheme + "://" + platform::process::endpoint_text(listener) + "/");
    if (!rebuilt) return std::nullopt;
    rebuilt->path = url.path;
    rebuilt->query = url.query;
    rebuilt->fragment = url.fragment;
    return PreviewTarget{api::serialize_url(*rebuilt), listener};
  }
  return std::nullopt;
}

std::vector<PreviewTarget> bind_reported_urls(OutputLinkState& state,
                                              const std::vector<Endpoint>& listeners) {
  std::vector<api::Url> reported;
  // Copied so that the binding runs without the lock; if the lock cannot be had, the result is
  // empty.
  if (auto links = state.lock()) reported = (*links)->reported;
  std::vector<PreviewTarget> bound;
  for (const api::Url& url : reported) {
    if (auto target = bind_url_to_listener(url, listeners)) bound.push_back(std::move(*target));
  }
  return bound;
}

void remove_same_request_text(std::vector<core::Json>& list, std::string_view url, std::string_view method) {
  // Both texts must match exactly; an element that is no object, or lacks either member as a text,
  // stays.
  std::erase_if(list, [&](const core::Json& element) {
    return text_member_is(element, "url", url) && text_member_is(element, "method", method);
  });
}

}  // namespace kovra::runtime::runs
