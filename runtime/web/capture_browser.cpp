#include "runtime/web/capture_browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "runtime/web/capture_run.hpp"
#include "runtime/web/capture_types.hpp"

extern char** environ;

namespace kovra::runtime::web {
namespace {

using Json = core::Json;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kOverallBudget{50'000};
constexpr milliseconds kRequestLimit{8'000};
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

// The page's facts: the overview (within 5,000 characters, valid JSON) and the visible regions.
constexpr const char* kFactsExpression = R"JS((() => {
  const cut = (s, n) => String(s == null ? '' : s).slice(0, n);
  const textOf = (el) => ((el && (el.innerText || el.textContent)) || '').replace(/\s+/g, ' ').trim();
  const visible = (el) => {
    const r = el.getBoundingClientRect(); const cs = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && cs.visibility !== 'hidden' && cs.display !== 'none';
  };
  const skip = ['SCRIPT', 'STYLE', 'NOSCRIPT', 'IFRAME', 'INPUT'];
  const describe = (el) => {
    const r = el.getBoundingClientRect(); const cs = getComputedStyle(el);
    const cls = el.getAttribute('class');
    const children = [];
    for (const c of el.children) {
      if (children.length >= 12) break;
      if (skip.includes(c.tagName)) continue;
      children.push({tag: c.tagName.toLowerCase(), text: cut(textOf(c), 80)});
    }
    return {tag: el.tagName.toLowerCase(), role: el.getAttribute('role') || '', id: cut(el.id, 60),
      class: typeof cls === 'string' ? cut(cls, 100) : '',
      rect: [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)],
      color: cs.color, background: cs.backgroundColor, font: cs.fontFamily, fontSize: cs.fontSize,
      display: cs.display, padding: cs.padding, gap: cs.gap, border: cs.border, borderRadius: cs.borderRadius,
      text: cut(textOf(el), 600), children};
  };
  const url = location.href;
  const title = document.title || '';
  const body = document.body || document.documentElement;
  const overview = {title, viewport: [innerWidth, innerHeight], body: describe(body),
    visibleText: cut(textOf(body), 1000), excerpt: true};
  let content = JSON.stringify(overview);
  if (content.length > 5000) {
    overview.title = cut(title, 200); overview.visibleText = cut(overview.visibleText, 300);
    overview.body.text = cut(overview.body.text, 200);
    overview.body.children = overview.body.children.map((c) => ({tag: c.tag, text: cut(c.text, 20)}));
    for (const k of ['color', 'background', 'font', 'padding', 'gap', 'border', 'borderRadius'])
      overview.body[k] = cut(overview.body[k], 60);
    content = JSON.stringify(overview);
  }
  if (content.length > 5000) {
    overview.title = cut(title, 50); overview.visibleText = cut(overview.visibleText, 100);
    overview.body = {tag: overview.body.tag, rect: overview.body.rect};
    content = JSON.stringify(overview);
  }
  const fragments = [{id: 'overview', label: title ? cut(title, 50) : 'Page overview', kind: 'DOM_REGION', url, content}];
  let i = 0;
  for (const el of document.querySelectorAll('header,nav,main,section,article,aside,footer,[role="navigation"]')) {
    if (i >= 20) break;
    if (!visible(el)) continue;
    const name = el.getAttribute('aria-label') || el.id || cut(textOf(el), 35);
    fragments.push({id: 'region-' + i, label: cut(el.tagName.toLowerCase() + ' ' + name, 50), kind: 'DOM_REGION',
      url, content: cut(JSON.stringify(describe(el)), 1700)});
    i++;
  }
  return {fragments};
})())JS";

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

Json text_or_empty(const Json& object, const char* key) {
  auto found = object.is_object() ? object.find(key) : object.end();
  return found != object.end() && found->is_string() ? *found : Json("");
}

class Capture {
 public:
  Capture(int audit_fd, const CaptureBrowserSetup& setup) : audit_fd_(audit_fd), setup_(setup) {}
  ~Capture() { end_browser(); }

  Step<> check_input(const Json& input);
  Step<Json> run();
  bool browser_started() const { return browser_pid_ > 0; }
  void audit(std::string_view action, std::string_view reason);

