#include "runtime/scan/project_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "core/ascii.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"
#include "core/tasks.hpp"
#include "core/utf8.hpp"
#include "platform/fs/unique_fd.hpp"
#include "runtime/scan/cut_store.hpp"
#include "runtime/scan/project_walk.hpp"
#include "runtime/scan/standard_languages.hpp"

namespace kovra::runtime {
namespace {

using core::ascii_iequal;
using core::ascii_lower;

using platform::fs::UniqueFd;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kMsgOpenFailed = "เปิดโฟลเดอร์โปรเจกต์ไม่ได้";
constexpr std::string_view kMsgNotFolder = "กรุณาเลือกโฟลเดอร์โปรเจกต์";
constexpr std::string_view kMsgProjectChanged = "โปรเจกต์เปลี่ยนแล้ว กรุณาเลือกไฟล์อีกครั้ง";
constexpr std::string_view kMsgPathOutside = "เส้นทางไฟล์ไม่อยู่ใน Project Space";
constexpr std::string_view kMsgPreviewTooLarge = "ไฟล์เกินขนาด preview 2 MB ไม่มีเนื้อหาถูกตัดหรือส่งให้ AI";
// The file is text in another encoding (Latin-1 and the like) or not text at all; the editor has
// no way to read it, so the user is told where it can be made readable.
constexpr std::string_view kMsgPreviewNotUtf8 =
    "Preview รองรับไฟล์ข้อความ UTF-8 เท่านั้น · บันทึกไฟล์นี้เป็น UTF-8 ด้วยโปรแกรมแก้ไขอื่น แล้วลองอีกครั้ง";
constexpr std::string_view kMsgScanIncomplete = "สแกน Project Space ไม่ครบ ไม่มีรายชื่อบางส่วนถูกส่งให้ Kovra";
constexpr std::string_view kMsgGrewDuringScan = "ไฟล์เปลี่ยนขนาดระหว่างสแกน กรุณาลองใหม่";
constexpr std::string_view kMsgTooManyFiles = "รายชื่อไฟล์เกินสัญญา API 2048 ไฟล์ ไม่มีรายชื่อถูกตัด";
constexpr std::string_view kMsgSnapshotNotReady = "Catalog snapshot ไม่พร้อม";
constexpr std::string_view kMsgNotInManifest = "Kovra ขอไฟล์นอก manifest หรือ hash ไม่ตรง";
constexpr std::string_view kMsgChangedSinceManifest = "ไฟล์เปลี่ยนหลังส่ง manifest ยังไม่ส่งเนื้อหา กรุณาส่งคำขอใหม่";
constexpr std::string_view kMsgScanRootReplaced = "Project root ถูกแทนที่";

using core::fail;

// The longest wait before the bytes of a file whose parse ran out of time are parsed again.
constexpr std::chrono::milliseconds kLongestDeadlineWait = std::chrono::hours(1);

// The threads a scan that reads every folder and file spreads its work over: the calling one and
// pool threads.
std::size_t spread_threads() {
  return std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
}

// Lower-cases a name for the secret-name test. Of all non-ASCII characters only KELVIN SIGN
// lower-cases to an ASCII letter ("k"), so this gives the same verdict as full Unicode lower-casing
// for the ASCII names it is compared with.
std::string lower_for_secret_test(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i).starts_with("\xE2\x84\xAA")) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(ascii_lower(name[i]));
    }
  }
  return out;
}

bool is_control_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return true;
  // U+0080..U+009F in UTF-8: C2 80..C2 9F.
  return c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

