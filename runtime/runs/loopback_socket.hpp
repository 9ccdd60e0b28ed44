// Blocking TCP sockets on the loopback interface with time-outs on every step: the client side of
// the preview probes and the web check, and the time-outs of the static site's accepted
// connections. A socket is owned by one thread and closed when its owner ends.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/process/ports.hpp"

namespace kovra::runtime::runs {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Sets the receive and send time-outs of a socket; false when the system refused one.
bool set_socket_timeouts(int fd, int read_ms, int write_ms);

// Connects to `address` within `connect_ms`, then leaves the socket blocking with the read and write
// time-outs set; nothing after any failure.
std::optional<Socket> connect_with_timeouts(const platform::process::Endpoint& address, int connect_ms,
                                            int read_ms, int write_ms);

// Sends all bytes, retrying partial and interrupted sends; false on any other failure.
bool send_all(int fd, std::string_view bytes);

// One receive of at most `room` bytes into `out`, retried when interrupted: the count received, 0 at
// the end of the stream, nothing after an error or a time-out.
std::optional<std::size_t> receive_some(int fd, char* out, std::size_t room);

}  // namespace kovra::runtime::runs
