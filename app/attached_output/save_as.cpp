/*
 * Lets the user inspect a stored output or save it as a new file. A save claims the activity,
 * finds the output under the current project's key, shows the dialog, confirms the project is
 * still the same and only then writes. The write resolves the chosen folder, holds its chain of
 * folders open and does each file step relative to the first descriptor, ending in a rename that
 * cannot replace. The dialog and the write both run on the task pool while the command waits.
 */
#include "app/attached_output/save_as.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/api/api.hpp"
#include "app/api/api_gates.hpp"
#include "app/dispatcher.hpp"
#include "app/evidence/drafts.hpp"
#include "app/projects/projects.hpp"
#include "core/hash.hpp"
#include "core/random_name.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "platform/fs/checked.hpp"
#include "platform/fs/no_replace.hpp"
#include "platform/fs/syscalls.hpp"

namespace kovra::app {
namespace {

using core::fail;

bool write_whole_output(int fd, std::string_view bytes) {
  return platform::fs::write_all(platform::fs::real_syscalls(), fd, bytes).has_value();
}

// The name is only likely to be unused; the exclusive create is what refuses a collision.
std::string temporary_output_name() { return ".tmp" + core::random_letters_and_digits(12); }

}  // namespace

bool is_hidden_name(std::string_view name) { return name.starts_with('.'); }

bool differs_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return true;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, so "MD" equals "md", while the bytes of non-ASCII letters must match
    // exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return true;
  }
  return false;
}

// "a.tar.gz" gives "gz"; "notes." and ".env" give none, and neither does an extension that is not
// valid UTF-8.
std::optional<std::string> file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !core::is_valid_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

// For "/home/u/out" the chain holds out, u, home and "/", in that order. The folder should be
// absolute and already resolved, since a link met on the way up is refused.
std::expected<SaveFolderChain, std::string> lock_save_folder_chain(const std::string& folder) {
  SaveFolderChain chain;
  std::filesystem::path at(folder);
  for (;;) {
    struct stat before {};
    // lstat does not follow a link at the end of the path, so a link to a folder fails the
    // directory test below.
    if (::lstat(at.c_str(), &before) != 0) return fail(kFolderNotReady);
    if (!S_ISDIR(before.st_mode)) return fail(kFolderIsLink);
    // The folder itself, never a link's target; held so every later step happens in it.
    const int fd = ::open(at.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(kFolderLockFailed);
    platform::fs::UniqueFd held(fd);
    struct stat after {};
    if (::fstat(held.get(), &after) != 0) return fail(kFolderChanged);
    if (S_ISLNK(after.st_mode)) return fail(kFolderBecameLink);
    // Device and inode must match what lstat saw; a difference means the folder was swapped
    // between the two calls.
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) return fail(kFolderChanged);
    chain.folders.push_back(std::move(held));
    // Tested after the push, so the root itself is held too.
    if (at == at.root_path()) break;
    at = at.parent_path();
  }
  return chain;
}

std::expected<core::Json, std::string> save_attached_output_file(const AttachedOutput& output,
                                                                 const std::string& destination) {
  const std::filesystem::path path(destination);
  const std::string name = path.filename().string();
  const auto wanted = file_extension(output.name);
  const auto chosen = file_extension(name);
  // The extension may differ in ASCII case, so notes.md can be saved as new.MD, but not as new.txt
  // or .new.md.
  if (!path.is_absolute() || !wanted || !chosen || differs_ignoring_ascii_case(*chosen, *wanted) ||
      is_hidden_name(name)) {
    return fail(kChooseNewName);
  }
  if (!path.has_parent_path() || path.parent_path() == path) return fail(kNoDestinationFolder);
  // The folder the user chose is where the file goes, whatever links lead there (a home on another
  // disk, a folder linked into it): it is resolved once, and from then on its chain is held and must
  // stay free of links, so nothing can turn the file's way elsewhere before it is in place.
  std::error_code unresolved;
  const std::filesystem::path folder = std::filesystem::canonical(path.parent_path(), unresolved);
  if (unresolved) return fail(kFolderNotReady);
  auto chain = lock_save_folder_chain(folder.string());
  if (!chain) return std::unexpected(std::move(chain.error()));
  // Borrowed from the chain, which must stay alive until the last step in this folder.
  const int dir = chain->folders.front().get();

  struct stat existing {};
  // An early answer for the common case. Links are not followed, so even a dangling one counts as
  // existing. A file that appears after this point is caught by the rename.
  if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return fail(kDestinationExists);

  const std::string temporary = temporary_output_name();
  // Created in the destination folder itself, so the later rename stays within one directory.
  // O_EXCL refuses a name already in use, so no existing file is opened or truncated.
  const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(kTempFileFailed);
  platform::fs::UniqueFd file(fd);
  // The content is flushed before the rename, so the final name is not given to data still waiting
  // to be written. On failure the temporary file is removed.
  if (!write_whole_output(file.get(), output.content) || ::fsync(file.get()) != 0) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return fail(kWriteOutputFailed);
  }
  // The kernel checks for the name and moves the file in one step, which closes the gap left by
  // the earlier look. Any failure, not just a taken name, gives this message and removes the
  // temporary file.
  if (!platform::fs::rename_no_replace(platform::fs::real_syscalls(), dir, temporary.c_str(), dir,
                                       name.c_str())) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return fail(kNoOverwrite);
  }
  // The new name is on disk once its folder is flushed; a failure here no longer undoes the save.
  const int flush = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The held descriptor was opened with O_PATH, which fsync does not accept, so the folder is
  // opened again through it for reading.
  if (flush >= 0) {
    ::fsync(flush);
    ::close(flush);
  }
  // The path is reported as the user chose it, not in its resolved form.
  return core::Json{{"build_test_executed", false},
                    {"content_hash", output.content_hash},
                    {"original_unchanged", true},
                    {"path", destination},
                    {"status", "SAVED"}};
}