 private:
  Step<> start_browser();
  Step<> send(const Json& message);
  Step<Json> receive(milliseconds wait);
  milliseconds allowed_wait() const;
  Step<Json> call(const std::string& method, Json params = Json::object(), bool page = true);
  Step<> handle_event(const Json& message);
  Step<> handle_paused(const Json& params);
  Step<> deny_paused(const std::string& request_id, const std::string& key, std::string_view reason);
  Step<> answer_response(const Json& params, const std::string& key);
  Step<std::optional<std::string>> read_body(const std::string& request_id);
  bool public_url(std::string_view text) const;
  void end_browser();

  int audit_fd_;
  const CaptureBrowserSetup& setup_;
  Json input_;
  std::string id_;
  std::filesystem::path profile_;
  SteadyClock::time_point budget_end_ = SteadyClock::now() + kOverallBudget;
  pid_t browser_pid_ = -1;
  core::UniqueFd to_browser_;
  core::UniqueFd from_browser_;
  std::string inbox_;
  std::string session_;
  int next_id_ = 1;
  std::map<int, Json> replies_;
  std::map<std::string, SteadyClock::time_point> in_flight_;
  std::set<std::string> pending_;
  std::size_t requests_ = 0;
  std::size_t documents_ = 0;
  SteadyClock::time_point last_activity_ = SteadyClock::now();
  std::string main_frame_;
  std::optional<int> page_status_;
  Json audit_list_ = Json::array();
};

