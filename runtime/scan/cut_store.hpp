// The cuts of a project's files, kept between opens in the user's cache folder. A file's sections
// depend only on its language and bytes (and, for the whole-file languages, its name), so a project
// opened again costs listing, reading and hashing its files, not parsing them.
//
// One pack per project holds the cuts of its last scan, found by cut key (content hash, language,
// name where it matters). The store is a cache and nothing more: a pack that is missing, damaged,
// cut by another version of the cutter or its grammars, made for another project, or not the user's
// own private file is ignored, and a pack that cannot be written changes nothing. Packs are 0600 in
// 0700 folders, written under a temporary name and renamed into place, and bounded in size: the
// packs least recently used are removed first.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/scan/source_catalogue.hpp"

namespace kovra::runtime {

inline constexpr std::uint64_t kCutPackMaxBytes = 64ull << 20;    // one project's pack
inline constexpr std::uint64_t kCutStoreMaxBytes = 256ull << 20;  // every pack of the folder
// Scans that change what a project's pack would hold (the user edits and saves) write it at most
// this often; the first change of an open is written at once.
inline constexpr std::chrono::seconds kCutPackWriteInterval{30};

// The folder of the application's stored cuts: "catalogue" in its cache folder
// ($XDG_CACHE_HOME/kovra, else ~/.cache/kovra). Only resolved, not created.
std::optional<std::filesystem::path> default_cut_store_folder();

// A project's pack as read: immutable, shared by the workers of a scan.
class CutPack {
 public:
  struct Found {
    SourceCatalogueEntry entry;
    bool deadline_fallback = false;
  };

  // The cut kept under `key` (cut_key of `path` and `content_hash`) as the entry of `path`; nothing
  // when none is kept or the one kept does not fit text of `size` bytes.
  std::optional<Found> find(std::string_view key, std::string_view path, std::string_view content_hash,
                            std::uint64_t size) const;
  std::size_t size() const { return index_.size(); }

  // Reads and checks a pack's bytes; null when any check fails.
  static std::shared_ptr<const CutPack> parse(std::string bytes, std::string_view project_id);

 private:
  friend class CutStore;
  CutPack() = default;
  struct Record {
    std::uint32_t offset = 0;  // of the record's sections in bytes_
    bool deadline_fallback = false;
  };
  std::string bytes_;
  std::unordered_map<std::string_view, Record> index_;
};

// One cut as the scan hands it over to be kept.
struct KeptCut {
  std::string_view key;
  const SourceCatalogueEntry* entry = nullptr;
  bool deadline_fallback = false;
};

class CutStore {
 public:
  // `folder` holds the packs of every project, at most `folder_bound` bytes of them; `project_id`
  // names this project's.
  CutStore(std::filesystem::path folder, std::string project_id,
           std::uint64_t folder_bound = kCutStoreMaxBytes);

  // The pack as kept when the project was opened (read at the first call), or null when there is
  // none to trust. Dropped with drop_pack once a scan has taken in what it needs.
  std::shared_ptr<const CutPack> pack();
  void drop_pack();

  // Writes these cuts as the project's pack when they differ from what it holds: at once for the
  // first change of this open, then at most once per kCutPackWriteInterval. Failures are ignored.
  void keep(const std::vector<KeptCut>& cuts);

  // The pack's file (for tests and benchmarks).
  std::filesystem::path pack_path() const;

 private:
  bool same_as_kept(const std::vector<KeptCut>& cuts) const;
  void write(const std::vector<KeptCut>& cuts);

  std::filesystem::path folder_;
  std::string project_id_;
  std::uint64_t folder_bound_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::shared_ptr<const CutPack> pack_;
  // What the pack on disk holds, by key: whether each cut is a deadline fallback.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, bool, KeyHash, std::equal_to<>> kept_;
  std::optional<std::chrono::steady_clock::time_point> last_write_;
};

}  // namespace kovra::runtime
