#include "runtime/scan/project_scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "core/hash.hpp"
#include "runtime/files/plan_validation.hpp"
#include "runtime/files/testdata/mount_namespace.hpp"
#include "runtime/files/testdata/ordinary_user.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "runtime/scan/file_system_stand_ins_test.hpp"
#include "runtime/scan/source_catalogue.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempProject;

// A TypeScript file whose parse takes a few tens of milliseconds of CPU time, well inside the
// parse's budget, and several times that in wall time on a machine whose cores are all busy.
constexpr std::size_t kLoadedParseBytes = 80'000;

ProjectSpace open_scanned(const TempProject& temp) {
  auto project = open_project_root(temp.root().string());
  if (!project) throw std::runtime_error(project.error());
  return *project;
}

std::vector<std::string> listed_paths(const ProjectSpace& project) {
  auto summary = list_project_files(project);
  EXPECT_TRUE(summary.has_value()) << summary.error();
  std::vector<std::string> paths;
  if (summary) {
    for (const auto& file : summary->files) paths.push_back(file.path);
  }
  return paths;
}

TEST(ProjectScan, OpenRootGivesCanonicalIdAndName) {
  TempProject temp;
  fs::create_symlink(temp.root(), temp.outside() / "link");
  auto through_link = open_project_root((temp.outside() / "link").string());
  ASSERT_TRUE(through_link.has_value());
  const std::string canonical = temp.root().string();
  EXPECT_EQ(through_link->root, canonical);
  EXPECT_EQ(through_link->id, "project-" + core::sha256_hex(canonical));
  EXPECT_EQ(through_link->id.size(), 72u);
  auto summary = list_project_files(*through_link);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->name, "project");
  EXPECT_EQ(summary->root, canonical);
  EXPECT_TRUE(summary->files.empty());
  EXPECT_FALSE(summary->scan_limited);

  EXPECT_EQ(open_project_root((temp.outside() / "missing").string()).error(), "เปิดโฟลเดอร์โปรเจกต์ไม่ได้");
  temp.write("file.txt", "x");
  EXPECT_EQ(open_project_root(temp.path("file.txt").string()).error(), "กรุณาเลือกโฟลเดอร์โปรเจกต์");
  // A name Linux allows and no Windows path can be: the root text would be a lossy conversion.
  fs::create_directories(temp.path("\xff-odd/inner"));
  EXPECT_EQ(open_project_root(temp.path("\xff-odd/inner").string()).error(), kProjectRootNotUtf8);
}

TEST(ProjectScan, EmptyFolderScansToAnEmptySnapshot) {
  TempProject temp;
  const ProjectSpace project = open_scanned(temp);
  auto snapshot = scan_project_space(project);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->entries.empty());
  EXPECT_TRUE(snapshot->manifest.empty());
  EXPECT_EQ(snapshot->skipped_secret + snapshot->skipped_non_text + snapshot->skipped_large, 0u);
}

TEST(ProjectScan, ExclusionRules) {
  TempProject temp;
  for (const char* path : {".gitignore", "src/.gitignore", ".env", ".git/config", "node_modules/a.js",
                           "dist/a.js", "app.tsbuildinfo", "Build/a.txt", "Dist/b.txt", "a.txt", "a/b.txt",
                           "src/x.tsbuildinfo.md", "target/t.txt", "vendor/v.txt", "build/b.txt",
                           // Python virtual environments by any name; the root's own file stays.
                           "venv/pyvenv.cfg", "venv/lib/site.py", "tools/env-3.11/pyvenv.cfg",
                           "tools/env-3.11/bin/activate", "pyvenv.cfg"}) {
    temp.write(path, "x");
  }
  fs::create_directories(temp.path(".gitignore-dir"));
  fs::create_directories(temp.path("sub/.gitignore"));
  temp.write("sub/.gitignore/inside.txt", "x");
  fs::create_symlink(temp.path("a.txt"), temp.path("link.txt"));
  fs::create_directory_symlink(temp.outside(), temp.path("outside"));
  const ProjectSpace project = open_scanned(temp);
  EXPECT_EQ(listed_paths(project),
            (std::vector<std::string>{".gitignore", "Build/a.txt", "Dist/b.txt", "a.txt", "a/b.txt",
                                      "pyvenv.cfg", "src/.gitignore", "src/x.tsbuildinfo.md"}));
}

