/*
 * Drives a review in cycles on one worker thread: gather what the Run shows, ask the service for a
 * decision, carry it out under local limits. A PROBE decision feeds its results into the next
 * cycle's observations; the other commands end the review, REPORT_WEB and OPEN by way of a web
 * check that is stored and told first. An unreachable service is turned into a local decision of
 * the same shape, so both take one path. The worker alone touches its review state, while the stop
 * flags, link state and check slot are shared and must be set before the body runs.
 */
#include "app/runs/web_review.hpp"

#include <chrono>
#include <system_error>
#include <vector>

#include "api/url.hpp"
#include "app/runs/review_reports.hpp"
#include "runtime/kinds/runtime_web.hpp"
#include "runtime/process/subproject_facts.hpp"
#include "runtime/runs/step_runner.hpp"
#include "runtime/runs/web_check.hpp"

namespace kovra::app {
namespace {

using core::Json;
using platform::process::Endpoint;
using Clock = std::chrono::steady_clock;

constexpr auto kListenerWait = std::chrono::seconds(30);
constexpr auto kListenerPause = std::chrono::milliseconds(50);
constexpr auto kPollPause = std::chrono::milliseconds(20);
// A list of 13 probes is refused whole, whereas diagnostics past the twelfth are merely left out
// of the text.
constexpr std::size_t kMaxProbes = 12;
constexpr std::size_t kMaxDiagnostics = 12;
constexpr std::size_t kMaxEntryFiles = 4;
// Both bounds are allowed: 50 and 5000 ms are waited, 49 or 5001 ends the review.
constexpr std::int64_t kMinPollMs = 50;
constexpr std::int64_t kMaxPollMs = 5'000;

// Replaces bytes that are not valid UTF-8, where the default handler would throw and so end the
// review.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Gives null for a missing member and for a record that is no object, so a malformed reply matches
// no rule instead of throwing.
Json review_member(const Json& record, const char* name) {
  if (!record.is_object()) return nullptr;
  const auto found = record.find(name);
  return found == record.end() ? Json(nullptr) : *found;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// A web check made here: authority, status "INCOMPLETE", no provider attempt, one diagnostic.
Json local_check(std::string_view code) {
  return Json{{"authority", kReviewAgent},
              {"status", "INCOMPLETE"},
              {"provider_attempts", 0},
              {"diagnostics", Json::array({Json{{"path", "/"}, {"code", code}}})}};
}

Json report_decision(std::string_view code) {
  return Json{{"command", "REPORT_WEB"}, {"web_check", local_check(code)}};
}

std::optional<std::string> snapshot_hash(const runtime::ProjectSpace& project) {
  auto scan = runtime::scan_project_space(project);
  if (!scan) return std::nullopt;
  return source_snapshot_hash(scan->manifest);
}

// What the worker keeps across cycles.
struct ReviewState {
  Json api_paths;
  Clock::time_point start = Clock::now();
  std::vector<Json> statuses;
  std::map<std::string, std::string> excerpts;
  // Stays empty when the first scan failed, and then each web check is replaced by a
  // source-changed one.
  std::optional<std::string> initial_hash;
};

enum class Next { kGoOn, kEnd };

class Review {
 public:
  explicit Review(WebReviewContext& context) : c_(context) {}

  void run() {
    auto probes = runtime::find_runtime_web_probes(c_.project);
    // Without a probe record the list is empty, and with one that lacks the member it is null;
    // either way no API probe passes probe_target().
    s_.api_paths = probes ? review_member(*probes, "api_paths") : Json::array();
    s_.start = Clock::now();
    s_.initial_hash = snapshot_hash(c_.project);
    while (cycle() == Next::kGoOn) {
    }
  }

 private:
  bool stopped() const { return c_.stop->load() || c_.run_stop->load(); }

  void emit(std::string_view kind, std::optional<std::string_view> stream, std::string_view text,
            std::optional<std::string_view> url = std::nullopt) {
    runtime::runs::emit_run_output(*c_.output, kind, stream, text, url);  // a failed event is ignored
  }

  Json observations(const std::vector<Endpoint>& listeners) const {
    Json owned = Json::array();
    for (const Endpoint& listener : listeners) owned.push_back(platform::process::endpoint_text(listener));
    Json reported = Json::array();
    for (const auto& target : runtime::runs::bind_reported_urls(*c_.links, listeners))
      reported.push_back(target.url);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s_.start);
    return Json{{"web_review_version", 1},
                {"api_paths", s_.api_paths},
                {"frontend_port", review_member(c_.web_runtime, "frontend_port")},
                {"expected_services", review_member(c_.web_runtime, "expected_services")},
                {"owned_listeners", std::move(owned)},
                {"reported_urls", std::move(reported)},
                {"statuses", Json(s_.statuses)},
                {"elapsed_ms", elapsed.count()}};
  }

  // Goes on in two cases only: no listener yet within the first 30 seconds, or a PROBE with an
  // acceptable interval. The other paths end the review.
  Next cycle() {
    if (stopped()) return Next::kEnd;
    const auto listeners = active_run_listeners(*c_.runs, c_.run_id);
    if (!listeners) return Next::kEnd;
    if (listeners->empty() && Clock::now() - s_.start < kListenerWait) {
      std::this_thread::sleep_for(kListenerPause);
      return Next::kGoOn;
    }
    auto decided = decide_authority(c_.authority, c_.project_id, kPreviewKind, observations(*listeners));
    Json decision = decided ? std::move(*decided) : report_decision(kAuthorityUnavailable);
    const std::string command = text_of(review_member(decision, "command"));
    // While the Run still listens, neither a STOP nor a PROBE under a policy other than the one
    // known here is carried out; it becomes a REPORT_WEB, so the Run is left with a recorded check
    // rather than silence. Without listeners a STOP stands and is told as a timeout.
    const bool other_policy = command == "PROBE" && text_of(review_member(decision, "policy")) != kReviewPolicy;
    if (!listeners->empty() && (command == "STOP" || other_policy))
      decision = report_decision(kPolicyUnavailable);
    // The request above may have taken long, so the flags are read again before anything is told
    // or opened.
    if (stopped()) return Next::kEnd;

    const std::string acted = text_of(review_member(decision, "command"));
    // A passed check lets OPEN go on to the browser; a passed REPORT_WEB matches none of the
    // branches below and ends at the last return.
    if ((acted == "REPORT_WEB" || acted == "OPEN") && check_and_report(decision) == Next::kEnd)
      return Next::kEnd;
    if (acted == "PROBE") {
      probe(decision, *listeners);
      return poll_wait(review_member(decision, "poll_ms"));
    }
    if (acted == "OPEN") {
      open(decision, *listeners);
      return Next::kEnd;
    }
    if (acted == "STOP") emit("preview", std::nullopt, "timeout");
    return Next::kEnd;
  }

  // The web check of a REPORT_WEB or OPEN decision (replaced by a local one when the sources changed
  // since the Run started), stored and told; a check that did not
  // pass stops the Run and ends the review.
  Next check_and_report(const Json& decision) {
    const std::optional<std::string> current = snapshot_hash(c_.project);
    Json check = review_member(decision, "web_check");
    // A scan that failed at either end counts as a change: equality of the sources has to be
    // shown, not presumed.
    if (!s_.initial_hash || !current || *s_.initial_hash != *current) check = local_check(kSourceChanged);
    if (!check.is_object()) check = Json::object();  // null, or a record that cannot take members
    check["run_id"] = c_.run_id;
    check["source_snapshot_hash"] = s_.initial_hash ? Json(*s_.initial_hash) : Json(nullptr);
    const bool passed = !runtime::runs::review_not_passed(check);
    // Has to come before the check is saved and told, as it puts in the message that the report,
    // the slot and the error output all carry.
    if (!passed) add_findings(check, c_.project, s_.excerpts);
    check["storage"] = save_runtime_review(c_.report_anchor, check);
    // The guard ends with this statement, so its lock is released before the event is emitted.
    if (auto slot = c_.web_check->lock()) **slot = check;
    emit("web_check", std::nullopt, compact(check));
    if (passed) return Next::kGoOn;
    emit("output", "stderr", text_of(check["message"]));
    // Set last, so that the slot and the error text are in place by the time the Run sees its
    // stop.
    c_.run_stop->store(true);
    return Next::kEnd;
  }

  // The re-addressed target of a probe entry, or nothing when the entry breaks a rule.
  std::optional<std::pair<runtime::runs::PreviewTarget, bool>> probe_target(
      const Json& entry, const std::vector<Endpoint>& listeners) {
    const std::string purpose = text_of(review_member(entry, "purpose"));
    if (text_of(review_member(entry, "method")) != "GET" ||
        (purpose != "API" && purpose != "ASSET" && purpose != "DOCUMENT")) {
      return std::nullopt;
    }
    const Json url = review_member(entry, "url");
    if (!url.is_string()) return std::nullopt;
    const auto parsed = runtime::runs::loopback_http_url(url.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    auto target = runtime::runs::bind_url_to_listener(*parsed, listeners);
    if (!target || !target->url.starts_with("http:")) return std::nullopt;
    // An API probe may reach only a path found in the project itself, compared whole: with
    // "/api/items" listed, "/api/items/1" is refused. ASSET and DOCUMENT need no such entry.
    if (purpose == "API") {
      const auto bound = api::parse_url(target->url);
      if (!bound || !s_.api_paths.is_array()) return std::nullopt;
      const auto& paths = s_.api_paths;
      if (std::find(paths.begin(), paths.end(), Json(bound->path)) == paths.end()) return std::nullopt;
    }
    return std::pair{std::move(*target), purpose == "DOCUMENT"};
  }

  // Checks each probe the service asked for, in order, and keeps the newest status of each URL for the
  // next cycle's observations. A list that is too long ends the review after this cycle.
  void probe(const Json& decision, const std::vector<Endpoint>& listeners) {
    emit("preview", std::nullopt, "waiting");
    const Json probes = review_member(decision, "probes");
    if (!probes.is_array() || probes.size() > kMaxProbes) {
      // The flag, not a return value, carries the verdict to poll_wait(), which then ends the
      // review whatever interval was given.
      ended_by_probes_ = true;
      return;
    }
    for (const Json& entry : probes) {
      if (stopped()) return;
      auto target = probe_target(entry, listeners);
      if (!target) return;  // this cycle's probing ends at the first entry that breaks a rule
      auto [record, excerpt] =
          runtime::runs::run_web_check(target->first.url, target->first.listener, target->second);
      // Removal comes first: done after the push, it would take the new record out too.
      runtime::runs::remove_same_request_text(s_.statuses, target->first.url, "GET");
      s_.excerpts[target->first.url] = std::move(excerpt);
      s_.statuses.push_back(std::move(record));
    }
  }

  // Waits the interval the service asked for before the next cycle; an interval outside the allowed
  // range, or probes that ended the review, end it now. A stop cuts the wait short.
  Next poll_wait(const Json& poll_ms) {
    if (ended_by_probes_ || !poll_ms.is_number_integer()) return Next::kEnd;
    const std::int64_t wait = poll_ms.get<std::int64_t>();
    if (wait < kMinPollMs || wait > kMaxPollMs) return Next::kEnd;
    const auto until = Clock::now() + std::chrono::milliseconds(wait);
    // Sleeps in 20 ms slices: the handle's destructor joins this thread, and one sleep of up to
    // 5000 ms would hold it for as long.
    while (Clock::now() < until) {
      if (stopped()) return Next::kGoOn;  // the next cycle ends on the flag
      std::this_thread::sleep_for(kPollPause);
    }
    return Next::kGoOn;
  }

  // Opens the service's chosen URL in the browser, re-addressed to a listener the Run owns; reached only
  // after a passed web check.
  void open(const Json& decision, const std::vector<Endpoint>& listeners) {
    const Json url = review_member(decision, "url");
    if (!url.is_string()) return;
    const auto parsed = runtime::runs::loopback_http_url(url.get_ref<const std::string&>());
    if (!parsed) return;
    auto target = runtime::runs::bind_url_to_listener(*parsed, listeners);
    // The link is recorded with the Run first; if that is refused, the browser is not opened and
    // no event is sent.
    if (!target || !record_preview_url(*c_.runs, c_.run_id, target->url, target->listener)) return;
    const bool opened = open_in_browser(target->url, c_.fixture, c_.opener).has_value();
    emit("preview", std::nullopt, opened ? "opened" : "failed", target->url);
  }

  WebReviewContext& c_;
  ReviewState s_;
  bool ended_by_probes_ = false;
};

// The first four scanned files that hold a Rust function named "main".
std::vector<std::string> entry_files(const runtime::ProjectSpace& project) {
  std::vector<std::string> paths;
  auto scan = runtime::scan_project_space(project);
  if (!scan) return paths;
  for (const auto& entry : scan->entries) {
    if (paths.size() == kMaxEntryFiles) break;
    for (const auto& section : entry->sections) {
      if (section.kind == "RUST_FUNCTION" && section.identity == "main") {
        paths.push_back(entry->path);
        break;
      }
    }
  }
  return paths;
}

std::string diagnostic_lines(const Json& diagnostic, const std::map<std::string, std::string>& excerpts) {
  const Json path_value = review_member(diagnostic, "path");
  const std::string path = path_value.is_string() ? path_value.get<std::string>() : "/";
  std::string reason = "WEB_CHECK_INCOMPLETE";
  if (review_member(diagnostic, "message").is_string()) {
    reason = text_of(review_member(diagnostic, "message"));
  } else if (review_member(diagnostic, "code").is_string()) {
    reason = text_of(review_member(diagnostic, "code"));
  }
  // For the local check of changed sources this gives "GET /: WEB_SOURCE_CHANGED · HTTP null": the
  // path is "/", there is no message so the code is the reason, and the absent status prints as
  // null.
  std::string lines =
      "GET " + path + ": " + reason + " · HTTP " + compact(review_member(diagnostic, "http_status")) + "\n";
  if (review_member(diagnostic, "content_type").is_string())
    lines += "Content-Type: " + text_of(review_member(diagnostic, "content_type")) + "\n";
  for (const auto& [url, excerpt] : excerpts) {
    const auto parsed = api::parse_url(url);
    // The diagnostic names only a path, so where two ports served the same one, the excerpt whose
    // URL sorts first is used, and empty excerpts are passed over.
    if (!excerpt.empty() && parsed && parsed->path == path) {
      lines += excerpt + "\n";
      break;
    }
  }
  return lines;
}

}  // namespace

void add_findings(Json& web_check, const runtime::ProjectSpace& project,
                  const std::map<std::string, std::string>& excerpts) {
  std::string text = std::string(kFindingsHeading) + "\n";
  const std::vector<std::string> entries = entry_files(project);
  if (!entries.empty()) {
    std::string joined;
    for (const std::string& path : entries) joined += (joined.empty() ? "" : ", ") + path;
    text += std::string(kFindingsEntryFiles) + joined + "\n";
    web_check["source_candidates"] = entries;
  }
  text += std::string(kFindingsScope) + "\n";
  const Json diagnostics = review_member(web_check, "diagnostics");
  if (diagnostics.is_array()) {
    for (std::size_t i = 0; i < diagnostics.size() && i < kMaxDiagnostics; ++i)
      text += diagnostic_lines(diagnostics[i], excerpts);
  }
  // A failed lookup and an empty list alike leave out both the text and "frontend_status".
  auto frontend = runtime::node_subproject_facts(project);
  if (frontend && frontend->is_array() && !frontend->empty()) {
    text += std::string(kFindingsFrontend) + compact(*frontend) + "\n";
    web_check["frontend_status"] = *frontend;
  }
  web_check["message"] = text;
}

WebReviewHandle::WebReviewHandle(core::CancellationToken request_cancel,
                                 std::shared_ptr<std::atomic<bool>> stop,
                                 std::shared_ptr<runtime::runs::OutputLinkState> links, std::thread worker)
    : request_cancel_(std::move(request_cancel)),
      stop_(std::move(stop)),
      links_(std::move(links)),
      worker_(std::move(worker)) {}

WebReviewHandle::~WebReviewHandle() {
  // Both signals go out before the join: the cancel frees a worker waiting on the service, the
  // flag one that is between steps. Joining first could wait for a full request or interval.
  request_cancel_.cancel();
  stop_->store(true);
  if (worker_.joinable()) worker_.join();
}

void run_web_review(WebReviewContext& context) { Review(context).run(); }

std::unique_ptr<WebReviewHandle> start_web_review(WebReviewContext context) {
  context.stop = std::make_shared<std::atomic<bool>>(false);
  context.links = std::make_shared<runtime::runs::OutputLinkState>();
  // Taken before the context is moved into the thread; afterwards its pointers would be empty and
  // the handle could neither stop the worker nor share its links.
  auto stop = context.stop;
  auto links = context.links;
  core::CancellationToken token = context.authority.token;
  std::thread worker;
  try {
    worker = std::thread([context = std::move(context)]() mutable {
      // An exception that left the thread's function would end the whole process through
      // std::terminate.
      try {
        run_web_review(context);
      } catch (const std::exception&) {
        // A worker that ended by a fault is treated like one that ended normally.
      }
    });
  } catch (const std::system_error&) {
    // No thread could be made: the Run goes on unreviewed, as after a review that ended at once.
  }
  return std::make_unique<WebReviewHandle>(std::move(token), std::move(stop), std::move(links),
                                           std::move(worker));
}

}  // namespace kovra::app