std::expected<UniqueFd, std::string> open_root(const ProjectSpace& project) {
  UniqueFd fd(::open(project.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(listing_failure(project.root, errno));
  return fd;
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The checks preview_file makes around the checked read: the preview path rule, the size message,
// strict UTF-8 and the content hash of the bytes (an empty text without `hash`: a scan that only
// counts the files it could catalogue needs none). `read(bytes)` is the checked read itself.
template <typename Read>
std::expected<std::string, std::string> checked_text(std::string_view path, std::string& bytes, Read&& read,
                                                     bool hash = true) {
  if (has_excluded_component(path)) return fail(kMsgPathOutside);
  if (auto done = read(bytes); !done) {
    if (done.error().find("เกินขนาด") != std::string::npos) return fail(kMsgPreviewTooLarge);
    return fail(done.error());
  }
  if (!core::is_valid_utf8(bytes)) return fail(kMsgPreviewNotUtf8);
  if (!hash) return std::string();
  return core::sha256_label(bytes);
}

// What the scan found for one listed file.
struct FileResult {
  // kOpened: only opened, by a scan whose answer was decided before it (see scan_project_space).
  enum class Kind { kSecret, kLarge, kNonText, kCatalogued, kOpened, kFailed } kind = Kind::kFailed;
  std::string message;         // kFailed
  SharedCatalogueEntry entry;  // kCatalogued; null when the file was only read and checked
  // Made by the worker that read the file, for a file read and kept: the entry's cut_key, its line
  // of the manifest and its path, which the snapshot and the memory after the scan are made of.
  // Made there, on the scan's threads, they leave the one thread that puts those together only
  // moves to make. Null for a file recalled (a rescan recalls every file of an unchanged project,
  // and makes nothing of these), whose parts are made when they are needed.
  struct Made {
    std::string cut_key;
    FileHash manifest_line;
    std::string path;
  };
  std::unique_ptr<Made> made;
  // Kept for the next scan: a file recalled, or read and cut.
  bool remember = false;
  bool recalled = false;
  // For an entry whose syntax unit the parse deadline made: when its bytes are parsed again.
  std::optional<ScanCache::DeadlineRetry> retry;
};

// Where a scan finds the cuts made before it: the memory of the scan before, and the cuts kept from
// an earlier open of the project (null when there are none).
struct EarlierCuts {
  const ScanCache::Memory& memory;
  const CutPack* pack = nullptr;
  SteadyClock::time_point now;
};

SharedCatalogueEntry entry_of(const SharedCatalogueEntry& earlier, std::string_view path) {
  if (earlier->path == path) return earlier;
  SourceCatalogueEntry renamed = *earlier;
  renamed.path = path;
  return std::make_shared<const SourceCatalogueEntry>(std::move(renamed));
}

// The entry of `path` cut from these bytes: one cut before from the same bytes for a file of the
// same language (and name, where the name is a unit's identity), else a new cut. A syntax unit that
// the parse deadline made is taken like any other cut until its retry time has come; then the bytes
// are parsed again, and a parse that runs out of time again waits twice as long before the next
// attempt. Sets `retry` for an entry that the parse deadline made, and `key` to the entry's cut_key.
SharedCatalogueEntry entry_for(ScanCache& cache, const EarlierCuts& earlier, std::string_view path,
                               const std::string& content_hash, std::string_view text,
                               std::optional<ScanCache::DeadlineRetry>& retry, std::string& key) {
  retry.reset();
  key = cut_key(path, content_hash);
  std::optional<std::chrono::milliseconds> last_wait;
  if (auto cut = earlier.memory.cuts.find(key); cut != earlier.memory.cuts.end()) {
    const auto deadline = earlier.memory.retries.find(key);
    if (deadline == earlier.memory.retries.end()) return entry_of(cut->second, path);
    if (deadline->second.at > earlier.now) {
      retry = deadline->second;
      return entry_of(cut->second, path);
    }
    last_wait = deadline->second.wait;
  } else if (earlier.pack != nullptr) {
    if (auto kept = earlier.pack->find(key, path, content_hash, text.size())) {
      if (kept->deadline_fallback)
        retry = ScanCache::DeadlineRetry{earlier.now + cache.first_deadline_wait, cache.first_deadline_wait};
      return std::make_shared<const SourceCatalogueEntry>(std::move(kept->entry));
    }
  }
  cache.count_cut();
  SourceCut cut = cut_source_file(path, content_hash, text, cache.rust_parse_timeout);
  if (cut.deadline_fallback) {
    const auto wait = last_wait ? std::min(*last_wait * 2, kLongestDeadlineWait) : cache.first_deadline_wait;
    retry = ScanCache::DeadlineRetry{earlier.now + wait, wait};
  }
  return std::make_shared<const SourceCatalogueEntry>(std::move(cut.entry));
}

// What the scan knows of a listed file without reading it: left out by its name or listed size, or
// recalled from an earlier scan by its key where the file system keeps change times (`recall`).
// Nothing for a file that must be read, which includes a file whose remembered syntax unit the
// parse deadline made once its retry time has come.
std::optional<FileResult> known_without_reading(const ScanCache::Memory& memory, std::string_view path,
                                                const ListedFile& listed, bool recall,
                                                SteadyClock::time_point now) {
  FileResult result;
  if (is_secret_looking_name(last_component(path))) {
    result.kind = FileResult::Kind::kSecret;
    return result;
  }
  if (listed.bytes > kScanFileMaxBytes) {
    result.kind = FileResult::Kind::kLarge;
    return result;
  }
  if (!recall) return std::nullopt;
  const auto recalled = memory.files.find(path);
  if (recalled == memory.files.end() || !(recalled->second.key == listed.key)) return std::nullopt;
  if (recalled->second.deadline_fallback) {
    const auto retry = memory.retries.find(cut_key(path, recalled->second.entry->content_hash));
    if (retry == memory.retries.end() || retry->second.at <= now) return std::nullopt;
    result.retry = retry->second;
  }
  if (recalled->second.outcome == ScanCache::Outcome::kNonText) {
    result.kind = FileResult::Kind::kNonText;
  } else {
    result.kind = FileResult::Kind::kCatalogued;
    result.entry = recalled->second.entry;
  }
  result.remember = true;
  result.recalled = true;
  return result;
}

// Reads, checks and (with `earlier`) cuts one file; without `earlier`, a text file is found
// catalogued with no entry. `buffer` is the worker's own, reused for every file it reads.
template <typename GetReader>
FileResult read_and_cut(const ProjectSpace& project, const EarlierCuts* earlier, const GetReader& get_reader,
                        std::string_view path, std::string& buffer) {
  FileResult result;
  ScanCache& cache = *project.scan_cache;
  cache.count_read();
  auto hash = checked_text(
      path, buffer, [&](std::string& bytes) { return get_reader().read(path, kPreviewMaxBytes, bytes); },
      earlier != nullptr);
  if (!hash) {
    if (hash.error() == kMsgFileReplacedWhileRead) {
      // Replaced twice while it was read (a save in progress): the next rescan reads it whole.
      result.message = kScanChangedDuringScan;
      return result;
    }
    if (hash.error().find("UTF-8") == std::string::npos) {
      result.message = std::move(hash).error();
      return result;
    }
    result.kind = FileResult::Kind::kNonText;
  } else if (buffer.find('\0') != std::string::npos) {
    result.kind = FileResult::Kind::kNonText;
  } else if (buffer.size() > kScanFileMaxBytes) {
    result.message = kMsgGrewDuringScan;
    return result;
  } else {
    result.kind = FileResult::Kind::kCatalogued;
    if (earlier != nullptr) {
      result.made = std::make_unique<FileResult::Made>();
      result.entry = entry_for(cache, *earlier, path, *hash, buffer, result.retry, result.made->cut_key);
      result.made->manifest_line = FileHash{result.entry->path, result.entry->content_hash};
    }
  }
  result.remember = earlier != nullptr;
  if (result.remember) {
    if (!result.made) result.made = std::make_unique<FileResult::Made>();
    result.made->path = path;
  }
  return result;
}

// What this scan leaves for the next one. Only a file whose last change had settled before the walk
// looked at it, on a file system that keeps change times, is remembered by its key: the key then
// changes with any later write, so the key alone tells whether these bytes are still current. Its
// cut is remembered either way. What the workers made for it is moved out of `results`.
std::shared_ptr<const ScanCache::Memory> memory_after(const ProjectWalk& walk,
                                                      std::vector<FileResult>& results,
                                                      std::int64_t settled_before) {
  auto memory = std::make_shared<ScanCache::Memory>();
  memory->exact = true;
  // Sized once for every file: growing the tables file by file would hash every key again at each step.
  memory->cuts.reserve(results.size());
  memory->files.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    FileResult& result = results[i];
    if (!result.remember) continue;
    const ListedFile& listed = walk.files[i];
    const std::string_view path = walk.path(listed);
    if (result.entry) {
      const auto [cut, added] = memory->cuts.try_emplace(
          result.made ? std::move(result.made->cut_key) : cut_key(path, result.entry->content_hash),
          result.entry);
      if (added && result.retry) {
        memory->retries.emplace(cut->first, *result.retry);
      } else if (!added && !result.retry && memory->retries.erase(cut->first) > 0) {
        // A parse of the same bytes that finished stands over one that ran out of time.
        cut->second = result.entry;
      }
    }
    if (!walk.times_kept || listed.key.changed_ns >= settled_before) {
      memory->exact = false;
      continue;
    }
    const auto outcome = result.kind == FileResult::Kind::kNonText ? ScanCache::Outcome::kNonText
                                                                   : ScanCache::Outcome::kCatalogued;
    memory->files.emplace(result.made ? std::move(result.made->path) : std::string(path),
                          ScanCache::Remembered{listed.key, outcome, result.entry, result.retry.has_value()});
  }
  return memory;
}

// True when the scan found exactly what `memory` holds: every file it could catalogue recalled by
// an unchanged, settled key, and no file of the memory missing. The memory made from this scan
// would then be the same.
bool found_what_was_remembered(const ScanCache::Memory& memory, const ProjectWalk& walk,
                               const std::vector<FileResult>& results, std::int64_t settled_before) {
  if (!memory.exact) return false;
  std::size_t recalled = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const FileResult::Kind kind = results[i].kind;
    if (kind != FileResult::Kind::kCatalogued && kind != FileResult::Kind::kNonText) continue;
    if (!results[i].recalled || walk.files[i].key.changed_ns >= settled_before) return false;
    ++recalled;
  }
  return recalled == memory.files.size();
}

// Entries, counters and the skipped list alike; entries are compared by identity, which an
// unchanged project keeps.
bool same_snapshot(const CatalogSnapshot& a, const CatalogSnapshot& b) {
  return a.entries == b.entries && a.skipped_secret == b.skipped_secret &&
         a.skipped_non_text == b.skipped_non_text && a.skipped_large == b.skipped_large &&
         a.skipped_platform == b.skipped_platform && a.skipped == b.skipped;
}

// Runs `read` on each file of `to_read` (indexes into `results`, in path order) on up to `threads`
// threads; a file after the first failure in path order needs no work, as that failure decides the
// scan's message. Returns the index of that failure, or `results.size()` when there is none.
// The helpers share their progress: one that starts only after every file was handed out (on a busy
// machine a pool thread can wait long for a core) touches nothing else, and is not waited for.
template <typename Read>
std::size_t read_files(const std::vector<std::size_t>& to_read, std::size_t threads,
                       std::vector<FileResult>& results, const Read& read) {
  struct Progress {
    Progress(std::size_t files, std::size_t none) : total(files), first_failure(none) {}
    const std::size_t total;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::atomic<std::size_t> first_failure;
    std::mutex mutex;
    std::exception_ptr thrown;  // by a helper, thrown again on the calling thread
  };
  const auto progress = std::make_shared<Progress>(to_read.size(), results.size());
  const auto work = [&to_read, &results, &read, progress] {
    std::string buffer;
    for (std::size_t n = progress->next.fetch_add(1); n < progress->total; n = progress->next.fetch_add(1)) {
      const std::size_t i = to_read[n];
      if (i <= progress->first_failure.load()) {
        try {
          results[i] = read(i, buffer);
        } catch (...) {
          std::lock_guard lock(progress->mutex);
          if (!progress->thrown) progress->thrown = std::current_exception();
        }
        if (results[i].kind == FileResult::Kind::kFailed) {
          std::size_t seen = progress->first_failure.load();
          while (i < seen && !progress->first_failure.compare_exchange_weak(seen, i)) {
          }
        }
      }
      if (progress->finished.fetch_add(1) + 1 == progress->total) progress->finished.notify_all();
    }
  };
  const std::size_t workers = std::min<std::size_t>(threads, to_read.size() / 16 + 1);
  for (std::size_t w = 1; w < workers; ++w) core::task_pool().post(work);
  work();
  for (std::size_t seen = progress->finished.load(); seen < progress->total;
       seen = progress->finished.load()) {
    progress->finished.wait(seen);
  }
  if (progress->thrown) std::rethrow_exception(progress->thrown);
  return progress->first_failure.load();
}

// The cuts of a scan's memory, as the store keeps them.
std::vector<KeptCut> cuts_to_keep(const ScanCache::Memory& memory) {
  std::vector<KeptCut> cuts;
  cuts.reserve(memory.cuts.size());
  for (const auto& [key, entry] : memory.cuts)
    cuts.push_back({key, entry.get(), memory.retries.contains(key)});
  return cuts;
}

}  // namespace

