/*
 * Copies a project's note, with the originals and route records it refers to, from a source store
 * into a destination project. import_memory_backup splits the picked path, opens the source
 * folders and has SourceReader gather the import in memory as one Collected value. Only then is
 * the destination locked, and check_destination, back_up_note and write_collected run in that
 * order under the same lock. Project ids change from source to destination during reading, so
 * comparing and writing both see records in their final form. A failed step ends the import with
 * its message.
 */
#include "runtime/memory/memory_import.hpp"

#include <fcntl.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "runtime/memory/record_json.hpp"
#include "runtime/memory/routes.hpp"
#include "runtime/memory/short_note.hpp"
#include "runtime/memory/store.hpp"

namespace kovra::runtime::memory {
namespace {

namespace fs = platform::fs;
using core::Json;

constexpr std::string_view kRouteSeedPrefix = "[[request]route:";
constexpr std::string_view kBackupPrefix = "note-before-import-";

struct SourcePath {
  std::filesystem::path root;  // the source's Reference root
  // Both the project folder's name and the project_id that the source's route and Soft Bread
  // records must carry.
  std::string name_space;
};

std::expected<SourcePath, std::string> parse_source_path(const std::filesystem::path& picked) {
  const std::string file = picked.filename().string();
  if (file != kShortNoteFile || !core::is_valid_utf8(file)) return failure(kMsgImportPickNote);
  const std::filesystem::path project = picked.parent_path();
  // A bare note.json has an empty parent, and /note.json has "/", which has no file name; neither
  // can name a project.
  if (project.empty() || project == picked || !project.has_filename()) return failure(kMsgImportProjectPath);
  const std::string name_space = project.filename().string();
  if (!core::is_valid_utf8(name_space)) return failure(kMsgImportProject);
  KOVRA_TRY_VOID(check_memory_namespace(name_space));
  const std::filesystem::path short_note = project.parent_path();
  if (short_note.empty() || short_note == project || !short_note.has_filename())
    return failure(kMsgImportShortNotePath);
  if (short_note.filename().string() != kShortNoteFolder) return failure(kMsgImportNotShortNote);
  const std::filesystem::path root = short_note.parent_path();
  // No has_filename test this time: "/" may itself be the root, and open_import_root can walk it.
  // A relative ShortNote/p/note.json leaves an empty root and stops here.
  if (root.empty() || root == short_note) return failure(kMsgImportRootMissing);
  return SourcePath{root, name_space};
}

// The folders from "/" down to the source's Reference root, each opened as itself and held until the
// import ends; every source read starts from the last one.
struct ImportRoot {
  std::vector<fs::UniqueFd> chain;
  // Needs a chain that is not empty; open_import_root puts "/" in it first.
  int fd() const { return chain.back().get(); }
};

std::expected<ImportRoot, std::string> open_import_root(const std::filesystem::path& root) {
  if (!root.is_absolute()) return failure(kMsgImportRootRelative);
  ImportRoot opened;
  // O_PATH gives a descriptor that serves as a starting point for the next open, without asking
  // for read permission on "/".
  const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return failure(kMsgDirOpen);
  opened.chain.emplace_back(top);
  for (const auto& part : root.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing slash
    // The picked path was not normalised, so dots can arrive here. ".." is a real folder and no
    // link, so it is refused by name: /a/../b fails even where it exists.
    if (name == "." || name == "..") return failure(kMsgImportPath);
    opened.chain.push_back(KOVRA_TRY(open_existing_memory_folder(opened.fd(), name)));
  }
  return opened;
}

// Accepts one plain name for use below an open folder. A slash would turn it into a path of
// several steps, so "a/b" fails.
bool valid_import_component(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find_first_of("/:\\") == std::string_view::npos;
}

// Opens each part from the descriptor of the one before. A failed open keeps its own message, so a
// link is reported as such, while failed reads share one.
std::expected<std::string, std::string> read_import_file(const ImportRoot& root, const std::string& folder,
                                                         const std::string& name_space,
                                                         const std::string& file, std::size_t limit) {
  if (!valid_import_component(folder) || !valid_import_component(name_space) || !valid_import_component(file))
    return failure(kMsgImportPath);
  const fs::UniqueFd store = KOVRA_TRY(open_existing_memory_folder(root.fd(), folder));
  const fs::UniqueFd space = KOVRA_TRY(open_existing_memory_folder(store.get(), name_space));
  const fs::UniqueFd opened = KOVRA_TRY(open_existing_memory_file(space.get(), file));
  auto bytes = read_memory_bytes(opened.get(), limit);
  if (!bytes) return failure(kMsgImportUnreadable);
  // A file of exactly `limit` bytes passes; a longer one is refused, not cut.
  if (bytes->size() > limit) return failure(kMsgImportTooLarge);
  // Holds for originals too: one that is not UTF-8 stops the whole import.
  if (!core::is_valid_utf8(*bytes)) return failure(kMsgImportNotUtf8);
  return std::move(*bytes);
}

// A route record and its Soft Bread record, already rebound to the destination, under their file name.
struct RoutePair {
  std::string file;
  Json route;
  Json soft;
};

// Everything the import will write, read from the source and checked.
struct Collected {
  Note note;
  std::map<std::string, std::string> originals;  // by hash label, so written in ascending order
  // In order of reading; a route applied by two entries is in here twice.
  std::vector<RoutePair> pairs;
  // Bytes of the note and the originals as read; an original named twice counts twice, though the
  // map keeps it once.
  std::size_t total = 0;
};

// Gives the bare route id for a seed, and other text as it is, for read_route to judge. The 16 is
// the length of kRouteSeedPrefix and must change with it. A seed around a 36-character UUID has 16
// + 36 + 1 = 53 characters, so substr takes 53 - 16 - 1 = 36 from position 16.
std::string route_id_of(const std::string& text) {
  if (text.size() > 16 && text.starts_with(kRouteSeedPrefix) && text.ends_with(']'))
    return text.substr(kRouteSeedPrefix.size(), text.size() - kRouteSeedPrefix.size() - 1);
  return text;
}

// Reads and checks one source project; collect drives the other methods, which add to the
// Collected it passes them. The ImportRoot is kept by reference and must outlive the reader.
class SourceReader {
 public:
  SourceReader(const ImportRoot& root, std::string name_space, std::string destination)
      : root_(root), source_(std::move(name_space)), destination_(std::move(destination)) {}

