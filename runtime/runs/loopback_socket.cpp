/*
 * Opens TCP connections under time limits and moves bytes over them. connect_with_timeouts starts
 * the connection on a non-blocking socket, waits for it with poll, then turns the socket blocking
 * and hands the read and write limits to the kernel. send_all and receive_some work on the bare
 * descriptor and keep no timer: an expired limit reaches them as a failed call.
 */
#include "runtime/runs/loopback_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovra::runtime::runs {
namespace {

// Split because tv_usec must stay below one million: 1500 ms gives 1 s and 500,000 µs. Zero gives
// a zero timeval, which the socket options read as no limit.
timeval duration(int milliseconds) {
  timeval tv{};
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return tv;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so its destructor closes nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

bool set_socket_timeouts(int fd, int read_ms, int write_ms) {
  const timeval read = duration(read_ms);
  const timeval write = duration(write_ms);
  const bool read_set = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read, sizeof read) == 0;
  // Tried even when the first option failed; the results are joined afterwards.
  const bool write_set = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write, sizeof write) == 0;
  return read_set && write_set;
}

std::optional<Socket> connect_with_timeouts(const platform::process::Endpoint& address, int connect_ms,
                                            int read_ms, int write_ms) {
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
  Socket socket(::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return std::nullopt;
  const int fd = socket.fd();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // A connection still under way is the expected answer here; any other error is final.
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, connect_ms);
    } while (ready < 0 && errno == EINTR);
    // 0 means the time ran out, -1 that poll itself failed.
    if (ready != 1) return std::nullopt;
    int error = 0;
    socklen_t error_length = sizeof error;
    // poll also reports a refused connection as ready, so only SO_ERROR tells success from
    // failure.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0 || error != 0) return std::nullopt;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // The kernel's time-outs act on blocking calls only.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  if (!set_socket_timeouts(fd, read_ms, write_ms)) return std::nullopt;
  return socket;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends the
    // process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::optional<std::size_t> receive_some(int fd, char* out, std::size_t room) {
  for (;;) {
    const ssize_t got = ::recv(fd, out, room, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    return static_cast<std::size_t>(got);
  }
}

}  // namespace kovra::runtime::runs
