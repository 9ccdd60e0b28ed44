// The Short Note import from a copy of a store: everything the note refers to comes along, the
// previous note is backed up first, and a damaged or linked source leaves the destination as it was.
#include "runtime/memory/memory_import.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "core/ids.hpp"
#include "runtime/memory/memory_fixture_test.hpp"
#include "runtime/memory/routes.hpp"

namespace kovra::runtime::memory {
namespace {

using testing::command_entry;
using testing::kProject;
using testing::MemoryHome;

// Differs from kProject only in its letter, so a record that kept the source's project_id after
// the import shows up in the checks.
const std::string kSource = "project-" + std::string(64, 'b');
const std::string kRouteA = "0b7e4c1a-93d2-4f6e-8a51-2c3d4e5f6a7b";
const std::string kRouteB = "5f2a8d3c-1e4b-4c7d-9a0f-6b5c4d3e2f1a";

// Keeps two stores in one temporary home: the source below "copy" and the destination at
// home_.root(). home_.files() lists the destination alone, so source copies and links made beside
// it do not disturb the comparisons. Each test gets a fresh pair.
class MemoryImport : public ::testing::Test {
 protected:
  // Builds both stores with the store's own writers. The two locks are local and end with SetUp,
  // before a test starts an import that locks the destination itself.
  void SetUp() override {
    // The source: a copy of a store elsewhere, with a note whose entry applied two routes, one
    // named by its seed and one by its bare id.
    auto guard = *lock_memory_root(source_root(), home_.token());
    ASSERT_TRUE(write_original(guard, kSource, "คำถาม", kContentText).has_value());
    ASSERT_TRUE(write_original(guard, kSource, "คำตอบ", kContentText).has_value());
    // The label is kept because both routes' records name this function, and the first test looks
    // it up in the destination.
    function_hash_ = *write_original(guard, kSource, "def f():\n    return 1\n", kContentText);
    // Both routes share one original, so the import reads it twice but needs to store it once.
    for (const std::string& route : {kRouteA, kRouteB}) {
      plant_record(guard, kRoutesFolder, route,
                   {{"content_hash", function_hash_},
                    {"project_id", kSource},
                    {"route_id", route},
                    {"schema_version", 1}});
      plant_record(guard, kSoftFolder, route,
                   {{"content_hash", function_hash_},
                    {"project_id", kSource},
                    {"route_id", route},
                    {"summary", "ฟังก์ชัน f"}});
    }
    Entry entry = command_entry(3, "APPLIED");
    // Replaces the hash command_entry sets, for which no original is stored; with that one the
    // import would fail.
    entry.input_hash = core::sha256_label("คำถาม");
    entry.output_hash = core::sha256_label("คำตอบ");
    // One seed and one bare id, to take both ways through route_id_of.
    entry.applied_routes = {route_seed(kRouteA), kRouteB};
    ASSERT_TRUE(write_short_note(guard, Note{1, kSource, 3, {entry}}).has_value());

    // The destination already has a note of its own.
    auto destination = *lock_memory_root(home_.root(), home_.token());
    // Turn 7 here against turn 3 in the source tells the previous note from the imported one.
    ASSERT_TRUE(
        write_short_note(destination, Note{1, kProject, 7, {command_entry(7, "ANSWERED")}}).has_value());
  }

  // Returns void because ASSERT_TRUE may only be used in such a function; a failure ends this
  // helper, not its caller.
  void plant_record(MemoryRoot& guard, std::string_view folder, const std::string& route,
                    const core::Json& record) {
    ASSERT_TRUE(write_memory_record(guard, {std::string(folder), kSource, route + ".json"},
                                    core::canonical(record), RecordKind::kImmutable)
                    .has_value());
  }

