/*
 * Runs a scripted HTTP/1.1 server on the loopback address: one thread accepts connections, and
 * each connection has its own thread that reads a request, records it, calls the handler for its
 * path and writes the reply. A reply is a list of steps that send_reply plays in order as bytes,
 * pauses, drops, hangs or callbacks. mutex_ guards the routes, recorded requests, refusal list and
 * live connections; it is not held while a handler runs or a reply is sent. Nothing reads the
 * eventfd, so one write by stop wakes every polling thread and keeps it awake. Connection threads
 * only shut their sockets down; whoever joins the thread closes the descriptor.
 */
#include "tests/fixture_service/fixture_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kovra::fixture {

namespace {

// Checked before each further read, so a head can overshoot it: with 65536 bytes buffered, one
// more read of up to 65536 is still allowed.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

}  // namespace

// Compares exactly, so the name must be given in lower case, as serve stores it. When a header is
// repeated, the first value wins.
std::optional<std::string> RecordedRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

// The text goes out as given, without being parsed. The reason depends only on the status: 201
// gives "OK", 302 and 500 give "Error".
Reply Reply::json(int status, std::string json_text) {
  Reply r;
  r.status = status;
  r.reason = status < 300 ? "OK" : "Error";
  r.header("content-type", "application/json");
  r.body.push_back(Step::data(std::move(json_text)));
  return r;
}

Reply Reply::text(int status, std::string content_type, std::string body) {
  Reply r;
  r.status = status;
  r.reason = status < 300 ? "OK" : "Error";
  // An empty content type leaves the header out altogether.
  if (!content_type.empty()) r.header("content-type", std::move(content_type));
  r.body.push_back(Step::data(std::move(body)));
  return r;
}

Reply Reply::sse(std::vector<Step> steps) {
  Reply r;
  r.header("content-type", "text/event-stream");
  r.header("cache-control", "no-cache");
  // Chunked framing marks the end of the stream without a length known up front, so the connection
  // can carry another request afterwards.
  r.framing = Framing::Chunked;
  r.body = std::move(steps);
  return r;
}

// Data "a\nb" becomes "data: a\ndata: b\n" and then the blank line that ends the event. Empty data
// still yields one empty data line, and a trailing line feed yields an extra one.
std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  if (!name.empty()) out += "event: " + std::string(name) + "\n";
  std::size_t from = 0;
  for (;;) {
    auto nl = data.find('\n', from);
    out += "data: ";
    out += data.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    out += "\n";
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  out += "\n";
  return out;
}

// dump escapes line feeds, so the JSON always fits one data line. Text that is not valid UTF-8
// makes dump throw.
std::string sse_delta(std::string_view text) {
  return sse_event("answer_delta", nlohmann::json{{"text", std::string(text)}}.dump());
}

// The body is spliced in unquoted, so it must already be a complete JSON value; an empty string
// would leave the event's data malformed.
std::string sse_result(int status, std::string_view body_json) {
  return sse_event("result",
                   "{\"status\":" + std::to_string(status) + ",\"body\":" + std::string(body_json) + "}");
}

// Owned jointly by live_ and the connection's thread, so it stays valid for serve even after stop
// has swapped the list away.
struct FixtureService::Connection {
  std::thread thread;
  int fd = -1;
  std::uint64_t id = 0;
  std::string buffer;  // bytes read but not yet parsed
  std::atomic<bool> done{false};
  std::atomic<bool> idle{true};  // waiting for a request with nothing of it read
};

FixtureService::FixtureService() = default;

// Threads must be joined before the members go: destroying a joinable std::thread terminates the
// process.
FixtureService::~FixtureService() { stop(); }

std::expected<void, std::string> FixtureService::start(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    // Taken before close, which may overwrite errno.
    std::string err = std::strerror(errno);
    ::close(listen_fd_);
    // Marks the service as not started, so a later stop returns at once.
    listen_fd_ = -1;
    return std::unexpected("bind/listen: " + err);
  }
  // Reads back the port the kernel chose when 0 was asked for.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Must exist before the acceptor starts, because accept_loop polls it.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptor_ = std::thread([this] { accept_loop(); });
  return {};
}

void FixtureService::stop() {
  if (listen_fd_ < 0) return;
  // Set before the wake-up, since every woken thread looks at this flag to decide whether to
  // leave.
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
  // Once the acceptor is gone, nothing can add a connection to live_ behind the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex_);
    // Frees a thread blocked in send to a client that does not read; that call does not watch the
    // eventfd.
    for (auto& c : live_) ::shutdown(c->fd, SHUT_RDWR);
    // The joins below run without the lock, because a connection thread may still need mutex_
    // before it can finish.
    live.swap(live_);
  }
  for (auto& c : live) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
  ::close(listen_fd_);
  ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

// A second handler for the same path replaces the first, also while the service is running.
void FixtureService::route(std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = std::move(handler);
}

