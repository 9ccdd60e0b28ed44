#include "runtime/health/health_workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <utility>

#include "core/hash.hpp"
#include "core/random_name.hpp"
#include "core/result.hpp"
#include "platform/fs/checked.hpp"

namespace kovra::runtime {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kOverrideNames[] = {".cargo", "rust-toolchain", "rust-toolchain.toml"};
constexpr int kNameAttempts = 16;

using core::fail;

std::string random_folder_name() {
  return std::string(kHealthFolderPrefix) + core::random_letters_and_digits(6);
}

// Folders whose content the walk passes over that a Cargo build of the package never reads: the
// build output in the root, and the tool folders that only configurations the check refuses would
// point a build at.
bool left_out_harmlessly(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.starts_with('.') || name == "node_modules" || name.ends_with(".tsbuildinfo")) return true;
  const bool in_root = path.find('/') == std::string_view::npos;
  return in_root && (name == "target" || name == "dist" || name == "vendor");
}

// Before anything is copied: the project is still the folder and the files the request saw (the
// sources by their content, the files the copy takes unread by their size and last write), and
// nothing in it (a skipped file, a Cargo override) keeps the copy from being faithful. What the scan
// left out is looked at only once the file set holds a single Cargo package (see
// check_proposal_in_copy): without one, that is the reason nothing was checked.
std::expected<CatalogSnapshot, std::string> check_project_as_requested(const ProjectSpace& project,
                                                                       const CatalogSnapshot& baseline,
                                                                       const std::vector<PlanFile>& files) {
  if (!files.empty()) {
    if (auto limits = check_apply_plan_limits(files, false); !limits) return fail(limits.error().message);
  }
  auto identity = open_project_root_handle(project.root);
  if (!identity) return std::unexpected(std::move(identity).error());
  if (*identity != project.identity) return fail(kMsgRootReplaced);
  auto scan = scan_project_space(project);
  if (!scan) return std::unexpected(std::move(scan).error());
  if (!same_project_files(*scan, baseline)) return fail(kMsgChangedAfterRequest);
  for (std::string_view name : kOverrideNames) {
    struct stat st {};
    if (::stat((stdfs::path(project.root) / name).c_str(), &st) == 0) return fail(kMsgCargoOverride);
  }
  return scan;
}

// The project's files as the scan found them, with the proposal applied over them, checked again as a
// whole: a Cargo.toml whose package the copy holds whole (cargo_manifest_paths.hpp) and a copy under
// the size bound. A new file of the proposal gets the mode a new source file usually has; a changed
// one keeps the project file's.
std::expected<CopyFileSet, std::string> build_file_set(const ProjectSpace& project,
                                                       const CatalogSnapshot& scan,
                                                       const std::vector<PlanFile>& files) {
  CopyFileSet set = KOVRA_TRY(read_files_for_copy(project, scan, kMsgProjectTooLarge));
  for (const PlanFile& file : files) {
    auto found = set.find(file.relative_path);
    if (!file.original_content_hash) {
      if (found != set.end()) return fail(kMsgOriginalChanged);
      set.emplace(file.relative_path, CopyFile{file.content, 0644});
    } else {
      if (found == set.end() || core::sha256_label(found->second.content) != *file.original_content_hash) {
        return fail(kMsgOriginalChanged);
      }
      found->second.content = file.content;
    }
  }
  auto manifest = set.find("Cargo.toml");
  if (manifest == set.end()) return fail(kMsgNoCargoToml);
  // A manifest that does not parse is left to the build step, which reports it.
  if (auto refused = manifest_copy_refusal(manifest->second.content, project.root, set))
    return fail(*refused);
  std::uint64_t copy_total = 0;
  for (const auto& [path, file] : set) copy_total += file.content.size();
  if (copy_total > kHealthCopyMaxBytes) return fail(copy_too_large_message(kMsgCopyTooLarge, set));
  return set;
}

