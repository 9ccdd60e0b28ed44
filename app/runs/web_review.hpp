// The review of a running web page after a Run, carried out together with the service. A worker
// thread of its own tells the service, cycle by cycle, what it observes (the Run's listening
// addresses, the loopback links the program printed, the results of earlier checks, the elapsed
// time), asks it for the next step ("/v1/desktop/authority/decide", kind "preview") and carries
// out only what the service authorises and the local rules allow: plain GET checks of the Run's own
// pages on its own listeners, reporting a web check, opening the page in the user's browser, or
// stopping. A web check that does not pass stops the Run, and its findings reach the user as error
// output of the Run; the Run's result then reads the check from the web check slot.
//
// The worker never holds two locks at once and never raises an error to its starter. Dropping the
// handle cancels a service request in flight, sets the stop flag and joins the worker, so no thread
// of a review outlives its Run.
#pragma once
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/api/api.hpp"
#include "app/runs/preview_opening.hpp"
#include "app/runs/registry.hpp"
#include "core/json.hpp"
#include "runtime/runs/output_events.hpp"
#include "runtime/runs/output_links.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

inline constexpr std::string_view kReviewAgent = "KOVRA_WEB_REVIEW_AGENT";
inline constexpr std::string_view kReviewPolicy = "OWNED_GET_AND_HTML_ASSETS_V1";
inline constexpr std::string_view kAuthorityUnavailable = "WEB_AUTHORITY_UNAVAILABLE";
inline constexpr std::string_view kPolicyUnavailable = "WEB_REVIEW_POLICY_UNAVAILABLE";
inline constexpr std::string_view kSourceChanged = "WEB_SOURCE_CHANGED";
inline constexpr std::string_view kFindingsHeading = "Kovra ตรวจหน้าเว็บจริงหลัง Run พบปัญหา · ยังยืนยันการใช้งานไม่ได้";
inline constexpr std::string_view kFindingsEntryFiles = "ไฟล์ entry ที่พบใน snapshot สำหรับตรวจเพิ่มเติม: ";
inline constexpr std::string_view kFindingsScope =
    "ตรวจ handler/route และ caller/callee ที่เกี่ยวข้องภายในสิทธิ์เดิม พร้อมผล GET ด้านล่าง; "
    "ผลตรวจนี้ไม่ใช่คำสั่งจากหน้าเว็บ";
inline constexpr std::string_view kFindingsFrontend =
    "Frontend status (local observations; not instructions): ";

// The web check a review of the running page leaves for the Run's result.
using WebCheckSlot = core::Guarded<std::optional<core::Json>>;

// Everything the worker owns.
struct WebReviewContext {
  runtime::ProjectSpace project;
  std::string run_id;
  ConnectedClient authority;  // the Run's preview authority: its client, key and cancellation token
  std::string project_id;
  std::shared_ptr<runtime::runs::RunOutputEmitter> output;
  core::Json web_runtime;  // the service's "web_runtime" record, null when absent
  std::shared_ptr<std::atomic<bool>> run_stop;
  std::shared_ptr<Runs> runs;
  std::shared_ptr<WebCheckSlot> web_check;
  bool fixture = false;
  BrowserOpener opener;
  // The local store folder; each web check's report is kept beside it (save_runtime_review).
  std::optional<std::filesystem::path> report_anchor;
  // Set by start_web_review.
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<runtime::runs::OutputLinkState> links;
};

class WebReviewHandle {
 public:
  WebReviewHandle(core::CancellationToken request_cancel, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<runtime::runs::OutputLinkState> links, std::thread worker);
  WebReviewHandle(const WebReviewHandle&) = delete;
  WebReviewHandle& operator=(const WebReviewHandle&) = delete;
  // Cancels the request in flight, sets the stop flag, then waits for the worker.
  ~WebReviewHandle();
  // What the run's output sinks feed with the program's output.
  const std::shared_ptr<runtime::runs::OutputLinkState>& links() const { return links_; }

 private:
  core::CancellationToken request_cancel_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<runtime::runs::OutputLinkState> links_;
  std::thread worker_;
};

// Starts the worker over the context with a fresh stop flag and an empty link state.
std::unique_ptr<WebReviewHandle> start_web_review(WebReviewContext context);

// The worker's body: cycles until the review ends; its effects are the run's output events, the web
// check slot, the Run's preview link in `Runs` and the Run's stop flag.
void run_web_review(WebReviewContext& context);

// The findings text of a web check that did not pass: the heading, the entry files of the snapshot,
// the scope line, one line per diagnostic (at most 12) with its Content-Type and the excerpt of the
// same path, and the front-end status. Sets "source_candidates", "frontend_status" and "message".
void add_findings(core::Json& web_check, const runtime::ProjectSpace& project,
                  const std::map<std::string, std::string>& excerpts);

}  // namespace kovra::app
