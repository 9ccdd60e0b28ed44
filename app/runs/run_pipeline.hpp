// The blocking half of a Build, Test or Run, after the service has answered: the service's operations
// are checked against the open project, a single action is confirmed by the user (the native warning
// dialog; never in fixture mode), the project files and runtime facts must still be those the
// service planned from, and only then do the programs run, their output and phases going to the
// page as numbered messages. With the pipeline flag the service's ordered steps run through the
// step runner instead, without a dialog. A Run is reviewed as a web page while it runs (its first
// Run step, in a sequence); a web check that did not pass fails it.
//
// Runs on one blocking-pool thread and blocks it for the dialog and the programs; never on the main
// thread. It owns the job: on every way out the output state goes first, then the run slot is freed,
// then the activity slot. It takes no lock of Projects or Runs itself.
#pragma once
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity.hpp"
#include "app/api/api.hpp"
#include "app/runs/registry.hpp"
#include "app/runs/web_review.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "platform/shell/confirm_dialog.hpp"
#include "runtime/runs/output_events.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

inline constexpr std::string_view kPipelineStepsMissing = "Server ไม่ส่งลำดับ Runtime";
inline constexpr std::string_view kStepActionUnsupported = "Server action ไม่รองรับ";
inline constexpr std::string_view kOperationsIncomplete = "Server operations ไม่ครบ";
inline constexpr std::string_view kMutablePathsIncomplete = "Server mutable source paths ไม่ครบ";
inline constexpr std::string_view kScreenClosedBeforeConfirm = "หน้าจอปิดก่อนยืนยัน ยังไม่รัน";
inline constexpr std::string_view kConsentMessageIncomplete = "Server consent message ไม่ครบ";
inline constexpr std::string_view kSourceSnapshotChanged = "Runtime source snapshot เปลี่ยนหลัง Server ออกคำสั่ง";
inline constexpr std::string_view kFactsChangedAfterConfirm = "Runtime facts เปลี่ยนหลังยืนยัน กรุณาตรวจอีกครั้ง";

inline constexpr std::string_view kTitleInstallDependencies = "Kovra · ยืนยันติดตั้ง dependencies";
inline constexpr std::string_view kTitleOpenWeb = "Kovra · ยืนยันเปิดเว็บ";
inline constexpr std::string_view kTitleBuildTestRun = "Kovra · ยืนยัน Build/Test/Run";
inline constexpr std::string_view kStaticHtmlRecipe = "STATIC_HTML_V1";

// The native warning question; true only for Yes. A question that could not be shown is a failure,
// which the pipeline treats like No.
using RunConfirm = std::function<std::expected<bool, std::string>(const platform::shell::ConfirmDialog&)>;

// Everything one Build, Test or Run needs once the service has answered. The guards come first, so
// they are released last: the run slot, then the activity slot.
struct RunJob {
  std::optional<ActivityGuard> activity_guard;
  std::optional<RunGuard> run_guard;
  std::string run_id;
  std::string project_id;
  runtime::ProjectSpace project;
  Action action = Action::Build;
  std::vector<std::string> arguments;
  std::optional<std::string> input;  // the picked run input's path
  bool pipeline = false;
  bool install_dependencies = false;
  bool fixture = false;  // no confirmation dialog
  // For the review of a running web page, which takes them over once.
  std::optional<std::filesystem::path> local_store_root;
  std::optional<ConnectedClient> connection;  // the preview authority
  BrowserOpener opener;
  std::vector<runtime::FileHash> current_files;  // the catalogue the request sent
  core::Json request_body;
  core::Json record;  // the service's accepted runtime record
  std::shared_ptr<runtime::process::StopFlag> stop;
  std::shared_ptr<runtime::process::StdinSlot> stdin_slot;
  std::shared_ptr<runtime::runs::PhaseList> phases = std::make_shared<runtime::runs::PhaseList>();
  std::shared_ptr<WebCheckSlot> web_check = std::make_shared<WebCheckSlot>();
  // What the failed step's output told of a repair (runtime/runs/failure_reading.hpp), written by the
  // pipeline before it returns and read by the run command once it has.
  std::shared_ptr<core::Json> failure_reading = std::make_shared<core::Json>(core::Json::object());
  // Set once a single action has passed every check of what the service answered (its operations, the
  // question, the files and facts it planned from) and comes to its program's start; a sequence says
  // the same with each step's "<step>_running" phase. A refusal from then on is the desktop's own (who
  // else may change what the tools reach, a program that cannot start), not one of the answer.
  std::shared_ptr<std::atomic<bool>> at_program_start = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Runs> runs;
  runtime::runs::RunEventChannel channel;
  RunConfirm confirm;
};

// The question shown before a single action: the title by the install flag and the record's recipe,
// the text of the checked command, a blank line, then the service's consent message.
platform::shell::ConfirmDialog run_confirmation(const runtime::process::RunCommand& command,
                                                bool install_dependencies, const core::Json& recipe,
                                                std::string_view consent_message);

// The RunResult of the Run, or the message of the step that refused it.
std::expected<runtime::process::RunResult, std::string> run_pipeline(RunJob job);

}  // namespace kovra::app
