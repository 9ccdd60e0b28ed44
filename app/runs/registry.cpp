/*
 * Keeps the state of the single run in one locked record, which every public function here locks
 * before it reads or changes it. Admission fills the slot and hands out a guard, and the end of
 * that guard empties the slot again. The stop flag and the stdin slot are shared between the
 * record and the admitted run, so a stop reaches the run without the run taking the registry's
 * lock. Calls that name a run act only when the slot holds that id. Listeners have to be recorded
 * before a preview can be accepted, since the preview's address is looked up among them.
 */
#include "app/runs/registry.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "app/activity.hpp"
#include "core/ids.hpp"

namespace kovra::app {
namespace {

using platform::process::Endpoint;

// Ages are cut down to whole seconds: a stop 119.999 s old counts as 119 and stays, one of exactly
// 120 s goes.
void prune_stop_requests(RunsData& data, core::Instant now) {
  std::erase_if(data.stop_requests, [now](const auto& entry) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kPendingStopExpiry;
  });
}

// Accepts a number only when it fills the whole text and fits the type: "80a" stops early and
// 70000 overflows a 16-bit port, so both give nothing.
template <typename Number>
std::optional<Number> parse_decimal(std::string_view text) {
  Number value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "127.0.0.1:5173", "[::1]:5173" or "[fe80::1%2]:5173"; a host name is not an address.
std::optional<Endpoint> parse_socket_address(std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons of its own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // from_chars takes no sign, so "+80" and "-1" fail here as they should.
  auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  Endpoint endpoint;
  endpoint.port = *port;
  if (host.starts_with('[')) {
    // This also rejects a lone "[", so the text is at least two characters long when 2 is
    // subtracted below.
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    // The scope is cut off and read as a number before the address is parsed: "fe80::1%2" gives
    // scope 2 and "fe80::1". An interface name in its place is refused.
    if (const std::size_t percent = host.find('%'); percent != std::string_view::npos) {
      auto scope = parse_decimal<std::uint32_t>(host.substr(percent + 1));
      if (!scope) return std::nullopt;
      endpoint.scope_id = *scope;
      host = host.substr(0, percent);
    }
    endpoint.v6 = true;
    // inet_pton needs a NUL-terminated text, which a view doesn't promise, hence the string. It
    // returns 1 only for a valid address.
    return inet_pton(AF_INET6, std::string(host).c_str(), endpoint.address.data()) == 1
               ? std::optional<Endpoint>(endpoint)
               : std::nullopt;
  }
  return inet_pton(AF_INET, std::string(host).c_str(), endpoint.address.data()) == 1
             ? std::optional<Endpoint>(endpoint)
             : std::nullopt;
}

// The runner reports bare socket addresses, one a line; the "http://<address>/" form is read too.
std::optional<Endpoint> parse_listener_line(std::string_view line) {
  if (line.size() > 7 && line.starts_with("http://") && line.ends_with('/')) {
    line = line.substr(7, line.size() - 8);
  }
  return parse_socket_address(line);
}

std::vector<Endpoint> parse_listener_report(std::string_view report) {
  std::vector<Endpoint> endpoints;
  std::size_t start = 0;
  // The limit counts parsed addresses, not lines. After the last line start becomes size + 1,
  // which ends the loop; an empty report is read as one empty line and yields nothing.
  while (start <= report.size() && endpoints.size() < kMaxRunListeners) {
    std::size_t end = report.find('\n', start);
    if (end == std::string_view::npos) end = report.size();
    std::string_view line = report.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto endpoint = parse_listener_line(line)) endpoints.push_back(*endpoint);
    start = end + 1;
  }
  return endpoints;
}

// The active run when it is the given one.
ActiveRun* active_run_named(RunsData& data, std::string_view run_id) {
  // The returned pointer is good only while the caller holds the lock and the slot isn't emptied.
  if (!data.active || data.active->run_id != run_id) return nullptr;
  return &*data.active;
}

}  // namespace

RunGuard::~RunGuard() {
  // A guard that was moved from has no registry left, so only the last holder releases the run.
  if (runs_) release_run(*this);
}

