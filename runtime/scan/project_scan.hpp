// The Project Space: opening a folder as the project, listing its files, reading one file for the
// editor, and scanning the project into a source catalogue with the content hash of every
// catalogued file. Everything here only reads and blocks; callers run it on the task pool.
//
// The page rescans every two seconds, so a scan remembers, per file, what it last found keyed by
// (path, device, inode, size, last write, last status change). On the file systems where the
// status-change time moves on every write and cannot be set back by a user, and inode numbers stay
// with their files (keeps_change_times, platform/fs/checked.hpp), a file whose key is unchanged still holds
// the bytes that were catalogued; elsewhere every file is read on every scan. Files changed within the last
// few seconds are always read again, because a time stamp that coarse could hide a second write in the same
// tick. A file that is read is cut again only when no earlier cut of the same bytes (and language) is
// remembered, in this open or, where the project keeps its cuts between opens, in an earlier one. A syntax
// unit that the parse deadline made is remembered too, but it is not the bytes' own result: those bytes are
// read and parsed again after a wait that doubles with each parse that runs out of time again.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/scan/folder_listings.hpp"
#include "runtime/scan/source_catalogue.hpp"

namespace kovra::runtime {

inline constexpr std::size_t kWalkMaxDepth = 20;
inline constexpr std::size_t kListingMaxFiles = 4'096;
inline constexpr std::uint64_t kScanFileMaxBytes = 1'500'000;
inline constexpr std::size_t kCatalogueMaxFiles = 2'048;
inline constexpr std::size_t kPreviewMaxBytes = 2'097'152;

// A root path that is not UTF-8 is refused at opening: the project id, the listing and every record
// sent on carry the root text, and none of them may hold a lossy conversion of it.
inline constexpr std::string_view kProjectRootNotUtf8 =
    "เปิดโปรเจกต์ไม่ได้: ชื่อโฟลเดอร์ในเส้นทางไม่ใช่ UTF-8 กรุณาเปลี่ยนชื่อโฟลเดอร์แล้วเปิดใหม่";

// One listed file. modified_ns is the last write as decimal nanoseconds since 1970.
struct FileStat {
  std::string path;
  std::uint64_t bytes = 0;
  std::string modified_ns;
  bool operator==(const FileStat&) const = default;
};

// Why a scan left an entry out.
enum class SkipReason : std::uint8_t {
  kName,        // a name a project cannot hold (see CatalogSnapshot::skipped_platform)
  kLink,        // a symbolic link: never followed
  kMount,       // the root of another mount
  kNotRegular,  // a FIFO, socket or device
  kSecret,      // a name that looks like a key or credentials
  kLarge,       // a file over kScanFileMaxBytes
  kNonText,     // a file that is not UTF-8 text
};

// One entry a scan left out, as the skipped list shows it, with why, and whether the entry itself
// (a link as itself) is a folder.
struct SkippedEntry : FileStat {
  SkipReason reason = SkipReason::kName;
  bool folder = false;
  bool operator==(const SkippedEntry&) const = default;
};

struct ProjectSummary {
  std::string id;
  std::string name;
  std::string root;
  std::vector<FileStat> files;
  bool scan_limited = false;
};

struct ProjectFile {
  std::string path;
  std::string content;
  std::string content_hash;
  bool operator==(const ProjectFile&) const = default;
};

struct FileHash {
  std::string path;
  std::string content_hash;
  bool operator==(const FileHash&) const = default;
};

// Entries are shared and immutable: a project's catalogue can hold a million sections, and the page
// rescans every two seconds, so copies of a snapshot (the cache's, the caller's) share them. A
// caller that fills soft breadcrumbs copies the entry it changes.
using SharedCatalogueEntry = std::shared_ptr<const SourceCatalogueEntry>;

struct CatalogSnapshot {
  std::vector<SharedCatalogueEntry> entries;
  std::vector<FileHash> manifest;
  std::uint64_t skipped_secret = 0;
  std::uint64_t skipped_non_text = 0;
  std::uint64_t skipped_large = 0;
  // Entries a Windows project could not hold (names with "\" or ":", control characters, names that
  // are not UTF-8, reserved device names, trailing dots or spaces), entries that are neither a
  // regular file nor a folder (FIFOs, sockets, devices) and folders that are mount points: left out
  // of the listing, never fatal.
  std::uint64_t skipped_platform = 0;
  // Every entry counted above, and every link, with its size and modification time: what a check of
  // the sources did not see, named so that it can be said and a change to it noticed. Platform
  // entries first (in walk order), then the files the catalogue left out (in scan order).
  std::vector<SkippedEntry> skipped;
};

// The health-check workspace of a project; what it holds belongs to the health checks
// (runtime/health/health_workspace.hpp). The slot holds the folder of the last successful
// preparation while no check uses it, and says whether a check holds the workspace now. Dropping the
// last copy of the Project Space record drops the slot, and with it the cached folder.
struct HealthWorkspace;
struct HealthWorkspaceState {
  std::shared_ptr<HealthWorkspace> cached;
  bool in_use = false;
};
using HealthWorkspaceSlot = core::Guarded<HealthWorkspaceState>;

class CutStore;  // runtime/scan/cut_store.hpp

// The shared scan state of one open project: the last snapshot, what each file's last read found
// (so an unchanged file is not read again), and each cut by the bytes it was cut from (so a file
// that was renamed, copied or touched without a change of bytes is not parsed again: a file's units
// depend only on its language and its bytes).
class ScanCache {
 public:
  struct FileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileKey&) const = default;
  };
  enum class Outcome { kCatalogued, kNonText };
  struct Remembered {
    FileKey key;
    Outcome outcome = Outcome::kCatalogued;
    SharedCatalogueEntry entry;      // with its content hash; null for kNonText
    bool deadline_fallback = false;  // the entry's syntax unit stands for a parse that ran out of time
  };
  // When the bytes of a cut that the parse deadline made are parsed again, and how long the wait
  // before that was.
  struct DeadlineRetry {
    std::chrono::steady_clock::time_point at;
    std::chrono::milliseconds wait{0};
  };
  // Looked up by a path's view, without making a string of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Files = std::unordered_map<std::string, Remembered, TextHash, std::equal_to<>>;
  // Keyed by cut_key.
  using Cuts = std::unordered_map<std::string, SharedCatalogueEntry, TextHash, std::equal_to<>>;
  using Retries = std::unordered_map<std::string, DeadlineRetry, TextHash, std::equal_to<>>;
  // What one scan found, immutable once made: a scan reads the memory of the scan before it
  // without a lock, and a rescan that finds nothing changed keeps it as it is.
  struct Memory {
    Files files;
    Cuts cuts;
    Retries retries;  // of the cuts that the parse deadline made
    // Every file the scan catalogued or found not to be text is in `files`, so `cuts` holds exactly
    // the cuts of the entries in `files`.
    bool exact = false;
  };

  core::Guarded<CatalogSnapshot> snapshot;

  // Set before the project's first scan. The wait before the bytes of a file whose parse ran out of
  // time are parsed again (it doubles with each attempt that runs out of time again, up to an hour);
  // a Rust parse deadline of its own, for tests that must not depend on the machine's speed; and
  // where the cuts are kept between opens (keep_cuts_between_opens), if anywhere.
  std::chrono::milliseconds first_deadline_wait{std::chrono::minutes(1)};
  RustParseTimeout rust_parse_timeout;
  std::shared_ptr<CutStore> store;

  // The content hash of each source the catalogue cannot hold (too large, not UTF-8), by path, with
  // the key of the reading that found it (runtime/kinds/held_sources.hpp): every collection of the
  // project's facts and every run's record of its sources hash such files, and a 1.6 MB table that
  // did not change need not be read again to tell so. The same settled-key rule as the files above.
  struct HeldHash {
    FileKey key;
    std::string content_hash;
  };
  core::Guarded<std::unordered_map<std::string, HeldHash>> held_hashes;

  // Each folder's names as the last scan read them (runtime/scan/folder_listings.hpp).
  FolderListings folders;

  // How many mains a Linux build links from a C++ source the grammar refuses, by the compiler that
  // preprocessed it and the source's content hash (runtime/process/preprocessed_mains.hpp): the
  // preprocessor runs once per version of a file, not at every collection of the project's facts.
  core::Guarded<std::unordered_map<std::string, std::size_t>> compiled_mains;

  // What rustup answered on the installed targets (its runtime/process/facts.hpp WasmTarget value), by
  // everything it read as stamps (runtime/process/rustup_reads.hpp): the facts of one press, collected
  // more than once, start rustup once while none of that changes.
  core::Guarded<std::unordered_map<std::string, int>> probe_answers;

  // What a tool answered on its version (nothing: no answer in time), when it answered, by the stamps
  // of the program and the link it was found under (runtime/scan/entry_stamps.hpp), so that the facts
  // of one press, collected more than once, ask the tool once (runtime/node/typescript_runtime.hpp).
  struct ToolVersion {
    std::optional<std::string> answer;
    std::chrono::steady_clock::time_point at;
  };
  core::Guarded<std::unordered_map<std::string, ToolVersion>> tool_versions;

  std::shared_ptr<const Memory> memory() const;
  // What one scan found replaces what the one before it found.
  void remember(std::shared_ptr<const Memory> memory);
  // Files read (not recalled) and files parsed and cut (not recalled by their bytes) by scans of
  // this project so far.
  std::uint64_t files_read() const { return files_read_.load(); }
  void count_read() { files_read_.fetch_add(1); }
  std::uint64_t files_cut() const { return files_cut_.load(); }
  void count_cut() { files_cut_.fetch_add(1); }
  // Sources the catalogue cannot hold read whole (not recalled by held_hashes) so far.
  std::uint64_t held_sources_read() const { return held_read_.load(); }
  void count_held_read() { held_read_.fetch_add(1); }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Memory> memory_ = std::make_shared<const Memory>();
  std::atomic<std::uint64_t> files_read_{0};
  std::atomic<std::uint64_t> files_cut_{0};
  std::atomic<std::uint64_t> held_read_{0};
};

