/*
 * Turns a draft file into a project on disk in three stages: the user's choices, two exchanges
 * with the service, and the write. The choices are gathered in one record that the later stages
 * only read, and the commit's answer alone supplies the files to write. The activity slot is taken
 * before the first dialog, the request is registered after the last one, and cached data for the
 * project id is dropped only once the write has succeeded. Any failed stage ends the import with
 * an error, while a cancelled dialog ends it with JSON null.
 */
#include "app/imports/raw_import.hpp"

#include <utility>

#include "api/exchange.hpp"
#include "app/api/api_gates.hpp"
#include "app/api/credentials.hpp"
#include "app/chat/admission/admission.hpp"
#include "app/chat/sources/sources.hpp"
#include "app/dispatcher.hpp"
#include "app/imports/import_write.hpp"
#include "app/imports/raw_draft.hpp"
#include "app/imports/raw_import_record.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "app/runs/runtime.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

std::unexpected<core::ApiError> refuse_import(std::string_view message) {
  return std::unexpected(invalid_input_from_text(std::string(message)));
}

// What the import works on once the user has chosen: the draft's text, the target folder as a Project
// Space record, and the project that was open when it began (the write refuses if that changed).
struct Chosen {
  // Exact text read from the file; the same string is sent to the service and later hashed to
  // check both records.
  std::string draft;
  runtime::ProjectSpace target;
  // Empty when no project was open at the start.
  std::optional<std::string> expected_project;
};

// Steps up to the first emptiness check; nothing when a dialog was cancelled.
std::expected<std::optional<Chosen>, core::ApiError> choose(const ImportStates& states,
                                                            const ImportDialogs& dialogs) {
  // Three layers are unwrapped here: the pool task's own outcome, the picker's failure, and the
  // optional that is empty on cancel. The first two share one message; only the third counts as a
  // cancel.
  auto picked = core::wait_on_pool(states.pool, [&dialogs] { return pick_raw_plan_file(dialogs); });
  if (!picked || !*picked) return refuse_import(kImportFilePickerFailed);
  if (!**picked) return std::optional<Chosen>();
  // The path is copied into the task, so the task does not depend on the picker's result.
  auto read = core::wait_on_pool(states.pool, [path = ***picked] { return read_raw_plan_file(path); });
  if (!read) return refuse_import(kImportReadFailed);
  if (!*read) return refuse_import(read->error());

  // The open project is copied inside a short scope, so the lock is released before the emptiness
  // check and a folder dialog that may stay open for long.
  std::optional<runtime::ProjectSpace> open;
  {
    auto held = states.projects.space.lock();
    if (!held) return refuse_import(kProjectsNotReady);
    open = **held;
  }
  // The id is copied out here because the open project may be moved into the target below.
  Chosen chosen{std::move(**read), {}, open ? std::optional<std::string>(open->id) : std::nullopt};
  // An open project whose folder is completely empty is the target itself.
  if (open && is_folder_empty(*open).value_or(false)) {
    chosen.target = std::move(*open);
  } else {
    // Also reached when the emptiness check of the open project failed, since value_or(false)
    // treats an unreadable folder as not empty; the user then picks another one.
    auto folder = core::wait_on_pool(states.pool, [&dialogs] { return pick_empty_import_folder(dialogs); });
    if (!folder) return refuse_import(kImportFolderPickerFailed);
    if (!*folder) return std::optional<Chosen>();
    // A picked folder is only a path; this turns it into the record whose id and root the later
    // steps use.
    auto target = runtime::open_project_root(**folder);
    if (!target) return refuse_import(target.error());
    chosen.target = std::move(*target);
  }
  // Applies to both branches, so a folder picked in the dialog gets its first emptiness check
  // here. Unlike above, a check that fails is an error and not a "no".
  auto empty = is_folder_empty(chosen.target);
  if (!empty) return refuse_import(empty.error());
  if (!*empty) return refuse_import(kImportFolderNotEmpty);
  return std::optional<Chosen>(std::move(chosen));
}

// Prepare and commit with the service; the checked write plan.
std::expected<std::vector<runtime::PlanFile>, core::ApiError> authorise(const RequestAdmission& admission,
                                                                        const Chosen& chosen) {
  // The same keys serve both requests.
  const api::RequestKeys keys = KOVRA_TRY(load_request_keys(admission.settings, false, admission.fixture));
  const std::string& project_id = chosen.target.id;
  // This body is sent twice: as it stands for the prepare, and with the ticket added for the
  // commit. Both requests therefore carry the same draft, project id and request id, which are the
  // values each record is checked against.
  core::Json body{{"current_files", core::Json::array()},
                  {"project_id", project_id},
                  {"raw_draft", chosen.draft},
                  {"request_id", admission.request_id}};
  const core::Json prepared =
      KOVRA_TRY(api::exchange_json(admission.client, kRawImportPrepareRoute, body, keys, admission.cancel));
  // The prepared plan is checked in full but its files are not used; it only decides whether the
  // commit may be asked for.
  auto prepared_plan = check_raw_import_authority(prepared, project_id, admission.request_id, chosen.draft,
                                                  kRawImportPrepared);
  if (!prepared_plan) return refuse_import(prepared_plan.error());
  // The ticket goes back exactly as received, or as null when the record has none; it is not
  // inspected here.
  body["ticket"] = prepared.contains("ticket") ? prepared["ticket"] : core::Json(nullptr);

  // Last stop before the commit is requested: a cancel or a file that appeared in the folder
  // during the prepare ends the import here.
  if (admission.cancel.is_cancelled()) return std::unexpected(core::cancelled_error());
  auto empty = is_folder_empty(chosen.target);
  if (!empty) return refuse_import(empty.error());
  if (!*empty) return refuse_import(kImportFolderChanged);

  const core::Json committed =
      KOVRA_TRY(api::exchange_json(admission.client, kRawImportCommitRoute, body, keys, admission.cancel));
  // The expected command differs from the first check, so a prepare record repeated as the commit
  // answer is refused.
  auto plan = check_raw_import_authority(committed, project_id, admission.request_id, chosen.draft,
                                         kRawImportCommitAuthorized);
  if (!plan) return refuse_import(plan.error());
  // Both records passed the check, which requires a text manifest_hash, so the member exists in
  // each. The manifest covers paths and content hashes in order, so a changed file, name or order
  // between the two answers is refused.
  if (!core::equal(committed["manifest_hash"], prepared["manifest_hash"]))
    return refuse_import(kImportPlanChanged);
  return std::move(*plan);
}