std::expected<core::OrderedJson, std::string> inspect_attached_output(const OutputCommandStates& states,
                                                                      std::string_view id) {
  if (auto gate = ensure_no_active_request(states.api); !gate)
    return std::unexpected(std::move(gate.error()));
  auto current = current_project_space(states.projects, states.api);
  if (!current) return std::unexpected(std::move(current.error()));
  // The current project's key serves as the namespace, so an output made under another project is
  // not found.
  auto output = find_attached_output(states.outputs, id, current->key);
  if (!output) return std::unexpected(std::move(output.error()));
  return attached_output_json(*output);
}

std::expected<core::Json, std::string> save_attached_output(const OutputCommandStates& states,
                                                            std::string_view id, const SavePicker& pick) {
  // Taken first and kept in a local until the function returns, so it spans the dialog as well as
  // the write.
  auto activity = begin_activity(states.activity, kActivitySaveOutput);
  if (!activity) return std::unexpected(std::move(activity.error()));
  if (auto gate = ensure_no_active_request(states.api); !gate)
    return std::unexpected(std::move(gate.error()));
  auto before = current_project_space(states.projects, states.api);
  if (!before) return std::unexpected(std::move(before.error()));
  auto output = find_attached_output(states.outputs, id, before->key);
  if (!output) return std::unexpected(std::move(output.error()));
  const auto extension = file_extension(output->name);
  if (!extension) return fail(kOutputNoExtension);

  // For "notes.md" the stem is 8 - 2 - 1 = 5 characters, "notes", and the dialog proposes
  // "notes-edited.md".
  const std::string stem = output->name.substr(0, output->name.size() - extension->size() - 1);
  const platform::shell::SaveFileDialog dialog{std::string(kSaveAsTitle), std::string(kSaveAsFilterName),
                                               *extension, stem + "-edited." + *extension};
  // The task refers to locals of this function, so the wait must not end before the task does.
  auto chosen = core::wait_on_pool(states.pool, [&pick, &dialog] { return pick(dialog); });
  // Three layers: the outer value is missing when the pool gave no result, the middle one when the
  // dialog failed, and the inner one when the user cancelled, which is a normal reply and not an
  // error.
  if (!chosen || !*chosen) return fail(kSaveDialogFailed);
  if (!**chosen) return core::Json{{"status", "CANCELLED"}};

  // The project can change while the dialog is open, so its key is read again and compared before
  // anything is written.
  auto after = current_project_space(states.projects, states.api);
  if (!after) return std::unexpected(std::move(after.error()));
  if (after->key != before->key) return fail(kSaveChatChanged);
  // `output` is a copy, so newer outputs may push the stored one out during the dialog without
  // affecting this save.
  auto saved = core::wait_on_pool(
      states.pool, [&output, path = (**chosen)->path] { return save_attached_output_file(*output, path); });
  // Covers only a task that gave no result; a message from the write itself is passed on by the
  // return below.
  if (!saved) return fail(kSaveInterruptedOutput);
  return std::move(*saved);
}

void register_output_commands(Dispatcher& dispatcher) {
  // The api and activity pointers are shared, while projects and outputs are plain references into
  // the application's states.
  auto states_of = [](CommandCall& call) {
    AppStates& s = call.states();
    return OutputCommandStates{*s.projects, s.api, s.activity, *s.outputs};
  };
  dispatcher.add("inspect_attached_output", [states_of](CommandCall& call) -> CommandResult {
    auto id = call.arg<std::string>("id");
    if (!id) return std::unexpected(CommandError(id.error()));
    auto reply = inspect_attached_output(states_of(call), *id);
    if (!reply) return std::unexpected(CommandError(std::move(reply.error())));
    return std::move(*reply);
  });
  dispatcher.add("save_attached_output", [states_of](CommandCall& call) -> CommandResult {
    auto id = call.arg<std::string>("id");
    if (!id) return std::unexpected(CommandError(id.error()));
    AppHandle& app = call.app();
    // Holds the app by reference, which is enough because the picker is used only within this
    // call. The token is created here and shared with nobody else, so nothing here cancels the
    // dialog.
    SavePicker picker = [&app](const platform::shell::SaveFileDialog& dialog) {
      return app.pick_save_file(dialog, core::CancellationToken());
    };
    auto reply = save_attached_output(states_of(call), *id, picker);
    if (!reply) return std::unexpected(CommandError(std::move(reply.error())));
    return core::OrderedJson(std::move(*reply));
  });
}

}  // namespace kovra::app