void Capture::audit(std::string_view action, std::string_view reason) {
  const Json entry = {
      {"stage", "WEB_GATEWAY_AUDIT"}, {"action", action}, {"reason", reason}, {"request_id", id_}};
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
  if (!input.contains("proxy_port") || !input["proxy_port"].is_number_integer())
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

// Browser start: cookie-blocking preferences, then the browser in its own process group, its
// DevTools pipe on descriptors 3 (commands) and 4 (replies and events), its output in the profile.
Step<> Capture::start_browser() {
  std::filesystem::create_directory(profile_ / "Default");
  std::ofstream(profile_ / "Default" / "Preferences")
      << R"({"profile":{"default_content_setting_values":{"cookies":2}}})";
  if (!std::filesystem::exists(profile_ / "Default" / "Preferences")) return KOVRA_FAIL("PROFILE_INVALID");
  int commands[2];
  int replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) return KOVRA_FAIL("BROWSER_EXITED");
  core::UniqueFd commands_read{commands[0]};
  to_browser_.reset(commands[1]);
  if (::pipe2(replies, O_CLOEXEC) != 0) return KOVRA_FAIL("BROWSER_EXITED");
  from_browser_.reset(replies[0]);
  core::UniqueFd replies_write{replies[1]};
  // Above the descriptors the child is given, so no dup2 overwrites another.
  core::UniqueFd child_in{::fcntl(commands_read.get(), F_DUPFD_CLOEXEC, 10)};
  core::UniqueFd child_out{::fcntl(replies_write.get(), F_DUPFD_CLOEXEC, 10)};
  core::UniqueFd log_out{
      ::open((profile_ / "browser-out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  core::UniqueFd log_err{
      ::open((profile_ / "browser-error.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  core::UniqueFd null{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (!child_in || !child_out || !log_out || !log_err || !null) return KOVRA_FAIL("BROWSER_EXITED");

  std::vector<std::string> args = {
      input_["browser"].get<std::string>(),
      "--headless",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-quic",
      "--disable-breakpad",
      "--disable-features=MediaRouter,DnsOverHttps",
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--user-data-dir=" + profile_.string(),
      "--remote-debugging-pipe",
      "--proxy-server=http://127.0.0.1:" + std::to_string(input_["proxy_port"].get<int>()),
      "--proxy-bypass-list=<-loopback>",
      "--window-size=1280,900"};
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");  // the sandbox refuses to run as root
  for (const auto& extra : setup_.extra_browser_arguments) args.push_back(extra);
  args.emplace_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, log_out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, log_err.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), 3);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return KOVRA_FAIL("BROWSER_EXITED");
  browser_pid_ = pid;
  ::fcntl(from_browser_.get(), F_SETFL, O_NONBLOCK);
  return {};
}

void Capture::end_browser() {
  if (browser_pid_ <= 0) return;
  ::kill(-browser_pid_, SIGKILL);
  const auto limit = SteadyClock::now() + milliseconds(3'000);
  while (SteadyClock::now() < limit) {
    const pid_t done = ::waitpid(browser_pid_, nullptr, WNOHANG);
    if (done == browser_pid_ || (done < 0 && errno != EINTR)) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  browser_pid_ = -1;
}

Step<> Capture::send(const Json& message) {
  std::string bytes = core::canonical(message);
  bytes.push_back('\0');
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(to_browser_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return KOVRA_FAIL("CDP_CLOSED");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One whole message (NUL-terminated on the pipe) within the wait and the overall budget.
Step<Json> Capture::receive(milliseconds wait) {
  const auto until = std::min(SteadyClock::now() + wait, budget_end_);
  for (;;) {
    if (const auto end = inbox_.find('\0'); end != std::string::npos) {
      auto parsed = core::parse_json(std::string_view(inbox_).substr(0, end));
      inbox_.erase(0, end + 1);
      if (!parsed) return KOVRA_FAIL("CDP_CLOSED");
      return std::move(*parsed);
    }
    if (inbox_.size() > kMaxMessage) return KOVRA_FAIL("CDP_LIMIT");
    const auto left = std::chrono::ceil<milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) return KOVRA_FAIL("CDP_TIMEOUT");
    pollfd p{from_browser_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return KOVRA_FAIL("CDP_CLOSED");
    if (ready <= 0) continue;
    char buffer[16'384];
    const ssize_t n = ::read(from_browser_.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return KOVRA_FAIL("CDP_CLOSED");
    inbox_.append(buffer, static_cast<std::size_t>(n));
  }
}

// The overall wait, lowered to what is left of the limit of each request in flight.
milliseconds Capture::allowed_wait() const {
  milliseconds wait = kOverallBudget;
  const auto now = SteadyClock::now();
  for (const auto& [key, since] : in_flight_)
    wait = std::min(wait, kRequestLimit - std::chrono::duration_cast<milliseconds>(now - since));
  return wait;
}

Step<Json> Capture::call(const std::string& method, Json params, bool page) {
  const int id = next_id_++;
  Json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (page && !session_.empty()) message["sessionId"] = session_;
  if (auto sent = send(message); !sent) return std::unexpected(sent.error());
  while (!replies_.contains(id)) {
    const milliseconds wait = allowed_wait();
    if (wait <= milliseconds(0)) {
      audit("Deny", "REQUEST_TIMEOUT");
      return KOVRA_FAIL("REQUEST_TIMEOUT");
    }
    auto received = receive(wait);
    // A wait that a request's limit cut short ends when that request reaches its limit, and then it
    // is the request that timed out, not this command: the look at the table above reports it.
    if (!received && received.error().text == "CDP_TIMEOUT" && allowed_wait() <= milliseconds(0)) continue;
    if (!received) {
      audit("Deny", command_name(method) + "_TIMEOUT");
      return std::unexpected(received.error());
    }
    if (received->contains("id") && (*received)["id"].is_number_integer()) {
      const int reply_id = (*received)["id"].get<int>();  // read before the message moves out
      replies_[reply_id] = std::move(*received);
      continue;
    }
    if (auto handled = handle_event(*received); !handled) return std::unexpected(handled.error());
  }
  Json reply = std::move(replies_[id]);
  replies_.erase(id);
  if (reply.contains("error")) {
    audit("Deny", command_name(method) + "_FAILED");
    return KOVRA_FAIL("CDP_COMMAND_FAILED");
  }
  return reply.contains("result") ? reply["result"] : Json::object();
}

Step<> Capture::handle_event(const Json& message) {
  // Only the page session's events count: the browser's own (the attach of that very session among
  // them) and those of targets being closed are not the page's.
  if (session_.empty() || text_or_empty(message, "sessionId") != session_) return {};
  const std::string method = text_or_empty(message, "method").get<std::string>();
  const Json params = message.contains("params") ? message["params"] : Json::object();
  const auto now = SteadyClock::now();
  if (method == "Network.requestWillBeSent") {
    const std::string type = text_or_empty(params, "type").get<std::string>();
    if (type != "WebSocket" && type != "EventSource") {
      pending_.insert(text_or_empty(params, "requestId").get<std::string>());
      last_activity_ = now;
    }
  } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    const std::string request = text_or_empty(params, "requestId").get<std::string>();
    pending_.erase(request);
    in_flight_.erase(request);
    last_activity_ = now;
  } else if (method == "Network.responseReceived") {
    if (text_or_empty(params, "type") == "Document" && text_or_empty(params, "frameId") == main_frame_ &&
        params["response"]["status"].is_number())
      page_status_ = params["response"]["status"].get<int>();
  } else if (method == "Fetch.requestPaused") {
    return handle_paused(params);
  } else if (method == "Fetch.authRequired") {
    audit("Deny", "AUTH_CHALLENGE");
    auto answered = call("Fetch.continueWithAuth", {{"requestId", params["requestId"]},
                                                    {"authChallengeResponse", {{"response", "CancelAuth"}}}});
    if (!answered) return std::unexpected(answered.error());
  } else if (method == "Target.attachedToTarget") {
    audit("Deny", "CHILD_TARGET");
    auto closed = call("Target.closeTarget", {{"targetId", params["targetInfo"]["targetId"]}}, false);
    if (!closed) return std::unexpected(closed.error());
  }
  return {};
}

bool Capture::public_url(std::string_view text) const {
  for (unsigned char c : text)
    if (c <= 0x20) return false;
  return setup_.policy.check_url(text).has_value();
}

Step<> Capture::deny_paused(const std::string& request_id, const std::string& key, std::string_view reason) {
  audit("Deny", reason);
  auto failed = call("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}});
  in_flight_.erase(key);
  if (!failed) return std::unexpected(failed.error());
  return {};
}

Json safe_response_headers(const Json& headers, std::size_t length) {
  Json out = Json::array();
  if (headers.is_array())
    for (const Json& h : headers) {
      const std::string name = lower(text_or_empty(h, "name").get<std::string>());
      if (name == "set-cookie" || name == "set-cookie2" || name == "content-length" ||
          name == "content-encoding" || name == "transfer-encoding")
        continue;
      out.push_back(Json{{"name", text_or_empty(h, "name")}, {"value", text_or_empty(h, "value")}});
    }
  out.push_back(Json{{"name", "Content-Length"}, {"value", std::to_string(length)}});
  return out;
}

std::vector<std::string> header_values(const Json& headers, std::string_view name) {
  std::vector<std::string> values;
  if (headers.is_array())
    for (const Json& h : headers)
      if (lower(text_or_empty(h, "name").get<std::string>()) == name)
        values.push_back(text_or_empty(h, "value").get<std::string>());
  return values;
}

Step<> Capture::handle_paused(const Json& params) {
  const std::string request_id = text_or_empty(params, "requestId").get<std::string>();
  const std::string network_id = text_or_empty(params, "networkId").get<std::string>();
  const std::string key = network_id.empty() ? request_id : network_id;
  const Json& request = params["request"];
  const std::string method = text_or_empty(request, "method").get<std::string>();
  const std::string url = text_or_empty(request, "url").get<std::string>();
  const std::string type = text_or_empty(params, "resourceType").get<std::string>();
  if (method != "GET" && method != "HEAD") return deny_paused(request_id, key, "METHOD");
  if (!public_url(url)) return deny_paused(request_id, key, "URL");
  if (type == "WebSocket" || type == "EventSource" ||
      (type == "Document" && text_or_empty(params, "frameId") != main_frame_))
    return deny_paused(request_id, key, "RESOURCE_TYPE");
  const bool response_stage = params.contains("responseStatusCode") || params.contains("responseErrorReason");
  if (!response_stage) {
    if (++requests_ > kMaxRequests) return deny_paused(request_id, key, "REQUEST_LIMIT");
    if (type == "Document" && ++documents_ > kMaxDocuments) return deny_paused(request_id, key, "PAGE_LIMIT");
    in_flight_[key] = SteadyClock::now();
    Json headers = Json::array();
    bool stripped = false;
    if (request.contains("headers") && request["headers"].is_object())
      for (const auto& [name, value] : request["headers"].items()) {
        const std::string l = lower(name);
        if (l == "cookie" || l == "cookie2" || l == "authorization" || l == "proxy-authorization") {
          stripped = true;
          continue;
        }
        headers.push_back(Json{{"name", name}, {"value", value.is_string() ? value : Json(value.dump())}});
      }
    if (stripped) audit("Fetch", "CREDENTIALS_STRIPPED");
    auto continued =
        call("Fetch.continueRequest", {{"requestId", request_id}, {"headers", std::move(headers)}});
    if (!continued) return std::unexpected(continued.error());
    return {};
  }
  if (params.contains("responseErrorReason")) return deny_paused(request_id, key, "RESPONSE_ERROR");
  return answer_response(params, key);
}

Step<std::optional<std::string>> Capture::read_body(const std::string& request_id) {
  auto stream = call("Fetch.takeResponseBodyAsStream", {{"requestId", request_id}});
  if (!stream) return std::unexpected(stream.error());
  const Json handle = (*stream)["stream"];
  std::string body;
  bool too_large = false;
  for (;;) {
    auto chunk = call("IO.read", {{"handle", handle}, {"size", 16'384}});
    if (!chunk) return std::unexpected(chunk.error());
    const std::string data = text_or_empty(*chunk, "data").get<std::string>();
    if (chunk->value("base64Encoded", false)) {
      auto decoded = core::base64_decode(data);
      if (!decoded) return KOVRA_FAIL("CDP_CLOSED");
      body += *decoded;
    } else {
      body += data;
    }
    if (body.size() > kMaxBody) {
      too_large = true;
      break;
    }
    if (chunk->value("eof", false)) break;
  }
  auto closed = call("IO.close", {{"handle", handle}});
  if (!closed) return std::unexpected(closed.error());
  if (too_large) return std::optional<std::string>();
  return std::optional<std::string>(std::move(body));
}

Step<> Capture::answer_response(const Json& params, const std::string& key) {
  const std::string request_id = text_or_empty(params, "requestId").get<std::string>();
  const int status =
      params["responseStatusCode"].is_number_integer() ? params["responseStatusCode"].get<int>() : 0;
  const Json& headers = params.contains("responseHeaders") ? params["responseHeaders"] : Json::array();
  const std::string url = text_or_empty(params["request"], "url").get<std::string>();
  const std::string method = text_or_empty(params["request"], "method").get<std::string>();
  if (status >= 300 && status <= 399) {
    const auto locations = header_values(headers, "location");
    if (locations.size() != 1) return deny_paused(request_id, key, "REDIRECT_LOCATION");
    auto base = api::parse_url(url);
    auto target = base ? api::parse_url(locations[0], &*base) : std::nullopt;
    if (!target || !public_url(api::serialize_url(*target)))
      return deny_paused(request_id, key, "REDIRECT_URL");
    auto fulfilled = call("Fetch.fulfillRequest", {{"requestId", request_id},
                                                   {"responseCode", status},
                                                   {"responseHeaders", safe_response_headers(headers, 0)},
                                                   {"body", ""}});
    in_flight_.erase(key);
    if (!fulfilled) return std::unexpected(fulfilled.error());
    audit("Fetch", "REDIRECT");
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
  if (method != "HEAD" && status != 204 && status != 205 && status != 304) {
    auto read = read_body(request_id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return deny_paused(request_id, key, "RESPONSE_SIZE");
    body = std::move(**read);
  }
  auto fulfilled =
      call("Fetch.fulfillRequest", {{"requestId", request_id},
                                    {"responseCode", status},
                                    {"responseHeaders", safe_response_headers(headers, body.size())},
                                    {"body", core::base64_encode(body)}});
  if (!fulfilled) return std::unexpected(fulfilled.error());
  audit("Fetch", "ALLOWED");
  in_flight_.erase(key);
  return {};
}

Step<Json> Capture::run() {
  if (auto started = start_browser(); !started) return std::unexpected(started.error());
  // The first answer on the pipe tells the browser is up; the end of the pipe that it exited.
  auto targets = call("Target.getTargets", Json::object(), false);
  if (!targets) {
    if (targets.error().text == "CDP_CLOSED") return KOVRA_FAIL("BROWSER_EXITED");
    return std::unexpected(targets.error());
  }
  std::string page_target;
  for (const Json& info : (*targets)["targetInfos"])
    if (text_or_empty(info, "type") == "page") {
      page_target = text_or_empty(info, "targetId").get<std::string>();
      break;
    }
  if (page_target.empty()) return KOVRA_FAIL("CDP_URI_INVALID");
  auto attached = call("Target.attachToTarget", {{"targetId", page_target}, {"flatten", true}}, false);
  if (!attached) return std::unexpected(attached.error());
  session_ = text_or_empty(*attached, "sessionId").get<std::string>();

  const bool javascript = input_["allow_javascript"].get<bool>();
  auto step = [this](const std::string& method, Json params = Json::object(),
                     bool page = true) -> Step<Json> { return call(method, std::move(params), page); };
  Step<Json> r = step("Page.enable");
  if (r) r = step("Page.getFrameTree");
  if (r) main_frame_ = text_or_empty((*r)["frameTree"]["frame"], "id").get<std::string>();
  if (r) r = step("Network.enable");
  if (r) r = step("Network.setCacheDisabled", {{"cacheDisabled", true}});
  if (r) r = step("Network.setBypassServiceWorker", {{"bypass", true}});
  if (r) r = step("Network.clearBrowserCookies");
  if (r)
    r = step("Network.setBlockedURLs", {{"urls", {"http://*", "file://*", "ws://*", "wss://*", "ftp://*"}}});
  if (r)
    r = step("Target.setAutoAttach",
             {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  if (r) r = step("Emulation.setScriptExecutionDisabled", {{"value", !javascript}});
  if (r)
    r = step("Fetch.enable", {{"patterns",
                               {{{"urlPattern", "*"}, {"requestStage", "Request"}},
                                {{"urlPattern", "*"}, {"requestStage", "Response"}}}},
                              {"handleAuthRequests", true}});
  if (r) r = step("Browser.setDownloadBehavior", {{"behavior", "deny"}}, false);
  if (r)
    r = step("Emulation.setDeviceMetricsOverride",
             {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
  if (r) r = step("Page.navigate", {{"url", input_["url"]}});
  if (!r) return std::unexpected(r.error());
  if (r->contains("errorText") && (*r)["errorText"].is_string() &&
      !(*r)["errorText"].get<std::string>().empty())
    return KOVRA_FAIL("NAVIGATION_FAILED");

  auto evaluate = [this](const char* expression) {
    return call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  };
  bool ready = false;
  for (int k = 0; k < 100 && !ready; ++k) {
    auto state = evaluate("location.href === 'about:blank' ? 'loading' : document.readyState");
    if (!state) return std::unexpected(state.error());
    ready = (*state)["result"].value("value", Json()) == "complete";
    if (!ready) std::this_thread::sleep_for(milliseconds(100));
  }
  if (!ready) return KOVRA_FAIL("PAGE_NOT_READY");
  if (!page_status_ || *page_status_ < 200 || *page_status_ > 299) return KOVRA_FAIL("PAGE_HTTP_FAILED");
  bool quiet = false;
  for (int k = 0; k < 150 && !quiet; ++k) {
    auto state = evaluate("document.readyState");
    if (!state) return std::unexpected(state.error());
    quiet = pending_.empty() && SteadyClock::now() - last_activity_ >= milliseconds(500);
    if (!quiet) std::this_thread::sleep_for(milliseconds(100));
  }
  if (!quiet) return KOVRA_FAIL("PAGE_NETWORK_NOT_READY");
  std::this_thread::sleep_for(milliseconds(800));

  auto facts = evaluate(kFactsExpression);
  if (!facts) return std::unexpected(facts.error());
  if (facts->contains("exceptionDetails")) return KOVRA_FAIL("PAGE_FACTS_FAILED");
  Json output = (*facts)["result"].value("value", Json());
  if (!output.is_object() || !output.contains("fragments") || !output["fragments"].is_array() ||
      output["fragments"].empty())
    return KOVRA_FAIL("PAGE_FACTS_FAILED");
  output["audit"] = audit_list_;
  auto shot =
      call("Page.captureScreenshot",
           {{"format", "jpeg"}, {"quality", 60}, {"fromSurface", true}, {"captureBeyondViewport", false}});
  if (!shot) return std::unexpected(shot.error());
  const std::string data = text_or_empty(*shot, "data").get<std::string>();
  auto decoded = core::base64_decode(data);
  if (data.empty() || !decoded || decoded->size() > kMaxScreenshot) return KOVRA_FAIL("SCREENSHOT_LIMIT");
  output["fragments"].push_back(
      Json{{"id", kScreenshotFragmentId},
           {"label", kScreenshotLabel},
           {"kind", kFragmentScreenshot},
           {"url", output["fragments"][0]["url"]},
           {"image", {{"name", kScreenshotName}, {"mime_type", kScreenshotMime}, {"data", data}}}});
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
