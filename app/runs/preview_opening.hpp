// The button that opens a running program's page in the user's browser (open_runtime_preview). The
// page opened is always the address the run itself reported, and only while the run is still the
// project's active run, that address belongs to a socket the run's own process tree listens on, and
// the service, having seen what the desktop observed, answered "OPEN" for exactly that address. The
// service may first ask for plain GET/HEAD probes of the page; they go to the run's own listener and
// their statuses ride along in the next request. One press makes at most three requests.
//
// Runs on a task; the registry's lock is taken twice, briefly (before the first request and again
// after approval) and never across a request, a probe or the browser. Nothing is written to `Runs`.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/api.hpp"
#include "app/runs/runtime.hpp"
#include "core/json.hpp"
#include "core/tasks.hpp"
#include "runtime/runs/preview_probe.hpp"

namespace kovra::app {

class Dispatcher;

inline constexpr std::string_view kPreviewKind = "preview";
inline constexpr std::size_t kMaxPreviewPasses = 3;
inline constexpr std::size_t kMaxPreviewProbes = 12;

inline constexpr std::string_view kNoRunningProgram = "ไม่พบโปรแกรมที่กำลังรันในโปรเจกต์นี้";
inline constexpr std::string_view kNoPreviewYet = "ยังไม่พบหน้าเว็บพร้อมเปิดจากโปรแกรมนี้";
inline constexpr std::string_view kPreviewProbesIncomplete = "Server preview probes ไม่ครบ";
inline constexpr std::string_view kPreviewProbeInterrupted = "Preview probe interrupted";
inline constexpr std::string_view kPreviewNotApproved = "Kovra ยังไม่อนุมัติเปิดหน้าเว็บนี้ กรุณาตรวจ Output";
inline constexpr std::string_view kRuntimeUnavailable = "Runtime unavailable";
inline constexpr std::string_view kOwnedRunChanged = "Owned Run changed";
// The browser could not be opened: what the desktop said, the address to open by hand, and the retry.
inline constexpr std::string_view kBrowserFailed = "เปิดเบราว์เซอร์ไม่สำเร็จ";
inline constexpr std::string_view kBrowserFailedBecause = ": ";
inline constexpr std::string_view kBrowserFailedOpenByHand = " · เปิด ";
inline constexpr std::string_view kBrowserFailedRetry =
    " ในเบราว์เซอร์เอง หรือตั้งเบราว์เซอร์เริ่มต้นของระบบ แล้วกดเปิดหน้าเว็บเพื่อลองอีกครั้ง";

using runtime::runs::PreviewStatus;

// Opens a web address in the user's browser; nothing when the browser was started, else why not.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// Keeps at most one status per (url, method): the new one replaces any older one and goes last.
void merge_preview_status(std::vector<PreviewStatus>& statuses, PreviewStatus status);

// {"elapsed_ms": 0, "owned_listeners": [address], "reported_urls": [url], "statuses": [...]}.
core::Json preview_observations(const PreviewRecord& preview, const std::vector<PreviewStatus>& statuses);

// Nothing in fixture mode; otherwise the opener, whose failure is the browser message with the
// opener's reason and the address.
std::expected<void, std::string> open_in_browser(const std::string& url, bool fixture,
                                                 const BrowserOpener& opener);

// The whole button press; success means the browser was asked to open the run's page. The probes
// run on `pool` while the caller waits.
std::expected<void, std::string> open_runtime_preview(Runs& runs, Api& api, const BrowserOpener& opener,
                                                      std::string_view run_id, std::string_view project_id,
                                                      core::TaskPool& pool = core::task_pool());

void register_open_runtime_preview(Dispatcher& dispatcher);

}  // namespace kovra::app
