// For the tests of the built-in static site: whether a test may take a port for it. The port follows
// from the project's id, and so from its folder, and the tests beside it make loopback connections all
// the time, each holding a local port of the system's range until a minute after it closed (a
// listener is refused such a port, with address reuse or without): a test takes a project whose port
// lies below that range, where only a program that asks for a port gets one, and is free now.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <fstream>

#include "runtime/runs/loopback_socket.hpp"

namespace kovra::runtime::runs::testing {

// The lowest port the system hands out as the local port of a connection.
inline std::uint16_t lowest_local_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  return range >> low && low > 0 && low <= 65535 ? static_cast<std::uint16_t>(low) : 32768;
}

// True when `port` on loopback can be listened on now, as the built-in site listens (address reuse).
inline bool listenable(std::uint16_t port) {
  const Socket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  ::setsockopt(probe.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(probe.fd(), 1) == 0;
}

// True when a test may take `port` for a site at its `attempt`-th try (from 0) of a project: free now,
// and for the first hundred tries below the system's range of local ports (a system whose range
// covers every site port leaves only the first rule).
inline bool site_port_for_test(std::uint16_t port, int attempt) {
  return (attempt >= 100 || port < lowest_local_port()) && listenable(port);
}

}  // namespace kovra::runtime::runs::testing
