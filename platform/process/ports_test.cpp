/*
 * Checks the listener search at three levels: table text held in constants, real sockets opened by
 * the test process, and table files written to a scratch directory. Most checks turn the endpoints
 * into one string and compare it whole or search it for a port. The socket tests bind to port 0
 * first, so the kernel chooses a free port and no fixed one is needed.
 */
#include "platform/process/ports.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "platform/process/test_support.hpp"

namespace kovra::platform::process {
namespace {

// Joins the endpoints in list order, so a comparison checks order and duplicates too. The ";"
// after each entry lets a search for ":80;" match port 80 without matching 8000 or 8080.
std::string texts(const std::vector<Endpoint>& endpoints) {
  std::string out;
  for (const auto& e : endpoints) out += endpoint_text(e) + ";";
  return out;
}

// A table as the kernel prints it (addresses in host-order words, little-endian machine).
constexpr std::string_view kTcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1 0\n"
    "   1: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 102 1 0\n"
    "   2: 0501A8C0:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 103 1 0\n"
    "   3: 0500007F:0050 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 104 1 0\n"
    "   4: 0100007F:0000 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 105 1 0\n"
    "   5: 0300007F:1435 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 999 1 0\n"
    "   6: garbage\n";

constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:1435 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 201 1 0\n"
    "   1: 00000000000000000000000001000000:1436 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 202 1 0\n"
    "   2: 000080FE000000000000000001000000:1437 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 203 1 0\n"
    "   3: 0000000000000000FFFF00000100007F:1438 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 204 1 0\n";

TEST(ProcessPorts, TableRowsPickedByTheLoopbackRules) {
  std::unordered_set<std::uint64_t> inodes = {101, 102, 103, 104, 105, 201, 202, 203, 204};
  auto rows4 = parse_proc_net_tcp(kTcp4, false);
  ASSERT_EQ(rows4.size(), 6u);  // header and the malformed line are skipped
  std::vector<Endpoint> picked;
  for (const auto& row : rows4)
    if (auto e = pick_ipv4_listener(row, inodes)) picked.push_back(*e);
  // 0.0.0.0:3000 and 127.0.0.1:3000 both listed; 192.168.1.5 dropped; an established row, a zero
  // port and a socket of another process are not listeners of the run.
  EXPECT_EQ(texts(picked), "127.0.0.1:3000;127.0.0.1:3000;");

  auto rows6 = parse_proc_net_tcp(kTcp6, true);
  ASSERT_EQ(rows6.size(), 4u);
  picked.clear();
  for (const auto& row : rows6)
    if (auto e = pick_ipv6_listener(row, inodes)) picked.push_back(*e);
  // :: and ::1 are reported as ::1; a link-local and an IPv4-mapped address are dropped.
  EXPECT_EQ(texts(picked), "[::1]:5173;[::1]:5174;");
  // A row of one family is never picked by the other rule.
  EXPECT_FALSE(pick_ipv6_listener(rows4[0], inodes));
  // Both first rows are owned listeners on an all-zero address, which either rule would accept by
  // its bytes, so only the family flag can refuse them.
  EXPECT_FALSE(pick_ipv4_listener(rows6[0], inodes));
}

TEST(ProcessPorts, EndpointsSortIpv4FirstByOctetsThenPort) {
  auto v4 = [](std::uint8_t last, std::uint16_t port) {
    Endpoint e;
    e.address = {127, 0, 0, last};
    e.port = port;
    return e;
  };
  Endpoint v6;
  v6.v6 = true;
  v6.address[15] = 1;
  v6.port = 80;
  // The IPv6 address starts with byte 0, below 127, so it sorts last only because the family flag
  // is compared before the address.
  std::vector<Endpoint> list = {v6, v4(2, 80), v4(1, 9000), v4(1, 80)};
  std::sort(list.begin(), list.end());
  EXPECT_EQ(texts(list), "127.0.0.1:80;127.0.0.1:9000;127.0.0.2:80;[::1]:80;");
}

int listen_on(int family, const char* address, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Keeps the socket to IPv6 whatever the system default is, so a listener on :: takes no IPv4
  // connections.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(ProcessPorts, RealSocketsOfTheProcessesAreFound) {
  int wildcard6 = listen_on(AF_INET6, "::", 0);
  ASSERT_GE(wildcard6, 0);
  std::uint16_t port = port_of(wildcard6);
  int loop4 = listen_on(AF_INET, "127.0.0.1", port);
  int wildcard4 = listen_on(AF_INET, "0.0.0.0", port);
  ASSERT_GE(loop4, 0);
  ASSERT_GE(wildcard4, 0);
  std::vector<pid_t> self = {::getpid()};
  std::string p = std::to_string(port);
  EXPECT_EQ(texts(list_listeners(self)), "127.0.0.1:" + p + ";[::1]:" + p + ";");

  // The same sockets are not listed for processes that do not hold them, nor for no process.
  std::vector<pid_t> other = {::getppid()};
  // The parent may have listeners of its own, so only this port is looked for.
  EXPECT_EQ(texts(list_listeners(other)).find(":" + p + ";"), std::string::npos);
  EXPECT_TRUE(list_listeners({}).empty());
  ::close(wildcard6);
  ::close(loop4);
  ::close(wildcard4);
  EXPECT_EQ(texts(list_listeners(self)).find(":" + p + ";"), std::string::npos);
}

TEST(ProcessPorts, TooManyProcessesGiveNoListeners) {
  int fd = listen_on(AF_INET, "127.0.0.1", 0);
  ASSERT_GE(fd, 0);
  // One pid repeated 4097 times passes the limit, since the list is counted before repeats are
  // removed; 4096 entries are still accepted.
  std::vector<pid_t> many(kMaxListenerProcesses + 1, ::getpid());
  EXPECT_TRUE(list_listeners(many).empty());
  many.resize(kMaxListenerProcesses);
  EXPECT_FALSE(list_listeners(many).empty());
  ::close(fd);
}

TEST(ProcessPorts, ListenerRowsOfATableAreBoundedOtherRowsAreNot) {
  const std::string listen =
      "   0: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 102 1 0\n";
  const std::string connection =
      "   1: 0100007F:0BB8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 104 1 0\n";
  // Each row is 99 bytes with its newline, so 1048576 / 99 gives 10591 rows, or 1048509 bytes. One
  // more row makes 1048608 and passes the bound.
  const std::size_t fitting = kMaxListenerTableBytes / listen.size();
  struct Case {
    const char* name;
    std::size_t listeners;
    std::size_t connections;
    std::optional<std::size_t> rows;
  };
  const Case cases[] = {
      {"listener rows up to the bound", fitting, 0, fitting},
      {"one listener row past the bound", fitting + 1, 0, std::nullopt},
      {"a few listeners among more connections than the bound", 2, fitting + 1, 2},
  };
  testing_process::ScratchDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.file("tcp");
    {
      std::ofstream out(path, std::ios::trunc);
      out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
             "inode\n";
      // The connections come first, so in the last case the two listeners lie more than
      // kMaxListenerTableBytes into the file and are found only if reading goes on that far.
      for (std::size_t i = 0; i < c.connections; ++i) out << connection;
      for (std::size_t i = 0; i < c.listeners; ++i) out << listen;
    }
    auto rows = read_listen_rows(path.c_str(), false);
    ASSERT_EQ(rows.has_value(), c.rows.has_value()) << c.name;
    if (rows) {
      EXPECT_EQ(rows->size(), *c.rows) << c.name;
    }
  }
  EXPECT_FALSE(read_listen_rows(dir.file("missing").c_str(), false)) << "an unreadable table";
}

}  // namespace
}  // namespace kovra::platform::process
