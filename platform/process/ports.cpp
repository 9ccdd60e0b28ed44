/*
 * Finds the loopback TCP endpoints on which a set of processes listens. list_listeners drives the
 * work: it gathers the socket inodes the processes hold, then reads the IPv4 and the IPv6 kernel
 * table through one row parser that keeps LISTEN rows. The pick functions match those rows against
 * the inodes and turn each into a loopback endpoint or drop it. No state outlives a call, and the
 * inodes are read before the tables, so a socket opened or closed in between may be missed.
 */
#include "platform/process/ports.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/process/fd.hpp"

namespace kovra::platform::process {
namespace {

// The whole text must be one hexadecimal number that fits T: empty text, a trailing character or
// an overflow fails, so a port such as 1FFFF is refused rather than cut to 16 bits.
template <typename T>
bool parse_hex(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address with %08X in host byte order, so the word's
// in-memory bytes are the address bytes in network order.
bool parse_address(std::string_view hex, bool v6, std::array<std::uint8_t, 16>& out) {
  const std::size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  out.fill(0);
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    if (!parse_hex(hex.substr(i * 8, 8), word)) return false;
    // On a little-endian machine "0100007F" parses to 0x0100007F, whose bytes in memory are 7F 00
    // 00 01, that is 127.0.0.1.
    std::memcpy(out.data() + i * 4, &word, 4);
  }
  return true;
}

// The fields are views into the line and live no longer than it does. A run of blanks counts as
// one separator, and the line is left unread after max_fields fields.
std::vector<std::string_view> split_fields(std::string_view line, std::size_t max_fields) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size() && fields.size() < max_fields) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > pos) fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Reads the table in blocks and hands over complete lines, so a large table costs no more memory
// than one block. Stops when on_line answers false; false when the file could not be read or the
// reading was stopped.
template <typename F>
bool for_each_table_line(const char* path, F&& on_line) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // Holds the unfinished end of a block until the next read completes the line.
  std::string carry;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    carry.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The view points into carry, which the next append or erase changes, so on_line must not
      // keep it.
      if (!on_line(std::string_view(carry).substr(start, nl - start))) return false;
    }
    carry.erase(0, start);
  }
  // A last line without a newline is still handed over, and its answer decides the result.
  return carry.empty() || on_line(std::string_view(carry));
}

// Counted from 0, field 1 is the local address and port, 3 the state and 9 the inode. The header
// names twelve columns, but rows join tx_queue with rx_queue and tr with tm->when by a colon,
// which puts the inode at 9. The header itself fails because its field 1, local_address, has no
// colon.
std::optional<TcpRow> parse_row(std::string_view line, bool v6) {
  auto fields = split_fields(line, 10);
  if (fields.size() < 10) return std::nullopt;
  auto colon = fields[1].find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  TcpRow row;
  row.v6 = v6;
  if (!parse_address(fields[1].substr(0, colon), v6, row.local)) return std::nullopt;
  if (!parse_hex(fields[1].substr(colon + 1), row.port)) return std::nullopt;
  if (!parse_hex(fields[3], row.state)) return std::nullopt;
  auto inode = fields[9];
  auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), row.inode);
  if (ec != std::errc() || end != inode.data() + inode.size()) return std::nullopt;
  return row;
}

}  // namespace

std::string endpoint_text(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(endpoint.v6 ? AF_INET6 : AF_INET, endpoint.address.data(), text, sizeof text);
  std::string out;
  // The 8 extra bytes cover two brackets, the colon and five port digits.
  out.reserve(sizeof text + 8);
  if (endpoint.v6) out.push_back('[');
  out.append(text);
  if (endpoint.v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(endpoint.port));
  return out;
}

std::vector<TcpRow> parse_proc_net_tcp(std::string_view text, bool v6) {
  std::vector<TcpRow> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (auto row = parse_row(text.substr(start, nl - start), v6)) rows.push_back(*row);
    start = nl + 1;
  }
  return rows;
}