// Python environments inside the project hold an interpreter and installed packages: left out without
// a trace (neither listed nor among the skipped entries), while the project's own files stay.
TEST(ProjectScan, PythonEnvironmentsAreLeftOut) {
  struct Case {
    std::string label;
    std::function<void(const TempProject&)> lay_out;
    std::vector<std::string> listed;
  };
  const auto own_files = [](const TempProject& temp) {
    temp.write("main.py", "print('hi')\n");
    temp.write("src/app.py", "x = 1\n");
  };
  const std::vector<Case> cases{
      {"conda environment in a folder",
       [&](const TempProject& temp) {
         own_files(temp);
         temp.write("env/conda-meta/history", "==> 2024-01-01 <==\n");
         temp.write("env/conda-meta/python-3.11.json", "{}\n");
         temp.write("env/lib/python3.11/os.py", "import abc\n");
         temp.write("env/bin/pip", "#!/bin/sh\n");
         temp.write("envs/py311/conda-meta/history", "x\n");
         temp.write("envs/py311/lib/site.py", "x\n");
       },
       {"main.py", "src/app.py"}},
      {"a file named conda-meta makes no environment",
       [&](const TempProject& temp) {
         own_files(temp);
         temp.write("notes/conda-meta", "x\n");
         temp.write("notes/todo.md", "x\n");
       },
       {"main.py", "notes/conda-meta", "notes/todo.md", "src/app.py"}},
      {"venv made in the root by hand",
       [&](const TempProject& temp) {
         own_files(temp);
         temp.write("pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\n");
         temp.write("bin/activate", "x\n");
         temp.write("lib/python3.12/site-packages/pkg/__init__.py", "x = 1\n");
         temp.write("include/site/python3.12/greenlet/greenlet.h", "int x;\n");
         fs::create_directory_symlink("lib", temp.path("lib64"));
       },
       {"main.py", "pyvenv.cfg", "src/app.py"}},
      {"venv made in the root by python3 -m venv",
       [&](const TempProject& temp) {
         own_files(temp);
         const std::string command = "cd '" + temp.root().string() + "' && python3 -m venv --without-pip .";
         ASSERT_EQ(std::system(command.c_str()), 0);
       },
       {"main.py", "pyvenv.cfg", "src/app.py"}},
      {"root folders of those names without a root venv stay",
       [&](const TempProject& temp) {
         own_files(temp);
         temp.write("include/api.h", "int f();\n");
         temp.write("lib/util.py", "x = 1\n");
         temp.write("tools/venv/pyvenv.cfg", "x\n");
       },
       {"include/api.h", "lib/util.py", "main.py", "src/app.py"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempProject temp;
    c.lay_out(temp);
    const ProjectSpace project = open_scanned(temp);
    EXPECT_EQ(listed_paths(project), c.listed);
    auto snapshot = scan_project_space(project);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    std::vector<std::string> skipped;
    for (const FileStat& stat : snapshot->skipped) skipped.push_back(stat.path);
    EXPECT_EQ(skipped, std::vector<std::string>{});
  }
}

TEST(ProjectScan, UnportableNamesAndSpecialFilesAreSkippedAndCounted) {
  TempProject temp;
  temp.write("ok.txt", "x");
  for (const char* name : {"a\\b.txt", "c:d.txt", "CON.txt", "lpt\u00b9.md", "tab\there.txt", "q?.txt",
                           "dot.", "\xff\xfe.txt"}) {
    temp.write(name, "x");
  }
  fs::create_directories(temp.path("we:ird"));
  temp.write("we:ird/inner.txt", "x");
  ASSERT_EQ(::mkfifo(temp.path("pipe.txt").c_str(), 0600), 0);
  const ProjectSpace project = open_scanned(temp);
  EXPECT_EQ(listed_paths(project), (std::vector<std::string>{"ok.txt"}));
  auto snapshot = scan_project_space(project);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->manifest.size(), 1u);
  EXPECT_EQ(snapshot->skipped_platform, 10u);  // eight names, one folder, one FIFO
  EXPECT_FALSE(is_unportable_name("console.rs"));
  EXPECT_FALSE(is_unportable_name("com10.rs"));
  EXPECT_TRUE(is_unportable_name("Aux"));
}

// Names with a character that is not seen (an emoji's variation selector, a zero-width joiner, a soft
// hyphen) are common; checked reads refuse them, so the scan leaves them out and lists them among the
// skipped entries instead of failing. A path that names one is still refused.
TEST(ProjectScan, NamesWithUnseenCharactersAreSkippedNotFatal) {
  TempProject temp;
  temp.write("ok.txt", "x");
  const std::string heart = "notes-\u2764\ufe0f.md";
  const std::string team = "team-\U0001F468\u200D\U0001F4BB.txt";
  const std::string soft = "soft\u00ADhyphen.md";
  const std::string folder = "docs\u200B";
  for (const std::string& path : {heart, team, soft, folder + "/inner.md"}) temp.write(path, "x");
  const ProjectSpace project = open_scanned(temp);
  auto snapshot = scan_project_space(project);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  ASSERT_EQ(snapshot->manifest.size(), 1u);
  EXPECT_EQ(snapshot->manifest[0].path, "ok.txt");
  std::vector<std::string> skipped;
  for (const FileStat& stat : snapshot->skipped) skipped.push_back(stat.path);
  std::ranges::sort(skipped);
  std::vector<std::string> expected{heart, team, soft, folder};
  std::ranges::sort(expected);
  EXPECT_EQ(skipped, expected);
  EXPECT_EQ(snapshot->skipped_platform, 4u);
  EXPECT_EQ(listed_paths(project), (std::vector<std::string>{"ok.txt"}));
  EXPECT_FALSE(preview_file(project, project.id, heart));
  EXPECT_FALSE(is_safe_project_path(team));
}

TEST(ProjectScan, DepthLimit) {
  TempProject temp;
  std::string folder;
  for (int depth = 1; depth <= 20; ++depth) folder += "d/";
  temp.write(folder + "deep.txt", "x");
  {
    const ProjectSpace project = open_scanned(temp);
    auto summary = list_project_files(project);
    ASSERT_TRUE(summary.has_value());
    EXPECT_FALSE(summary->scan_limited);
    EXPECT_EQ(summary->files.size(), 1u);
  }
  temp.write(folder + "d/deeper.txt", "x");
  const ProjectSpace project = open_scanned(temp);
  auto summary = list_project_files(project);
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(summary->scan_limited);
  EXPECT_EQ(scan_project_space(project).error(), "สแกน Project Space ไม่ครบ ไม่มีรายชื่อบางส่วนถูกส่งให้ Kovra");
}

TEST(ProjectScan, ListingLimit) {
  TempProject temp;
  for (int i = 0; i < 4'096; ++i) temp.write("f/" + std::to_string(10'000 + i) + ".txt", "");
  const ProjectSpace project = open_scanned(temp);
  auto summary = list_project_files(project);
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->scan_limited);
  EXPECT_EQ(summary->files.size(), 4'096u);
  // The extra entry comes after the 4,096 files in walk order.
  for (const char* extra : {"g/.hidden", "z/node_modules"}) {
    fs::create_directories(temp.path(extra));
    auto limited = list_project_files(project);
    ASSERT_TRUE(limited.has_value());
    EXPECT_TRUE(limited->scan_limited) << extra;
    EXPECT_EQ(limited->files.size(), 4'096u);
    fs::remove_all(temp.path(std::string(extra).substr(0, 1)));
  }
}

TEST(ProjectScan, CataloguedAndSkippedFiles) {
  TempProject temp;
  temp.write("id_rsa.pub", "ssh-ed25519 AAAA");
  for (const char* secret : {"ID_RSA", "Credentials", "keys/server.PEM", "a.\u212Aey", "x.keystore"}) {
    temp.write(secret, "secret");
  }
  temp.write("exact.txt", std::string(1'500'000, 'a'));
  temp.write("over.txt", std::string(1'500'001, 'a'));
  temp.write("zero.txt", std::string("a\0b", 3));
  temp.write("latin1.txt", "caf\xe9");
  temp.write("main.py", "x = 1\n");
  const ProjectSpace project = open_scanned(temp);
  auto snapshot = scan_project_space(project);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  std::vector<std::string> manifest;
  for (const auto& file : snapshot->manifest) manifest.push_back(file.path);
  EXPECT_EQ(manifest, (std::vector<std::string>{"exact.txt", "id_rsa.pub", "main.py"}));
  EXPECT_EQ(snapshot->skipped_secret, 5u);
  EXPECT_EQ(snapshot->skipped_large, 1u);
  EXPECT_EQ(snapshot->skipped_non_text, 2u);
  ASSERT_EQ(snapshot->entries.size(), 3u);
  EXPECT_EQ(snapshot->entries[2]->content_hash, core::sha256_label("x = 1\n"));
  EXPECT_EQ(snapshot->entries[2]->sections.size(), 1u);
  auto cached = read_catalog_snapshot(project);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->manifest, snapshot->manifest);
}

