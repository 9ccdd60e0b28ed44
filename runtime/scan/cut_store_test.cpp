#include "runtime/scan/cut_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempProject;

// A project of every kind of file the catalogue tells apart: each language's units, a syntax error,
// whole-file units named after their files, HTML references, two files with the same bytes, a binary
// file and a file of no language.
void write_sources(const TempProject& temp) {
  temp.write("src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 { a + b }\nmod inner { fn deep() {} }\n");
  temp.write("src/broken.rs", "fn broken( {\n");
  temp.write("web/app.ts", "import x from './x';\nexport class Store { get(k: string) { return k; } }\n");
  temp.write("web/view.tsx", "export const View = () => <div>hi</div>;\n");
  temp.write("web/index.js", "export function y() { return 1; }\n");
  temp.write("web/page.html",
             "<main id=\"app\"><form class=\"f\">x</form></main>\n"
             "<script>document.getElementById('app'); document.getElementById(\"f\");</script>\n"
             "<style>.a { b: 1 }\n@media x { .c { d: 2 } }</style>\n");
  temp.write("web/site.css", ".card { display: flex; }\n.card:hover { color: #000; }\n");
  temp.write("tool/main.py", "import os\n\nclass A:\n    def run(self):\n        return os.getcwd()\n");
  temp.write("native/util.cpp", "#include <vector>\nint sum(const std::vector<int>& v) { return 0; }\n");
  temp.write("java/Main.java", "class Main { public static void main(String[] a) {} }\n");
  temp.write("README.md", "# notes\n");
  temp.write("docs/README.md", "# notes\n");  // the same bytes under the same name elsewhere
  temp.write("copy/lib.rs", "pub fn add(a: i32, b: i32) -> i32 { a + b }\nmod inner { fn deep() {} }\n");
  temp.write("Cargo.toml", "[package]\nname = \"x\"\n");
  temp.write("image.bin", std::string("\x89PNG\0\0", 6));
  temp.write("data.xyz", "no language\n");
}

std::string catalogue_of(const CatalogSnapshot& snapshot) {
  std::vector<SourceCatalogueEntry> entries;
  for (const auto& entry : snapshot.entries) entries.push_back(*entry);
  return source_catalogue_json(entries).dump();
}

// One open of the project, its cuts kept in `store` (when given), and its first scan.
struct Opened {
  ProjectSpace project;
  CatalogSnapshot snapshot;
};
Opened open_and_scan(const TempProject& temp, const fs::path* store) {
  auto project = open_project_root(temp.root().string());
  if (!project) throw std::runtime_error(project.error());
  if (store != nullptr) keep_cuts_between_opens(*project, *store);
  auto snapshot = scan_project_space(*project);
  if (!snapshot) throw std::runtime_error(snapshot.error());
  return {std::move(*project), std::move(*snapshot)};
}

fs::path pack_of(const Opened& opened) { return opened.project.scan_cache->store->pack_path(); }