std::shared_ptr<const ScanCache::Memory> ScanCache::memory() const {
  std::lock_guard lock(mutex_);
  return memory_;
}

void ScanCache::remember(std::shared_ptr<const Memory> memory) {
  std::lock_guard lock(mutex_);
  memory_ = std::move(memory);
}

std::string cut_key(std::string_view path, std::string_view content_hash) {
  std::string key(content_hash);
  const LanguageRow* language = special_file_kind(path);
  key += '\n';
  if (language != nullptr) key += language->name;
  if (language != nullptr && language->whole_file) {
    key += '\n';
    key += last_component(path);
  }
  return key;
}

void keep_cuts_between_opens(ProjectSpace& project, const std::filesystem::path& folder) {
  project.scan_cache->store = std::make_shared<CutStore>(folder, project.id);
}

std::string project_id_for(std::string_view canonical_root) {
  const std::string text = core::is_valid_utf8(canonical_root) ? std::string(canonical_root)
                                                               : core::utf8_decode_lossy(canonical_root);
  return "project-" + core::sha256_hex(text);
}

bool is_excluded_name(std::string_view name) {
  if (name.starts_with('.')) return true;
  if (name.size() >= 12 && name.ends_with(".tsbuildinfo")) return true;
  for (std::string_view generated : {"dist", "build", "target", "vendor", "node_modules"}) {
    if (name == generated) return true;
  }
  return false;
}