TEST(ProjectScan, ScanStopsAtFilesTheCheckedOpenRefuses) {
  TempProject temp;
  temp.write("a.txt", "x");
  temp.write("Build/inside.txt", "x");
  EXPECT_EQ(scan_project_space(open_scanned(temp)).error(), "Evidence path ไม่ปลอดภัย");
}

TEST(ProjectScan, CatalogueLimitKeepsThePreviousSnapshot) {
  TempProject temp;
  for (int i = 0; i < 2'048; ++i) temp.write("f/" + std::to_string(i) + ".txt", "x");
  const ProjectSpace project = open_scanned(temp);
  auto first = scan_project_space(project);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->manifest.size(), 2'048u);
  temp.write("f/extra.txt", "x");
  EXPECT_EQ(scan_project_space(project).error(), "รายชื่อไฟล์เกินสัญญา API 2048 ไฟล์ ไม่มีรายชื่อถูกตัด");
  EXPECT_EQ(read_catalog_snapshot(project)->manifest.size(), 2'048u);
}

// A Rust file whose parse runs out of time under a deadline of one microsecond.
std::string slow_rust() {
  std::string text;
  for (int i = 0; i < 6'000; ++i) text += "fn f" + std::to_string(i) + "(){}\n";
  return text;
}

bool is_syntax_unit(const SourceCatalogueEntry& entry) {
  return entry.sections.size() == 1 && entry.sections[0].identity == "syntax-invalid-file";
}

// A syntax unit that the parse deadline made is remembered like any other cut: an unchanged project
// is not read or parsed again, nor are the same bytes under another name, until the retry time.
TEST(ProjectScan, DeadlineResultIsRememberedUntilItsRetryTime) {
  TempProject temp;
  temp.write("src/slow.rs", slow_rust());
  temp.write("src/main.py", "x = 1\n");
  const ProjectSpace project = open_scanned(temp);
  ScanCache& cache = *project.scan_cache;
  cache.rust_parse_timeout = 1;
  cache.first_deadline_wait = std::chrono::hours(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  auto first = scan_project_space(project);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(is_syntax_unit(*first->entries[1]));
  EXPECT_EQ(cache.files_read(), 2u);
  EXPECT_EQ(cache.files_cut(), 2u);
  for (int rescan = 0; rescan < 3; ++rescan) {
    auto again = scan_project_space(project);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->entries[1], first->entries[1]);
  }
  EXPECT_EQ(cache.files_read(), 2u);
  EXPECT_EQ(cache.files_cut(), 2u);
  fs::copy_file(temp.path("src/slow.rs"), temp.path("src/copy.rs"));
  auto copied = scan_project_space(project);
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(cache.files_read(), 3u);
  EXPECT_EQ(cache.files_cut(), 2u);
  ASSERT_EQ(copied->entries[0]->path, "src/copy.rs");
  EXPECT_EQ(copied->entries[0]->sections, first->entries[1]->sections);
}

// Once its retry time has come the file is read and parsed again; a parse that runs out of time
// again waits twice as long, and one that finishes gives the bytes' own units.
TEST(ProjectScan, DeadlineResultIsParsedAgainAfterAWaitThatDoubles) {
  TempProject temp;
  temp.write("slow.rs", slow_rust());
  const ProjectSpace project = open_scanned(temp);
  ScanCache& cache = *project.scan_cache;
  cache.rust_parse_timeout = 1;
  cache.first_deadline_wait = std::chrono::milliseconds(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  const auto wait_of = [&] {
    const auto memory = cache.memory();
    return memory->retries.size() == 1 ? memory->retries.begin()->second.wait : std::chrono::milliseconds(-1);
  };
  ASSERT_TRUE(scan_project_space(project).has_value());
  EXPECT_EQ(wait_of(), std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(scan_project_space(project).has_value());
  EXPECT_EQ(cache.files_cut(), 2u);
  EXPECT_EQ(wait_of(), std::chrono::milliseconds(2));

  cache.rust_parse_timeout = std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto parsed = scan_project_space(project);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(cache.files_cut(), 3u);
  ASSERT_EQ(parsed->entries[0]->sections.size(), 6'000u);
  EXPECT_EQ(parsed->entries[0]->sections[0].kind, "RUST_FUNCTION");
  EXPECT_TRUE(cache.memory()->retries.empty());
  auto kept = scan_project_space(project);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(cache.files_cut(), 3u);
}

// A project with more files that may be catalogued than a catalogue holds is refused once its files
// are read and checked, before any is cut. Files that are not text do not count, and a file the
// checked open refuses still decides the message, as it did when every file was cut first, wherever
// it stands.
TEST(ProjectScan, OverfullProjectIsRefusedBeforeAnythingIsCut) {
  const std::string too_many = "รายชื่อไฟล์เกินสัญญา API 2048 ไฟล์ ไม่มีรายชื่อถูกตัด";
  struct Case {
    const char* name;
    int text_files;
    std::vector<std::pair<std::string, std::string>> more;
    bool hard_link;        // the last of `more` gets a second name, which the checked open refuses
    std::string expected;  // the refusal, or "" when the scan succeeds
  };
  const std::vector<Case> cases = {
      {"one over", 2'049, {}, false, too_many},
      {"secret-looking and large files do not count",
       2'048,
       {{"id_rsa", "x"}, {"big.txt", std::string(kScanFileMaxBytes + 1, 'a')}},
       false,
       ""},
      {"files that are not text do not count",
       2'048,
       {{"zz/nul.txt", std::string("a\0b", 3)}, {"zz/latin.txt", "\xff"}},
       false,
       ""},
      {"a refused file comes first",
       2'049,
       {{"zz/linked.txt", "x"}},
       true,
       "Evidence ต้องเป็นไฟล์จริงที่ไม่มี hardlink/junction"},
      // Files after the count is decided are only opened: one the checked open refuses still
      // decides the message.
      {"a refused file long after the count is decided comes first",
       2'400,
       {{"zz/linked.txt", "x"}},
       true,
       "Evidence ต้องเป็นไฟล์จริงที่ไม่มี hardlink/junction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject temp;
    for (int i = 0; i < c.text_files; ++i)
      temp.write("f/" + std::to_string(i) + ".md", "# " + std::to_string(i) + "\n");
    for (const auto& [path, bytes] : c.more) temp.write(path, bytes);
    if (c.hard_link) fs::create_hard_link(temp.path(c.more.back().first), temp.path("zz/second-name"));
    const ProjectSpace project = open_scanned(temp);
    auto scan = scan_project_space(project);
    if (c.expected.empty()) {
      ASSERT_TRUE(scan.has_value()) << scan.error();
      EXPECT_EQ(scan->manifest.size(), 2'048u);
    } else {
      ASSERT_FALSE(scan.has_value());
      EXPECT_EQ(scan.error(), c.expected);
      EXPECT_EQ(project.scan_cache->files_cut(), 0u);
    }
  }
}

TEST(ProjectScan, PreviewLimitsAndPathRule) {
  TempProject temp;
  temp.write("big.txt", std::string(kPreviewMaxBytes, 'a'));
  temp.write("bigger.txt", std::string(kPreviewMaxBytes + 1, 'a'));
  temp.write("bom.txt", "\xEF\xBB\xBFhi");
  temp.write("src/.gitignore", "x");
  temp.write("bin.txt", "\xff");
  const ProjectSpace project = open_scanned(temp);
  EXPECT_EQ(preview_file(project, project.id, "big.txt")->content.size(), kPreviewMaxBytes);
  EXPECT_EQ(preview_file(project, project.id, "bigger.txt").error(),
            "ไฟล์เกินขนาด preview 2 MB ไม่มีเนื้อหาถูกตัดหรือส่งให้ AI");
  EXPECT_EQ(preview_file(project, project.id, "bom.txt")->content, "\xEF\xBB\xBFhi");
  EXPECT_EQ(preview_file(project, project.id, "bin.txt").error(),
            "Preview รองรับไฟล์ข้อความ UTF-8 เท่านั้น · บันทึกไฟล์นี้เป็น UTF-8 ด้วยโปรแกรมแก้ไขอื่น แล้วลองอีกครั้ง");
  EXPECT_EQ(preview_file(project, "project-other", "big.txt").error(), "โปรเจกต์เปลี่ยนแล้ว กรุณาเลือกไฟล์อีกครั้ง");
  EXPECT_TRUE(preview_file(project, project.id, "src/.gitignore").has_value());
  for (const char* path : {"a\\b.txt", "c:x.txt", "a//b.txt", "./a.txt", "a/../b.txt", ".gitignore/x",
                           "src/.env", "", "tab\t.txt", "node_modules/x.js", "/abs.txt"}) {
    EXPECT_EQ(preview_file(project, project.id, path).error(), "เส้นทางไฟล์ไม่อยู่ใน Project Space") << path;
  }
}

TEST(ProjectScan, ManifestCheck) {
  TempProject temp;
  temp.write("a.txt", "one");
  const ProjectSpace project = open_scanned(temp);
  auto snapshot = scan_project_space(project);
  ASSERT_TRUE(snapshot.has_value());
  const std::string hash = core::sha256_label("one");
  EXPECT_EQ(ensure_file_unchanged_since_manifest(project, *snapshot, "a.txt", hash)->content, "one");
  EXPECT_EQ(
      ensure_file_unchanged_since_manifest(project, *snapshot, "a.txt", core::sha256_label("two")).error(),
      "Kovra ขอไฟล์นอก manifest หรือ hash ไม่ตรง");
  temp.write("a.txt", "two");
  EXPECT_EQ(ensure_file_unchanged_since_manifest(project, *snapshot, "a.txt", hash).error(),
            "ไฟล์เปลี่ยนหลังส่ง manifest ยังไม่ส่งเนื้อหา กรุณาส่งคำขอใหม่");
}

TEST(ProjectScan, ModifiedTimeBefore1970IsRefused) {
  TempProject temp;
  temp.write("old.txt", "x");
  const timespec times[2] = {{0, UTIME_OMIT}, {-10, 0}};
  if (::utimensat(AT_FDCWD, temp.path("old.txt").c_str(), times, 0) != 0)
    GTEST_SKIP() << "file system refuses";
  EXPECT_EQ(list_project_files(open_scanned(temp)).error(), "เวลาแก้ไขไฟล์ไม่ถูกต้อง");
}

TEST(ProjectScan, RootReplacedAfterOpening) {
  TempProject temp;
  temp.write("a.txt", "x");
  const ProjectSpace project = open_scanned(temp);
  fs::rename(temp.root(), temp.outside() / "moved");
  fs::create_directory(temp.root());
  temp.write("a.txt", "x");
  EXPECT_EQ(scan_project_space(project).error(), "Project root ถูกแทนที่");
}

// Deleted and made again: on ext4 the new folder usually gets the old inode number at once.
TEST(ProjectScan, RootDeletedAndMadeAgainAfterOpening) {
  TempProject temp;
  const ProjectSpace project = open_scanned(temp);
  for (int attempt = 0; attempt < 50; ++attempt) {
    fs::remove(temp.root());
    fs::create_directory(temp.root());
    struct stat st {};
    if (::stat(temp.root().c_str(), &st) == 0 && st.st_ino == project.identity.inode) break;
  }
  temp.write("a.txt", "x");
  EXPECT_EQ(scan_project_space(project).error(), "Project root ถูกแทนที่");
}

// A mount inside the project (a tmpfs here; a network, FUSE or bind mount on a user's machine) is
// skipped like a name the project cannot hold: never walked, never listed, counted.
TEST(ProjectScan, MountPointsInsideTheProjectAreSkippedAndCounted) {
  TempProject temp;
  temp.write("ok.txt", "x");
  fs::create_directories(temp.path("mnt"));
  auto report = testing::with_tmpfs_mounted({temp.path("mnt")}, [&temp] {
    temp.write("mnt/inside.txt", "x");
    const ProjectSpace project = open_scanned(temp);
    std::string out;
    for (const auto& path : listed_paths(project)) out += path + " ";
    auto snapshot = scan_project_space(project);
    out += snapshot ? "skipped " + std::to_string(snapshot->skipped_platform) : snapshot.error();
    return out;
  });
  if (!report) GTEST_SKIP() << "no mount namespace on this machine";
  EXPECT_EQ(*report, "ok.txt skipped 1");
}

// A single file bind-mounted inside the project (a file from outside it put in the place of one of
// its own) is skipped and counted like a mounted folder: checked access refuses it, and a scan that
// read it would fail on it every time.
TEST(ProjectScan, ABindMountedFileIsSkippedAndCounted) {
  TempProject temp;
  temp.write("ok.txt", "x");
  temp.write("bound.txt", "placeholder");
  const fs::path source = temp.outside() / "elsewhere.txt";
  std::ofstream(source) << "from outside";
  auto report = testing::with_bind_mounts({{source, temp.path("bound.txt")}}, [&temp] {
    const ProjectSpace project = open_scanned(temp);
    std::string out;
    for (const auto& path : listed_paths(project)) out += path + " ";
    auto snapshot = scan_project_space(project);
    if (!snapshot) return out + snapshot.error();
    out += "skipped " + std::to_string(snapshot->skipped_platform);
    for (const FileStat& skipped : snapshot->skipped) out += " " + skipped.path;
    return out;
  });
  if (!report) GTEST_SKIP() << "no bind mount allowed on this machine";
  EXPECT_EQ(*report, "ok.txt skipped 1 bound.txt");
}

// A folder the user may not read stops the listing with a message that names it and says why: the
// project root itself, and a folder inside it, whose sibling that can be read makes no difference.
TEST(ProjectScan, AFolderThatCannotBeReadIsNamedWithTheReason) {
  for (const std::string shut : {"", "src/private"}) {
    TempProject temp(TempProject::Reach::kOtherUsers);
    temp.write("README.md", "# x\n");
    temp.write("src/app.py", "print(1)\n");
    temp.write("src/private/key.txt", "x");
    const ProjectSpace project = open_scanned(temp);
    const fs::path folder = shut.empty() ? temp.root() : temp.path(shut);
    ASSERT_EQ(::chmod(temp.outside().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0311), 0);  // entered, not listed
    const std::string reported = testing::as_ordinary_user([&] {
      auto summary = list_project_files(project);
      return summary ? std::string("listed") : summary.error();
    });
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(reported, "อ่านรายการไฟล์ไม่ได้ · " + folder.string() + " · ไม่มีสิทธิ์อ่านโฟลเดอร์นี้") << shut;
  }
}

// Deletes one entry at the moment the walk, having listed it, is about to read its metadata.
class VanishingEntry : public platform::fs::Syscalls {
 public:
  explicit VanishingEntry(std::string name) : name_(std::move(name)) {}
  int statx_at(int dirfd, const char* name, int flags, unsigned mask, struct statx* out) override {
    if (name == name_) ::unlinkat(dirfd, name, 0);
    return Syscalls::statx_at(dirfd, name, flags, mask, out);
  }

 private:
  std::string name_;
};

TEST(ProjectScan, EntryThatVanishesBeforeItsMetadataIsRead) {
  TempProject temp;
  temp.write("keep.txt", "x");
  temp.write("src/gone.txt", "x");
  const ProjectSpace project = open_scanned(temp);
  VanishingEntry sys("gone.txt");
  auto summary = list_project_files(project, sys);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error(), "อ่านข้อมูลไฟล์ไม่ได้");
  EXPECT_FALSE(fs::exists(temp.path("src/gone.txt")));
}

// An unchanged project is not read again, a file whose syntax error made its syntax unit included;
// a same-size edit whose last-write time is set back is. A file read again with bytes that were cut
// before (touched, renamed) is not parsed again, unless its name is a unit's identity.
TEST(ProjectScan, RescanReadsOnlyChangedFilesAndCutsOnlyNewBytes) {
  TempProject temp;
  temp.write("a.py", "x = 1\n");
  temp.write("b.py", "def f():\n    return 2\n");
  temp.write("c.py", "def broken(:\n");
  temp.write("notes.md", "# notes\n");
  const ProjectSpace project = open_scanned(temp);
  const ScanCache& cache = *project.scan_cache;
  // Let the files' status-change times settle so the scan may remember them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  auto first = scan_project_space(project);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(cache.files_read(), 4u);
  EXPECT_EQ(cache.files_cut(), 4u);
  ASSERT_EQ(first->entries[2]->sections.size(), 1u);
  EXPECT_EQ(first->entries[2]->sections[0].identity, "syntax-invalid-file");
  auto again = scan_project_space(project);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(cache.files_read(), 4u);
  EXPECT_EQ(again->manifest, first->manifest);
  EXPECT_EQ(again->entries[2], first->entries[2]);

  struct stat before {};
  ASSERT_EQ(::stat(temp.path("a.py").c_str(), &before), 0);
  temp.write("a.py", "x = 9\n");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, temp.path("a.py").c_str(), times, 0), 0);
  auto changed = scan_project_space(project);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->manifest[0].content_hash, core::sha256_label("x = 9\n"));
  EXPECT_EQ(changed->manifest[1].content_hash, core::sha256_label("def f():\n    return 2\n"));
  EXPECT_EQ(cache.files_read(), 5u);
  EXPECT_EQ(cache.files_cut(), 5u);

  // Same bytes under new times, then under new names: read (as is a.py again, its change not yet
  // settled), not parsed.
  ASSERT_EQ(::utimensat(AT_FDCWD, temp.path("b.py").c_str(), nullptr, 0), 0);
  auto touched = scan_project_space(project);
  ASSERT_TRUE(touched.has_value());
  EXPECT_GE(cache.files_read(), 6u);
  EXPECT_EQ(cache.files_cut(), 5u);
  EXPECT_EQ(*touched->entries[1], *first->entries[1]);
  fs::rename(temp.path("b.py"), temp.path("d.py"));
  fs::rename(temp.path("notes.md"), temp.path("todo.md"));
  auto renamed = scan_project_space(project);
  ASSERT_TRUE(renamed.has_value());
  ASSERT_EQ(renamed->manifest.size(), 4u);
  // The whole-file unit is named after its file, so only the renamed Markdown file is cut again.
  EXPECT_EQ(cache.files_cut(), 6u);
  EXPECT_EQ(renamed->entries[2]->path, "d.py");
  EXPECT_EQ(renamed->entries[2]->sections, first->entries[1]->sections);
  EXPECT_EQ(renamed->entries[3]->path, "todo.md");
  ASSERT_EQ(renamed->entries[3]->sections.size(), 1u);
  EXPECT_EQ(renamed->entries[3]->sections[0].identity, "todo.md");
}

// On a file system whose change time is the last write, which any program can set back (FAT under
// FUSE here), every scan reads and hashes every file as a first scan does: a same-size edit whose
// last-write time is then set back is found. Bytes read before are still not parsed again.
TEST(ProjectScan, FilesAreReadOnEveryScanWhereTheFileSystemKeepsNoChangeTimes) {
  TempProject temp;
  temp.write("src/a.py", "x = 1\n");
  testing::set_back(temp.path("src/a.py"));
  const ProjectSpace project = open_scanned(temp);
  const ScanCache& cache = *project.scan_cache;
  testing::FatLike sys(testing::kFuse);
  auto first = scan_project_space(project, sys);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto unchanged = scan_project_space(project, sys);
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error();
  EXPECT_EQ(unchanged->manifest, first->manifest);
  EXPECT_EQ(cache.files_read(), 2u);
  EXPECT_EQ(cache.files_cut(), 1u);

  temp.write("src/a.py", "x = 9\n");
  testing::set_back(temp.path("src/a.py"));
  auto edited = scan_project_space(project, sys);
  ASSERT_TRUE(edited.has_value()) << edited.error();
  ASSERT_EQ(edited->manifest.size(), 1u);
  EXPECT_EQ(edited->manifest[0].content_hash, core::sha256_label("x = 9\n"));
  EXPECT_EQ(cache.files_read(), 3u);
  EXPECT_EQ(cache.files_cut(), 2u);
}

// The scan keeps the names of each settled folder with the project, and a rescan that recalls them
// still sees a file renamed in such a folder.
TEST(ProjectScan, RescanSeesARenameInAFolderWhoseNamesWereKept) {
  TempProject temp;
  temp.write("src/a.py", "x = 1\n");
  temp.write("src/b.py", "y = 2\n");
  const ProjectSpace project = open_scanned(temp);
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  auto first = scan_project_space(project);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(project.scan_cache->folders.kept()->size(), 2u);  // the root and src
  fs::rename(temp.path("src/b.py"), temp.path("src/c.py"));
  auto renamed = scan_project_space(project);
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  std::vector<std::string> paths;
  for (const FileHash& file : renamed->manifest) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"src/a.py", "src/c.py"}));
  // src changed a moment ago: read on every scan until it settles, the root still recalled.
  EXPECT_EQ(project.scan_cache->folders.kept()->size(), 1u);
}

// The catalogue of an unchanged project is a function of its bytes: ten scans from nothing, each
// while as many spinning threads as there are cores keep the machine busy, give the same catalogue, and the
// large file that a parse under a wall-clock limit would lose on a loaded machine keeps its units in all ten.
TEST(ProjectScan, CatalogueOfAnUnchangedProjectIsTheSameUnderLoad) {
  TempProject temp;
  std::string large;
  for (int i = 0; large.size() < kLoadedParseBytes; ++i) {
    const std::string n = std::to_string(i);
    large += "export function compute" + n + "(values: number[], scale?: number): number {\n" +
             "  const factor = scale ?? 1;\n  return values.filter((v) => v > 0).reduce((s, v) => s + v * "
             "factor, 0);\n}\n" +
             "export class Store" + n + " {\n  private items = new Map<string, number>();\n" +
             "  get(key: string): number | undefined { return this.items.get(key); }\n}\n";
  }
  temp.write("src/large.ts", large);
  temp.write("src/lib.rs", "pub fn add(a: i32, b: i32) -> i32 { a + b }\nfn main() {}\n");
  temp.write("src/main.py", "import os\n\nclass A:\n    def run(self):\n        return os.getcwd()\n");
  temp.write("src/util.cpp",
             "#include <vector>\nint sum(const std::vector<int>& v) { int s = 0; for (int x : v) s += x; "
             "return s; }\n");
  temp.write("src/broken.cpp", "int f( {\n");
  temp.write("src/index.js", "import x from './x.js';\nexport function y() { return x; }\n");
  temp.write("src/Main.java", "class Main { public static void main(String[] a) {} }\n");
  temp.write("web/page.html", "<main id=\"app\"><section>hi</section></main>\n<style>.a{b:1}</style>\n");
  temp.write("README", "hello\n");

  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    load.emplace_back([&stop] {
      volatile std::uint64_t spin = 0;
      while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  std::vector<std::string> catalogues;
  for (int scan = 0; scan < 10; ++scan) {
    auto snapshot = scan_project_space(open_scanned(temp));
    if (!snapshot) {
      catalogues.push_back(snapshot.error());
      continue;
    }
    std::vector<SourceCatalogueEntry> entries;
    for (const auto& entry : snapshot->entries) entries.push_back(*entry);
    catalogues.push_back(source_catalogue_json(entries).dump());
  }
  stop = true;
  for (auto& thread : load) thread.join();

  auto reference = scan_project_space(open_scanned(temp));
  ASSERT_TRUE(reference.has_value()) << reference.error();
  ASSERT_EQ(reference->entries.size(), 9u);
  const auto& large_entry = *reference->entries[4];
  ASSERT_EQ(large_entry.path, "src/large.ts");
  ASSERT_FALSE(large_entry.sections.empty());
  EXPECT_NE(large_entry.sections[0].kind, "SYNTAX_FILE_UNIT");
  std::vector<SourceCatalogueEntry> entries;
  for (const auto& entry : reference->entries) entries.push_back(*entry);
  const std::string expected = source_catalogue_json(entries).dump();
  for (std::size_t scan = 0; scan < catalogues.size(); ++scan) {
    EXPECT_EQ(catalogues[scan], expected) << "scan " << scan;
  }
}

TEST(ProjectScan, RescansWhileSavesRenameFilesIntoPlaceNeverReportALink) {
  TempProject temp;
  for (const char* name : {"a.ts", "b.ts", "c.ts"}) temp.write(name, "export const v = 0;\n");
  const ProjectSpace project = open_scanned(temp);
  // Saves as the writer makes them: each a whole new file renamed over the old one.
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    for (int i = 1; !stop.load(); ++i) {
      const std::string name = std::string(1, static_cast<char>('a' + i % 3)) + ".ts";
      temp.write(".next", "export const v = " + std::to_string(i) + ";\n");
      fs::rename(temp.path(".next"), temp.path(name));
    }
  });
  std::map<std::string, int> outcomes;
  for (int scan = 0; scan < 300; ++scan) {
    auto scanned = scan_project_space(project);
    ++outcomes[scanned ? std::string("scanned") : scanned.error()];
  }
  stop = true;
  saver.join();
  for (const auto& [outcome, count] : outcomes) {
    EXPECT_TRUE(outcome == "scanned" || outcome == "ไฟล์เปลี่ยนระหว่างสแกน กรุณาสแกนใหม่")
        << outcome << " x" << count;
  }
  // Once the saves stop, the next rescan picks up every file.
  auto settled = scan_project_space(project);
  ASSERT_TRUE(settled.has_value()) << settled.error();
  EXPECT_EQ(settled->manifest.size(), 3u);
}

}  // namespace
}  // namespace kovra::runtime