// What a cut of `path` with these bytes depends on: the content hash, the source language, and for
// the whole-file languages (whose unit is named after the file) the file's name.
std::string cut_key(std::string_view path, std::string_view content_hash);

// One open Project Space. Copies share the workspace slot and the scan cache.
struct ProjectSpace {
  std::string root;            // canonical path
  std::string canonical_root;  // the same path, kept as built
  // The folder the user opened. A Node sub-project opened below it keeps its parent's, so tool
  // lookups still refuse programs anywhere inside what the user opened.
  std::string captured_root;
  std::string id;  // "project-" + SHA-256 hex of the root path
  RootIdentity identity;
  std::shared_ptr<HealthWorkspaceSlot> workspace;
  std::shared_ptr<ScanCache> scan_cache;

  ProjectRoot project_root() const { return ProjectRoot{root, identity}; }
};

// Keeps the project's cuts between opens in `folder` (the application uses default_cut_store_folder(),
// runtime/scan/cut_store.hpp), so that reopening an unchanged project parses nothing. Called before
// the project's first scan.
void keep_cuts_between_opens(ProjectSpace& project, const std::filesystem::path& folder);

// "project-" + the SHA-256 hex of the path's UTF-8 text (invalid bytes read as U+FFFD).
std::string project_id_for(std::string_view canonical_root);