// Opens (creating when missing) each folder of the path below `root`, never through a link.
std::expected<platform::fs::UniqueFd, std::string> open_parent_folder(int root, std::string_view relative,
                                                                      std::string& leaf) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t slash = relative.find('/', from);
    parts.emplace_back(relative.substr(from, slash == std::string_view::npos ? slash : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") return fail(kMsgCopyPathInvalid);
  }
  leaf = parts.back();
  platform::fs::UniqueFd folder(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!folder) return fail(kMsgCopyFolderFailed);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (::mkdirat(folder.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
      return fail(kMsgCopyFolderFailed);
    platform::fs::UniqueFd next(
        ::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(kMsgCopyFolderFailed);
    folder = std::move(next);
  }
  return folder;
}

// Every file of the set into the workspace folder, opened relative to the folder and never through a
// link, so that nothing in the set can write outside the copy.
std::expected<void, std::string> write_file_set(const HealthWorkspace& workspace, const CopyFileSet& set) {
  platform::fs::UniqueFd root(
      ::open(workspace.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(kMsgCopyFolderFailed);
  for (const auto& [path, copied] : set) {
    std::string leaf;
    auto parent = open_parent_folder(root.get(), path, leaf);
    if (!parent) return std::unexpected(std::move(parent).error());
    platform::fs::UniqueFd file(
        ::openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail(kMsgCopyWriteFailed);
    if (!platform::fs::write_all(platform::fs::real_syscalls(), file.get(), copied.content)) {
      return fail(kMsgCopyWriteFailed);
    }
    // Set after the write, whatever the umask: an executable script stays executable in the copy.
    if (::fchmod(file.get(), copied.mode) != 0) return fail(kMsgCopyWriteFailed);
  }
  return {};
}

// One direct entry of a reused folder: kept, removed, or the reason the folder cannot be reused.
std::expected<void, std::string> clear_entry(const stdfs::path& folder, const stdfs::path& entry,
                                             bool keep_lock) {
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return fail(kMsgWorkspaceChanged);
  if (S_ISLNK(st.st_mode)) return fail(kMsgWorkspaceLink);
  std::error_code error;
  const stdfs::path resolved = stdfs::canonical(entry, error);
  if (error) return fail(kMsgWorkspaceChanged);
  if (resolved.parent_path() != folder || resolved == folder) return fail(kMsgWorkspaceOutside);
  const std::string name = entry.filename().string();
  if (name == "target") {
    if (!S_ISDIR(st.st_mode)) return fail(kMsgTargetNotFolder);
    return {};
  }
  if (name == "Cargo.lock" && keep_lock && !S_ISDIR(st.st_mode)) return {};
  stdfs::remove_all(entry, error);
  if (error) return fail(kMsgWorkspaceClearFailed);
  return {};
}

}  // namespace

HealthWorkspace::HealthWorkspace(stdfs::path folder_path, RootIdentity folder_identity)
    : folder(std::move(folder_path)), identity(folder_identity) {}

HealthWorkspace::~HealthWorkspace() {
  std::error_code ignored;
  stdfs::remove_all(folder, ignored);
}

HealthWorkspaceGuard::HealthWorkspaceGuard(std::shared_ptr<HealthWorkspace> workspace,
                                           std::shared_ptr<HealthWorkspaceSlot> slot)
    : workspace_(std::move(workspace)), slot_(std::move(slot)) {}

void release_health_workspace(HealthWorkspaceGuard& guard) {
  if (!guard.slot_) return;
  std::shared_ptr<HealthWorkspace> workspace = std::move(guard.workspace_);
  std::shared_ptr<HealthWorkspace> dropped;  // deleted after the lock is released
  if (auto state = guard.slot_->lock()) {
    if (guard.keep_) {
      dropped = std::exchange((*state)->cached, std::move(workspace));
    }
    (*state)->in_use = false;
  }
  guard.slot_.reset();
  // A workspace that did not go into the slot is dropped here, and its folder with it.
}

std::expected<HealthWorkspaceGuard, std::string> create_health_workspace(
    const std::shared_ptr<HealthWorkspaceSlot>& slot, const stdfs::path& temp_root) {
  {
    auto state = slot->lock();
    if (!state) return fail(kMsgWorkspaceNotReady);
    if ((*state)->in_use) return fail(kMsgWorkspaceInUse);
    (*state)->in_use = true;
    if ((*state)->cached) return HealthWorkspaceGuard(std::exchange((*state)->cached, nullptr), slot);
  }
  // A new folder, made without the slot's lock; the in-use flag keeps other checks out meanwhile.
  auto free_slot = [&] {
    if (auto state = slot->lock()) (*state)->in_use = false;
  };
  stdfs::path folder;
  for (int attempt = 0; attempt < kNameAttempts && folder.empty(); ++attempt) {
    stdfs::path candidate = temp_root / random_folder_name();
    if (::mkdir(candidate.c_str(), 0700) == 0)
      folder = std::move(candidate);
    else if (errno != EEXIST)
      break;
  }
  if (folder.empty()) {
    free_slot();
    return fail(kMsgWorkspaceCreateFailed);
  }
  auto identity = open_project_root_handle(folder.string());
  if (!identity) {
    std::error_code ignored;
    stdfs::remove_all(folder, ignored);
    free_slot();
    return std::unexpected(std::move(identity).error());
  }
  return HealthWorkspaceGuard(std::make_shared<HealthWorkspace>(std::move(folder), *identity), slot);
}

std::expected<void, std::string> check_health_workspace(HealthWorkspace& workspace,
                                                        std::string_view new_cargo_hash, bool lock_in_set) {
  std::error_code error;
  const stdfs::path folder = stdfs::canonical(workspace.folder, error);
  if (error) return fail(kMsgWorkspaceGone);
  auto identity = open_project_root_handle(folder.string());
  if (!identity) return std::unexpected(std::move(identity).error());
  if (*identity != workspace.identity) return fail(kMsgWorkspaceReplaced);
  const bool keep_lock =
      !lock_in_set && workspace.cargo_toml_hash && *workspace.cargo_toml_hash == new_cargo_hash;
  std::vector<stdfs::path> entries;
  for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    entries.push_back(it->path());
  }
  if (error) return fail(kMsgWorkspaceUnreadable);
  for (const stdfs::path& entry : entries) {
    if (auto cleared = clear_entry(folder, entry, keep_lock); !cleared) return cleared;
  }
  workspace.cargo_toml_hash = std::string(new_cargo_hash);
  return {};
}

std::string copy_leaves_out_message(std::string_view path) {
  std::string message(kMsgCopyLeavesOut);
  message.replace(message.find("{}"), 2, path);
  return message;
}

std::optional<std::string> first_left_out_path(const ProjectSpace& project, const CatalogSnapshot& scan) {
  std::optional<std::string> first;
  const auto consider = [&](std::string path) {
    if (!first || path < *first) first = std::move(path);
  };
  std::set<std::string, std::less<>> copied;
  for (FileStat& file : files_copied_unread(scan)) copied.insert(std::move(file.path));
  for (const FileStat& skipped : scan.skipped) {
    if (copied.contains(skipped.path)) continue;
    if (!is_secret_looking_name(skipped.path.substr(skipped.path.rfind('/') + 1))) consider(skipped.path);
  }
  // The walk leaves out entries by their names without a trace; they are looked for here, in the
  // folders the walk goes through.
  std::error_code error;
  const stdfs::path root(project.root);
  for (stdfs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!is_excluded_name(name)) continue;
    it.disable_recursion_pending();
    const std::string path = it->path().lexically_relative(root).string();
    if (!left_out_harmlessly(path)) consider(path);
  }
  return first;
}

std::expected<PreparedHealthCopy, std::string> check_proposal_in_copy(
    const ProjectSpace& project, const CatalogSnapshot& baseline, const std::vector<PlanFile>& proposal_files,
    const std::expected<stdfs::path, std::string>& temp_root) {
  auto scan = check_project_as_requested(project, baseline, proposal_files);
  if (!scan) return std::unexpected(std::move(scan).error());
  auto set = build_file_set(project, *scan, proposal_files);
  if (!set) return std::unexpected(std::move(set).error());
  if (auto left_out = first_left_out_path(project, *scan)) return fail(copy_leaves_out_message(*left_out));
  if (!temp_root) return std::unexpected(temp_root.error());
  auto guard = create_health_workspace(project.workspace, *temp_root);
  if (!guard) return std::unexpected(std::move(guard).error());
  // From here on a failure drops the guard without keep, which deletes the folder.
  const bool lock_in_set = set->contains("Cargo.lock");
  if (auto checked = check_health_workspace(guard->workspace(),
                                            core::sha256_label(set->at("Cargo.toml").content), lock_in_set);
      !checked) {
    return std::unexpected(std::move(checked).error());
  }
  if (auto written = write_file_set(guard->workspace(), *set); !written)
    return std::unexpected(written.error());
  auto again = scan_project_space(project);
  if (!again) return std::unexpected(std::move(again).error());
  if (source_hash_map(*again) != source_hash_map(baseline)) return fail(kMsgChangedDuringCopy);
  if (auto changed = first_changed_unread_file(*scan, *again))
    return fail(message_naming(kMsgCopyFileChanged, *changed));
  auto copy = open_project_root(guard->workspace().folder.string());
  if (!copy) return std::unexpected(std::move(copy).error());
  auto copy_scan = scan_project_space(*copy);
  if (!copy_scan) return std::unexpected(std::move(copy_scan).error());
  guard->keep();
  return PreparedHealthCopy{std::move(*copy), std::move(*guard), source_hash_map(baseline),
                            source_hash_map(*copy_scan), files_left_out_of_copy(*scan)};
}

}  // namespace kovra::runtime