bool is_secret_looking_name(std::string_view name) {
  // Every rescan asks this of every file: only a name with KELVIN SIGN is copied to be lower-cased,
  // the others are compared ignoring ASCII case in place.
  std::string folded;
  std::string_view lower = name;
  if (name.find("\xE2\x84\xAA") != std::string_view::npos) {
    folded = lower_for_secret_test(name);
    lower = folded;
  }
  for (std::string_view exact : {"id_rsa", "id_ed25519", "credentials"}) {
    if (ascii_iequal(lower, exact)) return true;
  }
  for (std::string_view suffix : {".key", ".pem", ".pfx", ".p12", ".keystore"}) {
    if (lower.size() >= suffix.size() && ascii_iequal(lower.substr(lower.size() - suffix.size()), suffix))
      return true;
  }
  return false;
}

bool is_unportable_name(std::string_view name) {
  if (!core::is_valid_utf8(name)) return true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::string_view("\\:<>\"*?|").find(name[i]) != std::string_view::npos) return true;
    if (is_control_at(name, i)) return true;
  }
  if (name.ends_with(' ') || name.ends_with('.')) return true;
  return !reserved_device_name(name).empty();
}

std::string_view reserved_device_name(std::string_view name) {
  static constexpr std::array<std::string_view, 28> kDeviceNames{
      "con",  "prn",  "aux",  "nul",       "com1",      "com2",      "com3",      "com4",     "com5", "com6",
      "com7", "com8", "com9", "com\u00B9", "com\u00B2", "com\u00B3", "lpt1",      "lpt2",     "lpt3", "lpt4",
      "lpt5", "lpt6", "lpt7", "lpt8",      "lpt9",      "lpt\u00B9", "lpt\u00B2", "lpt\u00B3"};
  const std::string_view stem = name.substr(0, name.find('.'));
  for (std::string_view device : kDeviceNames) {
    if (ascii_iequal(stem, device)) return stem;
  }
  return {};
}

