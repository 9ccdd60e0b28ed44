#include "runtime/health/copy_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "platform/fs/checked.hpp"
#include "platform/fs/unique_fd.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/health/health_check.hpp"
#include "runtime/scan/project_walk.hpp"

namespace kovra::runtime {
namespace {

namespace pfs = platform::fs;
using core::fail;

// The largest file seen so far, for the size refusals.
struct Largest {
  std::string path;
  std::uint64_t bytes = 0;
  void consider(std::string_view candidate, std::uint64_t size) {
    if (path.empty() || size > bytes || (size == bytes && candidate < path)) {
      path = std::string(candidate);
      bytes = size;
    }
  }
};

std::string too_large_message(std::string_view refusal, const Largest& largest) {
  std::string message(refusal);
  if (!largest.path.empty())
    message += message_naming(kMsgCopyLargestFile, largest.path + " (" + size_text(largest.bytes) + ")");
  return message;
}

struct ReadFile {
  std::string bytes;
  pfs::FileInfo info;  // as it was before the read, and still after it
};

// Reads one project file below the root's descriptor, folder by folder, never through a link or into
// another mount. Only a regular file is read, and only when it did not change while it was read.
std::expected<ReadFile, std::string> read_below(int root, std::string_view path, std::size_t limit) {
  pfs::Syscalls& sys = pfs::real_syscalls();
  const std::vector<std::string_view> parts = split_project_path(path);
  const std::string unreadable = message_naming(kMsgCopyFileUnreadable, path);
  pfs::UniqueFd folder;
  int at = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    const int fd =
        sys.open_at(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, pfs::kResolveStrict);
    if (fd < 0) return fail(unreadable);
    folder = pfs::UniqueFd(fd);
    at = folder.get();
  }
  const std::string leaf(parts.back());
  const int fd =
      sys.open_at(at, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, pfs::kResolveStrict);
  if (fd < 0) return fail(unreadable);
  const pfs::UniqueFd file(fd);
  auto before = pfs::describe(sys, file.get());
  if (!before || !before->is_regular()) return fail(unreadable);
  auto bytes = pfs::read_bounded(sys, file.get(), limit);
  if (!bytes) return fail(unreadable);
  auto after = pfs::describe(sys, file.get());
  if (!after || !after->unchanged_since(*before)) return fail(message_naming(kMsgCopyFileChanged, path));
  return ReadFile{std::move(*bytes), *before};
}

// The permission bits a copy gives the file: the project's own, readable and writable by the owner
// so that the copy can always be read and cleared.
mode_t copy_mode(const pfs::FileInfo& info) { return (info.mode & 0777) | S_IRUSR | S_IWUSR; }

}  // namespace

std::string message_naming(std::string_view message, std::string_view path) {
  std::string text(message);
  if (const std::size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, path);
  return text;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1'000) return std::to_string(bytes) + " B";
  char text[32];
  const bool mega = bytes >= 1'000'000;
  std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / (mega ? 1e6 : 1e3),
                mega ? "MB" : "KB");
  return text;
}

std::vector<FileStat> files_copied_unread(const CatalogSnapshot& scan) {
  // The scan says why it left each entry out: the files too large or not text are the ones taken as
  // they are; secret-looking ones stay out of the copy.
  std::vector<FileStat> files;
  for (const SkippedEntry& entry : scan.skipped) {
    if (entry.reason == SkipReason::kLarge || entry.reason == SkipReason::kNonText) files.push_back(entry);
  }
  return files;
}

std::vector<std::string> files_left_out_of_copy(const CatalogSnapshot& scan) {
  // What the check lets stay out of a copy without refusing it: a secret-looking name, whether the
  // scan left the entry out for that name or as a link.
  std::vector<std::string> paths;
  for (const SkippedEntry& entry : scan.skipped) {
    if (entry.reason == SkipReason::kLarge || entry.reason == SkipReason::kNonText) continue;
    if (is_secret_looking_name(std::string_view(entry.path).substr(entry.path.rfind('/') + 1)))
      paths.push_back(entry.path);
  }
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::optional<std::string> first_changed_unread_file(const CatalogSnapshot& before,
                                                     const CatalogSnapshot& after) {
  std::map<std::string, FileStat, std::less<>> now;
  for (FileStat& file : files_copied_unread(after)) now.emplace(file.path, std::move(file));
  for (const FileStat& file : files_copied_unread(before)) {
    auto found = now.find(file.path);
    if (found == now.end() || found->second != file) return file.path;
    now.erase(found);
  }
  if (!now.empty()) return now.begin()->first;
  return std::nullopt;
}

bool same_project_files(const CatalogSnapshot& now, const CatalogSnapshot& baseline) {
  return source_hash_map(now) == source_hash_map(baseline) && !first_changed_unread_file(baseline, now);
}

std::string copy_too_large_message(std::string_view refusal, const CopyFileSet& set) {
  Largest largest;
  for (const auto& [path, file] : set) largest.consider(path, file.content.size());
  return too_large_message(refusal, largest);
}

std::expected<CopyFileSet, std::string> read_files_for_copy(const ProjectSpace& project,
                                                            const CatalogSnapshot& scan,
                                                            std::string_view too_large) {
  FolderLocks locks;
  if (auto checked = check_root_identity(locks, project.project_root(), kMsgRootReplaced); !checked)
    return fail(checked.error().message);
  const int root = locks.find(project.root);

  // The files taken unread are known by their recorded sizes before anything is read, so a project
  // that their size alone puts past the bound is refused at once.
  const std::vector<FileStat> unread = files_copied_unread(scan);
  Largest largest;
  std::uint64_t total = 0;
  for (const FileStat& file : unread) {
    total += file.bytes;
    largest.consider(file.path, file.bytes);
  }
  if (total > kHealthCopyMaxBytes) return fail(too_large_message(too_large, largest));

  CopyFileSet set;
  for (const FileHash& entry : scan.manifest) {
    auto read = read_below(root, entry.path, kScanFileMaxBytes + 1);
    if (!read) return std::unexpected(std::move(read).error());
    if (core::sha256_label(read->bytes) != entry.content_hash)
      return fail(message_naming(kMsgCopyFileChanged, entry.path));
    total += read->bytes.size();
    largest.consider(entry.path, read->bytes.size());
    if (total > kHealthCopyMaxBytes) return fail(too_large_message(too_large, largest));
    set.insert_or_assign(entry.path, CopyFile{std::move(read->bytes), copy_mode(read->info)});
  }
  for (const FileStat& file : unread) {
    auto read = read_below(root, file.path, file.bytes + 1);
    if (!read) return std::unexpected(std::move(read).error());
    if (read->bytes.size() != file.bytes || decimal_ns(read->info.modified) != file.modified_ns)
      return fail(message_naming(kMsgCopyFileChanged, file.path));
    set.insert_or_assign(file.path, CopyFile{std::move(read->bytes), copy_mode(read->info)});
  }
  return set;
}

}  // namespace kovra::runtime