  std::expected<void, std::string> read_note(Collected& out) const {
    const std::string text = KOVRA_TRY(read_import_file(root_, std::string(kShortNoteFolder), source_,
                                                        std::string(kShortNoteFile), kNoteReadLimit));
    out.total += text.size();
    auto note = decode_note(text);
    if (!note) return failure(kMsgImportNoteDamaged);
    // Checked against the source's name, so this must come before collect puts the destination's
    // id into the note.
    KOVRA_TRY_VOID(check_short_note(*note, source_));
    out.note = std::move(*note);
    return {};
  }

  // The original named by `label`, remembered and counted; `mismatch` when its bytes hash otherwise.
  std::expected<void, std::string> read_original(Collected& out, const std::string& label,
                                                 std::string_view mismatch) const {
    const std::string hex = KOVRA_TRY(content_hash_hex(label));
    std::string bytes = KOVRA_TRY(
        read_import_file(root_, std::string(kOriginalFolder), source_, hex + ".blob", kBlobReadLimit));
    // Hashing the bytes ties them to the label; the file's name alone would not show a changed
    // content.
    if (core::sha256_label(bytes) != label) return failure(mismatch);
    out.total += bytes.size();
    out.originals.insert_or_assign(label, std::move(bytes));
    return {};
  }

  // Reads the route named by `applied`, checks its records belong together, and returns its seed.
  std::expected<std::string, std::string> read_route(Collected& out, const std::string& applied) const {
    const std::string route_id = route_id_of(applied);
    // The id becomes a file name next, so text that is no UUID stops here.
    if (!core::parses_as_uuid(route_id)) return failure(kMsgImportRouteId);
    const std::string file = route_id + ".json";
    Json route = KOVRA_TRY(read_record(kRoutesFolder, file, kRouteReadLimit, kMsgImportRouteDamaged));
    Json soft = KOVRA_TRY(read_record(kSoftFolder, file, kSoftReadLimit, kMsgImportSoftDamaged));
    if (!text_member_equals(route, "project_id", source_) ||
        !text_member_equals(soft, "project_id", source_) ||
        !text_member_equals(route, "route_id", route_id) || !text_member_equals(soft, "route_id", route_id) ||
        !core::equal(member_or_null(soft, "content_hash"), member_or_null(route, "content_hash"))) {
      return failure(kMsgImportLinkage);
    }
    // Two records that both lack content_hash can agree in the comparison above, so the route's
    // own hash is tested separately.
    const Json* hash = member(route, "content_hash");
    if (hash == nullptr || !hash->is_string()) return failure(kMsgImportRouteHash);
    KOVRA_TRY_VOID(read_original(out, hash->get<std::string>(), kMsgImportFunctionHash));
    // Rebound only now: the linkage test needs the source's id, and `hash` points into `route`,
    // which is moved away below.
    route["project_id"] = destination_;
    soft["project_id"] = destination_;
    out.pairs.push_back(RoutePair{file, std::move(route), std::move(soft)});
    return route_seed(route_id);
  }

