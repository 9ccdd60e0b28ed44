/*
 * Runs a CONNECT proxy on a listener given to it: one accept loop starts a thread per connection,
 * and each thread takes its socket through head reading, URL and grant checks, name lookup,
 * address checks, connecting and relaying. The steps return std::expected, so the first failure
 * travels up to the task function, which closes the socket and turns the failure into an audit
 * line, or into none after a stop. Connections share the byte counter, the options and an eventfd
 * that is written to stop them but not read, so it stays readable for every waiter.
 */
#include "runtime/web/gateway.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "core/utf8.hpp"
#include "runtime/web/connect_request.hpp"

namespace kovra::runtime::web {
namespace {

using SteadyClock = std::chrono::steady_clock;
using ByteBudget = std::shared_ptr<std::atomic<std::uint64_t>>;

// How a connection's work can end besides success: an I/O error, the gateway's stop (no line), or
// the connection's deadline (PROXY_TIMEOUT).
struct ConnFailure {
  enum class Kind { Io, Stopped, Deadline } kind = Kind::Io;
  GatewayIoError error;
};
template <typename T>
using ConnResult = std::expected<T, ConnFailure>;

std::unexpected<ConnFailure> io_failure(std::string_view kind, std::optional<int> os_code = std::nullopt) {
  return std::unexpected(ConnFailure{ConnFailure::Kind::Io, GatewayIoError{std::string(kind), os_code}});
}
std::unexpected<ConnFailure> os_failure(int error) { return io_failure(io_error_kind(error), error); }

core::Json audit_line(std::string_view reason) {
  return core::Json{{"action", "Deny"}, {"reason", reason}, {"stage", "WEB_GATEWAY_AUDIT"}};
}

// The record of a tunnel opened: its target and the grants open for it at that moment.
core::Json tunnel_opened_line(const api::Url& target, const std::vector<std::uint32_t>& open_grants) {
  return core::Json{{"action", "Fetch"},          {"host", target.host},
                    {"open_grants", open_grants}, {"port", api::effective_port(target)},
                    {"reason", "TUNNEL_OPENED"},  {"stage", "WEB_GATEWAY_AUDIT"}};
}

// What one connection waits with: the gateway's stop descriptor (readable once the gateway stops)
// and its own deadline.
struct Connection {
  // Borrowed from the accept loop, as options is by reference: both outlive the connection because
  // the loop joins every task before it returns.
  int stop_fd;
  SteadyClock::time_point deadline;
  const GatewayOptions& options;
  ByteBudget budget;

