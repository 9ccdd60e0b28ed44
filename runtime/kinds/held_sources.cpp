#include "runtime/kinds/held_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "platform/fs/checked.hpp"
#include "platform/fs/syscalls.hpp"
#include "platform/fs/unique_fd.hpp"
#include "runtime/kinds/standard_paths.hpp"
#include "runtime/scan/project_walk.hpp"

namespace kovra::runtime {
namespace {

using platform::fs::UniqueFd;

std::string held_walk_too_large(std::string_view root, std::string_view folder) {
  return std::string(kHeldFolderTooLarge) + " · " + std::string(root) + "/" + std::string(folder);
}

// Opens a project-relative path beneath the root: through no link and into no other mount.
UniqueFd open_held_entry(int rootfd, const std::string& path, int flags) {
  return UniqueFd(platform::fs::real_syscalls().open_at(rootfd, path.c_str(), flags | O_CLOEXEC, 0,
                                                        platform::fs::kResolveStrict));
}

std::string path_below(std::string_view prefix, std::string_view path) {
  return prefix.empty() ? std::string(path) : std::string(prefix) + "/" + std::string(path);
}

class HeldSourceWalk {
 public:
  HeldSourceWalk(const ProjectSpace& project, int rootfd, std::vector<HeldSource>& held)
      : project_(project), rootfd_(rootfd), held_(held) {}

  void take(const std::string& path) {
    if (auto language = language_for_path(path)) held_.push_back(HeldSource{path, *language});
  }

  // The entries a walk left out, `prefix` the folder that walk started in. Too large and not UTF-8
  // (only the project's own scan tells those) are the project's like any file; a name only Windows
  // refuses is taken as a file, or walked as a folder, when it is a plain one a command may name.
  std::expected<void, std::string> skipped(std::string_view prefix,
                                           const std::vector<SkippedEntry>& entries) {
    for (const SkippedEntry& entry : entries) {
      const std::string path = path_below(prefix, entry.path);
      switch (entry.reason) {
        case SkipReason::kLarge:
        case SkipReason::kNonText:
          take(path);
          break;
        case SkipReason::kName:
          if (!command_may_name(path)) break;
          if (entry.folder) {
            KOVRA_TRY_VOID(folder(path));
          } else if (plain_file(path)) {
            take(path);
          }
          break;
        case SkipReason::kLink:
        case SkipReason::kMount:
        case SkipReason::kNotRegular:
        case SkipReason::kSecret:
          break;
      }
    }
    return {};
  }

