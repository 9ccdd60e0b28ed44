// A scripted HTTP answerer on a real loopback socket and endpoint makers, for the tests of the
// probes, web checks and listeners.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/ports.hpp"

namespace kovra::runtime::runs::testing {

using platform::process::Endpoint;

inline Endpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  Endpoint e;
  e.address = {a, b, c, d};
  e.port = port;
  return e;
}

inline Endpoint v6_loopback(std::uint16_t port) {
  Endpoint e;
  e.v6 = true;
  e.address[15] = 1;
  e.port = port;
  return e;
}

// A listener on 127.0.0.1 that answers each connection with `answer` after reading the request head,
// and keeps the last request it read. With `hold_open` the connection stays open after the answer
// until the server ends (an answer whose end the client cannot see).
class OneLineServer {
 public:
  explicit OneLineServer(std::string answer, bool hold_open = false)
      : answer_(std::move(answer)), hold_open_(hold_open) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    endpoint_.address = {127, 0, 0, 1};
    endpoint_.port = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneLineServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int held : held_) ::close(held);
  }
  const Endpoint& endpoint() const { return endpoint_; }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buffer[512];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        last_request_ = request;
      }
      ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      if (hold_open_) {
        held_.push_back(client);
      } else {
        ::close(client);
      }
    }
  }

  std::string answer_;
  bool hold_open_ = false;
  std::vector<int> held_;  // only the serving thread touches it until the join
  int fd_ = -1;
  Endpoint endpoint_;
  std::thread thread_;
  std::mutex mutex_;
  std::string last_request_;
};

}  // namespace kovra::runtime::runs::testing
