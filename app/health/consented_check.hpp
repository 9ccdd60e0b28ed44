// The consented health check: the whole check of a proposal (its files applied to a temporary copy)
// or of the project as it stands, as one piece of blocking work. It prepares the copy, asks the
// user's permission when the service requires it, runs the service's steps in the copy, makes sure
// the project itself did not change meanwhile, and always ends with a HealthCheck: every way in
// which nothing was built or tested is a record with a status and a Thai message, never an error.
// The project counts as changed when a source or a file the copy took unread (an image, data, a
// binary) differs from the request's snapshot. A step that failed in a copy that lacked some of the
// project's files (secret-looking names are never copied) is not reported as the code's failure: the
// check then counts as not checked, naming the step and the files.
//
// It runs on one pool thread from the copy to the result; the consent dialog blocks that thread,
// never the window's event loop. No lock of a managed state is held while it runs.
#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"
#include "platform/shell/confirm_dialog.hpp"
#include "platform/shell/shell.hpp"
#include "runtime/files/plan_validation.hpp"
#include "runtime/health/health_check.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/process/runner.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

inline constexpr std::string_view kProjectCheckTitle = "Kovra · ตรวจโปรเจกต์";
inline constexpr std::string_view kProposalCheckTitle = "Kovra · ตรวจข้อเสนอก่อนบันทึก";
inline constexpr std::string_view kConsentLineCopy =
    "ตรวจ Build และ Test บนสำเนาชั่วคราว โดยยังไม่เปลี่ยนไฟล์โปรเจกต์";
inline constexpr std::string_view kConsentLineRuns =
    "รันโค้ดและ build scripts ในเครื่อง และอาจดาวน์โหลด dependencies";
inline constexpr std::string_view kConsentLineProject = "คำขอนี้ตรวจไฟล์เดิม ไม่เรียก AI เพื่อแก้ไข";
inline constexpr std::string_view kConsentLineProposal =
    "ถ้าไม่ผ่าน ส่งข้อเสนอและผลผิดพลาดให้ AI แก้หนึ่งครั้ง แล้วตรวจซ้ำ";
inline constexpr std::string_view kConsentLineQuestion = "อนุญาตให้ตรวจครั้งนี้หรือไม่?";
inline constexpr std::string_view kProjectCheckNotAllowed =
    "ยังไม่ได้ตรวจ Build/Test เพราะไม่ได้รับอนุญาต ไม่มีไฟล์ถูกเปลี่ยน";
inline constexpr std::string_view kProposalCheckNotAllowed =
    "ยังไม่ได้ตรวจ Build/Test เพราะไม่ได้รับอนุญาต สามารถดู Diff ก่อน Apply ได้";
inline constexpr std::string_view kCheckCancelled = "ยกเลิกการตรวจแล้ว";
inline constexpr std::string_view kProjectChangedDuringCheck = "ไฟล์โปรเจกต์เปลี่ยนระหว่างตรวจ ผลนี้ใช้กับข้อเสนอไม่ได้";
// A step that failed in a copy without the project's secret-looking files: "{step}" is Build, Test
// or Run, "{files}" their paths (the first eight, then how many more).
inline constexpr std::string_view kFailedWithoutLeftOut =
    "{step} ไม่ผ่านในสำเนาโปรเจกต์ที่ไม่มี {files} · สำเนาไม่คัดลอกไฟล์ที่ชื่อเหมือนไฟล์กุญแจหรือรหัสผ่าน"
    " (.pem, .key, .pfx, .p12, .keystore, id_rsa, id_ed25519, credentials) ผลนี้จึงอาจมาจากไฟล์ที่ขาดไป"
    " ไม่ได้บอกว่าโค้ดผิด · ถ้า Build/Test ต้องใช้ไฟล์นี้และไม่ใช่ความลับ ให้เปลี่ยนชื่อไฟล์ แล้วส่งคำขอใหม่";

// kFailedWithoutLeftOut for the step of `action` ("build", "test", "run") and these files.
std::string failed_without_left_out_message(std::string_view action, const std::vector<std::string>& files);

// The native Yes/No dialog: true for Yes; false for No or a closed dialog; a failure when it could
// not be shown (counted as not allowed).
using ConsentDialog = std::function<std::expected<bool, std::string>(const platform::shell::ConfirmDialog&)>;

class AppHandle;

// The application's native Yes/No dialog (AppHandle::confirm), shown from the check's thread and
// waited for; the token ends the wait. The handle outlives every check.
ConsentDialog native_consent_dialog(AppHandle& app, core::CancellationToken token);

// Everything a check needs, handed over by the caller and owned by the check until it returns.
struct HealthCheckInputs {
  runtime::ProjectSpace project;      // the open Project Space record, with its workspace slot
  runtime::CatalogSnapshot baseline;  // the scan the request or proposal was built from
  // The proposal's files in its order; empty for a check of the project itself.
  std::vector<runtime::PlanFile> proposal_files;
  core::Json continuation;  // the service's record that ordered the check
  // The caller's activity slot, held until the check returns.
  std::optional<ActivityGuard> activity;
  // Raised by the caller when its request is cancelled, and by the runner; nobody lowers it.
  std::shared_ptr<runtime::process::StopFlag> stop = std::make_shared<runtime::process::StopFlag>(false);
  std::optional<platform::shell::Channel> progress;  // the caller's command channel
  bool requires_user_consent = true;
  bool dialog_suppressed = false;              // the loopback fixture of a self-test: no dialog is shown
  ConsentDialog ask_consent;                   // an absent dialog answers "not allowed"
  runtime::process::RunnerLimits limits = {};  // the runner's limits; only tests change them
};

// The four lines of the dialog text, joined by line feeds.
platform::shell::ConfirmDialog health_consent_dialog(bool proposal_check);

// The whole check; blocks its thread, the dialog included.
runtime::HealthCheck run_health_check_with_consent(HealthCheckInputs inputs);

}  // namespace kovra::app
