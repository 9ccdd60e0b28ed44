/*
 * Answers one HTTP request on an accepted connection with a file of the project. serve_static_site
 * reads the head, route_static_request turns it into a status and a project path without touching
 * the disk, and only a 200 route goes on to open the file. A file that cannot be opened turns that
 * 200 into a 404. The port derived from the project id returns in the Host check, so the caller
 * must pass the port it really listens on.
 */
#include "runtime/runs/static_site.hpp"

#include <array>
#include <utility>

#include "core/hash.hpp"
#include "core/utf8.hpp"

namespace kovra::runtime::runs {
namespace {

constexpr std::string_view kIndex = "index.html";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be present: "%41" has size 3 and passes at i = 0, while "%4" has size 2 and
    // is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The Host value of the head: the first line whose first ":" is at byte 4 after "host".
std::optional<std::string_view> host_value(std::string_view head) {
  std::size_t from = 0;
  while (from < head.size()) {
    // A last line without a line feed ends at the end of the head; from then moves past the size
    // and the loop stops.
    const std::size_t end = std::min(head.find('\n', from), head.size());
    std::string_view line = head.substr(from, end - from);
    from = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The colon must follow the four letters directly, so "Host : x" is skipped. The request line
    // is scanned too, but its first four bytes must also spell "host" to count.
    if (line.find(':') != 4) continue;
    std::string name;
    for (char c : line.substr(0, 4)) name.push_back(lower(c));
    if (name == "host") return trim(line.substr(5));
  }
  return std::nullopt;
}

// The project path a request target names, or nothing (answered 404). "/" names the index. A
// scheme-relative target, one that decodes to invalid UTF-8 or holds ':', a backslash or a control
// character, a hidden or excluded folder and a file type the server does not serve all name nothing.
std::optional<std::string> static_path(std::string_view target) {
  if (!target.starts_with('/') || (target != "/" && target.starts_with("//"))) return std::nullopt;
  // The query is cut before decoding, so an encoded "%3F" stays part of the file name.
  target = target.substr(0, target.find('?'));
  auto decoded = percent_decoded(target);
  if (!decoded || !core::is_valid_utf8(*decoded)) return std::nullopt;
  // The checks below run on the decoded text, so "%2e%2e" is seen as ".." and refused as a hidden
  // part.
  std::string_view path = *decoded;
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string result = path.empty() ? std::string(kIndex) : std::string(path);
  // The text is valid UTF-8 by now, so C2 can only start a two-byte character whose second byte is
  // at least 80; testing the upper bound is enough.
  for (std::size_t i = 0; i < result.size(); ++i) {
    const auto c = static_cast<unsigned char>(result[i]);
    if (c == ':' || c == '\\' || c < 0x20 || c == 0x7F) return std::nullopt;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < result.size() && static_cast<unsigned char>(result[i + 1]) <= 0x9F)
      return std::nullopt;
  }
  if (has_forbidden_static_part(result) || !static_content_type(result)) return std::nullopt;
  return result;
}

std::string response_head(int status, std::string_view content_type, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " Static\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(length) +
         "\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
}

// The request head, or nothing when the client failed, went silent or closed first.
std::optional<std::string> receive_head(int fd) {
  std::string head;
  char buffer[kStaticReceiveBytes];
  // The limit is tested before each read, so the head can pass it by less than one buffer. It may
  // also hold bytes that follow the blank line.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kStaticHeadBytes) {
    const auto got = receive_some(fd, buffer, sizeof buffer);
    if (!got || *got == 0) return std::nullopt;
    head.append(buffer, *got);
  }
  return head;
}

}  // namespace

std::optional<std::string_view> static_content_type(std::string_view path) {
  // Only the text after the last dot counts, in any letter case: "a.min.JS" is served as "js". A
  // dot in a folder name gives an extension such as "b/c", which matches nothing.
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string extension;
  for (char c : path.substr(dot + 1)) extension.push_back(lower(c));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes = {{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [name, type] : kTypes) {
    if (name == extension) return type;
  }
  return std::nullopt;
}

// Looks at whole parts between slashes, so "dist/a.js" is refused and "distance/a.js" is not. An
// empty path, a doubled slash and a trailing slash each give an empty part and are refused.
bool has_forbidden_static_part(std::string_view path) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = path.find('/', from);
    const std::string_view part = path.substr(from, slash == std::string_view::npos ? slash : slash - from);
    if (part.empty() || part.starts_with('.') || part == "dist" || part == "target" || part == "vendor" ||
        part == "node_modules") {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    from = slash + 1;
  }
}

std::uint16_t static_site_port(std::string_view project_id) {
  const std::array<std::uint8_t, 32> digest = core::sha256_raw(project_id);
  // The first two digest bytes form a number from 0 to 65535, and the remainder puts the port in
  // 20000 to 39999: bytes FF FF give 65535, remainder 5535, port 25535. The same id gives the same
  // port each time, but two ids can share one.
  const unsigned number = (static_cast<unsigned>(digest[0]) << 8) | digest[1];
  return static_cast<std::uint16_t>(20000 + number % 20000);
}

std::string static_site_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

StaticRoute route_static_request(std::string_view head, std::uint16_t port) {
  const std::string_view request_line = head.substr(0, head.find('\n'));
  std::string_view rest = request_line;
  // Gives an empty word once the line is used up, so a missing target ends as a 404 and a missing
  // method as a 405.
  auto next_word = [&rest] {
    rest = trim(rest);
    const std::size_t end = std::min(rest.find_first_of(" \t\r\n\f\v"), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
  };
  const std::string_view method = next_word();
  const std::string_view target = next_word();
  const auto host = host_value(head);
  const std::string suffix = ":" + std::to_string(port);
  // The Host is judged before method and path, and must carry the port: with port 25535,
  // "localhost:25535" passes and "localhost" alone gets 403. This keeps a page that reaches the
  // server under another host name from reading the project's files.
  if (!host || (*host != "127.0.0.1" + suffix && *host != "localhost" + suffix)) return {403, {}, false};
  if (method != "GET" && method != "HEAD") return {405, {}, false};
  const bool head_only = method == "HEAD";
  auto path = static_path(target);
  if (!path) return {404, {}, head_only};
  return {200, std::move(*path), head_only};
}

void serve_static_site(const ProjectSpace& project, Socket connection, std::uint16_t port) {
  const int fd = connection.fd();
  set_socket_timeouts(fd, kStaticReadTimeoutMs, kStaticWriteTimeoutMs);  // a failure is ignored
  const auto head = receive_head(fd);
  // A head that never arrived or is not valid UTF-8 gets no response at all.
  if (!head || !core::is_valid_utf8(*head)) return;
  StaticRoute route = route_static_request(*head, port);
  std::string body;
  std::string_view type = "text/plain";
  if (route.status == 200) {
    auto bytes = open_checked(project.project_root(), route.path, kStaticFileMaxBytes);
    if (bytes) {
      body = std::move(*bytes);
      // The dereference relies on static_path, which gives a path only when it has a content type;
      // loosening that check would break this line.
      type = *static_content_type(route.path);
    } else {
      route.status = 404;
    }
  }
  if (!send_all(fd, response_head(route.status, type, body.size()))) return;
  // A HEAD request still reads the file, so its Content-Length matches what GET would send; only
  // the body is held back.
  if (!route.head_only) send_all(fd, body);
}

}  // namespace kovra::runtime::runs