bool command_may_name(std::string_view path) {
  if (path.empty() || !core::is_valid_utf8(path) || has_invisible_character(path)) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' || path[i] == ':' || is_control_at(path, i)) return false;
  }
  return true;
}

bool has_excluded_component(std::string_view path) {
  if (path.empty() || !core::is_valid_utf8(path)) return true;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' || path[i] == ':' || is_control_at(path, i)) return true;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view component = path.substr(start, last ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") return true;
    if (is_excluded_name(component) && !(last && component == ".gitignore")) return true;
    if (last) return false;
    start = slash + 1;
  }
}

std::expected<ProjectSpace, std::string> open_project_root(std::string_view path) {
  const std::string requested(path);
  char* resolved = ::realpath(requested.c_str(), nullptr);
  if (resolved == nullptr) return fail(kMsgOpenFailed);
  std::string canonical(resolved);
  std::free(resolved);
  // The root text goes into the project id, the listing and every record sent on: it must be the
  // folder's own name, never a lossy conversion of it.
  if (!core::is_valid_utf8(canonical)) return fail(kProjectRootNotUtf8);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(kMsgNotFolder);
  std::string id = project_id_for(canonical);
  auto identity = open_project_root_handle(canonical);
  if (!identity) return std::unexpected(std::move(identity).error());
  ProjectSpace project;
  project.root = canonical;
  project.canonical_root = canonical;
  project.captured_root = canonical;
  project.id = std::move(id);
  project.identity = *identity;
  project.workspace = std::make_shared<HealthWorkspaceSlot>();
  project.scan_cache = std::make_shared<ScanCache>();
  // The project's first scan comes next, and spreads its walk and its reads over pool threads:
  // they are made now, while the project is set up, so that scan does not wait for each to be
  // created and scheduled.
  core::task_pool().start_threads(spread_threads() - 1);
  return project;
}

