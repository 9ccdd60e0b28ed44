/*
 * Turns files from the dialog, the clipboard, a window drop or page-sent bytes into chat evidence,
 * and registers the commands that reach this code. The attach paths share one order: claim the
 * activity slot, refuse while a request is active, note the current project and its key, obtain
 * and check the files, then merge them into the draft. Paths that wait for a dialog or a file read
 * compare the project again before the merge. Paste converts its URIs to paths and then continues
 * as a drop. Failures travel back as text and become command errors at the dispatcher.
 */
#include "app/evidence/attach.hpp"

#include <utility>

#include "app/api/api.hpp"
#include "app/api/api_gates.hpp"
#include "app/dispatcher.hpp"
#include "app/projects/projects.hpp"
#include "core/result.hpp"

namespace kovra::app {
namespace {

using runtime::evidence::Buffer;
using runtime::evidence::EvidenceItem;

// Compared with std::string::size(), so it counts bytes: at three UTF-8 bytes a letter, a Thai
// path passes it after 10,922 letters.
constexpr std::size_t kClipboardNameMax = 32'767;

using core::fail;

// Built on the first call and then shared by reference, so callers that want to extend the list
// must copy it first. Entries carry no leading dot.
const std::vector<std::string>& code_and_text_extensions() {
  static const std::vector<std::string> kList = {
      "txt", "md",   "markdown", "log",  "csv",  "tsv", "json",   "jsonc", "xml",  "svg",   "ini",
      "cfg", "conf", "rs",       "toml", "html", "htm", "css",    "scss",  "sass", "less",  "js",
      "mjs", "cjs",  "ts",       "tsx",  "jsx",  "py",  "pyi",    "c",     "cpp",  "cc",    "cxx",
      "h",   "hpp",  "cs",       "java", "kt",   "kts", "go",     "sql",   "yaml", "yml",   "sh",
      "ps1", "bat",  "cmd",      "rb",   "php",  "vue", "svelte", "lua",   "r",    "swift", "dart"};
  return kList;
}
// Overlaps with the text list on purpose of display: "txt" or "csv" shows up under both filters.
const std::vector<std::string>& document_extensions() {
  static const std::vector<std::string> kList = {"txt", "md",  "markdown", "log",  "csv",
                                                 "tsv", "pdf", "doc",      "docx", "rtf",
                                                 "odt", "ods", "odp",      "xlsx", "pptx"};
  return kList;
}
const std::vector<std::string>& image_extensions() {
  static const std::vector<std::string> kList = {"png", "jpg", "jpeg", "webp"};
  return kList;
}

// The open Project Space is still the one the attach started with (both none counts as the same).
std::expected<void, std::string> same_project(Projects& projects,
                                              const std::optional<runtime::ProjectSpace>& kept,
                                              std::string_view changed) {
  // The lock is taken only for this comparison and is given up on return, before the caller goes
  // on to the draft.
  auto held = projects.space.lock();
  if (!held) return fail(kProjectsNotReady);
  const auto& now = **held;
  // Projects are compared by id alone. With none kept and one open now, has_value differs and the
  // result is false; with none on both sides, !now ends the test before either id is read. The ids
  // are reached only when both values exist.
  const bool same = now.has_value() == kept.has_value() && (!now || now->id == kept->id);
  if (!same) return fail(changed);
  return {};
}

// Two failures are told apart: a task that did not finish gives kReadInterrupted, while an error
// from the evidence rules is passed on with its own text. Capturing paths by reference is sound
// because the call waits for the task.
std::expected<std::vector<EvidenceItem>, std::string> read_on_pool(core::TaskPool& pool,
                                                                   const std::vector<std::string>& paths) {
  auto read = core::wait_on_pool(pool, [&paths] { return runtime::evidence::read_evidence_files(paths); });
  if (!read) return fail(kReadInterrupted);
  return std::move(*read);
}

// The clipboard's URIs as local paths: at most four, each a local file named in UTF-8.
std::expected<std::vector<std::string>, std::string> clipboard_paths(const std::vector<std::string>& uris) {
  // An empty list passes and gives an empty result, which paste treats as nothing to attach.
  if (uris.size() > kMaxAttachFiles) return fail(kAttachCount);
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    auto path = platform::shell::local_path_from_uri(uri);
    // One unusable URI refuses the whole paste, so a user never gets only part of the copied
    // files.
    if (!path || path->empty() || path->size() > kClipboardNameMax) return fail(kClipboardBadName);
    paths.push_back(std::move(*path));
  }
  return paths;
}

std::expected<std::uint8_t, std::string> byte_value(const core::Json& value) {
  if (!value.is_number_integer()) return fail("expected a byte value 0 to 255");
  // An unsigned value above the signed 64-bit range turns negative here and so still fails the
  // range test: 18446744073709551615 becomes -1.
  const auto number = value.get<std::int64_t>();
  if (number < 0 || number > 255) return fail("expected a byte value 0 to 255");
  return static_cast<std::uint8_t>(number);
}

// Accepts both shapes and reads them through the same two pointers.
// {"name":"a.txt","data":[72,105]} and ["a.txt",[72,105]] both give the name a.txt with the two
// bytes "Hi".
std::expected<Buffer, std::string> decode_buffer(const core::Json& element) {
  const core::Json* name = nullptr;
  const core::Json* data = nullptr;
  if (element.is_object()) {
    // A size of two together with both names present rules out any extra key.
    if (element.size() != 2 || !element.contains("name") || !element.contains("data")) {
      return fail("a buffer has exactly the keys name and data");
    }
    name = &element["name"];
    data = &element["data"];
  } else if (element.is_array() && element.size() == 2) {
    name = &element[0];
    data = &element[1];
  } else {
    return fail("a buffer is an object {name, data} or a pair [name, data]");
  }
  if (!name->is_string()) return fail("a buffer's name is a string");
  if (!data->is_array()) return fail("a buffer's data is an array of bytes");
  Buffer buffer{name->get<std::string>(), {}};
  buffer.data.reserve(data->size());
  for (const core::Json& value : *data) {
    auto byte = byte_value(value);
    if (!byte) return std::unexpected(std::move(byte.error()));
    // Values from 128 up may become negative where char is signed, but the stored bit pattern is
    // the same byte.
    buffer.data.push_back(static_cast<char>(*byte));
  }
  return buffer;
}

}  // namespace

