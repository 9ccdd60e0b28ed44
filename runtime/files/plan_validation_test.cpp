#include "runtime/files/plan_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash.hpp"

namespace kovra::runtime {
namespace {

struct PathCase {
  std::string path;
  bool safe;
};

// Keeps test listings short and free of raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << (c.safe ? "accepted" : "refused"); }

class SafeProjectPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(SafeProjectPathTest, FollowsThePathRule) {
  EXPECT_EQ(is_safe_project_path(GetParam().path), GetParam().safe) << GetParam().path;
}

// A path of `bytes` bytes that obeys every rule: folders of "a" and a file "x.rs".
std::string path_of_length(std::size_t bytes) {
  std::string path;
  while (path.size() + 5 + 4 <= bytes) path += "aaaa/";
  path += std::string(bytes - path.size() - 3, 'x');
  return path + ".rs";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SafeProjectPathTest,
    ::testing::Values(
        // Hidden names: only a final .gitignore.
        PathCase{".gitignore", true}, PathCase{"src/.gitignore", true}, PathCase{".gitignore/x.rs", false},
        PathCase{".github/workflows/ci.yml", false}, PathCase{"src/.env", false},
        // Generated folders at any depth, ASCII case folded; longer names are fine.
        PathCase{"src/Dist/app.js", false}, PathCase{"node_modules/x.js", false},
        PathCase{"a/TARGET/b.rs", false}, PathCase{"build/x.h", false}, PathCase{"src/vendor.js", true},
        PathCase{"src/distance.js", true},
        // Device names, by the part before the first dot; superscripts must match exactly.
        PathCase{"con.rs", false}, PathCase{"CON.RS", false}, PathCase{"src/aux.txt", false},
        PathCase{"lpt\u00B9.md", false}, PathCase{"com\u00B2.h", false}, PathCase{"nul.tar.md", false},
        PathCase{"console.rs", true}, PathCase{"com10.rs", true}, PathCase{"com\u2074.rs", true},
        // build.rs only in the root.
        PathCase{"Build.rs", false}, PathCase{"tools/build.rs", true},
        // File kinds.
        PathCase{"README", false}, PathCase{"Makefile", false}, PathCase{"src/a.tar.gz", false},
        PathCase{"notes.MD", true}, PathCase{"index.HTML", true}, PathCase{"a.h", true},
        PathCase{"A.Java", true}, PathCase{"pkg.d/readme", false}, PathCase{"x.yaml", false},
        // Length in bytes.
        PathCase{path_of_length(512), true}, PathCase{path_of_length(513), false}, PathCase{"", false},
        // Components.
        PathCase{"src/a.", false}, PathCase{"src/a.rs ", false}, PathCase{"src /a.rs", false},
        PathCase{"a//b.rs", false}, PathCase{"/a.rs", false}, PathCase{"a/b.rs/", false},
        PathCase{"./a.rs", false}, PathCase{"a/../b.rs", false}, PathCase{"../a.rs", false},
        PathCase{"a/..", false}, PathCase{"a/./b.rs", false},
        // Characters.
        PathCase{"a<b.rs", false}, PathCase{"a>b.rs", false}, PathCase{"a\"b.rs", false},
        PathCase{"a*b.rs", false}, PathCase{"c:x.rs", false}, PathCase{"a?.rs", false},
        PathCase{"a\\b.rs", false}, PathCase{"a|b.rs", false}, PathCase{"a\tb.rs", false},
        PathCase{std::string("a\0b.rs", 6), false}, PathCase{"a\x7f.rs", false},
        PathCase{"a\u0085b.rs", false}, PathCase{"a\u00A0b.rs", true},
        PathCase{"\u0e44\u0e17\u0e22.md", true}, PathCase{"a\xff.rs", false},
        // Bidirectional controls and invisible characters would make the diff name another file.
        PathCase{"a\u200Bb.rs", false}, PathCase{"a\u200Db.rs", false}, PathCase{"\uFEFFa.rs", false},
        PathCase{"src/\u202Ea.rs", false}, PathCase{"a\u2066b.rs", false}, PathCase{"a\u061Cb.rs", false},
        PathCase{"a\u00ADb.rs", false}, PathCase{"caf\u00E9.md", true}),
    // Paths hold characters a test name cannot: name the cases by number and verdict.
    [](const auto& info) {
      return "Path" + std::to_string(info.index) + (info.param.safe ? "Accepted" : "Refused");
    });

TEST(PythonInitFileTest, OnlyTheExactMarkerName) {
  EXPECT_TRUE(is_python_init_file("pkg/__init__.py"));
  EXPECT_TRUE(is_python_init_file("__init__.py"));
  EXPECT_FALSE(is_python_init_file("pkg/__INIT__.py"));
  EXPECT_FALSE(is_python_init_file("pkg/__init__.pyi"));
  EXPECT_FALSE(is_python_init_file("build/__init__.py"));
}

PlanFile create_file(std::string path, std::string content) {
  PlanFile f{std::move(path), std::move(content), "", std::nullopt};
  f.content_hash = core::sha256_label(f.content);
  return f;
}

PlanFile modify_file(std::string path, std::string content) {
  PlanFile f = create_file(std::move(path), std::move(content));
  f.original_content_hash = core::sha256_label("old");
  return f;
}

constexpr const char* kBadPlan = "เส้นทาง/hash/ประเภทแผน Apply ไม่ถูกต้อง";
// What the path rule says after the file it refused.
constexpr const char* kHiddenRule = "ไฟล์หรือโฟลเดอร์ที่ขึ้นต้นด้วยจุด แผนเขียนได้เฉพาะ .gitignore";
constexpr const char* kKindRule =
    "ชนิดไฟล์นี้ (ดูจากนามสกุล) แผนยังเขียนไม่ได้ · แผนเขียนได้เฉพาะไฟล์ .h .rs .js .ts .md .py .cc .hh .css .mjs .cjs "
    ".tsx .mts .cts .svg .txt .sql .pyi .cpp .cxx .hpp .hxx .toml .html .json .java และ .gitignore";

// The refusal of a plan whose file `path` breaks the path rule: the message's own words, the file,
// and what the rule asks.
std::string refused_path(const std::string& path, const std::string& rule) {
  return std::string(kBadPlan) + " · \"" + path + "\" · " + rule;
}
constexpr const char* kTooLarge = "แผน Apply เกินขนาด ไม่มีเนื้อหาถูกตัด";
constexpr const char* kFileFolder = "ไฟล์กับโฟลเดอร์ในแผนขัดกัน";
constexpr const char* kImportNewOnly = "ต้นร่างนำเข้าได้เฉพาะไฟล์ใหม่";

enum class Check { kApply, kImport };

struct PlanCase {
  std::string name;
  Check check;
  std::vector<PlanFile> files;
  std::string message;  // empty: accepted
};

// Keeps test listings short and free of raw bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << (c.name); }

class PlanLimitsTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanLimitsTest, RefusesWithTheFirstFailure) {
  const auto& c = GetParam();
  auto result = c.check == Check::kApply ? validate_apply_plan(c.files) : validate_import_plan(c.files);
  if (c.message.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, c.message);
  EXPECT_TRUE(result.error().rolled_back);
  EXPECT_FALSE(result.error().recovery_required);
}

// Large plans are built inside their test, not in the case table: every test process builds the table.
// Two files whose paths and contents add up to `total` bytes.
std::vector<PlanFile> plan_of_total(std::size_t total) {
  const std::string a = "a.txt", b = "b.txt";
  const std::size_t content = total - a.size() - b.size();
  return {create_file(a, std::string(content / 2, 'x')),
          create_file(b, std::string(content - content / 2, 'y'))};
}

PlanFile with_hash(PlanFile f, std::string hash) {
  f.content_hash = std::move(hash);
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanLimitsTest,
    ::testing::Values(
        PlanCase{"Empty", Check::kApply, {}, "จำนวนไฟล์สำหรับ Apply ไม่ถูกต้อง"},
        PlanCase{"EmptyImport", Check::kImport, {}, "จำนวนไฟล์สำหรับ Apply ไม่ถูกต้อง"},
        PlanCase{
            "CreatePlan", Check::kApply, {create_file("src/a.rs", "x"), create_file("src/b.rs", "y")}, ""},
        PlanCase{"ModifyPlan", Check::kApply, {modify_file("src/a.rs", "x"), modify_file("b.md", "y")}, ""},
        PlanCase{"UnsafePath",
                 Check::kApply,
                 {create_file("src/.env", "x")},
                 refused_path("src/.env", kHiddenRule)},
        PlanCase{
            "DuplicatePath", Check::kApply, {create_file("a.rs", "x"), create_file("a.rs", "y")}, kBadPlan},
        // Names that one file system folds together and a reader cannot tell apart.
        PlanCase{"CaseOnly",
                 Check::kApply,
                 {create_file("src/A.rs", "x"), create_file("src/a.rs", "y")},
                 kBadPlan},
        PlanCase{"ComposedAndDecomposed",
                 Check::kApply,
                 {modify_file("caf\u00E9.md", "x"), modify_file("cafe\u0301.md", "y")},
                 kBadPlan},
        PlanCase{"FullWidthLetters",
                 Check::kApply,
                 {create_file("\uFF21.md", "x"), create_file("a.md", "y")},
                 kBadPlan},
        PlanCase{
            "KelvinSign", Check::kApply, {create_file("\u212A.md", "x"), create_file("k.md", "y")}, kBadPlan},
        PlanCase{"FullWidthFolder",
                 Check::kImport,
                 {create_file("\uFF53rc/a.md", "x"), create_file("src/a.md", "y")},
                 kBadPlan},
        PlanCase{"FileAndFolderByCase",
                 Check::kApply,
                 {create_file("Notes.md", "x"), create_file("notes.md/x.md", "y")},
                 kFileFolder},
        PlanCase{"ZeroByte", Check::kApply, {create_file("a.rs", std::string("a\0b", 3))}, kBadPlan},
        PlanCase{"ZeroByteImport", Check::kImport, {create_file("a.rs", std::string("\0", 1))}, kBadPlan},
        PlanCase{"EmptyInitInCreatePlan", Check::kApply, {create_file("pkg/__init__.py", "")}, ""},
        PlanCase{"EmptyInitInModifyPlan", Check::kApply, {modify_file("pkg/__init__.py", "")}, kBadPlan},
        PlanCase{"EmptyOtherFileInCreatePlan", Check::kApply, {create_file("pkg/util.py", "")}, kBadPlan},
        PlanCase{"EmptyFileInImport", Check::kImport, {create_file("README.md", "")}, ""},
        PlanCase{"WrongContentHash",
                 Check::kApply,
                 {with_hash(create_file("a.rs", "x"), core::sha256_label("y"))},
                 kBadPlan},
        PlanCase{"UpperCaseHash",
                 Check::kApply,
                 {with_hash(
                     create_file("a.rs", "x"), "sha256:" +
                                                   [] {
                                                     std::string hex = core::sha256_hex("x");
                                                     for (char& ch : hex)
                                                       ch = static_cast<char>(
                                                           std::toupper(static_cast<unsigned char>(ch)));
                                                     return hex;
                                                   }())},
                 kBadPlan},
        PlanCase{"CreateThenModify",
                 Check::kApply,
                 {create_file("a.rs", "x"), modify_file("b.rs", "y")},
                 kBadPlan},
        PlanCase{"ModifyThenCreate",
                 Check::kApply,
                 {modify_file("a.rs", "x"), create_file("b.rs", "y")},
                 kBadPlan},
        // The running total is checked file by file: an oversized first file fails before a bad later path.
        PlanCase{"SizeFailsBeforeALaterBadPath",
                 Check::kApply,
                 {create_file("a.txt", std::string(kPlanByteLimit, 'x')), create_file("b.env", "y")},
                 kTooLarge},
        PlanCase{"FileAndFolder",
                 Check::kApply,
                 {create_file("notes.md", "x"), create_file("notes.md/x.md", "y")},
                 kFileFolder},
        PlanCase{"FolderThenFile",
                 Check::kApply,
                 {create_file("a.md/b.md/c.md", "x"), create_file("a.md", "y")},
                 kFileFolder},
        PlanCase{"SharedFolderIsFine",
                 Check::kApply,
                 {create_file("a/b.md", "x"), create_file("a/c.md", "y")},
                 ""},
        PlanCase{"ImportWithOriginalHash",
                 Check::kImport,
                 {create_file("a.md", "x"), modify_file("b.md", "y")},
                 kImportNewOnly},
        // The import refusal wins even when an earlier file would fail a later check.
        PlanCase{"ImportWithOriginalHashAndBadPath",
                 Check::kImport,
                 {create_file("bad/.env", "x"), modify_file("b.md", "y")},
                 kImportNewOnly}),
    [](const auto& info) { return info.param.name; });

// A plan refused for the path of a file it writes names the file and the rule after the message's own
// words; refused for its kind, it also names every kind a plan may write. A name holding characters
// that would not be seen shows them written out.
TEST(PlanPathRefusalTest, NamesTheFileAndTheRuleThatRefusedIt) {
  const struct {
    std::string path;
    std::string shown;
    PathRule rule;
    std::string words;
  } cases[] = {
      {"Makefile", "Makefile", PathRule::kFileKind, kKindRule},
      {"config.yaml", "config.yaml", PathRule::kFileKind, kKindRule},
      {"scripts/deploy.sh", "scripts/deploy.sh", PathRule::kFileKind, kKindRule},
      {"src/a.tar.gz", "src/a.tar.gz", PathRule::kFileKind, kKindRule},
      {"pkg.d/readme", "pkg.d/readme", PathRule::kFileKind, kKindRule},
      {"src/.env", "src/.env", PathRule::kHidden, kHiddenRule},
      {"dist/app.js", "dist/app.js", PathRule::kGeneratedFolder,
       "dist, build, target, vendor และ node_modules เป็นที่ของสิ่งที่เครื่องมือสร้างเอง แผนจึงไม่เขียนในชื่อเหล่านี้"},
      {"Build.rs", "Build.rs", PathRule::kBuildScript,
       "build.rs ที่โฟลเดอร์หลักเป็น build script ที่ Cargo รันทุกครั้งที่ build แผนจึงไม่เขียน"},
      {"src/aux.txt", "src/aux.txt", PathRule::kDeviceName,
       "ชื่อนี้เป็นชื่ออุปกรณ์ที่ Windows สงวนไว้ (con, prn, aux, nul, com1–com9, lpt1–lpt9) "
       "ใช้เป็นชื่อไฟล์ไม่ได้ไม่ว่าจะมีนามสกุลอะไร"},
      {"src/a.rs ", "src/a.rs ", PathRule::kTrailing, "ชื่อที่ลงท้ายด้วยจุดหรือช่องว่างใช้ไม่ได้"},
      {"../a.rs", "../a.rs", PathRule::kComponent, "เส้นทางมีส่วนที่ว่าง หรือเป็น . หรือ .."},
      {"src/\u202Eb.rs", "src/\\u{202E}b.rs", PathRule::kCharacters,
       "ชื่อมีอักขระที่ใช้ไม่ได้ (< > \" * : ? \\ | อักขระควบคุม อักขระที่มองไม่เห็น หรือไม่ใช่ UTF-8)"},
      {"a\tb.rs", "a\\u{0009}b.rs", PathRule::kCharacters,
       "ชื่อมีอักขระที่ใช้ไม่ได้ (< > \" * : ? \\ | อักขระควบคุม อักขระที่มองไม่เห็น หรือไม่ใช่ UTF-8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(path_refused_by(c.path), c.rule);
    auto refused =
        validate_apply_plan(std::vector<PlanFile>{create_file("app.py", "x"), create_file(c.path, "y")});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, refused_path(c.shown, c.words));
  }
  EXPECT_EQ(path_refused_by("src/app.py"), std::nullopt);
  EXPECT_EQ(path_refused_by("src/.gitignore"), std::nullopt);
}

TEST(PlanLimitsSizeTest, PathsAndContentsTogetherAreBounded) {
  EXPECT_TRUE(validate_apply_plan(plan_of_total(kPlanByteLimit)).has_value());
  auto over = validate_apply_plan(plan_of_total(kPlanByteLimit + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, kTooLarge);
  // The running total is checked file by file: an oversized first file fails before a bad later path.
  const std::vector<PlanFile> first_too_large = {create_file("a.txt", std::string(kPlanByteLimit, 'x')),
                                                 create_file("b.env", "y")};
  auto early = validate_apply_plan(first_too_large);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message, kTooLarge);
}

}  // namespace
}  // namespace kovra::runtime
