// Listening TCP ports of a set of processes: the socket inodes in /proc/<pid>/fd matched against
// the LISTEN rows of /proc/net/tcp and /proc/net/tcp6. Only loopback endpoints are reported; a
// wildcard listener is reported as the loopback address of its family.
#pragma once
#include <sys/types.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kovra::platform::process {

struct Endpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // network order; IPv4 uses the first 4 bytes
  std::uint16_t port = 0;                  // host order
  std::uint32_t flow_label = 0;            // always 0 here, kept for the IPv6 socket address form
  std::uint32_t scope_id = 0;

  // IPv4 before IPv6, then address bytes, port, flow label, scope id.
  auto operator<=>(const Endpoint&) const = default;
};

// "127.0.0.1:5173" or "[::1]:5173".
std::string endpoint_text(const Endpoint& endpoint);

// One row of /proc/net/tcp or tcp6.
struct TcpRow {
  bool v6 = false;
  std::array<std::uint8_t, 16> local{};
  std::uint16_t port = 0;
  int state = 0;  // 0x0A is LISTEN
  std::uint64_t inode = 0;
};

inline constexpr int kTcpListen = 0x0A;
// Like the system bound on a run's process list: more processes than this report no listener.
inline constexpr std::size_t kMaxListenerProcesses = 4096;
// Like the system bound on a listener table: a family whose LISTEN rows take more than this many
// bytes of table text reports no listener.
inline constexpr std::size_t kMaxListenerTableBytes = 1'048'576;

// Parses the rows of the table text; the header line and malformed lines are skipped.
std::vector<TcpRow> parse_proc_net_tcp(std::string_view text, bool v6);

// The LISTEN rows of one table file (/proc/net/tcp or tcp6, or a copy of one). Nothing when the
// file cannot be read or its LISTEN rows pass kMaxListenerTableBytes. The file also lists every
// connection of the network namespace; those rows are read past without being kept or counted, so a
// machine with many connections still reports its listeners.
std::optional<std::vector<TcpRow>> read_listen_rows(const char* path, bool v6);

// The IPv4 rule: a LISTEN row owned by one of the sockets with a non-zero port; 0.0.0.0 becomes
// 127.0.0.1, 127.x.y.z stays, any other address gives nothing.
std::optional<Endpoint> pick_ipv4_listener(const TcpRow& row,
                                           const std::unordered_set<std::uint64_t>& inodes);
// The IPv6 rule: as above, with :: and ::1 both reported as ::1 and any other address dropped.
std::optional<Endpoint> pick_ipv6_listener(const TcpRow& row,
                                           const std::unordered_set<std::uint64_t>& inodes);

// The socket inodes held open by the processes (unreadable processes contribute nothing).
std::unordered_set<std::uint64_t> socket_inodes(std::span<const pid_t> pids);

// Sorted, without duplicates; empty when there are no processes (no table is read then) or more
// than kMaxListenerProcesses. A table that cannot be read contributes nothing.
std::vector<Endpoint> list_listeners(std::span<const pid_t> pids);

}  // namespace kovra::platform::process