platform::shell::OpenFilesDialog evidence_dialog(const std::optional<runtime::ProjectSpace>& project) {
  // A copy, because the lists appended below must not end up in the shared static one. Extensions
  // found in two lists appear twice in the result.
  std::vector<std::string> all = code_and_text_extensions();
  all.insert(all.end(), document_extensions().begin(), document_extensions().end());
  all.insert(all.end(), image_extensions().begin(), image_extensions().end());
  platform::shell::OpenFilesDialog dialog;
  dialog.title = std::string(kPickEvidenceTitle);
  dialog.filters = {{"ไฟล์ที่รองรับ", std::move(all)},
                    {"เอกสาร", document_extensions()},
                    {"โค้ดและข้อความ", code_and_text_extensions()},
                    {"รูปภาพ PNG/JPEG/WebP", image_extensions()}};
  // Without an open project the folder keeps its default, and the dialog gets no start folder from
  // here.
  if (project) dialog.folder = project->root;
  return dialog;
}

// The activity object is a local, so the slot stays claimed through the dialog and the read until
// any return.
std::expected<core::OrderedJson, std::string> pick_chat_evidence(const AttachStates& states,
                                                                 const FilesPicker& pick) {
  auto activity = begin_activity(states.activity, kActivityPickEvidence);
  if (!activity) return std::unexpected(std::move(activity.error()));
  if (auto gate = ensure_no_active_request(states.api); !gate)
    return std::unexpected(std::move(gate.error()));
  auto current = current_project_space(states.projects, states.api);
  if (!current) return std::unexpected(std::move(current.error()));

  const platform::shell::OpenFilesDialog dialog = evidence_dialog(current->project);
  // The result has three layers: the pool task, the picker's own answer, and the optional that is
  // empty on cancel. The captures by reference hold because this call waits for the task.
  auto picked = core::wait_on_pool(states.pool, [&pick, &dialog] { return pick(dialog); });
  if (!picked || !*picked) return fail(kPickFailed);
  // A cancelled dialog is a success with null, so the draft stays untouched and no error is shown.
  if (!**picked) return core::OrderedJson(nullptr);

  auto items = read_on_pool(states.pool, ***picked);
  if (!items) return std::unexpected(std::move(items.error()));
  // The files will be filed under the key noted before the dialog opened, so the project must
  // still be the one that key was taken with.
  if (auto same = same_project(states.projects, current->project, kProjectChangedWhilePicking); !same) {
    return std::unexpected(std::move(same.error()));
  }
  return add_chat_evidence(states.drafts, current->key, std::move(*items));
}