  std::expected<Collected, std::string> collect() const {
    Collected out;
    KOVRA_TRY_VOID(read_note(out));
    for (Entry& entry : out.note.entries) {
      KOVRA_TRY_VOID(read_original(out, entry.input_hash, kMsgImportOriginalHash));
      if (entry.output_hash) KOVRA_TRY_VOID(read_original(out, *entry.output_hash, kMsgImportOriginalHash));
      // The seed replaces what was there, so a bare id in the source note becomes a seed in the
      // imported one.
      for (std::string& applied : entry.applied_routes) applied = KOVRA_TRY(read_route(out, applied));
      // Tested after each entry's files are in memory, so the total can pass the limit for a
      // moment before the import is refused.
      if (out.total > kImportTotalLimit) return failure(kMsgImportTotal);
    }
    out.note.project_id = destination_;
    return out;
  }

 private:
  std::expected<Json, std::string> read_record(std::string_view folder, const std::string& file,
                                               std::size_t limit, std::string_view damaged) const {
    const std::string text = KOVRA_TRY(read_import_file(root_, std::string(folder), source_, file, limit));
    auto parsed = core::parse_json(text);
    if (!parsed) return failure(damaged);
    return std::move(*parsed);
  }

  const ImportRoot& root_;
  std::string source_;
  std::string destination_;
};

// Refuses a destination record or original that exists and differs from what would be written.
std::expected<void, std::string> check_destination(MemoryRoot& guard, std::string_view name_space,
                                                   const Collected& in) {
  for (const RoutePair& pair : in.pairs) {
    for (auto [folder, record] :
         {std::pair{kRoutesFolder, &pair.route}, std::pair{kSoftFolder, &pair.soft}}) {
      auto existing = KOVRA_TRY(
          read_memory_file(guard, {std::string(folder), std::string(name_space), pair.file}, kRecordLimit));
      if (!existing) continue;
      auto parsed = core::parse_json(*existing);
      if (!parsed) return failure(kMsgDestinationDamaged);
      // The record is already rebound to the destination, so importing the same source again finds
      // its own earlier records equal. Comparing parsed JSON keeps mere spacing from counting as a
      // clash.
      if (!core::equal(*parsed, *record)) return failure(kMsgImportRouteClash);
    }
  }
  for (const auto& [label, bytes] : in.originals) {
    const std::string hex = KOVRA_TRY(content_hash_hex(label));
    auto existing = KOVRA_TRY(read_memory_file(
        guard, {std::string(kOriginalFolder), std::string(name_space), hex + ".blob"}, kBlobReadLimit));
    if (existing && *existing != bytes) return failure(kMsgImportOriginalClash);
  }
  return {};
}

// Keeps the destination's note as stored (or, without one, the empty note it reads as). The name.
std::expected<std::string, std::string> back_up_note(MemoryRoot& guard, std::string_view name_space,
                                                     const Note& current) {
  auto stored = KOVRA_TRY(read_memory_file(
      guard, {std::string(kShortNoteFolder), std::string(name_space), std::string(kShortNoteFile)},
      kNoteReadLimit));
  // Encoded even when the stored text will be used, so a note that cannot be encoded stops the
  // import before the first write.
  const std::string encoded = encode_note(current);
  if (encoded.empty()) return failure(kMsgBackupEncode);
  // A new UUID per import gives each backup its own name, beside those of earlier imports.
  const std::string file = std::string(kBackupPrefix) + core::new_uuid_v4() + ".json";
  KOVRA_TRY_VOID(write_memory_record(guard, {std::string(kBackupFolder), std::string(name_space), file},
                                     stored ? *stored : encoded, RecordKind::kImmutable));
  return file;
}

// The note goes last because it refers to the rest: a failure partway leaves the previous note in
// place, and a later run can pass over the records already written.
std::expected<void, std::string> write_collected(MemoryRoot& guard, std::string_view name_space,
                                                 const Collected& in) {
  for (const auto& [label, bytes] : in.originals) {
    (void)KOVRA_TRY(write_original(guard, name_space, bytes, kContentText));
  }
  for (const RoutePair& pair : in.pairs) {
    for (auto [folder, record] :
         {std::pair{kRoutesFolder, &pair.route}, std::pair{kSoftFolder, &pair.soft}}) {
      const MemoryLocation location{std::string(folder), std::string(name_space), pair.file};
      // A record found here was either equal in check_destination or written moments ago for a
      // route that is in the list twice.
      if (KOVRA_TRY(read_memory_file(guard, location, kRecordLimit))) continue;
      KOVRA_TRY_VOID(write_memory_record(guard, location, core::canonical(*record), RecordKind::kImmutable));
    }
  }
  return write_short_note(guard, in.note);
}

}  // namespace

std::expected<Json, std::string> import_memory_backup(const std::filesystem::path& memory_root,
                                                      std::string_view name_space,
                                                      const std::filesystem::path& picked,
                                                      const core::CancellationToken& cancel) {
  KOVRA_TRY_VOID(check_memory_namespace(name_space));
  const SourcePath source = KOVRA_TRY(parse_source_path(picked));
  // Both must match, since another project of the same store is a valid source. The comparison is
  // by text and resolves no links.
  if (source.root.lexically_normal() == memory_root.lexically_normal() && source.name_space == name_space)
    return failure(kMsgImportSameStore);
  const ImportRoot root = KOVRA_TRY(open_import_root(source.root));
  const Collected collected =
      KOVRA_TRY(SourceReader(root, source.name_space, std::string(name_space)).collect());

  // Taken after the source is in memory, so the destination is not locked during those reads.
  MemoryRoot guard = KOVRA_TRY(lock_memory_root(memory_root, cancel));
  const Note current = KOVRA_TRY(read_short_note(guard, name_space));
  // Must precede the backup, which is the first write; otherwise a clash would leave a backup file
  // behind.
  KOVRA_TRY_VOID(check_destination(guard, name_space, collected));
  const std::string backup = KOVRA_TRY(back_up_note(guard, name_space, current));
  KOVRA_TRY_VOID(write_collected(guard, name_space, collected));
  // The two flags are constants, not measured here; the count and the turn come from the imported
  // note.
  return Json{{"backup", std::string(kBackupFolder) + "/" + std::string(name_space) + "/" + backup},
              {"entries", collected.note.entries.size()},
              {"executionAuthorityRestored", false},
              {"inputTurn", collected.note.input_turn},
              {"sourceUnchanged", true},
              {"status", "IMPORTED"}};
}

}  // namespace kovra::runtime::memory