std::optional<std::vector<TcpRow>> read_listen_rows(const char* path, bool v6) {
  std::vector<TcpRow> rows;
  std::size_t listen_bytes = 0;
  bool read = for_each_table_line(path, [&](std::string_view line) {
    auto row = parse_row(line, v6);
    if (!row || row->state != kTcpListen) return true;
    // The 1 counts the newline that the line reader cut off. Passing the bound gives up the whole
    // table, not only the rows after it.
    listen_bytes += line.size() + 1;
    if (listen_bytes > kMaxListenerTableBytes) return false;
    rows.push_back(*row);
    return true;
  });
  if (!read) return std::nullopt;
  return rows;
}

std::optional<Endpoint> pick_ipv4_listener(const TcpRow& row,
                                           const std::unordered_set<std::uint64_t>& inodes) {
  if (row.v6 || row.state != kTcpListen || row.port == 0 || !inodes.contains(row.inode)) return std::nullopt;
  Endpoint endpoint;
  endpoint.port = row.port;
  const auto& a = row.local;
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) {
    endpoint.address[0] = 127;
    endpoint.address[3] = 1;
  } else if (a[0] == 127) {
    std::copy_n(a.begin(), 4, endpoint.address.begin());
  } else {
    return std::nullopt;
  }
  return endpoint;
}

std::optional<Endpoint> pick_ipv6_listener(const TcpRow& row,
                                           const std::unordered_set<std::uint64_t>& inodes) {
  if (!row.v6 || row.state != kTcpListen || row.port == 0 || !inodes.contains(row.inode)) return std::nullopt;
  bool zero_prefix = std::all_of(row.local.begin(), row.local.begin() + 15, [](auto b) { return b == 0; });
  if (!zero_prefix || (row.local[15] != 0 && row.local[15] != 1)) return std::nullopt;
  Endpoint endpoint;
  endpoint.v6 = true;
  endpoint.address[15] = 1;
  endpoint.port = row.port;
  return endpoint;
}

std::unordered_set<std::uint64_t> socket_inodes(std::span<const pid_t> pids) {
  std::unordered_set<std::uint64_t> inodes;
  char path[64];
  char target[64];
  std::vector<pid_t> unique(pids.begin(), pids.end());
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  for (pid_t pid : unique) {
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR* dir = ::opendir(path);
    if (dir == nullptr) continue;
    int dfd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, entry->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      // readlinkat writes no terminating NUL, so its count sets the length of the view.
      std::string_view link(target, static_cast<std::size_t>(n));
      constexpr std::string_view kPrefix = "socket:[";
      if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
      // Strips the prefix and the bracket: "socket:[101]" has 12 characters, and 12 - 8 - 1 = 3
      // leaves "101".
      link = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
      std::uint64_t inode = 0;
      auto [end, ec] = std::from_chars(link.data(), link.data() + link.size(), inode);
      if (ec == std::errc() && end == link.data() + link.size()) inodes.insert(inode);
    }
    ::closedir(dir);
  }
  return inodes;
}

std::vector<Endpoint> list_listeners(std::span<const pid_t> pids) {
  std::vector<Endpoint> endpoints;
  // The limit applies to the list as given, repeated pids included.
  if (pids.empty() || pids.size() > kMaxListenerProcesses) return endpoints;
  auto inodes = socket_inodes(pids);
  if (inodes.empty()) return endpoints;
  for (bool v6 : {false, true}) {
    auto rows = read_listen_rows(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", v6);
    if (!rows) continue;
    for (const auto& row : *rows) {
      auto endpoint = v6 ? pick_ipv6_listener(row, inodes) : pick_ipv4_listener(row, inodes);
      if (endpoint) endpoints.push_back(*endpoint);
    }
  }
  std::sort(endpoints.begin(), endpoints.end());
  endpoints.erase(std::unique(endpoints.begin(), endpoints.end()), endpoints.end());
  return endpoints;
}

}  // namespace kovra::platform::process
