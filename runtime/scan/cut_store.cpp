#include "runtime/scan/cut_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "platform/folders/folders.hpp"
#include "platform/fs/checked.hpp"
#include "runtime/scan/cut_version.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;

// The pack: magic, the layout's number, the cutter's version, the project id, the payload's length
// and SHA-256, then the payload. Payload: the number of cuts, then per cut its key, a flag byte (1
// for a deadline fallback) and its sections, each as kind, identity, start, length and references.
// Texts are a length and bytes; numbers are unsigned LEB128. Seeds are not kept: each is made again
// from the content hash and the range, as the cutter makes it.
constexpr std::string_view kMagic = "KOVRACUT";
constexpr std::uint32_t kLayout = 1;
constexpr std::string_view kPackSuffix = ".cuts";
constexpr std::string_view kTempMark = ".tmp-";
// A temporary pack this old was left by a writer that is gone.
constexpr std::chrono::hours kLeftoverAge{1};

void put_number(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_text(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out.append(text);
}

// Reads the layout above; every read is bounded by the bytes, and a failed one leaves the reader
// failed for good.
class Reader {
 public:
  explicit Reader(std::string_view bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {}
  bool ok() const { return ok_; }
  std::size_t at() const { return at_; }
  bool done() const { return ok_ && at_ == bytes_.size(); }

  std::uint64_t number() {
    std::uint64_t value = 0;
    for (int shift = 0; ok_ && shift < 64; shift += 7) {
      if (at_ == bytes_.size()) break;
      const auto byte = static_cast<unsigned char>(bytes_[at_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    ok_ = false;
    return 0;
  }
  std::string_view raw(std::size_t count) {
    if (!ok_ || bytes_.size() - at_ < count) {
      ok_ = false;
      return {};
    }
    const std::string_view out = bytes_.substr(at_, count);
    at_ += count;
    return out;
  }
  std::string_view text() {
    const std::uint64_t size = number();
    if (!ok_ || size > bytes_.size() - at_) {
      ok_ = false;
      return {};
    }
    return raw(static_cast<std::size_t>(size));
  }
  // A text that must be UTF-8, as every text of a section is (the catalogue goes out as JSON).
  std::string_view utf8() {
    const std::string_view out = text();
    if (ok_ && !core::is_valid_utf8(out)) ok_ = false;
    return out;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

std::uint32_t read_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

void put_u32(std::string& out, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// One section as the reader finds it; false when it is malformed.
bool read_section(Reader& in, std::string_view& kind, std::string_view& identity, std::uint64_t& start,
                  std::uint64_t& end, std::uint64_t& references) {
  kind = in.utf8();
  identity = in.utf8();
  start = in.number();
  const std::uint64_t length = in.number();
  references = in.number();
  if (!in.ok() || kind.empty() || length > UINT64_MAX - start) return false;
  end = start + length;
  return true;
}

// Skips (and checks) one cut's sections; false when they are malformed.
bool skip_sections(Reader& in) {
  const std::uint64_t count = in.number();
  for (std::uint64_t i = 0; in.ok() && i < count; ++i) {
    std::string_view kind;
    std::string_view identity;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t references = 0;
    if (!read_section(in, kind, identity, start, end, references)) return false;
    for (std::uint64_t r = 0; in.ok() && r < references; ++r) (void)in.utf8();
  }
  return in.ok();
}

// The header in front of a payload.
std::string header(std::string_view project_id, std::string_view payload) {
  std::string out(kMagic);
  put_u32(out, kLayout);
  put_text(out, kCutVersion);
  put_text(out, project_id);
  put_number(out, payload.size());
  const auto digest = core::sha256_raw(payload);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

// A folder or file that only this user can reach, and that is what it says it is.
bool private_and_own(const struct stat& st, bool folder) {
  const bool kind = folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  return kind && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool is_leftover_temp(std::string_view name) {
  return name.starts_with('.') && name.find(kTempMark) != std::string_view::npos;
}

// Keeps the folder's packs within `bound` bytes: the packs least recently used (read or written) go
// first, `keep` never; temporary packs left by writers that are gone are removed too.
void trim_folder(int dirfd, std::string_view keep, std::uint64_t bound) {
  struct Pack {
    std::string name;
    std::uint64_t bytes = 0;
    std::int64_t used = 0;
  };
  std::vector<Pack> packs;
  std::uint64_t total = 0;
  DIR* listing = ::fdopendir(::dup(dirfd));
  if (listing == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    struct stat st {};
    if (::fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (is_leftover_temp(name)) {
      const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
      if (now - changed > kLeftoverAge) ::unlinkat(dirfd, entry->d_name, 0);
      continue;
    }
    if (!name.ends_with(kPackSuffix)) continue;
    total += static_cast<std::uint64_t>(st.st_size);
    packs.push_back({std::string(name), static_cast<std::uint64_t>(st.st_size),
                     name == keep ? INT64_MAX : static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  ::closedir(listing);
  std::ranges::sort(packs, {}, &Pack::used);
  for (const Pack& pack : packs) {
    if (total <= bound || pack.name == keep) break;
    if (::unlinkat(dirfd, pack.name.c_str(), 0) == 0) total -= pack.bytes;
  }
}

// The seed of a section made from the entry's content hash and the section's range.
std::string seed_of(std::string_view prefix, std::uint64_t start, std::uint64_t end) {
  std::string seed(prefix);
  seed += std::to_string(start);
  seed += ':';
  seed += std::to_string(end);
  return seed;
}

std::string seed_prefix(std::string_view content_hash) { return "s:" + short_hash(content_hash) + ":"; }

bool seeds_as_made(const SourceCatalogueEntry& entry) {
  const std::string prefix = seed_prefix(entry.content_hash);
  return std::ranges::all_of(entry.sections, [&](const SourceSection& section) {
    return section.start <= section.end && section.seed == seed_of(prefix, section.start, section.end);
  });
}

}  // namespace

std::optional<fs::path> default_cut_store_folder() {
  auto cache = platform::folders::app_cache_folder();
  if (!cache) return std::nullopt;
  return *cache / "catalogue";
}

std::shared_ptr<const CutPack> CutPack::parse(std::string bytes, std::string_view project_id) {
  std::shared_ptr<CutPack> pack(new CutPack());
  pack->bytes_ = std::move(bytes);
  const std::string_view all = pack->bytes_;
  if (!all.starts_with(kMagic) || all.size() < kMagic.size() + 4) return nullptr;
  if (read_u32(all.substr(kMagic.size(), 4)) != kLayout) return nullptr;
  Reader in(all, kMagic.size() + 4);
  if (in.text() != kCutVersion || !in.ok()) return nullptr;
  if (in.text() != project_id || !in.ok()) return nullptr;
  const std::uint64_t payload_size = in.number();
  const std::string_view digest = in.raw(32);
  if (!in.ok() || payload_size != all.size() - in.at()) return nullptr;
  const std::string_view payload = all.substr(in.at());
  const auto actual = core::sha256_raw(payload);
  if (std::memcmp(actual.data(), digest.data(), actual.size()) != 0) return nullptr;

  Reader cuts(all, in.at());
  const std::uint64_t count = cuts.number();
  if (!cuts.ok() || count > payload.size()) return nullptr;
  pack->index_.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string_view key = cuts.text();
    const std::string_view flag = cuts.raw(1);
    if (!cuts.ok() || key.empty() || (flag[0] != 0 && flag[0] != 1)) return nullptr;
    const Record record{static_cast<std::uint32_t>(cuts.at()), flag[0] == 1};
    if (!skip_sections(cuts) || !pack->index_.emplace(key, record).second) return nullptr;
  }
  if (!cuts.done()) return nullptr;
  return pack;
}

std::optional<CutPack::Found> CutPack::find(std::string_view key, std::string_view path,
                                            std::string_view content_hash, std::uint64_t size) const {
  const auto record = index_.find(key);
  if (record == index_.end()) return std::nullopt;
  Found found;
  found.deadline_fallback = record->second.deadline_fallback;
  found.entry.path = std::string(path);
  found.entry.content_hash = std::string(content_hash);
  Reader in(bytes_, record->second.offset);
  const std::uint64_t count = in.number();
  if (!in.ok() || count > bytes_.size()) return std::nullopt;
  found.entry.sections.reserve(static_cast<std::size_t>(count));
  const std::string prefix = seed_prefix(content_hash);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view kind;
    std::string_view identity;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t references = 0;
    // A range past the end of the bytes is not a cut of them.
    if (!read_section(in, kind, identity, start, end, references) || end > size) return std::nullopt;
    SourceSection& section = found.entry.sections.emplace_back();
    section.seed = seed_of(prefix, start, end);
    section.kind = std::string(kind);
    section.identity = std::string(identity);
    section.start = start;
    section.end = end;
    section.references.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(references, 1'024)));
    for (std::uint64_t r = 0; r < references; ++r) section.references.emplace_back(in.utf8());
    if (!in.ok()) return std::nullopt;
  }
  return found;
}

CutStore::CutStore(fs::path folder, std::string project_id, std::uint64_t folder_bound)
    : folder_(std::move(folder)), project_id_(std::move(project_id)), folder_bound_(folder_bound) {}

fs::path CutStore::pack_path() const { return folder_ / (project_id_ + std::string(kPackSuffix)); }

std::shared_ptr<const CutPack> CutStore::pack() {
  std::lock_guard lock(mutex_);
  if (loaded_) return pack_;
  loaded_ = true;
  struct stat st {};
  if (::lstat(folder_.c_str(), &st) != 0 || !private_and_own(st, true)) return nullptr;
  core::UniqueFd fd(::open(pack_path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !private_and_own(st, false)) return nullptr;
  auto bytes = platform::fs::read_bounded(platform::fs::real_syscalls(), fd.get(), kCutPackMaxBytes + 1);
  if (!bytes || bytes->size() > kCutPackMaxBytes) return nullptr;
  pack_ = CutPack::parse(std::move(*bytes), project_id_);
  if (!pack_) return nullptr;
  // Used now: the last pack to be removed when the folder outgrows its bound.
  ::futimens(fd.get(), nullptr);
  // What the pack holds, so that a scan of an unchanged project does not write it again.
  for (const auto& [key, record] : pack_->index_) kept_.emplace(std::string(key), record.deadline_fallback);
  return pack_;
}

void CutStore::drop_pack() {
  std::lock_guard lock(mutex_);
  pack_.reset();
}

bool CutStore::same_as_kept(const std::vector<KeptCut>& cuts) const {
  if (cuts.size() != kept_.size()) return false;
  return std::ranges::all_of(cuts, [&](const KeptCut& cut) {
    const auto kept = kept_.find(cut.key);
    return kept != kept_.end() && kept->second == cut.deadline_fallback;
  });
}

void CutStore::keep(const std::vector<KeptCut>& cuts) {
  std::lock_guard lock(mutex_);
  if (same_as_kept(cuts)) return;
  const auto now = std::chrono::steady_clock::now();
  if (last_write_ && now - *last_write_ < kCutPackWriteInterval) return;
  last_write_ = now;
  write(cuts);
}

void CutStore::write(const std::vector<KeptCut>& cuts) {
  // Only cuts whose seeds are made as the reader makes them again are kept; the others are cut
  // again at the next open.
  std::vector<const KeptCut*> kept_cuts;
  kept_cuts.reserve(cuts.size());
  for (const KeptCut& cut : cuts)
    if (seeds_as_made(*cut.entry)) kept_cuts.push_back(&cut);
  std::string payload;
  put_number(payload, kept_cuts.size());
  decltype(kept_) kept;
  kept.reserve(kept_cuts.size());
  for (const KeptCut* kept_cut : kept_cuts) {
    const KeptCut& cut = *kept_cut;
    put_text(payload, cut.key);
    payload.push_back(cut.deadline_fallback ? 1 : 0);
    put_number(payload, cut.entry->sections.size());
    for (const SourceSection& section : cut.entry->sections) {
      put_text(payload, section.kind);
      put_text(payload, section.identity);
      put_number(payload, section.start);
      put_number(payload, section.end - section.start);
      put_number(payload, section.references.size());
      for (const std::string& reference : section.references) put_text(payload, reference);
    }
    kept.emplace(std::string(cut.key), cut.deadline_fallback);
  }
  if (payload.size() + 1'024 > kCutPackMaxBytes) return;
  if (!platform::folders::make_private_folder(folder_)) return;
  struct stat st {};
  if (::lstat(folder_.c_str(), &st) != 0 || !private_and_own(st, true)) return;
  core::UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return;
  const std::string name = project_id_ + std::string(kPackSuffix);
  const std::string temp = "." + name + std::string(kTempMark) + core::to_hex(core::random_bytes(8));
  core::UniqueFd fd(
      ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  // A cache needs no flush: a pack torn by a crash fails its checksum and is ignored.
  std::string pack = header(project_id_, payload);
  pack += payload;
  const bool written = ::fchmod(fd.get(), 0600) == 0 &&
                       platform::fs::write_all(platform::fs::real_syscalls(), fd.get(), pack).has_value() &&
                       ::close(fd.release()) == 0;
  if (!written || ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return;
  }
  kept_ = std::move(kept);
  trim_folder(dir.get(), name, folder_bound_);
}

}  // namespace kovra::runtime