// What was cached for the imported project's id belongs to whatever stood there before.
std::expected<void, core::ApiError> forget_cached(const ImportStates& states, const std::string& project_id) {
  // The steps run in this order and stop at the first failure, leaving the later caches as they
  // were.
  KOVRA_TRY_VOID(forget_project_plans(states.plans, project_id));
  KOVRA_TRY_VOID(forget_project_source_authority(states.sources, project_id));
  if (auto reset = reset_runtime_observations(states.runs, project_id); !reset)
    return refuse_import(reset.error());
  return {};
}

// The import after its admission: the service's prepare and commit, the write, the caches.
std::expected<core::Json, core::ApiError> import_admitted(const ImportStates& states,
                                                          const RequestAdmission& admission,
                                                          const Chosen& chosen) {
  // The write task borrows the plan, the choices and the admission by reference, so they must stay
  // alive until the wait is over.
  const std::vector<runtime::PlanFile> plan = KOVRA_TRY(authorise(admission, chosen));
  auto written = core::wait_on_pool(states.pool, [&] {
    return write_raw_import(states.projects, chosen.target, plan, chosen.expected_project, admission.cancel);
  });
  // The task ended without a result, so how much was written is unknown; the message asks the user
  // to look at the folder.
  if (!written) return refuse_import(kImportWriteInterrupted);
  // The writer's error is already a full error record and is passed on unchanged.
  if (!*written) return std::unexpected(std::move(written->error()));
  KOVRA_TRY_VOID(forget_cached(states, chosen.target.id));
  // The panel of the imported project says from the start when its steps may not run where it lies.
  core::Json project = summary_to_json((*written)->summary);
  const std::optional<std::string> refused = steps_refused_for((*written)->summary.root);
  // The member is present in either case, with null meaning that steps may run.
  project["stepsRefused"] = refused ? core::Json(*refused) : core::Json(nullptr);
  return core::Json{{"files", (*written)->files},
                    {"project", std::move(project)},
                    {"provider_attempts", 0},
                    {"status", "IMPORTED"}};
}

}  // namespace

// Keeps apart a dialog that could not be shown (error) and a choice that was not made (empty
// optional).
std::expected<std::optional<std::string>, std::string> pick_raw_plan_file(const ImportDialogs& dialogs) {
  const platform::shell::OpenFilesDialog dialog{
      std::string(kPickDraftTitle), {{std::string(kPickDraftFilter), {"txt"}}}, std::nullopt, false};
  auto files = dialogs.pick_files(dialog);
  if (!files) return std::unexpected(std::move(files.error()));
  // An empty list counts as a cancel, which also makes front() below valid.
  if (!*files || (*files)->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*files)->front());
}

std::optional<std::string> pick_empty_import_folder(const ImportDialogs& dialogs) {
  return dialogs.pick_folder(std::string(kPickImportFolderTitle));
}

std::expected<core::Json, core::ApiError> import_raw_project(const ImportStates& states,
                                                             const ImportDialogs& dialogs) {
  // The guard is a local of this function, so the slot stays taken through the dialogs, both
  // requests and the write.
  auto activity = begin_activity(states.activity, kActivityImportDraft);
  if (!activity) return refuse_import(activity.error());
  // Asked before any dialog opens, so the user does not choose files for an import that cannot
  // start; the registration itself follows after the choices.
  if (auto gate = ensure_no_active_request(states.api); !gate) return refuse_import(gate.error());

  auto chosen = KOVRA_TRY(choose(states, dialogs));
  // Nothing has been registered or sent at this point.
  if (!chosen) return core::Json(nullptr);

  // One fresh id per import ties together the admission, both request bodies and both records.
  const std::string request_id = core::new_uuid_v4();
  const RequestAdmission admission =
      KOVRA_TRY(register_api_request(states.api, request_id, kRawImportTag, core::Json::object()));
  // The prepare and the commit are two requests: the press's error says how far they got.
  auto imported = import_admitted(states, admission, *chosen);
  if (!imported) return std::unexpected(api::press_error(admission.client, std::move(imported.error())));
  return imported;
}

}  // namespace kovra::app
