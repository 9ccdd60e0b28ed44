#include "app/health/consented_check.hpp"

#include <cerrno>
#include <filesystem>
#include <utility>

#include "app/states.hpp"
#include "platform/folders/folders.hpp"
#include "runtime/health/health_steps.hpp"
#include "runtime/health/health_workspace.hpp"

namespace kovra::app {
namespace {

using runtime::HealthCheck;

// Said after the workspace's own refusal when the cache folder itself is not this user's own real
// folder; the folder's path stands between the two.
constexpr std::string_view kCacheFolderOpenPrefix = ": โฟลเดอร์ ";
constexpr std::string_view kCacheFolderOpenSuffix =
    " ต้องเป็นของผู้ใช้นี้และไม่อยู่ใต้โฟลเดอร์ที่ทุกคนเขียนได้ · ตั้ง XDG_CACHE_HOME เป็นโฟลเดอร์ส่วนตัว"
    " แล้วส่งคำขอใหม่";
// In its place when a folder above it is another user's or others may write to it (sticky or not):
// the cache folder's path, then that folder's, then why and what to change.
constexpr std::string_view kCacheFolderBelow = " อยู่ใต้โฟลเดอร์ ";
constexpr std::string_view kCacheFolderBelowSuffix =
    " ซึ่งผู้ใช้อื่นเป็นเจ้าของหรือเขียนได้ และ Cargo กับ Node อ่านไฟล์ตั้งค่าจากทุกโฟลเดอร์ชั้นบนระหว่างตรวจ"
    " · ตั้ง XDG_CACHE_HOME เป็นโฟลเดอร์ส่วนตัวที่ไม่มีโฟลเดอร์ชั้นบนซึ่งผู้ใช้อื่นเขียนได้ แล้วส่งคำขอใหม่";

HealthCheck with_status(HealthCheck check, std::string_view status) {
  check.status = status;
  return check;
}

// True when a fresh scan of the project still finds its files as the baseline saw them: the sources
// by their content, and the images, data and binaries the copy took unread by their size and last write.
bool project_unchanged(const runtime::ProjectSpace& project, const runtime::CatalogSnapshot& baseline) {
  auto scan = runtime::scan_project_space(project);
  return scan && runtime::same_project_files(*scan, baseline);
}

// The private cache folder the copy goes to, or why it cannot be had. A folder that is not the
// user's own, or that lies below a folder another user owns or others may write to (sticky or not,
// as /tmp), is refused on purpose: a build reads configuration from every folder above it, and
// another user could put some there at any moment. The message names the folders and what to change.
std::expected<std::filesystem::path, std::string> copy_root() {
  auto root = platform::folders::private_cache_folder();
  if (root) return *root;
  std::string message(runtime::kMsgWorkspaceCreateFailed);
  auto cache = platform::folders::app_cache_folder();
  if (root.error() == EPERM && cache) {
    const std::filesystem::path copies = *cache / "tmp";
    message += kCacheFolderOpenPrefix;
    message += copies.string();
    auto open_above = platform::folders::folder_others_may_change_above(copies);
    if (open_above && *open_above) {
      message += kCacheFolderBelow;
      message += (*open_above)->string();
      message += kCacheFolderBelowSuffix;
    } else {
      message += kCacheFolderOpenSuffix;
    }
  }
  return std::unexpected(std::move(message));
}

std::expected<runtime::PreparedHealthCopy, std::string> prepare_copy(const HealthCheckInputs& inputs) {
  return runtime::check_proposal_in_copy(inputs.project, inputs.baseline, inputs.proposal_files, copy_root());
}

// The answer when the copy could not be made, so nothing ran. A check of the project itself says it
// cannot check such a project; a project that meanwhile left the request's snapshot makes the answer
// stale either way.
HealthCheck refused_copy(const HealthCheckInputs& inputs, bool proposal_check, std::string message) {
  HealthCheck result = runtime::health_not_checked(std::move(message));
  if (!proposal_check) result.status = runtime::kHealthUnsupported;
  if (!project_unchanged(inputs.project, inputs.baseline)) result.status = runtime::kHealthStale;
  return result;
}

// True when the check may run the project's programs: no consent needed, the dialog turned off by
// the user, or the user said yes now. Without a way to ask, the answer is no.
bool consent_given(const HealthCheckInputs& inputs, bool proposal_check) {
  if (!inputs.requires_user_consent || inputs.dialog_suppressed) return true;
  if (inputs.progress) progress_event(*inputs.progress, "health_consent");
  if (!inputs.ask_consent) return false;
  auto answer = inputs.ask_consent(health_consent_dialog(proposal_check));
  return answer && *answer;
}

// The step that ended the check without succeeding, if one did.
const runtime::HealthStep* failed_step(const HealthCheck& check) {
  for (const std::optional<runtime::HealthStep>* step : {&check.build, &check.test}) {
    if (*step && !runtime::health_step_succeeded(**step)) return &**step;
  }
  return nullptr;
}

// A step that failed in a copy lacking files of the project (secret-looking names the copy never
// takes) may have failed for their absence alone, so its failure is not handed on as the code's: the
// check counts as not checked, as when its copy is refused, and its message names the step and the
// files. The steps and their output stay, to show why.
void settle_failure_without_left_out(HealthCheck& check, bool proposal_check) {
  if (check.left_out_of_copy.empty() || check.status != runtime::kHealthObserved) return;
  const runtime::HealthStep* step = failed_step(check);
  if (step == nullptr) return;
  check.status = proposal_check ? runtime::kHealthNotChecked : runtime::kHealthUnsupported;
  check.message = failed_without_left_out_message(step->action, check.left_out_of_copy);
}

}  // namespace

std::string failed_without_left_out_message(std::string_view action, const std::vector<std::string>& files) {
  constexpr std::size_t kNamed = 8;
  std::string names;
  for (std::size_t i = 0; i < files.size() && i < kNamed; ++i) names += (i == 0 ? "" : ", ") + files[i];
  if (files.size() > kNamed) names += " และอีก " + std::to_string(files.size() - kNamed) + " ไฟล์";
  const std::string step = action == "build" ? "Build" : action == "run" ? "Run" : "Test";
  std::string message(kFailedWithoutLeftOut);
  message.replace(message.find("{step}"), 6, step);
  message.replace(message.find("{files}"), 7, names);
  return message;
}

ConsentDialog native_consent_dialog(AppHandle& app, core::CancellationToken token) {
  return [&app, token = std::move(token)](const platform::shell::ConfirmDialog& dialog) {
    return app.confirm(dialog, token);
  };
}

platform::shell::ConfirmDialog health_consent_dialog(bool proposal_check) {
  std::string text(kConsentLineCopy);
  text += "\n";
  text += kConsentLineRuns;
  text += "\n";
  text += proposal_check ? kConsentLineProposal : kConsentLineProject;
  text += "\n";
  text += kConsentLineQuestion;
  return {std::string(proposal_check ? kProposalCheckTitle : kProjectCheckTitle), std::move(text)};
}

HealthCheck run_health_check_with_consent(HealthCheckInputs inputs) {
  const bool proposal_check = !inputs.proposal_files.empty();
  auto prepared = prepare_copy(inputs);
  if (!prepared) return refused_copy(inputs, proposal_check, std::move(prepared).error());
  if (inputs.stop->load()) {
    return with_status(runtime::health_not_checked(std::string(kCheckCancelled)), runtime::kHealthCancelled);
  }
  if (!consent_given(inputs, proposal_check)) {
    HealthCheck declined = runtime::health_not_checked(
        std::string(proposal_check ? kProposalCheckNotAllowed : kProjectCheckNotAllowed));
    return proposal_check ? declined : with_status(std::move(declined), runtime::kHealthDeclined);
  }
  const runtime::HealthStepContext context{*inputs.stop,
                                           [&inputs](std::string_view stage) {
                                             if (inputs.progress) progress_event(*inputs.progress, stage);
                                           },
                                           inputs.limits};
  auto result = runtime::run_health_continuation(*prepared, inputs.continuation, context);
  if (!result) return runtime::health_not_checked(std::move(result).error());
  settle_failure_without_left_out(*result, proposal_check);
  if (!project_unchanged(inputs.project, inputs.baseline)) {
    result->status = runtime::kHealthStale;
    result->message = kProjectChangedDuringCheck;
  }
  // On return the prepared copy goes back to the Project Space's slot, and the inputs' activity guard
  // and stop flag are dropped.
  return std::move(*result);
}

}  // namespace kovra::app
