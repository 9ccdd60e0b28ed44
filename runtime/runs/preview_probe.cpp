#include "runtime/runs/preview_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace kovra::runtime::runs {
namespace {

using platform::process::Endpoint;

constexpr int kConnectTimeoutMs = 100;
constexpr int kWriteTimeoutMs = 100;
constexpr int kReadTimeoutMs = 200;
constexpr std::size_t kMaxStatusLineBytes = 128;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool set_timeout(int fd, int option, int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// A non-blocking connect awaited for at most the connect time-out, then a blocking socket with the
// read and write time-outs; -1 after any failure.
int connect_with_timeouts(const Endpoint& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    in6->sin6_flowinfo = htonl(address.flow_label);
    in6->sin6_scope_id = address.scope_id;
    std::memcpy(&in6->sin6_addr, address.address.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    std::memcpy(&in4->sin_addr, address.address.data(), 4);
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  Socket owned(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return -1;
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, kConnectTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return -1;
    int error = 0;
    socklen_t error_length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  if (!set_timeout(fd, SO_RCVTIMEO, kReadTimeoutMs) || !set_timeout(fd, SO_SNDTIMEO, kWriteTimeoutMs))
    return -1;
  return owned.release();
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Up to the first line feed, at most 128 bytes; an answer that ends before a line feed gives what came.
std::optional<std::string> read_first_line(int fd) {
  std::string line;
  char buffer[kMaxStatusLineBytes];
  while (line.size() < kMaxStatusLineBytes) {
    const ssize_t got = ::recv(fd, buffer, kMaxStatusLineBytes - line.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
    if (const std::size_t feed = line.find('\n'); feed != std::string::npos) {
      line.resize(feed);
      break;
    }
  }
  return line;
}

std::optional<int> probe_status(std::string_view method, std::string_view url, const Endpoint& address) {
  const std::optional<std::string> target = request_target_of(url);
  if (!target) return std::nullopt;
  const int fd = connect_with_timeouts(address);
  if (fd < 0) return std::nullopt;
  Socket socket(fd);
  std::string request;
  request.append(method).append(" ").append(*target).append(" HTTP/1.1\r\n");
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
  auto next_word = [&line]() -> std::string_view {
    const std::size_t begin = line.find_first_not_of(" \t\r\v\f");
    if (begin == std::string_view::npos) {
      line = {};
      return {};
    }
    line.remove_prefix(begin);
    const std::size_t end = std::min(line.find_first_of(" \t\r\v\f"), line.size());
    std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
  };
  const std::string_view version = next_word();
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return std::nullopt;
  const std::string_view code = next_word();
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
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
