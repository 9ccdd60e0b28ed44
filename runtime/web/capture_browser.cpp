#include "runtime/web/capture_browser.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <source_location>
#include <thread>
#include <type_traits>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/scope_exit.hpp"
#include "runtime/web/capture_browser_start.hpp"
#include "runtime/web/capture_requests.hpp"
#include "runtime/web/capture_run.hpp"
#include "runtime/web/capture_types.hpp"
#include "runtime/web/devtools_messages.hpp"
#include "runtime/web/helper_reports.hpp"
#include "runtime/web/page_facts.hpp"

namespace kovra::runtime::web {
namespace {

using Json = core::Json;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kOverallBudget{50'000};
constexpr std::size_t kMaxMessage = 2'000'000;
constexpr std::size_t kMaxBody = 1'048'576;
constexpr std::size_t kMaxScreenshot = 750'000;
constexpr std::size_t kMaxRequests = 128;
constexpr std::size_t kMaxDocuments = 5;

// A failure that ends the helper: its text (written to standard error) and the source line where it
// arose (the "SCRIPT_FAILURE_LINE_" audit once the browser set-up has begun).
struct Failure {
  std::string text;
  int line = 0;
};
template <typename T = void>
using Step = std::expected<T, Failure>;
#define KOVRA_FAIL(text) std::unexpected(Failure{text, __LINE__})

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "Page.navigate" -> "PAGE_NAVIGATE".
std::string command_name(std::string_view method) {
  std::string out;
  for (char c : method)
    out.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

// A failure that ends the helper, written where it arises (its line is the audit's line number).
std::unexpected<Failure> fail_at(std::string text, std::source_location where) {
  return std::unexpected(Failure{std::move(text), static_cast<int>(where.line())});
}

class Capture {
 public:
  Capture(int audit_fd, const CaptureBrowserSetup& setup) : audit_fd_(audit_fd), setup_(setup) {}
  ~Capture() { end_browser(browser_); }

  Step<> check_input(const Json& input);
  Step<Json> run();
  bool browser_started() const { return browser_.pid > 0; }
  void audit(std::string_view action, std::string_view reason, std::optional<std::uint32_t> grant = {});

 private:
  Step<> set_up_page();
  Step<> send(const Json& message);
  Step<devtools::Message> receive(milliseconds wait);
  Step<devtools::Message> exchange(const std::string& method, Json params, bool page);
  Step<Json> call(const std::string& method, Json params = Json::object(), bool page = true);
  template <typename Reader>
  auto ask(const std::string& method, Json params, Reader read, bool page = true,
           std::source_location where = std::source_location::current())
      -> Step<typename std::invoke_result_t<Reader, const Json&>::value_type>;
  Step<std::optional<Json>> call_on_request(const std::string& method, Json params, const std::string& key);
  template <typename Reader>
  auto ask_on_request(const std::string& method, Json params, const std::string& key, Reader read,
                      std::source_location where = std::source_location::current())
      -> Step<std::optional<typename std::invoke_result_t<Reader, const Json&>::value_type>>;
  std::unexpected<Failure> malformed(std::string_view method, std::source_location where);
  Step<> handle_event(const devtools::Message& message, const std::string& waiting_for);
  Step<> leave_child_target(const devtools::AttachedTarget& target);
  Step<> handle_paused(const devtools::PausedRequest& paused);
  Step<> continue_request(const devtools::PausedRequest& paused, const std::string& key);
  Step<> deny_paused(const std::string& request_id, const std::string& key, std::string_view reason);
  Step<> answer_response(const devtools::PausedRequest& paused, const std::string& key);
  struct ResponseBody;
  Step<ResponseBody> read_body(const std::string& request_id, const std::string& key);
  bool public_url(std::string_view text) const;
  void grant_tunnel(std::string_view url, std::uint32_t number);
  void write_lapse(std::uint32_t grant);
  void audit_request(std::string_view action, std::string_view reason, const std::string& key);

  int audit_fd_;
  const CaptureBrowserSetup& setup_;
  Json input_;
  std::string id_;
  std::filesystem::path profile_;
  SteadyClock::time_point budget_end_ = SteadyClock::now() + kOverallBudget;
  StartedBrowser browser_;
  std::string inbox_;
  std::string session_;
  int next_id_ = 1;
  std::map<int, devtools::Message> replies_;
  int depth_ = 0;  // exchanges under way, one inside the other
  // Events that arrived while a nested exchange waited, each with the command it arrived for.
  std::deque<std::pair<devtools::Message, std::string>> set_aside_;
  CaptureRequests page_requests_{[this](std::uint32_t grant) { write_lapse(grant); }};
  std::set<std::string> left_targets_;  // child targets closed or held
  std::size_t requests_ = 0;
  std::size_t documents_ = 0;
  std::string main_frame_;
  std::optional<int> page_status_;
  Json audit_list_ = Json::array();
};

void Capture::audit(std::string_view action, std::string_view reason, std::optional<std::uint32_t> grant) {
  Json entry = {{"stage", "WEB_GATEWAY_AUDIT"}, {"action", action}, {"reason", reason}, {"request_id", id_}};
  if (grant) entry["grant"] = *grant;
  audit_list_.push_back(entry);
  const std::string line = core::canonical(entry) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(audit_fd_, line.data(), line.size());
}

Step<> Capture::check_input(const Json& input) {
  auto integer = [&input](const char* key, std::int64_t expected) {
    auto v = input.find(key);
    return v != input.end() && v->is_number_integer() && v->get<std::int64_t>() == expected;
  };
  if (!input.is_object() || !integer("timeout_seconds", 8) || !integer("max_response_bytes", 1'048'576) ||
      !integer("max_document_requests", 5) || !integer("max_resource_requests", 128) ||
      !input.contains("allow_javascript") || !input["allow_javascript"].is_boolean())
    return KOVRA_FAIL("GATEWAY_RECIPE_INVALID");
  for (const char* key : {"id", "profile", "browser", "url"})
    if (!input.contains(key) || !input[key].is_string()) return KOVRA_FAIL("GATEWAY_RECIPE_INVALID");
  if (!input.contains("proxy_port") || !input["proxy_port"].is_number_unsigned() ||
      input["proxy_port"].get<std::uint64_t>() == 0 || input["proxy_port"].get<std::uint64_t>() > 65'535)
    return KOVRA_FAIL("GATEWAY_RECIPE_INVALID");
  input_ = input;
  id_ = input["id"].get<std::string>();
  const auto folder = capture_temp_folder(setup_.temp_folder);
  if (!folder) return KOVRA_FAIL("PROFILE_INVALID");
  const std::filesystem::path temp = *folder;
  profile_ = input["profile"].get<std::string>();
  struct stat info {};
  if (profile_ != temp / ("kovra-web-" + id_) || ::lstat(profile_.c_str(), &info) != 0 ||
      !S_ISDIR(info.st_mode))
    return KOVRA_FAIL("PROFILE_INVALID");
  return {};
}

Step<> Capture::send(const Json& message) {
  std::string bytes = core::canonical(message);
  bytes.push_back('\0');
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(browser_.to_browser.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return KOVRA_FAIL("CDP_CLOSED");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One whole message (NUL-terminated on the pipe) within the wait and the overall budget. A message
// that is not JSON, or not of the protocol's shape, ends the exchange like a broken pipe would.
Step<devtools::Message> Capture::receive(milliseconds wait) {
  const auto until = std::min(SteadyClock::now() + wait, budget_end_);
  for (;;) {
    if (const auto end = inbox_.find('\0'); end != std::string::npos) {
      auto message = devtools::read_message(std::string_view(inbox_).substr(0, end));
      inbox_.erase(0, end + 1);
      if (!message) return KOVRA_FAIL("CDP_MALFORMED");
      return std::move(*message);
    }
    if (inbox_.size() > kMaxMessage) return KOVRA_FAIL("CDP_LIMIT");
    const auto left = std::chrono::ceil<milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) return KOVRA_FAIL("CDP_TIMEOUT");
    pollfd p{browser_.from_browser.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return KOVRA_FAIL("CDP_CLOSED");
    if (ready <= 0) continue;
    char buffer[16'384];
    const ssize_t n = ::read(browser_.from_browser.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return KOVRA_FAIL("CDP_CLOSED");
    inbox_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends one command and handles the events that arrive until its reply is there; the reply is
// returned as it came, an error reply too. Handling an event may send commands of its own; the
// events that arrive while such a nested command waits are set aside and handled, in arrival order,
// by the outermost exchange once the handler is done, so a page that sends a flood of requests
// never nests one handler inside another.
Step<devtools::Message> Capture::exchange(const std::string& method, Json params, bool page) {
  const int id = next_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (page && !session_.empty()) message["sessionId"] = session_;
  if (auto sent = send(message); !sent) return std::unexpected(sent.error());
  ++depth_;
  const core::ScopeExit leave([this] { --depth_; });
  for (;;) {
    while (depth_ == 1 && !set_aside_.empty()) {
      auto [event, waiting_for] = std::move(set_aside_.front());
      set_aside_.pop_front();
      if (auto handled = handle_event(event, waiting_for); !handled) return std::unexpected(handled.error());
    }
    if (replies_.contains(id)) break;
    const milliseconds wait = page_requests_.allowed_wait(kOverallBudget, SteadyClock::now());
    if (wait <= milliseconds(0)) {
      audit("Deny", "REQUEST_TIMEOUT");
      return KOVRA_FAIL("REQUEST_TIMEOUT");
    }
    auto received = receive(wait);
    // A wait that a request's limit cut short ends when that request reaches its limit, and then it
    // is the request that timed out, not this command: the look at the table above reports it.
    if (!received && received.error().text == "CDP_TIMEOUT" &&
        page_requests_.allowed_wait(kOverallBudget, SteadyClock::now()) <= milliseconds(0))
      continue;
    if (!received) {
      audit("Deny", command_name(method) + "_TIMEOUT");
      return std::unexpected(received.error());
    }
    if (received->id) {
      const int reply_id = *received->id;  // read before the message moves out
      replies_[reply_id] = std::move(*received);
      continue;
    }
    set_aside_.emplace_back(std::move(*received), method);
  }
  devtools::Message reply = std::move(replies_[id]);
  replies_.erase(id);
  return reply;
}

Step<Json> Capture::call(const std::string& method, Json params, bool page) {
  auto reply = exchange(method, std::move(params), page);
  if (!reply) return std::unexpected(reply.error());
  if (reply->error) {
    audit("Deny", command_name(method) + "_FAILED");
    return KOVRA_FAIL("CDP_COMMAND_FAILED");
  }
  return std::move(reply->result);
}

// A message or reply read while `method`'s reply was awaited lacks a member the helper relies on:
// the exchange fails as one whose message could not be read.
std::unexpected<Failure> Capture::malformed(std::string_view method, std::source_location where) {
  audit("Deny", command_name(method) + "_TIMEOUT");
  return fail_at("CDP_MALFORMED", where);
}

// A command whose reply is read by `read` (devtools_messages.hpp).
template <typename Reader>
auto Capture::ask(const std::string& method, Json params, Reader read, bool page, std::source_location where)
    -> Step<typename std::invoke_result_t<Reader, const Json&>::value_type> {
  auto result = call(method, std::move(params), page);
  if (!result) return std::unexpected(result.error());
  auto value = read(*result);
  if (!value) return malformed(method, where);
  return std::move(*value);
}

// A command on one paused request, or on the stream of its body. The browser answers it with an
// error when it has given the request up meanwhile (a navigation took away the document that made
// it): that request is over, with the command's audit line, and the capture goes on without it.
// Nothing is returned then.
Step<std::optional<Json>> Capture::call_on_request(const std::string& method, Json params,
                                                   const std::string& key) {
  auto reply = exchange(method, std::move(params), true);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->error) return std::optional<Json>(std::move(reply->result));
  audit_request("Deny", command_name(method) + "_FAILED", key);
  page_requests_.settle(key);
  return std::optional<Json>();
}

// `call_on_request` whose reply is read by `read`.
template <typename Reader>
auto Capture::ask_on_request(const std::string& method, Json params, const std::string& key, Reader read,
                             std::source_location where)
    -> Step<std::optional<typename std::invoke_result_t<Reader, const Json&>::value_type>> {
  using Value = typename std::invoke_result_t<Reader, const Json&>::value_type;
  auto result = call_on_request(method, std::move(params), key);
  if (!result) return std::unexpected(result.error());
  if (!*result) return std::optional<Value>();
  auto value = read(**result);
  if (!value) return malformed(method, where);
  return std::optional<Value>(std::move(*value));
}

Step<> Capture::handle_event(const devtools::Message& message, const std::string& waiting_for) {
  // Only the page session's events count: the browser's own (the attach of that very session among
  // them) and those of child targets are not the page's.
  if (session_.empty() || message.session != session_) return {};
  const std::string& method = message.method;
  const Json& params = message.params;
  const auto now = SteadyClock::now();
  const auto where = std::source_location::current();
  if (method == "Network.requestWillBeSent") {
    auto sent = devtools::read_request_sent(params);
    if (!sent) return malformed(waiting_for, where);
    page_requests_.sent(
        sent->request_id, sent->loader_id,
        sent->type != "WebSocket" && sent->type != "EventSource" && !left_targets_.contains(sent->request_id),
        now);
  } else if (method == "Network.requestWillBeSentExtraInfo") {
    auto request = devtools::read_loading_ended(params);
    if (!request) return malformed(waiting_for, where);
    page_requests_.went_out(*request);
  } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    auto request = devtools::read_loading_ended(params);
    if (!request) return malformed(waiting_for, where);
    page_requests_.ended(*request, now);
  } else if (method == "Page.frameNavigated") {
    auto navigated = devtools::read_frame_navigated(params);
    if (!navigated) return malformed(waiting_for, where);
    if (navigated->frame_id == main_frame_) page_requests_.document_shown(navigated->loader_id, now);
  } else if (method == "Network.responseReceived") {
    auto response = devtools::read_response_received(params);
    if (!response) return malformed(waiting_for, where);
    if (response->type == "Document" && response->frame_id == main_frame_) page_status_ = response->status;
  } else if (method == "Network.webSocketCreated") {
    // Never paused by the interception: the browser's proxy route refuses its connection.
    audit("Deny", "RESOURCE_TYPE");
  } else if (method == "Fetch.requestPaused") {
    auto paused = devtools::read_request_paused(params);
    if (!paused) return malformed(waiting_for, where);
    return handle_paused(*paused);
  } else if (method == "Fetch.authRequired") {
    auto request = devtools::read_auth_required(params);
    if (!request) return malformed(waiting_for, where);
    audit("Deny", "AUTH_CHALLENGE");
    auto answered = call_on_request(
        "Fetch.continueWithAuth",
        {{"requestId", *request}, {"authChallengeResponse", {{"response", "CancelAuth"}}}}, *request);
    if (!answered) return std::unexpected(answered.error());
  } else if (method == "Target.attachedToTarget") {
    auto target = devtools::read_attached_target(params);
    if (!target) return malformed(waiting_for, where);
    return leave_child_target(*target);
  }
  return {};
}

// A related target (another frame's process, a worker) attached on its own, held before it runs. It
// is closed; a target the browser cannot close (a dedicated worker) stays held, never resumed, so
// nothing of it runs or reaches the network, and the capture goes on without it. The page's session
// reports the load of a worker's script under the worker's target id, and that load never ends while
// the worker is held: it does not keep the page from being quiet.
Step<> Capture::leave_child_target(const devtools::AttachedTarget& target) {
  audit("Deny", "CHILD_TARGET");
  auto closed = exchange("Target.closeTarget", {{"targetId", target.target_id}}, false);
  if (!closed) return std::unexpected(closed.error());
  left_targets_.insert(target.target_id);
  page_requests_.forget(target.target_id);
  return {};
}

bool Capture::public_url(std::string_view text) const {
  for (unsigned char c : text)
    if (c <= 0x20) return false;
  return setup_.policy.check_url(text).has_value();
}

// Tells the run's gateway that this one request, the `number`th the helper counted, has been let
// through, so that one tunnel to its host and port may open: the line is written before the request
// goes on, so the gateway has it when the browser asks for the tunnel.
void Capture::grant_tunnel(std::string_view url, std::uint32_t number) {
  auto parsed = api::parse_url(url);
  if (!parsed) return;
  const std::string line = tunnel_grant_line({parsed->host, api::effective_port(*parsed), number}) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(audit_fd_, line.data(), line.size());
}

// The lapse line of a grant whose request no longer needs it (capture_requests.hpp).
void Capture::write_lapse(std::uint32_t grant) {
  const std::string line = tunnel_lapse_line(grant) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(audit_fd_, line.data(), line.size());
}

// The audit entry of one request's verdict carries the number of the grant it was let through with,
// the number the gateway's line of the tunnel it opened carries too.
void Capture::audit_request(std::string_view action, std::string_view reason, const std::string& key) {
  audit(action, reason, page_requests_.grant_of(key));
}

Step<> Capture::deny_paused(const std::string& request_id, const std::string& key, std::string_view reason) {
  audit_request("Deny", reason, key);
  auto failed = call_on_request("Fetch.failRequest",
                                {{"requestId", request_id}, {"errorReason", "BlockedByClient"}}, key);
  page_requests_.settle(key);
  if (!failed) return std::unexpected(failed.error());
  return {};
}

// The policy every document the page shows is given: a sandbox without "allow-downloads". A
// download the page starts itself (a link with the download attribute) is handed to the browser's
// download manager, whose request the page's interception does not see and which rides a connection
// already open to the site; a sandboxed document starts no download at all. The sandbox also keeps
// the page from opening popups, submitting forms and showing modal dialogs, none of which a capture
// needs. Frames and documents the page makes without a request of their own inherit it, and a
// policy of the page's own can only narrow it.
constexpr std::string_view kDocumentPolicy = "sandbox allow-scripts allow-same-origin";

Json safe_response_headers(const std::vector<devtools::Header>& headers, std::size_t length) {
  Json out = Json::array();
  for (const auto& h : headers) {
    const std::string name = lower(h.name);
    if (name == "set-cookie" || name == "set-cookie2" || name == "content-length" ||
        name == "content-encoding" || name == "transfer-encoding")
      continue;
    out.push_back(Json{{"name", h.name}, {"value", h.value}});
  }
  out.push_back(Json{{"name", "Content-Length"}, {"value", std::to_string(length)}});
  return out;
}

std::vector<std::string> header_values(const std::vector<devtools::Header>& headers, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& h : headers)
    if (lower(h.name) == name) values.push_back(h.value);
  return values;
}

Step<> Capture::handle_paused(const devtools::PausedRequest& paused) {
  const std::string& request_id = paused.request_id;
  const std::string key = paused.network_id.empty() ? request_id : paused.network_id;
  const std::string& type = paused.resource_type;
  if (paused.method != "GET" && paused.method != "HEAD") return deny_paused(request_id, key, "METHOD");
  if (!public_url(paused.url)) return deny_paused(request_id, key, "URL");
  if (type == "WebSocket" || type == "EventSource" || (type == "Document" && paused.frame_id != main_frame_))
    return deny_paused(request_id, key, "RESOURCE_TYPE");
  if (!paused.response_stage()) return continue_request(paused, key);
  if (paused.response_error) return deny_paused(request_id, key, "RESPONSE_ERROR");
  return answer_response(paused, key);
}

// The request stage: counted against the limits, its credentials stripped, its tunnel granted.
Step<> Capture::continue_request(const devtools::PausedRequest& paused, const std::string& key) {
  const std::string& request_id = paused.request_id;
  if (++requests_ > kMaxRequests) return deny_paused(request_id, key, "REQUEST_LIMIT");
  if (paused.resource_type == "Document" && ++documents_ > kMaxDocuments)
    return deny_paused(request_id, key, "PAGE_LIMIT");
  Json headers = Json::array();
  bool stripped = false;
  for (const auto& [name, value] : paused.request_headers) {
    const std::string l = lower(name);
    if (l == "cookie" || l == "cookie2" || l == "authorization" || l == "proxy-authorization") {
      stripped = true;
      continue;
    }
    headers.push_back(Json{{"name", name}, {"value", value}});
  }
  if (stripped) audit("Fetch", "CREDENTIALS_STRIPPED");
  const auto number = static_cast<std::uint32_t>(requests_);
  grant_tunnel(paused.url, number);
  page_requests_.let_through(key, number, SteadyClock::now());
  // The request's verdict, written as it is let out: whatever becomes of it afterwards (the page
  // aborts it, its document is replaced, the capture ends), it may reach the site from now on.
  audit("Fetch", "ALLOWED", number);
  auto continued = call_on_request("Fetch.continueRequest",
                                   {{"requestId", request_id}, {"headers", std::move(headers)}}, key);
  if (!continued) return std::unexpected(continued.error());
  return {};
}

// The body of a paused response, read from its stream: whole, too large (reading stops at the limit),
// or gone with its request.
struct Capture::ResponseBody {
  enum class End { Whole, TooLarge, Gone } end = End::Whole;
  std::string bytes;
};

Step<Capture::ResponseBody> Capture::read_body(const std::string& request_id, const std::string& key) {
  using End = ResponseBody::End;
  auto handle = ask_on_request("Fetch.takeResponseBodyAsStream", {{"requestId", request_id}}, key,
                               devtools::read_stream_handle);
  if (!handle) return std::unexpected(handle.error());
  if (!*handle) return ResponseBody{End::Gone, {}};
  ResponseBody body;
  for (;;) {
    auto piece =
        ask_on_request("IO.read", {{"handle", **handle}, {"size", 16'384}}, key, devtools::read_body_piece);
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) return ResponseBody{End::Gone, {}};
    if ((*piece)->base64) {
      auto decoded = core::base64_decode((*piece)->data);
      if (!decoded) return KOVRA_FAIL("CDP_CLOSED");
      body.bytes += *decoded;
    } else {
      body.bytes += (*piece)->data;
    }
    if (body.bytes.size() > kMaxBody) {
      body.end = End::TooLarge;
      break;
    }
    if ((*piece)->eof) break;
  }
  auto closed = call_on_request("IO.close", {{"handle", **handle}}, key);
  if (!closed) return std::unexpected(closed.error());
  if (!*closed) return ResponseBody{End::Gone, {}};
  return body;
}

// The response stage. Its request's ALLOWED line was written when it was let out; the answer adds a
// line of its own only when it is a redirect passed on or is cut off, each naming the same grant.
Step<> Capture::answer_response(const devtools::PausedRequest& paused, const std::string& key) {
  const std::string& request_id = paused.request_id;
  const int status = *paused.response_status;  // a response stage without an error has its status
  const auto& headers = paused.response_headers;
  if (status >= 300 && status <= 399) {
    const auto locations = header_values(headers, "location");
    if (locations.size() != 1) return deny_paused(request_id, key, "REDIRECT_LOCATION");
    auto base = api::parse_url(paused.url);
    auto target = base ? api::parse_url(locations[0], &*base) : std::nullopt;
    if (!target || !public_url(api::serialize_url(*target)))
      return deny_paused(request_id, key, "REDIRECT_URL");
    auto fulfilled = call_on_request("Fetch.fulfillRequest",
                                     {{"requestId", request_id},
                                      {"responseCode", status},
                                      {"responseHeaders", safe_response_headers(headers, 0)},
                                      {"body", ""}},
                                     key);
    if (!fulfilled) return std::unexpected(fulfilled.error());
    if (*fulfilled) audit_request("Fetch", "REDIRECT", key);
    page_requests_.settle(key);
    return {};
  }
  for (const std::string& disposition : header_values(headers, "content-disposition")) {
    const auto start = disposition.find_first_not_of(" \t");
    if (start != std::string::npos && lower(disposition.substr(start)).starts_with("attachment"))
      return deny_paused(request_id, key, "DOWNLOAD");
  }
  const auto lengths = header_values(headers, "content-length");
  if (lengths.size() > 1) return deny_paused(request_id, key, "RESPONSE_SIZE");
  if (lengths.size() == 1) {
    const std::string& text = lengths[0];
    const bool digits = !text.empty() && text.size() <= 19 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoull(text) > kMaxBody) return deny_paused(request_id, key, "RESPONSE_SIZE");
  }
  std::string body;
  if (paused.method != "HEAD" && status != 204 && status != 205 && status != 304) {
    auto read = read_body(request_id, key);
    if (!read) return std::unexpected(read.error());
    if (read->end == ResponseBody::End::Gone) return {};
    if (read->end == ResponseBody::End::TooLarge) return deny_paused(request_id, key, "RESPONSE_SIZE");
    body = std::move(read->bytes);
  }
  Json response_headers = safe_response_headers(headers, body.size());
  // Only the main frame's documents come this far.
  if (paused.resource_type == "Document")
    response_headers.push_back(Json{{"name", "Content-Security-Policy"}, {"value", kDocumentPolicy}});
  auto fulfilled = call_on_request("Fetch.fulfillRequest",
                                   {{"requestId", request_id},
                                    {"responseCode", status},
                                    {"responseHeaders", std::move(response_headers)},
                                    {"body", core::base64_encode(body)}},
                                   key);
  if (!fulfilled) return std::unexpected(fulfilled.error());
  page_requests_.settle(key);
  return {};
}

// Attaches to the page and sets up its interception, then starts the navigation.
Step<> Capture::set_up_page() {
  auto targets = ask("Target.getTargets", Json::object(), devtools::read_targets, false);
  // The first answer on the pipe tells the browser is up; the end of the pipe that it exited.
  if (!targets && targets.error().text == "CDP_CLOSED") return KOVRA_FAIL("BROWSER_EXITED");
  if (!targets) return std::unexpected(targets.error());
  auto page = std::find_if(targets->begin(), targets->end(),
                           [](const devtools::TargetInfo& info) { return info.type == "page"; });
  if (page == targets->end()) return KOVRA_FAIL("CDP_URI_INVALID");
  auto session = ask("Target.attachToTarget", {{"targetId", page->target_id}, {"flatten", true}},
                     devtools::read_session_id, false);
  if (!session) return std::unexpected(session.error());
  session_ = std::move(*session);

  const bool javascript = input_["allow_javascript"].get<bool>();
  Step<Json> r = call("Page.enable");
  if (!r) return std::unexpected(r.error());
  auto frame = ask("Page.getFrameTree", Json::object(), devtools::read_main_frame_id);
  if (!frame) return std::unexpected(frame.error());
  main_frame_ = std::move(*frame);
  r = call("Network.enable");
  if (r) r = call("Network.setCacheDisabled", {{"cacheDisabled", true}});
  if (r) r = call("Network.setBypassServiceWorker", {{"bypass", true}});
  if (r) r = call("Network.clearBrowserCookies");
  if (r)
    r = call("Network.setBlockedURLs", {{"urls", {"http://*", "file://*", "ws://*", "wss://*", "ftp://*"}}});
  if (r)
    r = call("Target.setAutoAttach",
             {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  if (r) r = call("Emulation.setScriptExecutionDisabled", {{"value", !javascript}});
  if (r)
    r = call("Fetch.enable", {{"patterns",
                               {{{"urlPattern", "*"}, {"requestStage", "Request"}},
                                {{"urlPattern", "*"}, {"requestStage", "Response"}}}},
                              {"handleAuthRequests", true}});
  if (r) r = call("Browser.setDownloadBehavior", {{"behavior", "deny"}}, false);
  if (r)
    r = call("Emulation.setDeviceMetricsOverride",
             {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
  if (!r) return std::unexpected(r.error());
  auto navigation = ask("Page.navigate", {{"url", input_["url"]}}, devtools::read_navigation_error);
  if (!navigation) return std::unexpected(navigation.error());
  if (*navigation && !(*navigation)->empty()) return KOVRA_FAIL("NAVIGATION_FAILED");
  return {};
}

Step<Json> Capture::run() {
  auto started = start_browser({input_["browser"].get<std::string>(), profile_,
                                input_["proxy_port"].get<std::uint64_t>(), setup_.extra_browser_arguments});
  if (!started) return KOVRA_FAIL(started.error());
  browser_ = std::move(*started);
  if (auto set_up = set_up_page(); !set_up) return std::unexpected(set_up.error());

  auto evaluate = [this](const char* expression) {
    return ask("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}},
               devtools::read_evaluation);
  };
  bool ready = false;
  for (int k = 0; k < 100 && !ready; ++k) {
    auto state = evaluate("location.href === 'about:blank' ? 'loading' : document.readyState");
    if (!state) return std::unexpected(state.error());
    ready = state->value.is_string() && state->value.get<std::string>() == "complete";
    if (!ready) std::this_thread::sleep_for(milliseconds(100));
  }
  if (!ready) return KOVRA_FAIL("PAGE_NOT_READY");
  if (!page_status_ || *page_status_ < 200 || *page_status_ > 299) return KOVRA_FAIL("PAGE_HTTP_FAILED");
  bool quiet = false;
  for (int k = 0; k < 150 && !quiet; ++k) {
    auto state = evaluate("document.readyState");
    if (!state) return std::unexpected(state.error());
    quiet = page_requests_.quiet(SteadyClock::now());
    if (!quiet) std::this_thread::sleep_for(milliseconds(100));
  }
  if (!quiet) return KOVRA_FAIL("PAGE_NETWORK_NOT_READY");
  std::this_thread::sleep_for(milliseconds(800));

  auto facts = evaluate(kPageFactsExpression);
  if (!facts) return std::unexpected(facts.error());
  if (facts->threw) return KOVRA_FAIL("PAGE_FACTS_FAILED");
  Json output = std::move(facts->value);
  if (!output.is_object() || !output.contains("fragments") || !output["fragments"].is_array() ||
      output["fragments"].empty() || !output["fragments"][0].is_object())
    return KOVRA_FAIL("PAGE_FACTS_FAILED");
  output["audit"] = audit_list_;
  auto data =
      ask("Page.captureScreenshot",
          {{"format", "jpeg"}, {"quality", 60}, {"fromSurface", true}, {"captureBeyondViewport", false}},
          devtools::read_screenshot);
  if (!data) return std::unexpected(data.error());
  auto decoded = core::base64_decode(*data);
  if (data->empty() || !decoded || decoded->size() > kMaxScreenshot) return KOVRA_FAIL("SCREENSHOT_LIMIT");
  const Json page_url = output["fragments"][0].value("url", Json());
  output["fragments"].push_back(
      Json{{"id", kScreenshotFragmentId},
           {"label", kScreenshotLabel},
           {"kind", kFragmentScreenshot},
           {"url", page_url},
           {"image", {{"name", kScreenshotName}, {"mime_type", kScreenshotMime}, {"data", *data}}}});
  return output;
}

std::string read_all(int fd) {
  std::string bytes;
  char buffer[16'384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

int run_capture_helper(int input_fd, int output_fd, int audit_fd, const CaptureBrowserSetup& setup) {
  auto input = core::parse_json(read_all(input_fd));
  Capture capture(audit_fd, setup);
  auto fail = [audit_fd](const Failure& failure) {
    const std::string line = failure.text + "\n";
    [[maybe_unused]] const ssize_t written = ::write(audit_fd, line.data(), line.size());
    return 1;
  };
  if (!input) return fail(Failure{"GATEWAY_RECIPE_INVALID"});
  if (auto checked = capture.check_input(*input); !checked) return fail(checked.error());
  auto output = capture.run();
  if (!output) {
    if (capture.browser_started())
      capture.audit("Deny", "SCRIPT_FAILURE_LINE_" + std::to_string(output.error().line));
    return fail(output.error());
  }
  std::string line = core::canonical(*output) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(output_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace kovra::runtime::web