std::expected<ProjectSummary, std::string> list_project_files(const ProjectSpace& project,
                                                              platform::fs::Syscalls& sys) {
  auto root = KOVRA_TRY(open_root(project));
  const ProjectWalk walk = KOVRA_TRY(walk_project(root.get(), project.root, sys));
  ProjectSummary summary;
  summary.id = project.id;
  const std::string_view name = last_component(project.root);
  summary.name = core::is_valid_utf8(name) ? std::string(name) : core::utf8_decode_lossy(name);
  summary.root = project.root;
  summary.scan_limited = walk.limited;
  summary.files.reserve(walk.files.size());
  for (const ListedFile& listed : walk.files) summary.files.push_back(walk.stat(listed));
  return summary;
}

std::expected<ProjectFile, std::string> preview_file(const ProjectSpace& project, std::string_view project_id,
                                                     std::string_view path) {
  if (project_id != project.id) return fail(kMsgProjectChanged);
  std::string bytes;
  auto hash = checked_text(path, bytes, [&](std::string& out) -> std::expected<void, std::string> {
    auto read = open_checked(project.project_root(), path, kPreviewMaxBytes);
    if (!read) return fail(read.error());
    out = std::move(*read);
    return {};
  });
  if (!hash) return fail(hash.error());
  return ProjectFile{std::string(path), std::move(bytes), std::move(*hash)};
}