std::expected<AdmittedRun, std::string> admit_run(const std::shared_ptr<Runs>& runs, std::string_view run_id,
                                                  std::string_view project_id, Action action) {
  if (!core::parses_as_uuid(run_id)) return std::unexpected(std::string(kRunIdNotUuid));
  auto data = runs->lock();
  if (!data) return std::unexpected(std::string(kRuntimeNotReady));
  RunsData& d = **data;
  // Closing is tested before the busy slot, so during an exit the caller hears of the closing even
  // while a run is live.
  if (d.closing) return std::unexpected(std::string(kAppClosingNoRun));
  if (d.active) return std::unexpected(std::string(kRunBusy));
  // Old stops go first, so that an expired one can't stop this run. The erase then uses up a
  // matching stop, and a later run under the same id starts unstopped.
  prune_stop_requests(d, runs->clock().now());
  const bool stopped_early = d.stop_requests.erase(std::string(run_id)) > 0;
  auto stop_flag = std::make_shared<std::atomic<bool>>(stopped_early);
  auto stdin_slot = std::make_shared<runtime::process::StdinSlot>();
  d.active = ActiveRun{std::string(run_id), std::string(project_id), stop_flag, action, {}, std::nullopt,
                       stdin_slot};
  return AdmittedRun{RunGuard(runs, std::string(run_id)), std::move(stop_flag), std::move(stdin_slot)};
}

void release_run(RunGuard& guard) {
  if (!guard.runs_) return;
  auto data = guard.runs_->lock();
  if (!data) return;
  ActiveRun* run = active_run_named(**data, guard.run_id_);
  // Nothing is left to do when the slot is already empty or holds a run with another id.
  if (run == nullptr) return;
  // Registry first, then the stdin slot: the one nesting of the registry's locks.
  if (run->stdin_slot) {
    // Closing the write end gives the program end of input. If this lock fails, the slot is
    // emptied all the same.
    if (auto pipe = run->stdin_slot->lock()) (*pipe)->reset();
  }
  (*data)->active.reset();
}

std::expected<void, std::string> stop_runtime(Runs& runs, std::string_view run_id) {
  if (!core::parses_as_uuid(run_id)) return std::unexpected(std::string(kRunIdNotUuid));
  auto data = runs.lock();
  if (!data) return std::unexpected(std::string(kRuntimeNotReady));
  RunsData& d = **data;
  if (!d.active) {
    prune_stop_requests(d, runs.clock().now());
    // The limit is tested before the id is looked up, so a full list refuses even an id it already
    // holds. Below the limit, a repeated stop renews its time.
    if (d.stop_requests.size() >= kMaxPendingStops) return std::unexpected(std::string(kStopListFull));
    d.stop_requests.insert_or_assign(std::string(run_id), runs.clock().now());
    return {};
  }
  // While another run is active the stop is refused and not remembered.
  if (d.active->run_id != run_id) return std::unexpected(std::string(kRunIdMismatch));
  // Only the flag changes here; the slot stays taken until the run's guard ends.
  d.active->stop_flag->store(true);
  return {};
}

void record_run_listeners(Runs& runs, std::string_view run_id, std::string_view report) {
  auto data = runs.lock();
  if (!data) return;
  // The whole list is replaced, so a report without a valid address clears it.
  if (ActiveRun* run = active_run_named(**data, run_id)) run->listeners = parse_listener_report(report);
}

std::optional<std::vector<Endpoint>> active_run_listeners(Runs& runs, std::string_view run_id) {
  auto data = runs.lock();
  if (!data) return std::nullopt;
  ActiveRun* run = active_run_named(**data, run_id);
  // No value means the run is gone or stopping; an empty list means a live run with no known
  // address.
  if (run == nullptr || run->stop_flag->load()) return std::nullopt;
  return run->listeners;
}

bool record_preview_url(Runs& runs, std::string_view run_id, std::string url, const Endpoint& address) {
  auto data = runs.lock();
  if (!data) return false;
  ActiveRun* run = active_run_named(**data, run_id);
  if (run == nullptr || run->stop_flag->load()) return false;
  if (std::find(run->listeners.begin(), run->listeners.end(), address) == run->listeners.end()) return false;
  run->preview = PreviewRecord{std::move(url), address};
  return true;
}

std::expected<void, std::string> block_runs_for_exit(Runs& runs) {
  auto data = runs.lock();
  if (!data) return std::unexpected(std::string(kRuntimeNotReady));
  (*data)->closing = true;
  // The block and the stop are set under one lock, so no run can slip in between them.
  if ((*data)->active) (*data)->active->stop_flag->store(true);
  return {};
}

// Lifts only the block: a run that was asked to stop keeps its stop flag.
void reopen_runs(Runs& runs) {
  if (auto data = runs.lock()) (*data)->closing = false;
}

std::expected<bool, std::string> runs_idle(Runs& runs) {
  auto data = runs.lock();
  // An unreadable registry is an error and not "idle", so an exit can't take it for finished work.
  if (!data) return std::unexpected(std::string(kRuntimeNotReady));
  return !(*data)->active.has_value();
}

}  // namespace kovra::app