void FixtureService::reply(std::string path, Reply reply) {
  // Each request gets its own copy of the reply, so what serve changes for one answer does not
  // carry over to the next.
  route(std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FixtureService::refuse_after(std::string path) {
  std::lock_guard lock(mutex_);
  refuse_after_.push_back(std::move(path));
}

namespace {

// Runs `go` before the reply's end can reach the client: before the last byte of a body of known
// length (at once for an empty one), before the last chunk of a chunked body, before the close. A
// client that waits for the whole answer cannot send its next request before `go` has run.
void go_before_the_end(Reply& reply, const std::function<void()>& go) {
  // Here the end is the terminating chunk or the close, both of which follow every step, so a mark
  // at the back comes early enough.
  if (reply.framing != Reply::Framing::Length) {
    reply.body.push_back(Step::reached(go));
    return;
  }
  auto last = std::find_if(reply.body.rbegin(), reply.body.rend(), [](const Step& step) {
    return step.kind == Step::Kind::Bytes && !step.bytes.empty();
  });
  // With no body bytes the client has the whole answer once the head arrives, so `go` runs before
  // anything is sent.
  if (last == reply.body.rend()) {
    go();
    return;
  }
  // base() of a reverse iterator points one past its element, hence prev. A body "abc" becomes
  // "ab", the mark, "c"; the sum stays 3, so the announced length does not change.
  const auto at = std::prev(last.base());
  std::string tail(1, at->bytes.back());
  at->bytes.pop_back();
  // insert may reallocate the vector, so the next insertion starts from the returned iterator and
  // not from `at`.
  const auto marked = reply.body.insert(std::next(at), Step::reached(go));
  reply.body.insert(std::next(marked), Step::data(std::move(tail)));
}

}  // namespace

void FixtureService::stop_taking_connections(const Connection& answering) {
  // Set before the sweep. serve marks itself idle and then reads this flag, so a connection
  // turning idle meanwhile is either shut here or closes itself.
  refusing_ = true;
  // A shut listening socket keeps its port but takes no connection: a connect is refused.
  ::shutdown(listen_fd_, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  for (auto& c : live_) {
    // The answering connection still has to send its held-back end, and busy ones finish their
    // current reply first.
    if (c.get() != &answering && c->idle) ::shutdown(c->fd, SHUT_RDWR);
  }
}

std::vector<RecordedRequest> FixtureService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Returns a copy, so the handler runs without mutex_ and may itself call route or requests. The
// match is exact: "/a?x=1" does not find a route for "/a".
FixtureService::Handler FixtureService::handler_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(path);
  if (it != routes_.end()) return it->second;
  return [](const RecordedRequest&) {
    return Reply::json(404, R"({"error":{"code":"NOT_FOUND","message":"no such route in the fixture"}})");
  };
}

void FixtureService::accept_loop() {
  for (;;) {
    // poll ignores a negative descriptor. A shut listening socket would otherwise keep reporting a
    // hang-up and make this loop spin.
    pollfd fds[2] = {{refusing_ ? -1 : listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    // Also covers an interrupted poll, where revents is still zero.
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Turns off Nagle's algorithm, so small steps leave at once and keep the script's timing.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    c->id = ++connections_;
    // Held while finished connections are closed and removed, so stop_taking_connections cannot
    // shut down a descriptor number that has already been reused.
    std::lock_guard lock(mutex_);
    // Finished connections are closed here, so a long-running service does not pile them up.
    for (auto it = live_.begin(); it != live_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        ::close((*it)->fd);
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
    live_.push_back(c);
    c->thread = std::thread([this, c] {
      serve(c);
      c->done = true;
    });
  }
}

// Waits for the pause unless the service stops or the client goes away; false when it should end.
bool FixtureService::pause(Connection& c, std::chrono::milliseconds d) {
  // A fixed end point keeps the total right when poll returns early. A negative duration waits
  // without limit.
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (d.count() >= 0 && now >= until) return true;
    // Rounded up: a pause never ends before its time (a client measures it to the millisecond).
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    // POLLIN is not requested for the client, so bytes of a further request do not cut the pause
    // short; only its departure does.
    pollfd fds[2] = {{c.fd, POLLRDHUP, 0}, {wake_fd_, POLLIN, 0}};
    const int timeout = d.count() < 0 ? -1 : static_cast<int>(left.count());
    int n = ::poll(fds, 2, timeout);
    // Checked first, so the shutdown done by stop is not counted as a client that left.
    if (stopping_) return false;
    if (n > 0 && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      ++clients_gone_;
      return false;
    }
  }
}

namespace {
// send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// vanished client into an error instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

// Returns true only if the connection can carry another request; on false, serve shuts it down.
bool FixtureService::send_reply(Connection& c, const Reply& reply) {
  if (reply.head_delay.count() > 0 && !pause(c, reply.head_delay)) return false;
  if (reply.drop_before_head) return false;
  if (reply.hang_before_head) {
    pause(c, std::chrono::milliseconds(-1));
    return false;
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  if (reply.framing == Reply::Framing::Length) {
    std::size_t total = 0;
    for (const auto& s : reply.body)
      if (s.kind == Step::Kind::Bytes) total += s.bytes.size();
    // Data steps of 2 and 3 bytes announce 5 unless the script sets another number; other kinds of
    // step add nothing.
    head += "content-length: " + std::to_string(reply.announced_length.value_or(total)) + "\r\n";
  } else if (reply.framing == Reply::Framing::Chunked) {
    head += "transfer-encoding: chunked\r\n";
  } else {
    head += "connection: close\r\n";
  }
  head += "\r\n";
  if (!send_all(c.fd, head)) return false;
  for (const auto& s : reply.body) {
    switch (s.kind) {
      case Step::Kind::Bytes:
        // In chunked framing a chunk of size zero would end the body early.
        if (s.bytes.empty()) break;
        if (reply.framing == Reply::Framing::Chunked) {
          char size[32];
          // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
          std::snprintf(size, sizeof size, "%zx\r\n", s.bytes.size());
          if (!send_all(c.fd, size) || !send_all(c.fd, s.bytes) || !send_all(c.fd, "\r\n")) return false;
        } else if (!send_all(c.fd, s.bytes)) {
          return false;
        }
        break;
      case Step::Kind::Pause:
        if (!pause(c, s.pause)) return false;
        break;
      case Step::Kind::Drop:
        return false;
      case Step::Kind::Hang:
        pause(c, std::chrono::milliseconds(-1));
        return false;
      case Step::Kind::Mark:
        // Runs on the connection's thread with no lock held, so the callback may take mutex_, as
        // stop_taking_connections does.
        s.mark();
        break;
    }
  }
  if (reply.framing == Reply::Framing::Chunked && !send_all(c.fd, "0\r\n\r\n")) return false;
  // Without a length or chunks, only closing the connection tells the client that the body is
  // complete.
  return reply.framing != Reply::Framing::Close;
}

void FixtureService::serve(std::shared_ptr<Connection> connection) {
  Connection& c = *connection;
  // Appends the result of one recv to the buffer; false means stop, end of input or an error.
  // Callers loop until they have enough.
  auto read_more = [&]() -> bool {
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{c.fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (stopping_) return false;
      // Hang-ups and errors go on to recv too, which reports them as zero or a failure.
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      c.idle = false;
      c.buffer.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  };
  for (;;) {
    // Bytes of a following request may already be buffered, and then the connection is not idle.
    c.idle = c.buffer.empty();
    if (refusing_) {
      ::shutdown(c.fd, SHUT_RDWR);
      return;
    }
    std::size_t head_end;
    while ((head_end = c.buffer.find("\r\n\r\n")) == std::string::npos) {
      if (c.buffer.size() > kMaxHead || !read_more()) {
        ::shutdown(c.fd, SHUT_RDWR);
        return;
      }
    }
    RecordedRequest request;
    request.connection = c.id;
    // This view points into the buffer, so all that is needed from it is copied before read_more
    // can append and move the storage.
    std::string_view head(c.buffer.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    // The target lies between the first and last space: "GET /a HTTP/1.1" gives 3 and 6, hence
    // "/a". With a single space both positions are equal and the connection is closed.
    auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) {
      ::shutdown(c.fd, SHUT_RDWR);
      return;
    }
    request.method = std::string(request_line.substr(0, sp1));
    request.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
      auto e = head.find("\r\n", at);
      // The last header line has no line end of its own, because the head stops before the blank
      // line.
      if (e == std::string_view::npos) e = head.size();
      std::string_view line = head.substr(at, e - at);
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        request.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
      at = e + 2;
    }
    std::size_t length = 0;
    if (auto cl = request.header("content-length")) length = std::stoull(*cl);
    if (length > kMaxBody) {
      ::shutdown(c.fd, SHUT_RDWR);
      return;
    }
    const std::size_t body_start = head_end + 4;
    while (c.buffer.size() < body_start + length) {
      if (!read_more()) {
        ::shutdown(c.fd, SHUT_RDWR);
        return;
      }
    }
    request.body = c.buffer.substr(body_start, length);
    // Removes just this request; whatever follows it starts the next round.
    c.buffer.erase(0, body_start + length);
    const bool client_closes = lower(request.header("connection").value_or("")) == "close";
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a client holding its answer already finds the request
      // in requests().
      requests_.push_back(request);
    }
    Reply reply = handler_for(request.path)(request);
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      // Looked up after the handler has run, so a handler can still add its own path.
      last = std::ranges::find(refuse_after_, request.path) != refuse_after_.end();
    }
    if (last) {
      reply.header("Connection", "close");
      // Capturing `c` by reference is enough, since the mark runs inside this call or the
      // send_reply below.
      go_before_the_end(reply, [this, &c] { stop_taking_connections(c); });
    }
    if (!send_reply(c, reply) || client_closes || last) {
      ::shutdown(c.fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace kovra::fixture