  // Waits until one of fds is ready; their revents are filled in.
  ConnResult<void> wait(pollfd* fds, std::size_t count) const {
    // Room for the caller's descriptors plus the stop descriptor in the slot after them, so count
    // may be at most 4.
    std::array<pollfd, 5> set{};
    for (std::size_t k = 0; k < count; ++k) set[k] = fds[k];
    set[count] = pollfd{stop_fd, POLLIN, 0};
    for (;;) {
      // Rounded up, so that 0.4 ms left polls for 1 ms; rounding down would give 0 and report the
      // deadline early. The cap of 60,000 ms below keeps the value within poll's int, and the loop
      // polls again if time remains.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return std::unexpected(ConnFailure{ConnFailure::Kind::Deadline, {}});
      const int n = ::poll(set.data(), count + 1, static_cast<int>(std::min<long long>(left, 60'000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_failure(errno);
      // Looked at before the caller's descriptors, so a busy tunnel that is ready on each pass
      // still ends when the gateway stops.
      if (set[count].revents != 0) return std::unexpected(ConnFailure{ConnFailure::Kind::Stopped, {}});
      if (n == 0) continue;
      for (std::size_t k = 0; k < count; ++k) fds[k].revents = set[k].revents;
      return {};
    }
  }
  ConnResult<void> wait_one(int fd, short events) const {
    // The returned events are dropped: an error or hang-up also counts as ready, and the caller
    // learns which it was from its next socket call.
    pollfd p{fd, events, 0};
    return wait(&p, 1);
  }
};

ConnResult<void> write_all(const Connection& c, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Sends first and waits only when the socket buffer is full, so the stop and the deadline are
    // noticed at those waits. MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = c.wait_one(fd, POLLOUT); !w) return w;
      continue;
    }
    if (n < 0) return os_failure(errno);
    if (n == 0) return io_failure("WriteZero");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The request head, one byte at a time, so that nothing past its blank line is taken from the socket.
ConnResult<std::string> read_head(const Connection& c, int fd) {
  std::string head;
  for (;;) {
    if (auto w = c.wait_one(fd, POLLIN); !w) return std::unexpected(w.error());
    char byte = 0;
    // Bytes the browser sent right behind the head, such as the start of its TLS handshake, stay
    // in the socket for the relay to pick up.
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) return io_failure("UnexpectedEof");
    head.push_back(byte);
    // Tested before the limit, so a head whose blank line ends at byte 8,192 is accepted, while
    // 8,192 bytes without one fail as InvalidData.
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) return head;
    if (head.size() >= kGatewayHeadLimit) return io_failure("InvalidData");
  }
}

// The CONNECT target of the request line, or the CONNECT_FORMAT line and PermissionDenied.
ConnResult<std::string> connect_target(const Connection& c, std::string_view head) {
  ConnectRequestLine line = read_connect_line(head);
  if (line.target) return std::move(*line.target);
  core::Json line_audit = audit_line("CONNECT_FORMAT");
  line_audit["http1"] = line.http1;
  line_audit["method"] = line.method;
  line_audit["parts"] = line.parts;
  audit(c.options.audit, line_audit);
  return io_failure("PermissionDenied");
}

// Passes an accepted URL through; for a refusal writes the line named after its code.
ConnResult<api::Url> audit_gateway_denial(const Connection& c,
                                          std::expected<api::Url, core::ApiError> checked) {
  if (checked) return std::move(*checked);
  audit(c.options.audit, audit_line(checked.error().code));
  return io_failure("PermissionDenied");
}

// Resolves on a thread of its own, so that the gateway's stop and the deadline are not held up by a
// slow resolver; an abandoned lookup finishes alone and its answer is dropped.
ConnResult<std::vector<sockaddr_storage>> resolve(const Connection& c, const std::string& host,
                                                  std::uint16_t port) {
  // Owned jointly by this function and the detached thread, so whichever finishes last frees it;
  // an abandoned lookup still has a valid place for its answer.
  struct Lookup {
    std::mutex mutex;
    std::optional<std::expected<std::vector<sockaddr_storage>, GatewayIoError>> result;
    core::UniqueFd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  };
  auto lookup = std::make_shared<Lookup>();
  if (!lookup->done) return os_failure(errno);
  // Resolver, host and port are captured by copy because the thread may outlive the connection and
  // the options it came from.
  std::thread([lookup, resolver = c.options.resolve, host, port] {
    auto answer = resolver(host, port);
    // The answer is stored before the descriptor is signalled, so a waiter that wakes finds result
    // set and may dereference it.
    const std::lock_guard hold(lookup->mutex);
    lookup->result = std::move(answer);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(lookup->done.get(), &one, sizeof one);
  }).detach();
  if (auto w = c.wait_one(lookup->done.get(), POLLIN); !w) return std::unexpected(w.error());
  const std::lock_guard hold(lookup->mutex);
  if (!lookup->result->has_value()) {
    const GatewayIoError& error = lookup->result->error();
    return io_failure(error.kind, error.os_code);
  }
  return std::move(**lookup->result);
}

ConnResult<core::UniqueFd> connect_to_one(const Connection& c,
                                          const std::vector<sockaddr_storage>& addresses) {
  // Each address is tried in order and the last failure is what the caller sees. NotConnected
  // would remain only for an empty list, which the caller has already refused.
  std::unexpected<ConnFailure> last = io_failure("NotConnected");
  for (const auto& address : addresses) {
    core::UniqueFd site{::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (!site) {
      last = os_failure(errno);
      continue;
    }
    const socklen_t size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::connect(site.get(), reinterpret_cast<const sockaddr*>(&address), size) == 0) return site;
    if (errno != EINPROGRESS) {
      last = os_failure(errno);
      continue;
    }
    if (auto w = c.wait_one(site.get(), POLLOUT); !w) return std::unexpected(w.error());
    int error = 0;
    socklen_t length = sizeof error;
    // A failed non-blocking connect also makes the socket ready, so readiness alone proves
    // nothing; SO_ERROR holds the outcome, 0 meaning connected.
    if (::getsockopt(site.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) return site;
    last = os_failure(error);
  }
  return last;
}

// One relay direction: a buffer reused for every chunk, filled from `from` and written out whole to
// `to` before the next read.
struct Direction {
  int from;
  int to;
  std::array<char, kGatewayRelayChunk> buffer{};
  std::size_t length = 0;
  // The bytes from offset up to length are still to be sent. Equal values mean an empty buffer,
  // which is what makes the next step a read.
  std::size_t offset = 0;
  bool done = false;
};

// One step of `relay_with_budget` for a direction whose descriptor is ready.
ConnResult<void> relay_step(const Connection& c, Direction& d) {
  if (d.offset == d.length) {
    const ssize_t n = ::recv(d.from, d.buffer.data(), d.buffer.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    if (n < 0) return os_failure(errno);
    if (n == 0) {
      // End of input is passed on as a half-close, so the other direction can still deliver its
      // remaining bytes. ENOTCONN means the peer is already gone and there is nothing left to
      // close.
      if (::shutdown(d.to, SHUT_WR) != 0 && errno != ENOTCONN) return os_failure(errno);
      d.done = true;
      return {};
    }
    const auto count = static_cast<std::uint64_t>(n);
    // The limit is tested on the total the add itself yields, never on a separate read.
    if (c.budget->fetch_add(count) + count > kGatewayByteBudget) return io_failure("OutOfMemory");
    // Reached only within the budget: the chunk that crosses it has been counted but is not
    // forwarded, and the counter is not lowered again, so later reads in every tunnel fail too.
    d.length = static_cast<std::size_t>(n);
    d.offset = 0;
    return {};
  }
  const ssize_t n = ::send(d.to, d.buffer.data() + d.offset, d.length - d.offset, MSG_NOSIGNAL);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return {};
  if (n < 0) return os_failure(errno);
  if (n == 0) return io_failure("WriteZero");
  // A send may take only part of the chunk: after 10,000 of 16,384 bytes, offset is 10,000 and the
  // next step sends the remaining 6,384.
  d.offset += static_cast<std::size_t>(n);
  if (d.offset == d.length) d.offset = d.length = 0;
  return {};
}

// Both directions at once within the connection's task: ends when both sources have closed, or with
// the first failure (the other direction is dropped with it).
ConnResult<void> relay_with_budget(const Connection& c, int browser, int site) {
  std::array<Direction, 2> directions{Direction{browser, site}, Direction{site, browser}};
  for (;;) {
    std::array<pollfd, 2> set{};
    std::array<Direction*, 2> owner{};
    std::size_t count = 0;
    for (auto& d : directions) {
      if (d.done) continue;
      // Each direction waits for one thing at a time, input when its buffer is empty and room to
      // write otherwise, so a slow receiver holds back its own sender and no more than one chunk
      // per direction is held here.
      set[count] = d.offset == d.length ? pollfd{d.from, POLLIN, 0} : pollfd{d.to, POLLOUT, 0};
      owner[count++] = &d;
    }
    if (count == 0) return {};
    if (auto w = c.wait(set.data(), count); !w) return w;
    for (std::size_t k = 0; k < count; ++k)
      if (set[k].revents != 0)
        if (auto step = relay_step(c, *owner[k]); !step) return step;
  }
}

ConnResult<void> serve_gateway_connection(const Connection& c, int browser) {
  auto head = read_head(c, browser);
  if (!head) return std::unexpected(head.error());
  if (!core::is_valid_utf8(*head)) return io_failure("InvalidData");
  auto target = connect_target(c, *head);
  if (!target) return std::unexpected(target.error());
  auto url = audit_gateway_denial(c, c.options.policy.check_url("https://" + *target + "/"));
  if (!url) return std::unexpected(url.error());
  // Only for a request the capture let through, one tunnel each: nothing else is looked up or reached.
  const std::vector<std::uint32_t> open_grants =
      c.options.take_grant ? c.options.take_grant(url->host, api::effective_port(*url))
                           : std::vector<std::uint32_t>{};
  if (open_grants.empty()) {
    audit(c.options.audit, audit_line("TARGET_NOT_GRANTED"));
    return io_failure("PermissionDenied");
  }
  std::string host = url->host;
  // The URL keeps IPv6 in brackets, but the resolver wants plain address text: `[::1]` becomes
  // `::1`.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // 443 under the product policy, which refuses every other port.
  auto addresses = resolve(c, host, api::effective_port(*url));
  if (!addresses) return std::unexpected(addresses.error());
  bool admitted = !addresses->empty();
  for (const auto& address : *addresses) {
    auto ip = ip_address_of(reinterpret_cast<const sockaddr*>(&address));
    admitted = admitted && ip && c.options.policy.admits(*ip);
  }
  if (!admitted) {
    audit(c.options.audit, audit_line("DNS_PRIVATE_OR_EMPTY"));
    return io_failure("PermissionDenied");
  }
  auto site = connect_to_one(c, *addresses);
  if (!site) return std::unexpected(site.error());
  // Recorded before the browser hears of it, so the line precedes anything sent through the tunnel.
  audit(c.options.audit, tunnel_opened_line(*url, open_grants));
  if (auto sent = write_all(c, browser, kGatewaySuccessAnswer); !sent) return sent;
  return relay_with_budget(c, browser, site->get());
}

void gateway_connection_task(core::UniqueFd browser, ByteBudget budget, int stop_fd,
                             const GatewayOptions& options) {
  const Connection c{stop_fd, SteadyClock::now() + options.connection_deadline, options, std::move(budget)};
  auto served = serve_gateway_connection(c, browser.get());
  // Closed before any failure line is written, so the peer may see the end of the connection
  // slightly before the line arrives in the sink.
  browser.reset();
  if (served) return;
  switch (served.error().kind) {
    case ConnFailure::Kind::Stopped:
      return;
    case ConnFailure::Kind::Deadline:
      audit(options.audit, audit_line("PROXY_TIMEOUT"));
      return;
    case ConnFailure::Kind::Io: {
      core::Json line = audit_line("PROXY_CONNECTION_FAILED");
      line["error_kind"] = served.error().error.kind;
      line["os_code"] =
          served.error().error.os_code ? core::Json(*served.error().error.os_code) : core::Json(nullptr);
      audit(options.audit, line);
      return;
    }
  }
}

struct ConnectionTask {
  std::thread thread;
  // Set by the task as its last act, so the accept loop can tell which threads it can join without
  // a long wait.
  std::shared_ptr<std::atomic<bool>> finished;
};

enum class GatewayEvent { Stop, Accepted, AcceptFailed, Nothing };

// Waits for the stop or a connection; when both are ready, which is looked at first is chosen at
// random, so neither has priority. Finished connection tasks are collected by the caller on every pass.
GatewayEvent next_gateway_event(int stop_fd, int listener, core::UniqueFd& accepted) {
  thread_local std::minstd_rand coin{std::random_device{}()};
  std::array<pollfd, 2> set{pollfd{stop_fd, POLLIN, 0}, pollfd{listener, POLLIN, 0}};
  const int n = ::poll(set.data(), set.size(), 1'000);
  if (n < 0) return errno == EINTR ? GatewayEvent::Nothing : GatewayEvent::AcceptFailed;
  const bool stop = set[0].revents != 0;
  const bool incoming = set[1].revents != 0;
  if (stop && (!incoming || coin() % 2 == 0)) return GatewayEvent::Stop;
  if (!incoming) return GatewayEvent::Nothing;
  // Accepted sockets must be non-blocking: the relay and write_all rely on EAGAIN to get back to a
  // wait that watches the stop and the deadline.
  accepted.reset(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (accepted) return GatewayEvent::Accepted;
  // These concern one connection attempt or an interrupted call, so the gateway carries on; other
  // errors, such as running out of descriptors, end it.
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
    return GatewayEvent::Nothing;
  return GatewayEvent::AcceptFailed;
}

void collect_finished(std::vector<ConnectionTask>& tasks) {
  std::erase_if(tasks, [](ConnectionTask& task) {
    if (!task.finished->load()) return false;
    task.thread.join();
    return true;
  });
}

}  // namespace

std::string_view io_error_kind(int error) {
  // These names appear in audit lines as error_kind, so changing one changes the log output.
  // EWOULDBLOCK has no label because on Linux it equals EAGAIN and a duplicate case would not
  // compile.
  switch (error) {
    case ENOENT:
      return "NotFound";
    case EPERM:
    case EACCES:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENETDOWN:
      return "NetworkDown";
    case EPIPE:
      return "BrokenPipe";
    case EEXIST:
      return "AlreadyExists";
    case EAGAIN:
      return "WouldBlock";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ELOOP:
      return "FilesystemLoop";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case EINVAL:
      return "InvalidInput";
    case ETIMEDOUT:
      return "TimedOut";
    case ENOSPC:
      return "StorageFull";
    case ESPIPE:
      return "NotSeekable";
    case EDQUOT:
      return "QuotaExceeded";
    case EFBIG:
      return "FileTooLarge";
    case EBUSY:
      return "ResourceBusy";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EDEADLK:
      return "Deadlock";
    case EXDEV:
      return "CrossesDevices";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case E2BIG:
      return "ArgumentListTooLong";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
      return "Unsupported";
    case ENOMEM:
      return "OutOfMemory";
    case EINPROGRESS:
      return "InProgress";
    default:
      return "Uncategorized";
  }
}

std::expected<std::vector<sockaddr_storage>, GatewayIoError> resolve_with_system(const std::string& host,
                                                                                 std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // Only EAI_SYSTEM leaves the cause in errno; the other statuses are getaddrinfo's own codes, so
  // they are reported without an os_code.
  if (status == EAI_SYSTEM) return std::unexpected(GatewayIoError{std::string(io_error_kind(errno)), errno});
  if (status != 0) return std::unexpected(GatewayIoError{"Uncategorized", std::nullopt});
  std::vector<sockaddr_storage> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::expected<std::pair<core::UniqueFd, std::uint16_t>, int> bind_gateway_listener() {
  core::UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (!listener) return std::unexpected(errno);
  // The zeroed port asks the kernel for a free one; getsockname then overwrites address with the
  // port chosen, which is returned in host byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::listen(listener.get(), 64) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return std::unexpected(errno);
  return std::pair{std::move(listener), ntohs(address.sin_port)};
}

void run_web_gateway(core::UniqueFd listener, const core::CancellationToken& stop, GatewayOptions options) {
  // Readable once the gateway stops, whoever stops it; every connection waits on it too.
  const core::UniqueFd stop_fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (!stop_fd) return;
  // Captures the bare descriptor number and may run more than once: the eventfd adds up the writes
  // and stays readable.
  auto signal_stop = [fd = stop_fd.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  };
  auto registration = stop.on_cancel(signal_stop);
  auto budget = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint32_t accepted_count = 0;
  std::vector<ConnectionTask> tasks;
  for (;;) {
    collect_finished(tasks);
    core::UniqueFd browser;
    const GatewayEvent event = next_gateway_event(stop_fd.get(), listener.get(), browser);
    if (event == GatewayEvent::Stop || event == GatewayEvent::AcceptFailed) break;
    if (event == GatewayEvent::Nothing) continue;
    // Counts every connection accepted so far, not those open now, so the 33rd is refused even
    // when the first 32 have ended.
    if (++accepted_count > kGatewayConnectionLimit) {
      audit(options.audit, audit_line("CONNECTION_LIMIT"));
      continue;  // the socket closes as `browser` goes
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread(
        [socket = std::move(browser), budget, fd = stop_fd.get(), &options, finished]() mutable {
          gateway_connection_task(std::move(socket), budget, fd, options);
          finished->store(true);
        });
    tasks.push_back(ConnectionTask{std::move(thread), std::move(finished)});
  }
  // After a failed accept nothing has signalled the connections yet; without this the joins below
  // could wait until each one's deadline.
  signal_stop();
  for (auto& task : tasks) task.thread.join();
  // Let go while stop_fd is still open, so the cancel callback cannot write to a descriptor number
  // that has been closed and reused.
  registration.reset();
}

}  // namespace kovra::runtime::web
