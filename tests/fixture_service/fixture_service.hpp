// A loopback imitation of the Kovra service for tests and self-test modes: HTTP/1.1 on 127.0.0.1 with
// an ephemeral port, keep-alive connections, and scripted replies per route: JSON and HTML bodies,
// any status and headers, content-length, chunked or close-delimited bodies cut into pieces with
// pauses between them, server-sent events, dropped connections and replies that never end.
//
// Later areas add their routes with `route` (a handler per path) or `reply` (one fixed reply).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kovra::fixture {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::uint64_t connection = 0;  // which accepted connection carried it (1, 2, ...)

  std::optional<std::string> header(std::string_view lower_name) const;
};

// One step of a reply body.
struct Step {
  enum class Kind { Bytes, Pause, Drop, Hang, Mark };
  Kind kind = Kind::Bytes;
  std::string bytes;
  std::chrono::milliseconds pause{0};
  std::function<void()> mark;

  static Step data(std::string bytes) { return {Kind::Bytes, std::move(bytes), {}}; }
  static Step wait(std::chrono::milliseconds d) { return {Kind::Pause, {}, d}; }
  // Closes the connection at once (no terminating chunk, short of the announced length).
  static Step drop() { return {Kind::Drop, {}, {}}; }
  // Sends nothing more until the client goes away or the service stops.
  static Step hang() { return {Kind::Hang, {}, {}}; }
  // Runs `f` once every step before it has been written (a benchmark's write time).
  static Step reached(std::function<void()> f) { return {Kind::Mark, {}, {}, std::move(f)}; }
};

struct Reply {
  enum class Framing { Length, Chunked, Close };

  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  Framing framing = Framing::Length;
  std::vector<Step> body;  // with Chunked, every Bytes step goes out as one chunk
  std::chrono::milliseconds head_delay{0};
  bool drop_before_head = false;
  bool hang_before_head = false;
  // With Length: announce this many bytes instead of the sum of the data steps (a short body).
  std::optional<std::size_t> announced_length;

  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  static Reply json(int status, std::string json_text);
  static Reply text(int status, std::string content_type, std::string body);
  static Reply html(int status, std::string page) {
    return text(status, "text/html; charset=utf-8", std::move(page));
  }
  // A server-sent-event answer, chunked, content type "text/event-stream".
  static Reply sse(std::vector<Step> steps);
};

// "event: <name>\ndata: <line>\n...\n\n"; data with line feeds becomes several data lines.
std::string sse_event(std::string_view name, std::string_view data);
// An "answer_delta" event carrying the text as {"text": ...}.
std::string sse_delta(std::string_view text);
// A "result" event with {"status": status, "body": body_json}.
std::string sse_result(int status, std::string_view body_json);

class FixtureService {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FixtureService();
  ~FixtureService();
  FixtureService(const FixtureService&) = delete;
  FixtureService& operator=(const FixtureService&) = delete;

  // Listens on 127.0.0.1 (port 0: an ephemeral one).
  std::expected<void, std::string> start(std::uint16_t port = 0);
  void stop();

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void route(std::string path, Handler handler);
  void reply(std::string path, Reply reply);
  // Once a request of this path is answered, the service is gone as a stopped server is: before the
  // end of the answer goes out it stops taking connections (a connect is refused) and closes every
  // idle connection, and it closes the answering connection after the answer. A client's next
  // request then finds nothing listening: its connection never stands, so not one byte of it leaves.
  void refuse_after(std::string path);

  std::vector<RecordedRequest> requests() const;
  std::uint64_t connections_accepted() const { return connections_.load(); }
  // Connections whose client went away while a reply hung or paused.
  std::uint64_t clients_gone() const { return clients_gone_.load(); }

 private:
  struct Connection;
  void accept_loop();
  void stop_taking_connections(const Connection& answering);
  void serve(std::shared_ptr<Connection> connection);
  bool send_reply(Connection& c, const Reply& reply);
  bool pause(Connection& c, std::chrono::milliseconds d);
  Handler handler_for(const std::string& path) const;

  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: set on stop
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};  // refuse_after: the listening socket is shut
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> clients_gone_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<std::string> refuse_after_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> live_;
};

}  // namespace kovra::fixture
