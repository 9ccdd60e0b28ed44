/*
 * Opens a folder as the project, rescans it, and reads and saves its files for the page's
 * commands. The open project is one shared value behind a lock; the commands copy it out and do
 * their file work on the copy in the pool, so no scan runs under the lock. An open stores the new
 * project as its last step, after the gates, scans and follower hooks have succeeded, so a failed
 * open leaves the former project in place. Opening and saving also claim the activity slot, which
 * a save keeps until its write has ended.
 */
#include "app/projects/projects.hpp"

#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include "app/api/api_gates.hpp"
#include "app/api/save_admission.hpp"
#include "app/dispatcher.hpp"
#include "runtime/process/surroundings.hpp"
#include "runtime/scan/cut_store.hpp"
#include "runtime/scan/draft_save.hpp"

namespace kovra::app {
namespace {

// Two cases look alike but differ: a lock that cannot be had is an error with the caller's text,
// while no open project is a success holding an empty optional.
std::expected<std::optional<runtime::ProjectSpace>, std::string> copy_of_open_project(
    Projects& projects, std::string_view broken) {
  auto held = projects.space.lock();
  if (!held) return std::unexpected(std::string(broken));
  return **held;
}

// Here an empty optional does become an error. The caller gets its own copy, so a project opened
// meanwhile does not change the one it works on.
std::expected<runtime::ProjectSpace, std::string> require_open_project(Projects& projects) {
  auto copy = copy_of_open_project(projects, kProjectsNotUsable);
  if (!copy) return std::unexpected(copy.error());
  if (!*copy) return std::unexpected(std::string(kNoProject));
  return std::move(**copy);
}

// Lists the project, then runs the full catalogue scan as a check: a project whose scan fails (too
// many files, a listing cut at one of its bounds, a file that changes under the scan) is refused. The
// scan also refreshes the shared scan cache and tells what it could not send to a source check.
std::expected<ListedProject, std::string> list_and_check(const runtime::ProjectSpace& project) {
  auto summary = runtime::list_project_files(project);
  if (!summary) return std::unexpected(summary.error());
  auto scan = runtime::scan_project_space(project);
  if (!scan) return std::unexpected(scan.error());
  return ListedProject{std::move(*summary), runtime::unsent_sources(project, *scan),
                       steps_refused_for(project.root)};
}

// The project and its listing leave the pool task together, so the reply describes the same
// project that is stored later.
struct OpenedFolder {
  runtime::ProjectSpace project;
  ListedProject summary;
};

std::expected<OpenedFolder, std::string> open_folder(const std::string& folder) {
  auto project = runtime::open_project_root(folder);
  if (!project) return std::unexpected(project.error());
  // What the last open of this folder cut is kept in the user's cache folder: opening an unchanged
  // project again reads and hashes its files, and parses none.
  if (auto kept = runtime::default_cut_store_folder()) runtime::keep_cuts_between_opens(*project, *kept);
  // The cut store has to be attached before this call, because the scan inside is the one that can
  // use it. Without a cache folder the open goes on without the store.
  auto summary = list_and_check(*project);
  if (!summary) return std::unexpected(summary.error());
  return OpenedFolder{std::move(*project), std::move(*summary)};
}

// The callable keeps a reference to the project and scans anew at each call. It may be used only
// while that project lives, so a listener has to run it during the hook and not store it.
auto manifest_scan(const runtime::ProjectSpace& project) {
  return [&project]() -> std::expected<std::vector<runtime::FileHash>, std::string> {
    auto scan = runtime::scan_project_space(project);
    if (!scan) return std::unexpected(scan.error());
    return std::move(scan->manifest);
  };
}

// Asks the service to check the saved sources and records the outcome. A failed check does not stop
// the open: it becomes the "INCOMPLETE" fallback and observation.
std::expected<core::Json, std::string> check_opened_sources(const ProjectCommandStates& states,
                                                            const runtime::ProjectSpace& project) {
  // The pending state is announced before the service is asked, so the listener does not go on
  // holding the result of an earlier check while this one runs.
  if (auto pending = states.followers.sources_scanned(project.id, "PENDING", manifest_scan(project));
      !pending) {
    return std::unexpected(pending.error());
  }
  // A null Api is turned into the same kind of error as a failed check and takes the same path
  // below.
  auto checked = states.api ? states.followers.check_sources(*states.api, project)
                            : std::unexpected(core::ApiError::create(
                                  "INVALID_INPUT", std::string(kApiNotReady), core::kOutcomeNotSent));
  if (!checked) {
    // Without a record there is no snapshot hash from the service, so the listener gets a scan to
    // derive the snapshot from, as it did for the pending state.
    if (auto incomplete = states.followers.sources_scanned(project.id, "INCOMPLETE", manifest_scan(project));
        !incomplete) {
      return std::unexpected(incomplete.error());
    }
    return core::Json{
        {"status", "INCOMPLETE"}, {"diagnostics", core::Json::array()}, {"message", checked.error().message}};
  }
  const core::Json& record = *checked;
  auto status = record.find("status");
  // A status that is absent or not text counts as "INCOMPLETE" for the listener; it is not an
  // error.
  const std::string status_text =
      status != record.end() && status->is_string() ? status->get<std::string>() : "INCOMPLETE";
  // A missing hash does stop the open, unlike a failed check: the status could not be tied to any
  // snapshot.
  auto hash = record.find("native_snapshot_hash");
  if (hash == record.end() || !hash->is_string()) return std::unexpected(std::string(kSnapshotHashMissing));
  if (auto pushed = states.followers.sources_checked(project.id, status_text, hash->get<std::string>());
      !pushed) {
    return std::unexpected(pushed.error());
  }
  return record;
}

// Deals with the null Api in one place, so the gate functions can take a reference.
std::expected<void, std::string> api_gate(const std::shared_ptr<Api>& api,
                                          std::expected<void, std::string> (*gate)(Api&)) {
  if (!api) return std::unexpected(std::string(kApiNotReady));
  return gate(*api);
}

}  // namespace

std::optional<std::string> steps_refused_for(const std::string& root) {
  return runtime::process::steps_refused_where_it_lies(root, kProjectSteps);
}

// Builds the reply in insertion order: id, name, root, files, scanLimited. The core::Json overload
// further down has the same members but sorts them by key, so a member added to one must be added
// to the other.
core::OrderedJson summary_to_ordered_json(const runtime::ProjectSummary& summary) {
  core::OrderedJson files = core::OrderedJson::array();
  for (const runtime::FileStat& file : summary.files) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["path"] = file.path;
    entry["bytes"] = file.bytes;
    entry["modifiedNs"] = file.modified_ns;
    files.push_back(std::move(entry));
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["id"] = summary.id;
  out["name"] = summary.name;
  out["root"] = summary.root;
  out["files"] = std::move(files);
  out["scanLimited"] = summary.scan_limited;
  return out;
}

namespace {

// One template serves both JSON types so that their members cannot drift apart. Only the order
// differs: path, kind, reason, built in the ordered type, and built, kind, path, reason in the
// sorted one.
template <typename JsonType>
JsonType unchecked_to_json(const std::vector<runtime::UnsentSource>& unchecked) {
  JsonType out = JsonType::array();
  for (const runtime::UnsentSource& source : unchecked) {
    JsonType entry = JsonType::object();
    entry["path"] = source.file.path;
    entry["kind"] = source.folder ? "folder" : "file";
    entry["reason"] = std::string(source.why);
    entry["built"] = source.built;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// Extends the plain summary, so the two extra members come last. A null "stepsRefused" means that
// there is no refusal to show.
core::OrderedJson summary_to_ordered_json(const ListedProject& listed) {
  core::OrderedJson out = summary_to_ordered_json(listed.summary);
  out["uncheckedFiles"] = unchecked_to_json<core::OrderedJson>(listed.unchecked);
  out["stepsRefused"] =
      listed.steps_refused ? core::OrderedJson(*listed.steps_refused) : core::OrderedJson(nullptr);
  return out;
}

// Carries the same two additions as the ordered overload, but they are sorted in among the others:
// "stepsRefused" and "uncheckedFiles" end up last here only because of their first letters.
core::Json summary_to_json(const ListedProject& listed) {
  core::Json out = summary_to_json(listed.summary);
  out["uncheckedFiles"] = unchecked_to_json<core::Json>(listed.unchecked);
  out["stepsRefused"] = listed.steps_refused ? core::Json(*listed.steps_refused) : core::Json(nullptr);
  return out;
}

core::Json summary_to_json(const runtime::ProjectSummary& summary) {
  core::Json files = core::Json::array();
  for (const runtime::FileStat& file : summary.files) {
    files.push_back(core::Json{{"path", file.path}, {"bytes", file.bytes}, {"modifiedNs", file.modified_ns}});
  }
  return core::Json{{"id", summary.id},
                    {"name", summary.name},
                    {"root", summary.root},
                    {"files", std::move(files)},
                    {"scanLimited", summary.scan_limited}};
}

// Used for the replies of both reading and saving, so the page gets the content and its hash in
// one form after either.
core::OrderedJson project_file_to_json(const runtime::ProjectFile& file) {
  core::OrderedJson out = core::OrderedJson::object();
  out["path"] = file.path;
  out["content"] = file.content;
  out["contentHash"] = file.content_hash;
  return out;
}

// An empty optional means that the user closed the dialog without choosing; it is a success and
// changes nothing. Every failure comes back as a text for the page.
std::expected<std::optional<core::Json>, std::string> open_project(const ProjectCommandStates& states,
                                                                   const FolderPicker& pick_folder) {
  // Held until the command ends, on every path.
  auto activity = begin_activity(states.activity, kActivityOpenProject);
  if (!activity) return std::unexpected(activity.error());
  // Asked before the dialog, so that the user does not choose a folder only to be refused
  // afterwards.
  if (auto gate = api_gate(states.api, ensure_no_apply_running); !gate) return std::unexpected(gate.error());

  // The outer result tells whether the pool task ended properly, the inner optional whether a
  // folder was chosen.
  auto picked = core::wait_on_pool(states.pool, [&pick_folder] { return pick_folder(); });
  if (!picked) return std::unexpected(std::string(kPickerFailed));
  if (!*picked) return std::optional<core::Json>{};

  // Two layers of errors again: the outer one is the pool's and gets a general text, the inner one
  // is open_folder's own message.
  auto opened = core::wait_on_pool(states.pool, [folder = **picked] { return open_folder(folder); });
  if (!opened) return std::unexpected(std::string(kScanFailed));
  if (!*opened) return std::unexpected(opened->error());
  OpenedFolder folder = std::move(**opened);

  // An Apply may have started while the dialog was open.
  if (auto gate = api_gate(states.api, ensure_no_apply_running); !gate) return std::unexpected(gate.error());
  // Called only now that the folder has been listed and scanned, so a folder that cannot be opened
  // does not reset any session.
  if (auto reset = states.followers.opened(folder.project.id); !reset) {
    return std::unexpected(reset.error());
  }

  core::Json reply = summary_to_json(folder.summary);

  // This scan decides whether there is anything to check. With an empty manifest the service is
  // not asked, and the reply has no "sourceCheck" member at all, which is different from a check
  // that came out incomplete.
  auto decision_scan = runtime::scan_project_space(folder.project);
  if (!decision_scan) return std::unexpected(decision_scan.error());
  if (!decision_scan->manifest.empty()) {
    auto source_check = check_opened_sources(states, folder.project);
    if (!source_check) return std::unexpected(source_check.error());
    reply["sourceCheck"] = std::move(*source_check);
  }

  {
    // The new project becomes visible to other commands here. It is moved, so everything that
    // reads folder.project, the source check with its scans above all, has to come earlier. The
    // lock covers just the assignment.
    auto held = states.projects.space.lock();
    if (!held) return std::unexpected(std::string(kProjectsNotUsable));
    **held = std::move(folder.project);
  }
  return std::optional<core::Json>(std::move(reply));
}

// Works on a copy and claims no activity slot, so it is not kept waiting by an open or a save.
// Nothing is written back to the shared value; what changes is the scan cache and the listing in
// the reply.
std::expected<ListedProject, std::string> rescan_project(const ProjectCommandStates& states) {
  auto project = require_open_project(states.projects);
  if (!project) return std::unexpected(project.error());
  auto listed =
      core::wait_on_pool(states.pool, [copy = std::move(*project)] { return list_and_check(copy); });
  if (!listed) return std::unexpected(std::string(kScanFailed));
  // The value inside is itself an expected, so a scan error passes through here with its own
  // message.
  return std::move(*listed);
}

// The project id goes along to preview_file together with the copy, because the page may name a
// project other than the one now open.
std::expected<runtime::ProjectFile, std::string> read_project_file(const ProjectCommandStates& states,
                                                                   const std::string& project_id,
                                                                   const std::string& path) {
  auto project = require_open_project(states.projects);
  if (!project) return std::unexpected(project.error());
  auto read = core::wait_on_pool(states.pool, [copy = std::move(*project), &project_id, &path] {
    return runtime::preview_file(copy, project_id, path);
  });
  if (!read) return std::unexpected(std::string(kReadFailed));
  return std::move(*read);
}

// The order carries the meaning: claim the slot, admit the request, confirm the project, drop what
// depends on the old content, then write. A failure at any step before the write leaves the file
// as it was.
std::expected<runtime::ProjectFile, std::string> save_project_file(const ProjectCommandStates& states,
                                                                   const SaveRequest& request) {
  auto activity = begin_activity(states.activity, kActivitySave);
  if (!activity) return std::unexpected(activity.error());
  // Comes after the slot, so a save turned away because of another activity does not enter the
  // request table.
  auto admission = admit_save(states.api, request.request_id);
  if (!admission) return std::unexpected(admission.error());

  runtime::ProjectSpace project;
  {
    auto held = states.projects.space.lock();
    if (!held) return std::unexpected(std::string(kProjectsNotReady));
    // The id is compared and the project copied under one lock, so no open can slip in between. If
    // the page still shows project A after B was opened, its save ends here and does not reach a
    // file of B.
    if (!**held || (**held)->id != request.project_id) return std::unexpected(std::string(kProjectChanged));
    // The three stars go through the lock result, the guard and the optional; the check above has
    // made sure that the optional holds a project.
    project = ***held;
  }

  // Whatever was prepared or granted for the old content must not outlive the write, even when
  // the write is then refused.
  if (auto forgot = states.followers.before_write(request.project_id); !forgot) {
    return std::unexpected(forgot.error());
  }
  // The Api's cache entry for the project is taken out before the write as well, and failing to do
  // so stops the save.
  if (auto taken = take_api_cache_entry(*states.api, request.project_id); !taken) {
    return std::unexpected(taken.error().message);
  }

  // The slot stays claimed, and the save stays cancellable and among the active requests, until the
  // write has ended, whatever happens to this command's task.
  auto saved = core::wait_on_pool(
      states.pool,
      [copy = std::move(project), &request, guard = std::optional<ActivityGuard>(std::move(*activity)),
       entry = std::optional<SaveAdmission>(std::move(*admission))]() mutable {
        // The expected hash goes along so that the draft can be compared with the file it was
        // based on, and the cancel token comes from the admission, which is why the admission must
        // live inside the task.
        auto result = runtime::save_draft(copy, request.project_id, request.path, request.expected_hash,
                                          request.content, entry->cancel());
        // The next chat turn's analysis reads the scan cache: refresh it now, before the slot is
        // freed, so that a message sent right after the save describes the files as saved (the
        // turn's own verification scans afresh and would refuse a stale description). The save has
        // happened either way, so a failed refresh only leaves the cache for the next rescan.
        if (result) (void)runtime::scan_project_space(copy);
        // Both are optionals so that they can be released at this point, after the refresh and in
        // this order: first the request, then the slot. Left to the destructors, the moment would
        // depend on when the pool drops the task.
        entry.reset();
        guard.reset();
        return result;
      });
  // From the outside in: the pool task did not end properly, the save was refused or failed, or
  // the saved file is there.
  if (!saved) return std::unexpected(std::string(kSaveInterrupted));
  // Only the message of the ApiError goes on, since this function reports errors as plain text.
  if (!*saved) return std::unexpected(saved->error().message);
  return std::move(**saved);
}

// The hooks are built from the application's states anew for each command, through a helper that
// every handler holds as its own copy. Registration therefore needs no states yet.
void register_project_commands(Dispatcher& dispatcher, ProjectFollowersOf followers_of) {
  auto states_of = [followers_of = std::move(followers_of)](CommandCall& call) {
    AppStates& s = call.states();
    return ProjectCommandStates{*s.projects, s.api, s.activity, followers_of(s)};
  };
  dispatcher.add("open_project", [states_of](CommandCall& call) -> CommandResult {
    AppHandle& app = call.app();
    // Runs on a pool thread while open_project waits, so capturing `app` by reference is enough.
    // The token is local and nothing here cancels it.
    FolderPicker picker = [&app]() -> std::optional<std::string> {
      core::CancellationToken token;
      return app.pick_folder(std::string(kPickerTitle), token);
    };
    auto opened = open_project(states_of(call), picker);
    if (!opened) return std::unexpected(CommandError(opened.error()));
    // A dismissed dialog reaches the page as null, which it can tell from an error.
    if (!*opened) return core::OrderedJson(nullptr);
    // The members stay in ascending key order: OrderedJson keeps the order it is given.
    return core::OrderedJson(**opened);
  });
  dispatcher.add("rescan_project", [states_of](CommandCall& call) -> CommandResult {
    auto summary = rescan_project(states_of(call));
    if (!summary) return std::unexpected(CommandError(summary.error()));
    // Uses the ordered overload, so the members come in the order they were inserted, while
    // open_project replies with sorted ones.
    return summary_to_ordered_json(*summary);
  });
  dispatcher.add("read_project_file", [states_of](CommandCall& call) -> CommandResult {
    auto project_id = call.arg<std::string>("projectId");
    if (!project_id) return std::unexpected(CommandError(project_id.error()));
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(CommandError(path.error()));
    auto file = read_project_file(states_of(call), *project_id, *path);
    if (!file) return std::unexpected(CommandError(file.error()));
    return project_file_to_json(*file);
  });
  dispatcher.add("save_project_file", [states_of](CommandCall& call) -> CommandResult {
    SaveRequest request;
    // The four required arguments are read in this order into the fields paired with them, and the
    // first that cannot be read ends the command before anything is claimed.
    for (auto [key, field] :
         {std::pair{"projectId", &request.project_id}, std::pair{"path", &request.path},
          std::pair{"expectedHash", &request.expected_hash}, std::pair{"content", &request.content}}) {
      auto value = call.arg<std::string>(key);
      if (!value) return std::unexpected(CommandError(value.error()));
      *field = std::move(*value);
    }
    // The request id may be absent, and the save then goes on with an empty optional; one that
    // cannot be decoded is still an error.
    auto request_id = call.optional_arg<std::string>("requestId");
    if (!request_id) return std::unexpected(CommandError(request_id.error()));
    request.request_id = std::move(*request_id);
    auto file = save_project_file(states_of(call), request);
    if (!file) return std::unexpected(CommandError(file.error()));
    return project_file_to_json(*file);
  });
}

}  // namespace kovra::app