// Name tests of the walk and of the scan.
bool is_excluded_name(std::string_view name);
bool is_secret_looking_name(std::string_view name);
// A name that Linux allows and Windows does not; the walk leaves such entries out.
bool is_unportable_name(std::string_view name);
// The Windows device name ("con", "aux", "com1", …, any case) that `name` is before its first dot,
// such as "aux" of "aux.py"; empty when it is none.
std::string_view reserved_device_name(std::string_view name);
// Whether a command on this system may name the project-relative `path` of an entry the walk left
// out for its name: UTF-8 text with no control character, no invisible character, no "\\" and no
// ":" (the characters a command line and the records sent on cannot carry faithfully, or that read as
// another place). A Windows device name ("aux") and the other characters only Windows refuses are
// ordinary names here, which the compilers read like any other.
bool command_may_name(std::string_view path);
// The preview's path rule; true when the path is refused.
bool has_excluded_component(std::string_view path);

std::expected<ProjectSpace, std::string> open_project_root(std::string_view path);
// `sys` is the seam through which the walk reads each entry's metadata.
std::expected<ProjectSummary, std::string> list_project_files(
    const ProjectSpace& project, platform::fs::Syscalls& sys = platform::fs::real_syscalls());
std::expected<ProjectFile, std::string> preview_file(const ProjectSpace& project, std::string_view project_id,
                                                     std::string_view path);
// `sys` is the seam through which the walk reads the file system's type and the metadata of each
// folder and entry.
std::expected<CatalogSnapshot, std::string> scan_project_space(
    const ProjectSpace& project, platform::fs::Syscalls& sys = platform::fs::real_syscalls());
std::expected<CatalogSnapshot, std::string> read_catalog_snapshot(const ProjectSpace& project);
std::expected<ProjectFile, std::string> ensure_file_unchanged_since_manifest(const ProjectSpace& project,
                                                                             const CatalogSnapshot& snapshot,
                                                                             std::string_view path,
                                                                             std::string_view content_hash);

}  // namespace kovra::runtime
