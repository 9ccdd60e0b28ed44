/*
 * Keeps draft texts as new files in folders beside the settings file, and builds the body of a
 * source check from the project on disk. validate_retained_draft turns a plan's files into a
 * draft, which save_retained_draft encodes and hands to write_project_draft; streamed previews and
 * rejected server drafts go through save_rejected_draft to write_new_private_file. Both routes
 * meet in write_new_file_at, which creates and does not replace. Without a settings path the
 * savers write nothing, and a failed write comes back as a status the caller can show.
 */
#include "app/chat/records/retained_drafts.hpp"

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/plans/cache/plan_files.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/unique_fd.hpp"
#include "platform/folders/folders.hpp"
#include "runtime/files/plan_validation.hpp"
#include "runtime/scan/unsent_sources.hpp"

namespace kovra::app {
namespace {

DraftStorage draft_failed(std::string_view message) {
  DraftStorage storage;
  storage.status = DraftStorage::Status::kFailed;
  storage.message = std::string(message);
  return storage;
}

std::optional<std::filesystem::path> settings_folder(
    const std::optional<std::filesystem::path>& settings_path) {
  // A bare file name such as "connection.json" has no parent path and counts as not configured, so
  // nothing lands in the working directory by accident.
  if (!settings_path || !settings_path->has_parent_path()) return std::nullopt;
  return settings_path->parent_path();
}

// Writes `name` new in the folder behind `dir`: whole under its name or not there at all, whenever the
// application is killed, and never over an existing file. A file in place whose folder alone could not
// be flushed is written.
bool write_new_file_at(int dir, const std::string& name, std::string_view bytes) {
  auto written =
      platform::folders::write_file_atomic_at(dir, name, bytes, platform::folders::WriteMode::kCreateNew);
  // At the folder flush the file already has its name; calling that a failure would report a draft
  // as lost and withhold the path of a file that is there.
  return written || written.error().stage == platform::folders::WriteStage::kFlushFolder;
}

}  // namespace

core::OrderedJson serialize_draft_storage(const DraftStorage& storage) {
  core::OrderedJson out = core::OrderedJson::object();
  switch (storage.status) {
    case DraftStorage::Status::kSaved:
      out["status"] = "SAVED";
      out["path"] = storage.path;
      out["hash"] = storage.hash;
      break;
    case DraftStorage::Status::kFailed:
      out["status"] = "FAILED";
      out["message"] = storage.message;
      break;
    case DraftStorage::Status::kNotConfigured:
      out["status"] = "NOT_CONFIGURED";
      break;
  }
  return out;
}

std::expected<RetainedDraft, std::string> validate_retained_draft(std::string_view project_id,
                                                                  std::string_view issue_id,
                                                                  std::span<const PlanFile> files) {
  if (files.empty()) return std::unexpected(std::string(kDraftFileCountInvalid));
  // The draft's own path and hash rule first: the writer's validator refuses twins (names it folds
  // into one, with the same fold as here) and wrong hashes too, but a draft names them with its own
  // text.
  RetainedDraft draft;
  draft.project_id = std::string(project_id);
  draft.issue_id = std::string(issue_id);
  std::vector<std::string> seen;
  for (const PlanFile& file : files) {
    // The folded key serves only the comparison, and the draft keeps the path as spelled. With
    // "src/A.cpp" already seen, "src/a.cpp" folds to the same key and the whole draft is refused,
    // even if both contents hash correctly.
    std::string folded = runtime::folded_path_key(file.path);
    if (std::ranges::find(seen, folded) != seen.end() ||
        core::sha256_label(file.content) != file.content_hash) {
      return std::unexpected(std::string(kDraftPathHashInvalid));
    }
    seen.push_back(std::move(folded));
    draft.files.push_back(RetainedDraftFile{file.path, file.content, file.content_hash});
  }
  if (auto valid = runtime::validate_apply_plan(to_writer_files(files)); !valid) {
    return std::unexpected(std::move(valid.error().message));
  }
  return draft;
}

std::expected<std::string, std::string> draft_file_text(const RetainedDraft& draft) {
  core::OrderedJson files = core::OrderedJson::array();
  for (const RetainedDraftFile& file : draft.files) {
    core::OrderedJson entry = core::OrderedJson::object();
    entry["path"] = file.path;
    entry["content"] = file.content;
    entry["content_hash"] = file.content_hash;
    files.push_back(std::move(entry));
  }
  core::OrderedJson record = core::OrderedJson::object();
  record["schema_version"] = draft.schema_version;
  record["project_id"] = draft.project_id;
  record["issue_id"] = draft.issue_id;
  record["files"] = std::move(files);
  try {
    // The JSON library throws on text that is not valid UTF-8; the catch turns that into this
    // function's error form. The keys come out in the order they were assigned above, so moving
    // those lines changes the file.
    return record.dump(2);
  } catch (const std::exception&) {
    return std::unexpected(std::string(kDraftNotEncoded));
  }
}

DraftStorage write_project_draft(const std::filesystem::path& folder, std::string_view bytes,
                                 std::string_view extension) {
  const std::filesystem::path drafts = folder / std::string(kDraftFolder);
  const std::string name = core::new_uuid_v4() + "." + std::string(extension);
  std::error_code error;
  // The error_code form reports failure without throwing, and a folder that already exists is no
  // error.
  std::filesystem::create_directories(drafts, error);
  if (error) return draft_failed(kDraftNotSaved);
  // The folder itself, not what a link names: a link (or anything but a folder) is refused, and the
  // file is created through this very handle.
  core::UniqueFd dir(::open(drafts.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // create_directories accepts a link to a folder, so the refusal comes from this open: O_NOFOLLOW
  // fails when the last path component is a link. Links further up the path are still followed.
  if (!dir) return draft_failed(kDraftNotSaved);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return draft_failed(kDraftNotSaved);
  // Narrows a folder made under a wider umask, for example 0755 to 0700, through the handle, so
  // the change hits the folder that was just checked.
  if ((st.st_mode & 0777) != 0700) ::fchmod(dir.get(), 0700);
  if (!write_new_file_at(dir.get(), name, bytes)) return draft_failed(kDraftNotSaved);
  DraftStorage stored;
  stored.status = DraftStorage::Status::kSaved;
  stored.path = (drafts / name).string();
  stored.hash = core::sha256_label(bytes);
  return stored;
}

DraftStorage save_retained_draft(const RetainedDraft& draft,
                                 const std::optional<std::filesystem::path>& settings_path) {
  const std::optional<std::filesystem::path> folder = settings_folder(settings_path);
  // The default DraftStorage means NOT_CONFIGURED. This test comes before the encoding, so a draft
  // that cannot be encoded still reports NOT_CONFIGURED when there is no folder.
  if (!folder) return DraftStorage{};
  auto text = draft_file_text(draft);
  if (!text) return draft_failed(kDraftNotEncoded);
  return write_project_draft(*folder, *text, "json");
}

DraftStorage save_streamed_draft_text(const std::optional<std::filesystem::path>& settings_path,
                                      std::string_view text) {
  const std::optional<std::filesystem::path> folder = settings_folder(settings_path);
  if (!folder) return DraftStorage{};
  // The text is stored byte for byte, with no JSON step, so text that is not valid UTF-8 does not
  // fail here as it would in draft_file_text.
  return write_project_draft(*folder, text, "txt");
}

std::expected<SourceCheckBody, std::string> check_retained_draft(const runtime::ProjectSpace& project,
                                                                 const RetainedDraft* draft) {
  auto snapshot = runtime::scan_project_space(project);
  if (!snapshot) return std::unexpected(snapshot.error());
  const std::vector<runtime::FileHash>& scanned = snapshot->manifest;

  if (draft != nullptr) {
    if (draft->project_id != project.id) return std::unexpected(std::string(kDraftProjectChanged));
    for (const RetainedDraftFile& file : draft->files) {
      const bool on_disk = std::ranges::any_of(scanned, [&](const runtime::FileHash& listed) {
        return listed.path == file.path && listed.content_hash == file.content_hash;
      });
      // Both halves are needed: the first ties the draft's text to its hash, the second ties that
      // hash to the scanned file under the same exact path. Only together do they let the draft's
      // text stand in for the file below. A draft file the scan does not list fails as well.
      if (core::sha256_label(file.content) != file.content_hash || !on_disk) {
        return std::unexpected(std::string(kDraftNoLongerMatches));
      }
    }
  }

  core::Json files = core::Json::array();
  core::Json current_files = core::Json::array();
  for (const runtime::FileHash& listed : scanned) {
    // Skipped before any read, yet still present in result.scanned.
    if (listed.path.ends_with(".lock")) continue;
    std::string content;
    const RetainedDraftFile* from_draft = nullptr;
    if (draft != nullptr) {
      auto it = std::ranges::find(draft->files, listed.path, &RetainedDraftFile::path);
      if (it != draft->files.end()) from_draft = &*it;
    }
    if (from_draft != nullptr) {
      content = from_draft->content;
    } else {
      // The scan and this read happen at different moments. Checking against the scanned hash
      // makes a file edited in between fail the whole call, instead of sending text that disagrees
      // with its content_hash.
      auto read =
          runtime::ensure_file_unchanged_since_manifest(project, *snapshot, listed.path, listed.content_hash);
      if (!read) return std::unexpected(read.error());
      content = std::move(read->content);
    }
    // Both arrays grow in the same pass, so the same index names the same file in each.
    files.push_back(core::Json{{"uri", listed.path}, {"content", std::move(content)}});
    current_files.push_back(core::Json{{"path", listed.path}, {"content_hash", listed.content_hash}});
  }
  SourceCheckBody result;
  result.body = core::Json{{"files", std::move(files)}, {"current_files", std::move(current_files)}};
  result.scanned = scanned;
  result.unchecked = runtime::unsent_sources(project, *snapshot);
  return result;
}

std::optional<std::filesystem::path> local_record_folder(const Api& api, std::string_view name) {
  if (!api.settings_path || !api.settings_path->has_parent_path()) return std::nullopt;
  return api.settings_path->parent_path() / std::string(name);
}

// `file` must lie directly in `folder`: only `folder` is created and set to 0700, while the handle
// is opened on the file's own parent and the last name is created through it.
std::expected<void, std::string> write_new_private_file(const std::filesystem::path& folder,
                                                        const std::filesystem::path& file,
                                                        std::string_view bytes) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  ::chmod(folder.c_str(), 0700);
  core::UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(std::string("create failed"));
  if (!write_new_file_at(dir.get(), file.filename().string(), bytes)) {
    return std::unexpected(std::string("write failed"));
  }
  return {};
}

// Nothing and FAILED mean different things to callers: on nothing they leave the storage member
// out of the reply, on FAILED they pass the record on with a fixed message in place of the
// system's text.
std::optional<core::Json> save_rejected_draft(const Api& api, std::string_view text) {
  const std::optional<std::filesystem::path> folder = local_record_folder(api, "rejected-drafts");
  if (!folder) return std::nullopt;
  const std::filesystem::path file = *folder / (core::new_uuid_v4() + ".txt");
  if (!write_new_private_file(*folder, file, text)) {
    return core::Json{{"status", "FAILED"}, {"message", kDraftSaveFailed}};
  }
  return core::Json{{"status", "SAVED"}, {"path", file.string()}};
}

// The reply must be an object or null, since members are assigned by key.
void retain_streamed_preview(const Api& api, core::Json& reply, std::string_view preview) {
  if (preview.empty()) return;
  const auto retained = reply.find("retained_draft");
  if (retained != reply.end() && retained->is_object()) {
    const auto text = retained->find("text");
    // Any text counts, even an empty one; a retained_draft without a text does not stop the
    // preview from being kept.
    if (text != retained->end() && text->is_string()) return;
  }
  // Set before the save, so the text reaches the user through the reply even when the file cannot
  // be written. The separate member name leaves the service's retained_draft alone.
  reply["desktop_retained_draft"] = core::Json{{"text", preview},
                                               {"hash", core::sha256_label(preview)},
                                               {"status", "PARTIAL"},
                                               {"delivery", "STREAMED_PREVIEW"},
                                               {"apply_allowed", false}};
  if (std::optional<core::Json> storage = save_rejected_draft(api, preview)) {
    reply["desktop_draft_storage"] = std::move(*storage);
  }
}

// Checks every mark before it writes, and looks members up with find because operator[] would add
// the missing ones to a reply that must stay unchanged.
void retain_rejected_server_draft(const Api& api, core::Json& reply) {
  if (!reply.is_object()) return;
  const auto server_error = reply.find("server_error");
  if (server_error == reply.end() || !server_error->is_string()) return;
  const auto draft = reply.find("retained_draft");
  if (draft == reply.end() || !draft->is_object()) return;
  const auto text = draft->find("text");
  if (text == draft->end() || !text->is_string()) return;
  const auto status = draft->find("status");
  if (status == draft->end() || !status->is_string() || status->get_ref<const std::string&>() != "REJECTED")
    return;
  const auto apply_allowed = draft->find("apply_allowed");
  // The type test comes first: a number 0 is refused as a mark, and get<bool> would throw on it.
  if (apply_allowed == draft->end() || !apply_allowed->is_boolean() || apply_allowed->get<bool>()) return;
  const auto hash = draft->find("hash");
  const std::string& draft_text = text->get_ref<const std::string&>();
  // Labels are compared as text, so a right digest in another spelling is refused too. draft_text
  // refers into the reply and is last used by the save, before the reply is changed.
  if (hash == draft->end() || !hash->is_string() ||
      hash->get_ref<const std::string&>() != core::sha256_label(draft_text)) {
    return;
  }
  if (std::optional<core::Json> storage = save_rejected_draft(api, draft_text)) {
    reply["desktop_draft_storage"] = std::move(*storage);
  }
}

}  // namespace kovra::app