std::expected<CatalogSnapshot, std::string> scan_project_space(const ProjectSpace& project,
                                                               platform::fs::Syscalls& sys) {
  const std::int64_t settled_before = settled_before_ns();
  auto root = KOVRA_TRY(open_root(project));
  // A rescan that recalls folders' names is left with a status per folder and per entry: one thread
  // does that sooner than several that must each be scheduled, above all on a busy machine. The first
  // scan of an open, which reads every folder, spreads the walk over threads.
  const bool names_kept = !project.scan_cache->folders.kept()->empty();
  const std::size_t threads = names_kept ? 1 : spread_threads();
  ProjectWalk walk =
      KOVRA_TRY(walk_project_spread(root.get(), project.root, threads, &project.scan_cache->folders, sys));
  if (walk.limited) return fail(kMsgScanIncomplete);

  // The memory of the scan before, held for the whole scan: looked up without a lock.
  const std::shared_ptr<const ScanCache::Memory> memory = project.scan_cache->memory();
  const SteadyClock::time_point now = SteadyClock::now();
  const std::size_t count = walk.files.size();
  std::vector<FileResult> results(count);
  // Files known without reading (all of them, in a rescan of an unchanged project) take no worker.
  std::vector<std::size_t> to_read;
  to_read.reserve(count);
  bool any_readable = false;
  std::size_t recalled_text = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (auto known =
            known_without_reading(*memory, walk.path(walk.files[i]), walk.files[i], walk.times_kept, now)) {
      results[i] = std::move(*known);
      any_readable = any_readable || results[i].recalled;
      if (results[i].kind == FileResult::Kind::kCatalogued) ++recalled_text;
    } else {
      to_read.push_back(i);
    }
  }
  if (any_readable || !to_read.empty()) {
    // A remembered file is not opened again, so the root's identity is compared here once.
    auto identity = root_identity(root.get());
    if (!identity || *identity != project.identity) return fail(kMsgScanRootReplaced);
  }
  // Files that must be read are opened beneath the root that one reader checks, not each through
  // the whole folder chain. The reader is made when the first file needs it: a rescan that recalls
  // every file locks nothing.
  std::once_flag reader_made;
  std::optional<ProjectFileReader> reader;
  const auto get_reader = [&]() -> const ProjectFileReader& {
    std::call_once(reader_made, [&] { reader.emplace(project.project_root()); });
    return *reader;
  };

  // More files than a catalogue may hold could be catalogued: the scan ends in a refusal unless
  // enough of them turn out not to be text, and a file that cannot be read comes before that
  // refusal. Both are known once the files are read and checked, so nothing is cut before. Once
  // more text files than the bound are found, the refusal is decided unless a file cannot be read,
  // so each file after that is only opened; one that does not open as the plain file listed is
  // read, and tells why.
  if (recalled_text + to_read.size() > kCatalogueMaxFiles) {
    std::atomic<std::size_t> text{recalled_text};
    const std::size_t failed = read_files(to_read, threads, results, [&](std::size_t i, std::string& buffer) {
      const std::string_view path = walk.path(walk.files[i]);
      if (text.load() > kCatalogueMaxFiles && !has_excluded_component(path) &&
          get_reader().opens_as_plain_file(path, walk.files[i].bytes)) {
        FileResult opened;
        opened.kind = FileResult::Kind::kOpened;
        return opened;
      }
      FileResult checked = read_and_cut(project, nullptr, get_reader, path, buffer);
      if (checked.kind == FileResult::Kind::kCatalogued) text.fetch_add(1);
      return checked;
    });
    if (failed < count) return fail(results[failed].message);
    if (text.load() > kCatalogueMaxFiles) return fail(kMsgTooManyFiles);
  }

  // The cuts kept from an earlier open, looked at only when a file must be read.
  std::shared_ptr<const CutPack> pack;
  if (!to_read.empty() && project.scan_cache->store) pack = project.scan_cache->store->pack();
  const EarlierCuts earlier{*memory, pack.get(), now};
  const std::size_t failed = read_files(to_read, threads, results, [&](std::size_t i, std::string& buffer) {
    return read_and_cut(project, &earlier, get_reader, walk.path(walk.files[i]), buffer);
  });

  if (failed < count) return fail(results[failed].message);
  // What this scan leaves for the next one is put together beside the snapshot, on a pool thread.
  // The two read different parts of the results.
  std::optional<core::BesideCaller<std::shared_ptr<const ScanCache::Memory>>> found;
  if (!found_what_was_remembered(*memory, walk, results, settled_before))
    found.emplace([&walk, &results, settled_before] { return memory_after(walk, results, settled_before); });
  CatalogSnapshot snapshot;
  snapshot.skipped_platform = walk.skipped_platform;
  snapshot.skipped = std::move(walk.skipped);
  snapshot.entries.reserve(count);
  snapshot.manifest.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    FileResult& result = results[i];
    switch (result.kind) {
      case FileResult::Kind::kSecret:
        ++snapshot.skipped_secret;
        snapshot.skipped.push_back({walk.stat(walk.files[i]), SkipReason::kSecret});
        break;
      case FileResult::Kind::kLarge:
        ++snapshot.skipped_large;
        snapshot.skipped.push_back({walk.stat(walk.files[i]), SkipReason::kLarge});
        break;
      case FileResult::Kind::kNonText:
        ++snapshot.skipped_non_text;
        snapshot.skipped.push_back({walk.stat(walk.files[i]), SkipReason::kNonText});
        break;
      case FileResult::Kind::kCatalogued:
        snapshot.manifest.push_back(result.made ? std::move(result.made->manifest_line)
                                                : FileHash{result.entry->path, result.entry->content_hash});
        snapshot.entries.push_back(result.entry);
        break;
      case FileResult::Kind::kOpened:
      case FileResult::Kind::kFailed:
        break;
    }
  }
  // The snapshot a scan refuses is not kept; the memory is, whatever the answer.
  const bool too_many = snapshot.manifest.size() > kCatalogueMaxFiles;
  bool kept = false;
  if (!too_many) {
    if (auto cached = project.scan_cache->snapshot.lock()) {
      if (!same_snapshot(**cached, snapshot)) **cached = snapshot;
      kept = true;
    }
  }
  if (found) {
    std::shared_ptr<const ScanCache::Memory> after = found->get();
    if (CutStore* store = project.scan_cache->store.get()) {
      store->keep(cuts_to_keep(*after));
      // What the earlier open kept is in this scan's memory now.
      store->drop_pack();
    }
    project.scan_cache->remember(std::move(after));
  }
  if (too_many) return fail(kMsgTooManyFiles);
  if (!kept) return fail(kMsgSnapshotNotReady);
  return snapshot;
}

std::expected<CatalogSnapshot, std::string> read_catalog_snapshot(const ProjectSpace& project) {
  auto cached = project.scan_cache->snapshot.lock();
  if (!cached) return fail(kMsgSnapshotNotReady);
  return **cached;
}

std::expected<ProjectFile, std::string> ensure_file_unchanged_since_manifest(const ProjectSpace& project,
                                                                             const CatalogSnapshot& snapshot,
                                                                             std::string_view path,
                                                                             std::string_view content_hash) {
  const bool listed = std::any_of(
      snapshot.manifest.begin(), snapshot.manifest.end(),
      [&](const FileHash& file) { return file.path == path && file.content_hash == content_hash; });
  if (!listed) return fail(kMsgNotInManifest);
  auto preview = KOVRA_TRY(preview_file(project, project.id, path));
  if (preview.content.size() <= kScanFileMaxBytes && preview.content_hash == content_hash) return preview;
  return fail(kMsgChangedSinceManifest);
}

}  // namespace kovra::runtime