TEST(CutStore, ReopeningAnUnchangedProjectCutsNothingAndGivesTheColdCatalogue) {
  TempProject temp;
  write_sources(temp);
  const fs::path store = temp.outside() / "cache" / "kovra" / "catalogue";
  const Opened cold = open_and_scan(temp, nullptr);
  const Opened first = open_and_scan(temp, &store);
  EXPECT_EQ(catalogue_of(first.snapshot), catalogue_of(cold.snapshot));
  const auto cut = cold.project.scan_cache->files_cut();
  EXPECT_GT(cut, 10u);
  EXPECT_EQ(first.project.scan_cache->files_cut(), cut);

  const Opened again = open_and_scan(temp, &store);
  EXPECT_EQ(again.project.scan_cache->files_cut(), 0u);
  EXPECT_EQ(again.snapshot.manifest, cold.snapshot.manifest);
  EXPECT_EQ(catalogue_of(again.snapshot), catalogue_of(cold.snapshot));
  EXPECT_EQ(again.snapshot.skipped, cold.snapshot.skipped);

  // Private to the user: the folders made for the store and the pack.
  struct stat st {};
  ASSERT_EQ(::stat(pack_of(again).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const fs::path& folder : {store, store.parent_path()}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  // Nothing but the pack is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()), 1);
}

// A file edited between opens is cut again, the rest come from the pack, and the pack then holds the
// new bytes' cut.
TEST(CutStore, OnlyFilesChangedBetweenOpensAreCut) {
  TempProject temp;
  write_sources(temp);
  const fs::path store = temp.outside() / "store";
  (void)open_and_scan(temp, &store);
  temp.write("tool/main.py", "def changed():\n    return 1\n");
  const Opened edited = open_and_scan(temp, &store);
  EXPECT_EQ(edited.project.scan_cache->files_cut(), 1u);
  const Opened again = open_and_scan(temp, &store);
  EXPECT_EQ(again.project.scan_cache->files_cut(), 0u);
  EXPECT_EQ(catalogue_of(again.snapshot), catalogue_of(open_and_scan(temp, nullptr).snapshot));
}

// A pack that is damaged, cut by another version, made for another project or not the user's own
// private file is not trusted: every file is cut again, and the catalogue is the cold scan's.
TEST(CutStore, PacksThatFailTheirChecksAreNotTrusted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& pack, const fs::path& foreign)> spoil;
  };
  const auto edit = [](const fs::path& pack, const std::function<void(std::string&)>& change) {
    std::string bytes = TempProject::read_file(pack);
    change(bytes);
    std::ofstream(pack, std::ios::binary | std::ios::trunc) << bytes;
  };
  const std::vector<Case> cases = {
      {"one byte of the sections changed",
       [&](const fs::path& pack, const fs::path&) {
         edit(pack, [](std::string& b) { b[b.size() - 3] ^= 0x01; });
       }},
      {"cut short", [&](const fs::path& pack,
                        const fs::path&) { edit(pack, [](std::string& b) { b.resize(b.size() / 2); }); }},
      {"another version of the cutter",
       [&](const fs::path& pack, const fs::path&) {
         edit(pack, [](std::string& b) {
           // The version follows the magic, the layout number and the version's length.
           b[8 + 4 + 1] ^= 0x01;
         });
       }},
      {"another project's pack under this name",
       [](const fs::path& pack, const fs::path& foreign) {
         fs::copy_file(foreign, pack, fs::copy_options::overwrite_existing);
       }},
      {"readable by others",
       [](const fs::path& pack, const fs::path&) {
         fs::permissions(pack, fs::perms::others_read, fs::perm_options::add);
       }},
      {"a link in place of the pack",
       [](const fs::path& pack, const fs::path&) {
         fs::rename(pack, pack.string() + ".real");
         fs::create_symlink(pack.string() + ".real", pack);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject temp;
    write_sources(temp);
    TempProject other;
    other.write("other.rs", "fn other() {}\n");
    const fs::path store = temp.outside() / "store";
    const Opened cold = open_and_scan(temp, &store);
    const Opened foreign = open_and_scan(other, &store);
    c.spoil(pack_of(cold), pack_of(foreign));
    const Opened again = open_and_scan(temp, &store);
    EXPECT_EQ(again.project.scan_cache->files_cut(), cold.project.scan_cache->files_cut());
    EXPECT_EQ(catalogue_of(again.snapshot), catalogue_of(cold.snapshot));
  }
}

// The store's folder keeps within its bound: the packs used longest ago go first.
TEST(CutStore, FolderKeepsWithinItsBound) {
  TempProject temp;
  const fs::path store = temp.outside() / "store";
  std::vector<std::unique_ptr<TempProject>> projects;
  std::vector<fs::path> packs;
  std::uint64_t bound = kCutStoreMaxBytes;
  for (int i = 0; i < 3; ++i) {
    projects.push_back(std::make_unique<TempProject>());
    for (int f = 0; f < 5; ++f)
      projects.back()->write(std::to_string(f) + ".rs", "fn f" + std::to_string(i * 10 + f) + "() {}\n");
    auto project = open_project_root(projects.back()->root().string());
    ASSERT_TRUE(project.has_value());
    project->scan_cache->store = std::make_shared<CutStore>(store, project->id, bound);
    ASSERT_TRUE(scan_project_space(*project).has_value());
    packs.push_back(project->scan_cache->store->pack_path());
    ASSERT_TRUE(fs::exists(packs.back()));
    // Room for two packs of this size, not three; each pack used a few seconds after the one before.
    bound = fs::file_size(packs.back()) * 5 / 2;
    fs::last_write_time(packs.back(), fs::file_time_type::clock::now() - std::chrono::seconds(10 - i));
  }
  EXPECT_FALSE(fs::exists(packs[0]));
  EXPECT_TRUE(fs::exists(packs[1]));
  EXPECT_TRUE(fs::exists(packs[2]));
}

}  // namespace
}  // namespace kovra::runtime