 private:
  bool plain_file(const std::string& path) const {
    UniqueFd fd = open_held_entry(rootfd_, path, O_PATH | O_NOFOLLOW);
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // A folder the walk did not enter for its name, walked by the walk's own rules (a Python
  // environment passed over whole).
  std::expected<void, std::string> folder(const std::string& path) {
    UniqueFd fd = open_held_entry(rootfd_, path, O_RDONLY | O_DIRECTORY);
    if (!fd) {
      if (errno == EACCES || errno == EPERM)
        return std::unexpected(listing_failure(project_.root + "/" + path, errno));
      return {};  // a link, another mount, or gone since the scan: nothing a command may name
    }
    if (holds_python_environment(fd.get())) return {};
    ProjectWalk walk =
        KOVRA_TRY(walk_project(fd.get(), project_.root + "/" + path, platform::fs::real_syscalls()));
    if (walk.limited) return std::unexpected(held_walk_too_large(project_.root, path));
    for (const ListedFile& file : walk.files) take(path_below(path, walk.path(file)));
    return skipped(path, walk.skipped);
  }

  const ProjectSpace& project_;
  int rootfd_;
  std::vector<HeldSource>& held_;
};

}  // namespace

std::expected<std::vector<HeldSource>, std::string> uncatalogued_sources(const ProjectSpace& project,
                                                                         const CatalogSnapshot& scan) {
  std::vector<HeldSource> held;
  UniqueFd root(::open(project.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(listing_failure(project.root, errno));
  HeldSourceWalk collector(project, root.get(), held);
  KOVRA_TRY_VOID(collector.skipped("", scan.skipped));
  std::sort(held.begin(), held.end(),
            [](const HeldSource& a, const HeldSource& b) { return a.path < b.path; });
  return held;
}

namespace {

// A held source opened beneath the project root, with its status and whether the root's file system
// keeps change times (the file lies on the same mount: the open crosses none).
struct OpenedHeldSource {
  UniqueFd fd;
  struct stat status {};
  bool times_kept = false;
};

std::string cannot_read_held(std::string_view path) {
  return std::string(kHeldSourceUnreadable) + " · " + std::string(path);
}

std::expected<OpenedHeldSource, std::string> open_held_source(const ProjectSpace& project,
                                                              std::string_view path) {
  UniqueFd root(::open(project.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(cannot_read_held(path));
  auto identity = root_identity(root.get());
  if (!identity || *identity != project.identity) return std::unexpected(std::string(kScanChangedDuringScan));
  OpenedHeldSource opened;
  opened.fd = open_held_entry(root.get(), std::string(path), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened.fd || ::fstat(opened.fd.get(), &opened.status) != 0 || !S_ISREG(opened.status.st_mode))
    return std::unexpected(cannot_read_held(path));
  opened.times_kept = platform::fs::keeps_change_times(platform::fs::real_syscalls(), root.get());
  return opened;
}

// The key a reading of `opened` may be remembered and recalled by: none where the file system does
// not keep change times, or the file changed too lately for its stamps to tell a later change.
std::optional<ScanCache::FileKey> settled_key(const OpenedHeldSource& opened) {
  if (!opened.times_kept) return std::nullopt;
  const ScanCache::FileKey key = file_key_of(opened.status);
  if (key.changed_ns >= settled_before_ns()) return std::nullopt;
  return key;
}

std::optional<std::string> recalled_hash(const ProjectSpace& project, std::string_view path,
                                         const OpenedHeldSource& opened) {
  const auto key = settled_key(opened);
  if (!key || !project.scan_cache) return std::nullopt;
  auto kept = project.scan_cache->held_hashes.lock();
  if (!kept) return std::nullopt;
  const auto found = (*kept)->find(std::string(path));
  if (found == (*kept)->end() || found->second.key != *key) return std::nullopt;
  return found->second.content_hash;
}

void remember_hash(const ProjectSpace& project, std::string_view path, const OpenedHeldSource& opened,
                   const std::string& content_hash) {
  // As many as one walk lists: no project holds more sources than that.
  constexpr std::size_t kRememberedMax = kListingMaxFiles;
  const auto key = settled_key(opened);
  if (!key || !project.scan_cache) return;
  auto kept = project.scan_cache->held_hashes.lock();
  if (!kept) return;
  if ((*kept)->size() >= kRememberedMax) (*kept)->clear();
  (**kept)[std::string(path)] = ScanCache::HeldHash{*key, content_hash};
}

// The whole file through its descriptor: the content hash of all its bytes and its first `keep`.
std::expected<HeldSourceBytes, std::string> read_opened(const ProjectSpace& project,
                                                        const OpenedHeldSource& opened, std::string_view path,
                                                        std::size_t keep) {
  HeldSourceBytes read;
  core::Sha256 hash;
  std::uint64_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(opened.fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(cannot_read_held(path));
    if (got == 0) break;
    const std::string_view bytes(buffer, static_cast<std::size_t>(got));
    hash.update(bytes);
    total += bytes.size();
    if (read.head.size() < keep) read.head.append(bytes.substr(0, keep - read.head.size()));
  }
  read.content_hash = hash.finish_label();
  read.whole = total <= keep;
  if (project.scan_cache) project.scan_cache->count_held_read();
  return read;
}

}  // namespace

std::expected<HeldSourceBytes, std::string> read_held_source(const ProjectSpace& project,
                                                             std::string_view path, std::size_t keep) {
  const OpenedHeldSource opened = KOVRA_TRY(open_held_source(project, path));
  HeldSourceBytes read = KOVRA_TRY(read_opened(project, opened, path, keep));
  remember_hash(project, path, opened, read.content_hash);
  return read;
}

std::expected<std::vector<FileHash>, std::string> held_source_hashes(const ProjectSpace& project,
                                                                     const std::vector<HeldSource>& held) {
  std::vector<FileHash> hashes;
  hashes.reserve(held.size());
  for (const HeldSource& source : held) {
    const OpenedHeldSource opened = KOVRA_TRY(open_held_source(project, source.path));
    std::optional<std::string> content_hash = recalled_hash(project, source.path, opened);
    if (!content_hash) {
      const HeldSourceBytes read = KOVRA_TRY(read_opened(project, opened, source.path, 0));
      remember_hash(project, source.path, opened, read.content_hash);
      content_hash = read.content_hash;
    }
    hashes.push_back(FileHash{source.path, std::move(*content_hash)});
  }
  return hashes;
}

}  // namespace kovra::runtime
