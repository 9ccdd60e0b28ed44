/*
 * Asks a listening socket for a page and turns the first line of the answer into a status.
 * `run_preview_probes` hands each element to `probe_preview`, which checks it and then calls
 * `probe_status` to connect, send and read. `request_target_of` and `status_of_line` are pure text
 * steps before and after the network part. A refused probe gives no result, while a probe that was
 * tried and failed gives one with an empty status.
 */
#include "runtime/runs/preview_probe.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "runtime/runs/loopback_socket.hpp"

namespace kovra::runtime::runs {
namespace {

using platform::process::Endpoint;

constexpr int kConnectTimeoutMs = 100;
constexpr int kWriteTimeoutMs = 100;
constexpr int kReadTimeoutMs = 200;
constexpr std::size_t kMaxStatusLineBytes = 128;

// Up to the first line feed, at most 128 bytes; an answer that ends before a line feed gives what came.
std::optional<std::string> read_first_line(int fd) {
  std::string line;
  char buffer[kMaxStatusLineBytes];
  while (line.size() < kMaxStatusLineBytes) {
    // Asks for no more than the room left: with 100 bytes held, at most 28 more. The line
    // therefore never passes 128 bytes and the buffer is never overrun.
    const std::optional<std::size_t> got = receive_some(fd, buffer, kMaxStatusLineBytes - line.size());
    if (!got) return std::nullopt;
    if (*got == 0) break;
    line.append(buffer, *got);
    // Searches the whole line gathered so far and drops the line feed with all that follows. A
    // carriage return before it stays, which `status_of_line` treats as white space.
    if (const std::size_t feed = line.find('\n'); feed != std::string::npos) {
      line.resize(feed);
      break;
    }
  }
  return line;
}

// Every failure, from an unusable address to an unreadable answer, ends as the same empty status.
// The target is worked out first, so an address that cannot be put into a request opens no
// connection.
std::optional<int> probe_status(std::string_view method, std::string_view url, const Endpoint& address) {
  const std::optional<std::string> target = request_target_of(url);
  if (!target) return std::nullopt;
  std::optional<Socket> socket =
      connect_with_timeouts(address, kConnectTimeoutMs, kReadTimeoutMs, kWriteTimeoutMs);
  if (!socket) return std::nullopt;
  const int fd = socket->fd();
  std::string request;
  request.append(method).append(" ").append(*target).append(" HTTP/1.1\r\n");
  // `Host` is the address connected to, not the host written in the URL.
  request.append("Host: ").append(platform::process::endpoint_text(address)).append("\r\n");
  request.append("Connection: close\r\n\r\n");
  if (!send_all(fd, request)) return std::nullopt;
  const std::optional<std::string> line = read_first_line(fd);
  if (!line) return std::nullopt;
  return status_of_line(*line);
}

}  // namespace

core::Json preview_status_to_json(const PreviewStatus& status) {
  return core::Json{{"method", status.method},
                    {"status", status.status ? core::Json(*status.status) : core::Json(nullptr)},
                    {"url", status.url}};
}

std::optional<std::string> request_target_of(std::string_view url) {
  std::size_t prefix = 0;
  if (url.starts_with("http://")) {
    prefix = 7;
  } else if (url.starts_with("https://")) {
    prefix = 8;
  } else {
    return std::nullopt;
  }
  // Checks the whole address before anything is cut off, the host and fragment included. A
  // carriage return or line feed in it would otherwise end the request line early.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  }
  std::string_view rest = url.substr(prefix);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t start = rest.find_first_of("/?");
  if (start == 0) return std::nullopt;  // no host
  if (start == std::string_view::npos) return std::string("/");
  // A query straight after the host asks for the root with that query.
  const std::string_view target = rest.substr(start);
  if (target.front() == '?') return "/" + std::string(target);
  return std::string(target);
}

std::optional<int> status_of_line(std::string_view line) {
  // Takes the next word off the front of `line`, which it changes through the reference, so the
  // calls must follow the order of the words. At the end of the line it gives an empty word.
  auto next_word = [&line]() -> std::string_view {
    const std::size_t begin = line.find_first_not_of(" \t\r\v\f");
    if (begin == std::string_view::npos) {
      line = {};
      return {};
    }
    line.remove_prefix(begin);
    // Without white space after the word the search gives `npos`, and the minimum makes the word
    // run to the end of the line.
    const std::size_t end = std::min(line.find_first_of(" \t\r\v\f"), line.size());
    std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
  };
  const std::string_view version = next_word();
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return std::nullopt;
  const std::string_view code = next_word();
  // Being unsigned, the value admits no sign, and 70000 is out of range for 16 bits. Any number up
  // to 65535 passes; there is no check for three digits.
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  // The number must use up the whole word, so `200x` is refused.
  if (code.empty() || ec != std::errc() || end != code.data() + code.size()) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<PreviewStatus> probe_preview(const core::Json& probe, std::string_view preview_url,
                                           const Endpoint& address) {
  if (!probe.is_object()) return std::nullopt;
  const auto url = probe.find("url");
  const auto method = probe.find("method");
  if (url == probe.end() || !url->is_string() || url->get_ref<const std::string&>() != preview_url) {
    return std::nullopt;
  }
  if (method == probe.end() || !method->is_string()) return std::nullopt;
  const std::string& verb = method->get_ref<const std::string&>();
  if (verb != "GET" && verb != "HEAD") return std::nullopt;
  // A result is returned even when `probe_status` gives nothing, so a failed request stays
  // distinct from a skipped probe.
  return PreviewStatus{verb, probe_status(verb, preview_url, address), std::string(preview_url)};
}

std::vector<PreviewStatus> run_preview_probes(const core::Json& probes, std::string_view preview_url,
                                              const Endpoint& address) {
  std::vector<PreviewStatus> statuses;
  if (!probes.is_array()) return statuses;
  for (const core::Json& probe : probes) {
    if (auto status = probe_preview(probe, preview_url, address)) statuses.push_back(std::move(*status));
  }
  return statuses;
}

}  // namespace kovra::runtime::runs