// Also the second half of a paste, so its gates, its count limit and its messages apply to both.
std::expected<core::OrderedJson, std::string> attach_dropped_files(const AttachStates& states,
                                                                   const std::vector<std::string>& paths) {
  auto activity = begin_activity(states.activity, kActivityAttachDropped);
  if (!activity) return std::unexpected(std::move(activity.error()));
  if (auto gate = ensure_no_active_request(states.api); !gate)
    return std::unexpected(std::move(gate.error()));
  auto current = current_project_space(states.projects, states.api);
  if (!current) return std::unexpected(std::move(current.error()));
  // Checked before any file is opened: one to four paths go on, zero or five are refused.
  if (paths.empty() || paths.size() > kMaxAttachFiles) return fail(kAttachCount);

  auto items = read_on_pool(states.pool, paths);
  if (!items) return std::unexpected(std::move(items.error()));
  // A request that started during the read refuses the attach.
  if (auto gate = ensure_no_active_request(states.api); !gate)
    return std::unexpected(std::move(gate.error()));
  if (auto same = same_project(states.projects, current->project, kProjectChangedWhileAttaching); !same) {
    return std::unexpected(std::move(same.error()));
  }
  return add_chat_evidence(states.drafts, current->key, std::move(*items));
}

// Reads the clipboard before claiming the activity slot; attach_dropped_files claims it later,
// once there is something to attach.
std::expected<core::OrderedJson, std::string> paste_chat_evidence(const AttachStates& states,
                                                                  const ClipboardReader& read_clipboard) {
  auto read = core::wait_on_pool(states.pool,
                                 [&read_clipboard]() -> std::expected<std::vector<std::string>, std::string> {
                                   auto uris = read_clipboard();
                                   // The reader's own error text is replaced by one message that
                                   // asks the user to try again.
                                   if (!uris) return fail(kClipboardNotReady);
                                   return clipboard_paths(*uris);
                                 });
  // The outer failure means the pool task itself did not finish; the inner one below carries the
  // message chosen inside the task.
  if (!read) return fail(kClipboardFailed);
  if (!*read) return std::unexpected(std::move(read->error()));
  // No file list on the clipboard: nothing to attach, and no activity was claimed.
  if ((*read)->empty()) return core::OrderedJson(nullptr);
  return attach_dropped_files(states, **read);
}

// The bytes are already in memory, so there is no dialog or file read to wait for, and the check
// runs on the calling thread.
std::expected<core::OrderedJson, std::string> attach_chat_buffers(const AttachStates& states,
                                                                  std::vector<Buffer> buffers) {
  auto activity = begin_activity(states.activity, kActivityAttachPasted);
  if (!activity) return std::unexpected(std::move(activity.error()));
  if (auto gate = ensure_no_active_request(states.api); !gate)
    return std::unexpected(std::move(gate.error()));
  auto current = current_project_space(states.projects, states.api);
  if (!current) return std::unexpected(std::move(current.error()));
  // This is where an empty or overlong "files" array is refused, since decode_buffers accepts any
  // length.
  if (buffers.empty() || buffers.size() > kMaxAttachFiles) return fail(kAttachCount);
  auto items = runtime::evidence::check_chat_buffers(std::move(buffers));
  if (!items) return std::unexpected(std::move(items.error()));
  return add_chat_evidence(states.drafts, current->key, std::move(*items));
}

// Stops at the first bad element and returns its message, so the caller gets either all buffers or
// none.
std::expected<std::vector<Buffer>, std::string> decode_buffers(const core::Json& files) {
  if (!files.is_array()) return fail("expected an array of buffers");
  std::vector<Buffer> buffers;
  buffers.reserve(files.size());
  for (const core::Json& element : files) {
    auto buffer = decode_buffer(element);
    if (!buffer) return std::unexpected(std::move(buffer.error()));
    buffers.push_back(std::move(*buffer));
  }
  return buffers;
}

