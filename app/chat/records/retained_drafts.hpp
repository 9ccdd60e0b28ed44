// Drafts the user must not lose. A chat turn that cannot be applied keeps the text the service
// already sent: in its reply as a retained draft, and as a plain text file in "rejected-drafts" beside
// "connection.json" (never written in fixture mode, where there is no settings file). A final reply
// that ends in a server error may carry the draft the service rejected; that text is kept the same way.
//
// The retained draft of an Apply (the exact new contents of the plan's files, bound to the project
// and the issue) and the files of "project-drafts" beside "connection.json": a retained draft as
// pretty JSON "<uuid>.json", a streamed answer text as "<uuid>.txt"; each a new file (0600), never
// overwritten, read back or removed. Every file of these folders is written whole to a hidden
// temporary file beside it, flushed and only then given its name, so a kill during the write never
// leaves a torn file under a record's name.
//
// The body of a source check of the saved project: the current text of every checked file with its
// content hash, in scan order. After an Apply the retained draft (the exact contents the plan
// wrote) stands in for the files it covers, and the check first proves that the disk still holds
// those contents.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/api.hpp"
#include "app/plans/cache/plans.hpp"
#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"
#include "runtime/scan/unsent_sources.hpp"

namespace kovra::app {

struct RetainedDraftFile {
  std::string path;
  std::string content;
  std::string content_hash;
};

struct RetainedDraft {
  std::uint64_t schema_version = 1;
  std::string project_id;
  std::string issue_id;
  std::vector<RetainedDraftFile> files;
};

// The fate of one draft file: stored {"status":"SAVED","path","hash"}, failed
// {"status":"FAILED","message"} or not configured {"status":"NOT_CONFIGURED"}.
struct DraftStorage {
  enum class Status { kSaved, kFailed, kNotConfigured };
  Status status = Status::kNotConfigured;
  std::string path;     // stored: the full path of the new file
  std::string hash;     // stored: the content hash of the bytes written
  std::string message;  // failed
};

// The record in the order of the table above.
core::OrderedJson serialize_draft_storage(const DraftStorage& storage);

inline constexpr std::string_view kDraftFolder = "project-drafts";
inline constexpr std::string_view kDraftFileCountInvalid = "Draft file count is invalid";
inline constexpr std::string_view kDraftPathHashInvalid = "Draft path/hash is invalid";
inline constexpr std::string_view kDraftNotSaved = "Cannot save source draft; project files are retained";
inline constexpr std::string_view kDraftNotEncoded = "Cannot encode source draft";

// The draft of a plan's files: refuses an empty list ("Draft file count is invalid"), two paths
// equal but for ASCII case or a content that does not hash to its content_hash ("Draft path/hash is
// invalid"), then a plan the writer's validator refuses (its text).
std::expected<RetainedDraft, std::string> validate_retained_draft(std::string_view project_id,
                                                                  std::string_view issue_id,
                                                                  std::span<const PlanFile> files);

// The draft file's text: keys schema_version, project_id, issue_id, files ({path, content,
// content_hash} each) in this order, two spaces per level, no trailing newline. Fails on text that
// is not UTF-8.
std::expected<std::string, std::string> draft_file_text(const RetainedDraft& draft);

// Writes the bytes as a new file "<uuid4>.<extension>" in `folder`/"project-drafts" (the folder is
// created when missing; a folder that is a link is refused). Never fails: a failure is the failed form.
DraftStorage write_project_draft(const std::filesystem::path& folder, std::string_view bytes,
                                 std::string_view extension);

// The draft as "<uuid4>.json" beside the settings file; NOT_CONFIGURED without a settings path or
// its parent folder.
DraftStorage save_retained_draft(const RetainedDraft& draft,
                                 const std::optional<std::filesystem::path>& settings_path);

// A streamed answer text as "<uuid4>.txt" beside the settings file; NOT_CONFIGURED as above.
DraftStorage save_streamed_draft_text(const std::optional<std::filesystem::path>& settings_path,
                                      std::string_view text);

struct SourceCheckBody {
  // {"current_files": [{"content_hash","path"}...], "files": [{"content","uri"}...]}; lock files
  // (paths ending in ".lock") are left out of both arrays.
  core::Json body;
  // Every scanned file in scan order, lock files included.
  std::vector<runtime::FileHash> scanned;
  // The sources the scan left out (runtime/scan/unsent_sources.hpp): not sent, so not checked.
  // Files that are no sources (images, compiled files, data, keys, reports) are not among them.
  std::vector<runtime::UnsentSource> unchecked;
};

inline constexpr std::string_view kDraftProjectChanged = "Draft project changed";
inline constexpr std::string_view kDraftNoLongerMatches = "Saved source no longer matches the retained draft";

// Scans the project and builds the body; `draft` may be null. Reads only; fails with the text of
// the scan or of a re-read, or with one of the two draft texts above.
std::expected<SourceCheckBody, std::string> check_retained_draft(const runtime::ProjectSpace& project,
                                                                 const RetainedDraft* draft);

inline constexpr std::string_view kDraftSaveFailed = "Unable to save draft; COPY the received text";

// The folder beside the settings file, or nothing without a settings file or its parent.
std::optional<std::filesystem::path> local_record_folder(const Api& api, std::string_view name);

// Writes the text as a new file "<uuid>.txt" in "rejected-drafts" (created 0700, the file 0600):
// {"status":"SAVED","path"} or {"status":"FAILED","message"}; nothing when there is no folder.
std::optional<core::Json> save_rejected_draft(const Api& api, std::string_view text);

// Adds "desktop_retained_draft" (and "desktop_draft_storage" when saved) to the reply, unless the
// preview is empty or the service already sent a retained draft text.
void retain_streamed_preview(const Api& api, core::Json& reply, std::string_view preview);

// The end of a streamed turn calls this once with the turn's reply object (after the members only the
// desktop may set have been removed from it, and only when the request was not cancelled):
//
//   retain_rejected_server_draft(*api, reply);
//
// When the reply has a text `server_error` and a `retained_draft` whose `text` is a text, `status` is
// "REJECTED", `apply_allowed` is the boolean false and `hash` is the content hash of the text, the draft
// is saved with save_rejected_draft and the storage record goes into `desktop_draft_storage` (replacing
// any). Otherwise, and in fixture mode, the reply is left as it is. Writes a file; never fails.
void retain_rejected_server_draft(const Api& api, core::Json& reply);

// Creates the file new (never overwrites): written whole and flushed under a temporary name in the
// same folder, then renamed into place; a failure leaves nothing under the file's name.
std::expected<void, std::string> write_new_private_file(const std::filesystem::path& folder,
                                                        const std::filesystem::path& file,
                                                        std::string_view bytes);

}  // namespace kovra::app