  std::filesystem::path source_root() const { return home_.home() / "copy" / ".evk" / "Reference"; }
  std::filesystem::path source_note() const { return source_root() / "ShortNote" / kSource / "note.json"; }
  // A file that cannot be opened reads as an empty string.
  std::string source(const std::string& relative) const {
    std::ifstream in(source_root() / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::expected<core::Json, std::string> run(const std::filesystem::path& picked) {
    return import_memory_backup(home_.root(), kProject, picked, home_.token());
  }

  MemoryHome home_;
  std::string function_hash_;
};

TEST_F(MemoryImport, ANoteWithOriginalsRoutesAndSoftBreadIsImportedAfterABackup) {
  // Both notes are read before the import, since their bytes are the yardstick for the backup and
  // for the untouched source.
  const std::string previous = home_.read("ShortNote/" + kProject + "/note.json");
  const std::string source_before = source("ShortNote/" + kSource + "/note.json");

  auto result = run(source_note());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["status"], "IMPORTED");
  EXPECT_EQ((*result)["entries"], 1);
  EXPECT_EQ((*result)["inputTurn"], 3);
  EXPECT_EQ((*result)["sourceUnchanged"], true);
  EXPECT_EQ((*result)["executionAuthorityRestored"], false);

  // The previous note, kept as stored, readable by the owner only.
  const std::string backup = (*result)["backup"].get<std::string>();
  ASSERT_TRUE(backup.starts_with("DesktopBackups/" + kProject + "/note-before-import-")) << backup;
  EXPECT_EQ(home_.read(backup), previous);
  struct stat info {};
  ASSERT_EQ(::stat(home_.path(backup).c_str(), &info), 0);
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto guard = *lock_memory_root(home_.root(), home_.token());
  const Note imported = *read_short_note(guard, kProject);
  EXPECT_EQ(imported.input_turn, 3u);
  ASSERT_EQ(imported.entries.size(), 1u);
  // The second route was planted as a bare id and must come back as a seed, in the same order.
  EXPECT_EQ(imported.entries[0].applied_routes,
            (std::vector<std::string>{route_seed(kRouteA), route_seed(kRouteB)}));
  // Reading by label under the destination's name shows that the originals came along and can be
  // found without the source store.
  EXPECT_EQ(*read_original(guard, kProject, core::sha256_label("คำถาม")), "คำถาม");
  EXPECT_EQ(*read_original(guard, kProject, core::sha256_label("คำตอบ")), "คำตอบ");
  EXPECT_EQ(*read_original(guard, kProject, function_hash_), "def f():\n    return 1\n");
  for (const std::string& route : {kRouteA, kRouteB}) {
    for (std::string_view folder : {kRoutesFolder, kSoftFolder}) {
      auto record =
          core::parse_json(home_.read(std::string(folder) + "/" + kProject + "/" + route + ".json"));
      ASSERT_TRUE(record.has_value());
      // The planted records named kSource, so this holds only if the import rebound them.
      EXPECT_EQ((*record)["project_id"], kProject);
      EXPECT_EQ((*record)["route_id"], route);
    }
  }
  EXPECT_EQ(source("ShortNote/" + kSource + "/note.json"), source_before);
}

// One damaged source: what is done to its copy, whether it is picked through a link, and the message.
struct Damage {
  std::string name;
  std::function<void(const std::filesystem::path& source_root)> apply;
  bool through_link = false;
  std::string message;
};

// Runs the cases one after another against the same destination, which is not rebuilt in between;
// a case that changed it would also upset those after it.
TEST_F(MemoryImport, ADamagedOrLinkedSourceIsRefusedWithTheDestinationUnchanged) {
  // Returns the damaging step for a case. The inner lambda copies both strings, as the parameters
  // are gone by the time it runs.
  const auto overwrite = [](std::string relative, std::string bytes) {
    return [relative, bytes](const std::filesystem::path& root) {
      // Adds the owner's write permission and leaves the other bits, so the file can be opened for
      // writing whatever mode the store gave it.
      std::filesystem::permissions(root / relative, std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
      std::ofstream(root / relative, std::ios::binary | std::ios::trunc) << bytes;
    };
  };
  const auto untouched = [](const std::filesystem::path&) {};
  const std::string input_blob = "Original/" + kSource + "/" + core::sha256_hex("คำถาม") + ".blob";
  const std::string soft_b = "Soft/" + kSource + "/" + kRouteB + ".json";
  // Project and route id are right and only the hash differs, so the refusal must come from
  // comparing the content_hash of the two records.
  const core::Json other_soft{
      {"content_hash", core::sha256_label("x")}, {"project_id", kSource}, {"route_id", kRouteB}};
  // The first case is JSON cut off after a key, which cannot be decoded. The second is valid
  // UTF-8, so it gets past that check and fails on its hash.
  const std::vector<Damage> cases = {
      {"note that is no note", overwrite("ShortNote/" + kSource + "/note.json", "{\"schema_version\":"),
       false, std::string(kMsgImportNoteDamaged)},
      {"original that no longer matches its hash", overwrite(input_blob, "คำถามอื่น"), false,
       std::string(kMsgImportOriginalHash)},
      {"Soft Bread of another function", overwrite(soft_b, core::canonical(other_soft)), false,
       std::string(kMsgImportLinkage)},
      {"store reached through a link", untouched, true, std::string(kMsgDirLink)},
  };
  // Names and bytes are both kept: the names reveal an added file, such as a backup, and the bytes
  // a changed one.
  const auto destination_before = home_.files();
  std::map<std::string, std::string> bytes_before;
  for (const std::string& file : destination_before) bytes_before[file] = home_.read(file);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Damage& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case on its own copy of the source store.
    const std::filesystem::path copy = home_.home() / ("case-" + std::to_string(i));
    std::filesystem::copy(home_.home() / "copy", copy, std::filesystem::copy_options::recursive);
    c.apply(copy / ".evk" / "Reference");
    std::filesystem::path store = copy;
    if (c.through_link) {
      store = home_.home() / ("link-" + std::to_string(i));
      // The link stands above an intact store and the path below it looks ordinary, so only
      // opening the folders one by one can refuse it.
      std::filesystem::create_directory_symlink(copy, store);
    }
    auto result = run(store / ".evk" / "Reference" / "ShortNote" / kSource / "note.json");
    // Must stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(home_.files(), destination_before);
    for (const auto& [file, bytes] : bytes_before) EXPECT_EQ(home_.read(file), bytes) << file;
  }
}

// Each path is wrong in one respect only, so each message belongs to one check.
TEST_F(MemoryImport, PathsThatAreNoShortNoteOfAStoreAreRefusedBeforeAnyRead) {
  const auto dir = source_root() / "ShortNote" / kSource;
  // File names are compared with case, so the capital N is enough for a refusal.
  EXPECT_EQ(run(dir / "Note.json").error(), kMsgImportPickNote);
  // The project name is valid, which lets the check get as far as the folder's name.
  EXPECT_EQ(run(source_root() / "shortnote" / kSource / "note.json").error(), kMsgImportNotShortNote);
  // The destination's own note has a well-formed path and exists, so only the comparison of store
  // and project turns it away.
  EXPECT_EQ(run(home_.root() / "ShortNote" / kProject / "note.json").error(), kMsgImportSameStore);
}

}  // namespace
}  // namespace kovra::runtime::memory