// Writes exactly one of the two keys, so the page can tell the outcome by which key is present.
core::OrderedJson dropped_files_payload(const std::expected<core::OrderedJson, std::string>& outcome) {
  core::OrderedJson payload = core::OrderedJson::object();
  if (outcome) {
    payload["selected"] = *outcome;
  } else {
    payload["error"] = outcome.error();
  }
  return payload;
}

void register_evidence_commands(Dispatcher& dispatcher) {
  // The result refers to the project and draft states inside AppStates and shares ownership of the
  // other two. The pool is not named, so it takes its default, the common task pool.
  auto states_of = [](CommandCall& call) {
    AppStates& s = call.states();
    return AttachStates{*s.projects, s.api, s.activity, *s.drafts};
  };
  auto answer = [](std::expected<core::OrderedJson, std::string> outcome) -> CommandResult {
    if (!outcome) return std::unexpected(CommandError(std::move(outcome.error())));
    return std::move(*outcome);
  };
  // For commands without a result: success is answered as JSON null.
  auto answer_void = [](std::expected<void, std::string> outcome) -> CommandResult {
    if (!outcome) return std::unexpected(CommandError(std::move(outcome.error())));
    return core::OrderedJson(nullptr);
  };

  dispatcher.add("pick_chat_evidence", [states_of, answer](CommandCall& call) -> CommandResult {
    AppHandle& app = call.app();
    // The reference to app stays valid because pick_chat_evidence waits for the picker before it
    // returns. The token is a fresh one that nothing here cancels.
    FilesPicker picker = [&app](const platform::shell::OpenFilesDialog& dialog) {
      return app.pick_files(dialog, core::CancellationToken());
    };
    return answer(pick_chat_evidence(states_of(call), picker));
  });
  dispatcher.add("paste_chat_evidence", [states_of, answer](CommandCall& call) -> CommandResult {
    AppHandle& app = call.app();
    ClipboardReader reader = [&app] { return app.clipboard_file_uris(core::CancellationToken()); };
    return answer(paste_chat_evidence(states_of(call), reader));
  });
  dispatcher.add("attach_chat_buffers", [states_of, answer](CommandCall& call) -> CommandResult {
    auto files = call.arg<core::Json>("files");
    if (!files) return std::unexpected(CommandError(files.error()));
    // Malformed input is reported as invalid arguments of this command, before the activity slot
    // is claimed. Later refusals, such as a wrong file count, come back as plain error text
    // instead.
    auto buffers = decode_buffers(*files);
    if (!buffers) {
      return std::unexpected(CommandError(
          InvalidArgs{"invalid args `files` for command `attach_chat_buffers`: " + buffers.error()}));
    }
    return answer(attach_chat_buffers(states_of(call), std::move(*buffers)));
  });
  // Arguments are read in order, so when both are bad the error for "id" is the one reported.
  // Unlike clear and release below, it answers with a JSON value from the draft code instead of a
  // fixed null.
  dispatcher.add("remove_chat_evidence", [answer](CommandCall& call) -> CommandResult {
    auto id = call.arg<std::string>("id");
    if (!id) return std::unexpected(CommandError(id.error()));
    auto path = call.arg<std::string>("path");
    if (!path) return std::unexpected(CommandError(path.error()));
    AppStates& s = call.states();
    return answer(remove_chat_evidence(*s.drafts, *s.projects, s.api, *id, *path));
  });
  dispatcher.add("clear_chat_evidence", [answer_void](CommandCall& call) -> CommandResult {
    auto id = call.arg<std::string>("id");
    if (!id) return std::unexpected(CommandError(id.error()));
    return answer_void(clear_chat_evidence(*call.states().drafts, call.states().api, *id));
  });
  dispatcher.add("release_chat_evidence", [answer_void](CommandCall& call) -> CommandResult {
    auto id = call.arg<std::string>("id");
    if (!id) return std::unexpected(CommandError(id.error()));
    return answer_void(release_chat_evidence(*call.states().drafts, call.states().api, *id));
  });
}

}  // namespace kovra::app
