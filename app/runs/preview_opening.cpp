/*
 * Opens a run's reported page after the service has approved it. open_runtime_preview copies the
 * page record under the registry lock, lets ask_until_decided exchange requests and probe results
 * with the service, then takes the lock again to confirm that the run still owns the listener. The
 * copied record is used throughout, so the address that was approved is the one opened, even if
 * the run reports another meanwhile. Both lock steps judge ownership through owned_run and
 * listens_on.
 */
#include "app/runs/preview_opening.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/activity.hpp"
#include "app/dispatcher.hpp"
#include "app/runs/registry.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "core/tasks.hpp"

namespace kovra::app {
namespace {

using platform::process::Endpoint;

bool listens_on(const ActiveRun& run, const Endpoint& address) {
  return std::find(run.listeners.begin(), run.listeners.end(), address) != run.listeners.end();
}

// The active run of this id and project, not stopping; nothing otherwise.
const ActiveRun* owned_run(const RunsData& data, std::string_view run_id, std::string_view project_id) {
  // A run whose stop flag is set counts as gone even while it is still registered. The returned
  // pointer leads into the locked data, so callers must not keep it after releasing the lock.
  const auto& active = data.active;
  if (!active || active->run_id != run_id || active->project_id != project_id || active->stop_flag->load()) {
    return nullptr;
  }
  return &*active;
}

// A copy of the page the run reported, while its address is still one of the run's listeners.
std::expected<PreviewRecord, std::string> reported_preview(Runs& runs, std::string_view run_id,
                                                           std::string_view project_id) {
  auto data = runs.lock();
  if (!data) return std::unexpected(std::string(kRuntimeNotReady));
  const ActiveRun* run = owned_run(**data, run_id, project_id);
  if (run == nullptr) return std::unexpected(std::string(kNoRunningProgram));
  if (!run->preview || !listens_on(*run, run->preview->address)) {
    return std::unexpected(std::string(kNoPreviewYet));
  }
  // Returned by value, because the lock ends here and the record is needed during the requests
  // that follow.
  return *run->preview;
}

// After approval: the same run still owns the page's listener.
std::expected<void, std::string> still_owned(Runs& runs, std::string_view run_id, std::string_view project_id,
                                             const Endpoint& address) {
  // The requests and probes ran without the lock, so the run may have stopped, been replaced or
  // closed its socket since the first check.
  auto data = runs.lock();
  if (!data) return std::unexpected(std::string(kRuntimeUnavailable));
  const ActiveRun* run = owned_run(**data, run_id, project_id);
  if (run == nullptr || !listens_on(*run, address)) return std::unexpected(std::string(kOwnedRunChanged));
  return {};
}

using core::text_member;

// The decision passes: true once the service answered "OPEN" with exactly the reported address,
// false on a refusal or when the passes ran out.
std::expected<bool, std::string> ask_until_decided(const ConnectedClient& connected,
                                                   std::string_view project_id, const PreviewRecord& preview,
                                                   core::TaskPool& pool) {
  // Lives across the passes, so each request carries the results gathered so far; the first one
  // carries none.
  std::vector<PreviewStatus> statuses;
  // If the service answers PROBE on all 3 passes, the second and third requests carry results, the
  // third round of probes is never reported, and the outcome is false.
  for (std::size_t pass = 0; pass < kMaxPreviewPasses; ++pass) {
    auto record =
        decide_authority(connected, project_id, kPreviewKind, preview_observations(preview, statuses));
    if (!record) return std::unexpected(std::move(record.error().message));
    const std::string command = text_member(*record, "command");
    if (command == "OPEN") {
      // OPEN with a missing, non-text or different url counts as not approved, not as an error.
      auto url = record->find("url");
      return url != record->end() && url->is_string() && url->get_ref<const std::string&>() == preview.url;
    }
    if (command != "PROBE") return false;
    auto probes = record->find("probes");
    // A probe list that is missing, not an array or longer than 12 ends the press with an error
    // before any probe runs; an empty list passes.
    if (probes == record->end() || !probes->is_array() || probes->size() > kMaxPreviewProbes) {
      return std::unexpected(std::string(kPreviewProbesIncomplete));
    }
    // Capturing by reference works because this thread waits for the task to finish.
    auto results = core::wait_on_pool(pool, [&probes, &preview] {
      return runtime::runs::run_preview_probes(*probes, preview.url, preview.address);
    });
    if (!results) return std::unexpected(std::string(kPreviewProbeInterrupted));
    for (PreviewStatus& result : *results) merge_preview_status(statuses, std::move(result));
  }
  return false;
}

}  // namespace

void merge_preview_status(std::vector<PreviewStatus>& statuses, PreviewStatus status) {
  // The same url with another method is a separate entry, so a GET result does not displace a HEAD
  // result.
  std::erase_if(statuses, [&status](const PreviewStatus& older) {
    return older.url == status.url && older.method == status.method;
  });
  statuses.push_back(std::move(status));
}

core::Json preview_observations(const PreviewRecord& preview, const std::vector<PreviewStatus>& statuses) {
  core::Json listed = core::Json::array();
  for (const PreviewStatus& status : statuses)
    listed.push_back(runtime::runs::preview_status_to_json(status));
  // The listener and the url are wrapped with Json::array so that each stays a list even with its
  // single entry.
  return core::Json{
      {"elapsed_ms", 0},
      {"owned_listeners", core::Json::array({platform::process::endpoint_text(preview.address)})},
      {"reported_urls", core::Json::array({preview.url})},
      {"statuses", std::move(listed)}};
}

std::expected<void, std::string> open_in_browser(const std::string& url, bool fixture,
                                                 const BrowserOpener& opener) {
  if (fixture) return {};
  auto opened = opener(url);
  if (opened) return {};
  std::string message(kBrowserFailed);
  // An opener that gives no reason adds no colon; the address and the retry advice follow either
  // way.
  if (!opened.error().empty()) message += std::string(kBrowserFailedBecause) + opened.error();
  message += std::string(kBrowserFailedOpenByHand) + url + std::string(kBrowserFailedRetry);
  return std::unexpected(std::move(message));
}

std::expected<void, std::string> open_runtime_preview(Runs& runs, Api& api, const BrowserOpener& opener,
                                                      std::string_view run_id, std::string_view project_id,
                                                      core::TaskPool& pool) {
  // Checked before the lock is taken, so a malformed id gets its own message instead of "no
  // running program".
  if (!core::parses_as_uuid(run_id)) return std::unexpected(std::string(kRunIdNotUuid));
  const PreviewRecord preview = KOVRA_TRY(reported_preview(runs, run_id, project_id));
  auto connected = connected_client(api);
  if (!connected) return std::unexpected(std::move(connected.error().message));
  const bool approved = KOVRA_TRY(ask_until_decided(*connected, project_id, preview, pool));
  if (!approved) return std::unexpected(std::string(kPreviewNotApproved));
  // Has to come after approval and directly before opening; done earlier, it would miss a change
  // during the requests.
  KOVRA_TRY_VOID(still_owned(runs, run_id, project_id, preview.address));
  return open_in_browser(preview.url, api.fixture, opener);
}

void register_open_runtime_preview(Dispatcher& dispatcher) {
  dispatcher.add("open_runtime_preview", [](CommandCall& call) -> CommandResult {
    const std::string run_id = KOVRA_TRY(call.arg<std::string>("runId"));
    const std::string project_id = KOVRA_TRY(call.arg<std::string>("projectId"));
    // The state is dereferenced below, so its absence must be answered first.
    if (!call.states().api) return std::unexpected(CommandError(std::string(kApiNotReady)));
    AppHandle& app = call.app();
    auto opened = open_runtime_preview(
        *call.states().runs, *call.states().api,
        [&app](const std::string& url) { return app.open_in_browser(url); }, run_id, project_id);
    if (!opened) return std::unexpected(CommandError(std::move(opened.error())));
    // Success has no data to hand back, so the page receives null.
    return core::OrderedJson(nullptr);
  });
}

}  // namespace kovra::app
