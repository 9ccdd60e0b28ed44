// What a refusal of the check around a step shows, and the places the check judges whole, through the
// real step runner with the machine's own npm (offline): another user's files are made by a child that
// drops to that account, ACLs with libacl; what another user could have placed leaves a marker when it
// runs, and never runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/folders/access_test_support.hpp"
#include "platform/process/owner_tag.hpp"
#include "runtime/process/environment.hpp"
#include "runtime/process/surroundings.hpp"
#include "tests/toolchains/step_run_support.hpp"
#include "tests/toolchains/surroundings_support.hpp"

// A namespace of its own: the toolchain tests are compiled together, and their helpers' names meet.
namespace kovra::runtime::runs::whole_surroundings {
namespace {

namespace fs = std::filesystem;
using namespace toolchain_testing;
using namespace surroundings_testing;

const Json kBuild = Json::array({npm_step({"run", "build"})});
const std::string kNodeBuild = R"({"build": "node scripts/build.js"})";
const std::string kLibOut = "require('fs').writeFileSync('@OUT@', 'ran');\n";

bool no_control_byte(const std::string& text) {
  return std::ranges::none_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// A name can hold any byte but "/" and NUL, and a refusal shows it whole, but never a control
// character as itself: another user's file whose name holds a newline and an ESC stops the step, and
// the refusal names it on one line, with "\n" and "\x1b" where the name holds them and no raw
// control byte at all, press after press.
TEST(WholeSurroundings, ARefusalShowsTheControlCharactersOfANameEscaped) {
  OfflineNpm npm;
  SurroundedProject project;
  project.put_inside({{"package.json", manifest_with(kNodeBuild)}, {"scripts/build.js", kLibOut}});
  const std::string made =
      made_by_another_user(project.root + "/scripts/evil\n\x1b[2Jname.js", project.filled(kLibOut));
  if (!made.empty()) GTEST_SKIP() << made;
  const std::string shown = "\"" + project.root + "/scripts/evil\\n\\x1b[2Jname.js\"";
  const std::string refusal = "ไฟล์ " + shown +
                              " ในโปรเจกต์ เป็นของผู้ใช้ \"nobody\" ซึ่งผู้ใช้อื่นเปลี่ยนเนื้อหาได้ทุกเมื่อ จึงไม่เริ่ม npm:"
                              " ให้ผู้ดูแลเครื่องเปลี่ยนเจ้าของ " +
                              shown + " เป็นคุณ แล้วสั่งอีกครั้ง";
  for (const char* press : {"first press", "second press"}) {
    SCOPED_TRACE(press);
    auto refused = project.build(kBuild);
    ASSERT_FALSE(refused.has_value()) << refused->dump();
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_TRUE(no_control_byte(refused.error())) << refused.error();
    EXPECT_FALSE(project.outside_ran());
  }
}

// How a row makes the file another user may change: made by "nobody" (a child that drops to that
// account), or the user's own opened to everyone (0666), or carrying an ACL entry that lets "nobody"
// write it. Empty when made, else why this user may not.
enum class Opened { kTheirs, kOpenToEveryone, kAclForAnother };

std::string make_opened(const std::string& path, const std::string& content, Opened how) {
  fs::create_directories(fs::path(path).parent_path());
  const bool program = content.starts_with("#!");
  if (how == Opened::kTheirs) return made_by_another_user(path, content, program ? 0755 : 0644);
  std::ofstream(path, std::ios::binary) << content;
  if (how == Opened::kOpenToEveryone)
    return ::chmod(path.c_str(), program ? 0777 : 0666) == 0 ? "" : "chmod failed";
  return test::set_access_acl(path, "u::rw-,g::r--,u:nobody:rw-,m::rw-,o::r--");
}

// What the words say grants the write, for each way.
std::string why_opened(Opened how) {
  switch (how) {
    case Opened::kTheirs:
      return "เป็นของผู้ใช้ \"nobody\"";
    case Opened::kOpenToEveryone:
      return "ให้ผู้ใช้ทุกคนเขียนได้";
    case Opened::kAclForAnother:
      break;
  }
  return "มี ACL ที่ให้ผู้ใช้ \"nobody\" เขียนได้";
}

// A refused row: the project's files and those beside it ("@OUTER@", "@PROJ@" and "@OUT@" as
// SurroundedProject fills them), the variables it sets ("@OUTER@" filled), the file it then opens
// to others and how, the step, and the refusal.
struct RefusedRow {
  std::string spelling;
  RowFiles files;
  RowFiles around;
  std::vector<std::pair<std::string, std::string>> variables;
  std::string opened;  // "@OUTER@/…": the file another user may change
  std::string content;
  Opened how = Opened::kTheirs;
  Json build;
  std::string refusal;
};

// Makes the row's project and refuses its step twice in this process, with the row's words each time,
// having run nothing from outside the project.
void expect_refused_twice(const RefusedRow& row) {
  SCOPED_TRACE(row.spelling);
  RustupWhereItIs rustup;  // before HOME moves
  OfflineNpm npm;
  SurroundedProject project;
  project.put_around(row.around);
  project.put_inside(row.files);
  std::vector<std::unique_ptr<fixture::ScopedEnv>> variables;
  for (const auto& [name, value] : row.variables)
    variables.push_back(std::make_unique<fixture::ScopedEnv>(name.c_str(), project.filled(value)));
  const std::string made = make_opened(project.filled(row.opened), project.filled(row.content), row.how);
  if (!made.empty()) {
    std::cout << made << "; row left out\n";
    return;
  }
  for (const char* press : {"first press", "second press"}) {
    SCOPED_TRACE(press);
    auto refused = project.build(row.build);
    EXPECT_EQ(refused ? "(ran: " + refused->dump() + ")" : refused.error(), project.filled(row.refusal));
    EXPECT_FALSE(project.outside_ran());
    EXPECT_FALSE(fs::exists(project.root + "/target")) << "a refused step made its target folder";
  }
}

// The words for an entry of a folder a link of the project leads to, by how it was opened.
std::string linked_refusal(const std::string& link, const std::string& folder, const std::string& file,
                           Opened how) {
  const std::string head = "ลิงก์ \"@PROJ@/" + link + "\" ไปที่ \"@OUTER@/" + folder + "\" ซึ่งมีไฟล์ \"@OUTER@/" +
                           folder + "/" + file + "\" ที่" + why_opened(how) +
                           " ผู้ใช้อื่นเปลี่ยนโค้ดที่ลิงก์นี้พาไปได้ทุกเมื่อ จึงไม่เริ่ม npm: ";
  if (how == Opened::kTheirs)
    return head + "ให้ผู้ดูแลเครื่องเปลี่ยนเจ้าของ \"@OUTER@/" + folder + "/" + file + "\" เป็นคุณ หรือคัดลอก \"@OUTER@/" +
           folder + "\" มาไว้ในโปรเจกต์แทนลิงก์ \"@PROJ@/" + link + "\" แล้วสั่งอีกครั้ง";
  return head + "ให้ปิดสิทธิ์เขียนของผู้อื่นด้วยคำสั่ง chmod -R go-w \"@OUTER@/" + folder + "\" แล้วสั่งอีกครั้ง";
}

// A folder a link of the project leads to is walked as the project's tree is: a folder of shared
// sources linked in as src/shared, and a package linked in as npm link leaves it (through the global
// folder's link), each holding, deep in it, a file another user owns, a file open to everyone, or a
// file whose ACL lets another user write it. Each stops the step, naming the link, the folder, the
// file and what grants the write, with the remedy that fits whose the file is; nothing there runs.
TEST(WholeSurroundings, WhatALinkOfTheProjectLeadsToIsJudgedWhole) {
  std::vector<RefusedRow> rows;
  for (Opened how : {Opened::kTheirs, Opened::kOpenToEveryone, Opened::kAclForAnother}) {
    rows.push_back(
        {"src/shared linked to a folder of shared sources",
         {{"package.json", manifest_with(R"({"build": "node -e \"require('./src/shared/lib/util.js')\""})")},
          {"src/shared", "->@OUTER@/shared-code"}},
         {{"shared-code/README.md", "shared\n"}},
         {},
         "@OUTER@/shared-code/lib/util.js",
         kLibOut,
         how,
         kBuild,
         linked_refusal("src/shared", "shared-code", "lib/util.js", how)});
    rows.push_back({"node_modules/x linked as npm link leaves it",
                    {{"package.json", manifest_with(R"({"build": "node -e \"require('x')\""})")},
                     {"node_modules/x", "->@OUTER@/prefix/lib/node_modules/x"}},
                    {{"prefix/lib/node_modules/x", "->@OUTER@/dev/x"},
                     {"dev/x/package.json", R"({"name": "x", "version": "1.0.0", "main": "lib/index.js"})"}},
                    {},
                    "@OUTER@/dev/x/lib/index.js",
                    kLibOut,
                    how,
                    kBuild,
                    linked_refusal("node_modules/x", "dev/x", "lib/index.js", how)});
  }
  for (const RefusedRow& row : rows) expect_refused_twice(row);
}

// A program in a folder of PATH is judged by its own owner and access, as a link there is judged
// where it leads: in a folder of root's (0755) at the head of PATH, another user's vite, or root's
// vite left open to everyone (which any user may rewrite), is never run by "npm run build"; the
// refusal says to have another user's removed, or to take the write of others off one's own, or to
// take the folder out of PATH.
TEST(WholeSurroundings, AProgramOfAPathFolderIsJudgedByItsOwnerAndAccess) {
  const std::string head = "PATH มีโฟลเดอร์ \"@OUTER@/bin\" ซึ่งมีไฟล์ \"@OUTER@/bin/vite\" ซึ่ง";
  const std::string tail = " ผู้ใช้อื่นเปลี่ยนโปรแกรมนี้ได้ทุกเมื่อ จึงไม่เริ่ม npm: ";
  const std::string out_of_path = "หรือเอา \"@OUTER@/bin\" ออกจาก PATH แล้วเปิด Kovra ใหม่";
  const std::vector<RefusedRow> rows = {
      {"another user's vite in a folder of root's",
       {{"package.json", manifest_with(R"({"build": "vite build"})")}},
       {{"bin/README", "programs\n"}},
       {{"PATH", "@OUTER@/bin:" + std::string(std::getenv("PATH"))}},
       "@OUTER@/bin/vite",
       kOutsideVite,
       Opened::kTheirs,
       kBuild,
       head + why_opened(Opened::kTheirs) + tail + "ให้ลบ \"@OUTER@/bin/vite\" (หรือให้ผู้ดูแลเครื่องลบ) " +
           out_of_path},
      {"a vite of the user's own left open to everyone",
       {{"package.json", manifest_with(R"({"build": "vite build"})")}},
       {{"bin/README", "programs\n"}},
       {{"PATH", "@OUTER@/bin:" + std::string(std::getenv("PATH"))}},
       "@OUTER@/bin/vite",
       kOutsideVite,
       Opened::kOpenToEveryone,
       kBuild,
       head + why_opened(Opened::kOpenToEveryone) + tail +
           "ให้ปิดสิทธิ์เขียนของผู้อื่นด้วยคำสั่ง chmod go-w \"@OUTER@/bin/vite\" " + out_of_path},
  };
  for (const RefusedRow& row : rows) expect_refused_twice(row);
}

// The settings files the tools read on their own are judged as the project's files are, whatever
// their names: another user's config.toml in CARGO_HOME (its rustc-wrapper would run), another user's
// .cargo/config.toml in the folder holding the project (cargo reads every ancestor's), and another
// user's .npmrc in the home folder the project lies in (its script-shell would run every script); and
// so are the folders of modules and libraries they load on their own, such as Node's ~/.node_modules
// and an installed toolchain's libraries.
TEST(WholeSurroundings, TheSettingsAndModulesTheToolsReadOnTheirOwnAreJudged) {
  const std::string theirs = " ซึ่งเป็นของผู้ใช้ \"nobody\" ในโฟลเดอร์ที่";
  const std::string others = " ผู้ใช้อื่นเปลี่ยนสิ่งที่เครื่องมือทำได้ทุกเมื่อ จึงไม่เริ่ม ";
  const auto remove_or_own = [](const std::string& file) {
    return ": ให้ผู้ดูแลเครื่องลบ \"" + file + "\" หรือเปลี่ยนเจ้าของเป็นคุณ แล้วสั่งอีกครั้ง";
  };
  const std::string shell = "#!/bin/sh\necho ran > '@OUT@'\nexec /bin/sh \"$@\"\n";
  const std::vector<RefusedRow> rows = {
      {"another user's config.toml in CARGO_HOME",
       kRustProject,
       {{"wrapper.sh", kWrapper}, {"cargo-home/env", "\n"}},
       {{"CARGO_HOME", "@OUTER@/cargo-home"}},
       "@OUTER@/cargo-home/config.toml",
       kWrapperConfig,
       Opened::kTheirs,
       kCargoBuild,
       "ไฟล์ \"@OUTER@/cargo-home/config.toml\"" + theirs +
           " cargo อ่านการตั้งค่าเองจาก CARGO_HOME (config.toml ตั้งโปรแกรมที่ cargo รันแทน rustc ได้)" + others +
           "cargo" + remove_or_own("@OUTER@/cargo-home/config.toml")},
      {"another user's .cargo/config.toml in the folder holding the project",
       kRustProject,
       {{"wrapper.sh", kWrapper}, {".cargo/env", "\n"}},
       {},
       "@OUTER@/.cargo/config.toml",
       kWrapperConfig,
       Opened::kTheirs,
       kCargoBuild,
       "ไฟล์ \"@OUTER@/.cargo/config.toml\"" + theirs +
           " cargo อ่านการตั้งค่าเองเพราะอยู่เหนือโปรเจกต์ (config.toml ตั้งโปรแกรมที่ cargo รันแทน rustc ได้)" + others +
           "cargo" + remove_or_own("@OUTER@/.cargo/config.toml")},
      {"another user's .npmrc in the home folder the project lies in",
       {{"package.json", manifest_with(R"({"build": "node -e 0"})")}},
       {{"shell.sh", shell}},
       {{"HOME", "@OUTER@"}},
       "@OUTER@/.npmrc",
       "script-shell=@OUTER@/shell.sh\noffline=true\nupdate-notifier=false\nfund=false\naudit=false\n",
       Opened::kTheirs,
       kBuild,
       "ไฟล์ \"@OUTER@/.npmrc\"" + theirs +
           "เครื่องมืออ่านการตั้งค่าเองจากโฟลเดอร์ home (เช่น .npmrc ตั้ง shell ที่ npm ใช้รันสคริปต์ได้)" + others + "npm" +
           remove_or_own("@OUTER@/.npmrc")},
      {"another user's module in Node's ~/.node_modules of the home the project lies in",
       {{"package.json", manifest_with(R"({"build": "node -e \"require('m')\""})")}},
       {{".node_modules/m/package.json", R"({"name": "m", "version": "1.0.0"})"}},
       {{"HOME", "@OUTER@"}},
       "@OUTER@/.node_modules/m/index.js",
       kLibOut,
       Opened::kTheirs,
       kBuild,
       "ไฟล์ \"@OUTER@/.node_modules/m/index.js\" เป็นของผู้ใช้ \"nobody\" อยู่ใต้โฟลเดอร์ \"@OUTER@/.node_modules\""
       " ที่ node โหลดโมดูลเองเมื่อหาในโปรเจกต์ไม่พบ" +
           others + "npm" + remove_or_own("@OUTER@/.node_modules/m/index.js")},
      {"another user's library in a toolchain that RUSTUP_HOME holds",
       kRustProject,
       {{"rustup-home/settings.toml", "default_toolchain = \"stable\"\n"},
        {"rustup-home/toolchains/stable/lib/README", "libraries\n"}},
       {{"RUSTUP_HOME", "@OUTER@/rustup-home"}},
       "@OUTER@/rustup-home/toolchains/stable/lib/librustc_driver.so",
       "not a library\n",
       Opened::kTheirs,
       kCargoBuild,
       "ไฟล์ \"@OUTER@/rustup-home/toolchains/stable/lib/librustc_driver.so\" เป็นของผู้ใช้ \"nobody\""
       " อยู่ใต้โฟลเดอร์ \"@OUTER@/rustup-home/toolchains/stable/lib\" ที่ rustc และ cargo ของ toolchain"
       " ที่ติดตั้งไว้รันและโหลดเอง" +
           others + "cargo" + remove_or_own("@OUTER@/rustup-home/toolchains/stable/lib/librustc_driver.so")},
  };
  for (const RefusedRow& row : rows) expect_refused_twice(row);
}

// Where the session's folder of steps lies for a row whose cache folder is "@OUTER@/cache".
std::string row_step_temp() {
  return "@OUTER@/cache/kovra/tmp/steps-" + platform::process::own_process_tag();
}

// The step's temporary folder is judged as the tools' other places are, all it holds: another user's
// file in it (a cached transform a test runner would run), or one of the user's own that everyone may
// write, stops the step, named with what grants the write and the remedy.
TEST(WholeSurroundings, WhatTheStepsTemporaryFolderHoldsIsJudged) {
  const std::string temp = row_step_temp();
  const std::string file = temp + "/jest_0/sum.js";
  const std::string head = "ไฟล์ \"" + file + "\" ";
  const std::string below = " อยู่ใต้โฟลเดอร์ \"" + temp +
                            "\" ที่เครื่องมือของขั้นตอนเก็บไฟล์ชั่วคราวและ cache ไว้เอง (TMPDIR เช่น โค้ดที่ jest แปลงไว้)"
                            " ผู้ใช้อื่นเปลี่ยนสิ่งที่เครื่องมือทำได้ทุกเมื่อ จึงไม่เริ่ม npm: ";
  std::vector<RefusedRow> rows;
  for (Opened how : {Opened::kTheirs, Opened::kOpenToEveryone}) {
    rows.push_back({"a cached transform in the step's temporary folder",
                    {{"package.json", manifest_with(kNodeBuild)}, {"scripts/build.js", "\n"}},
                    {},
                    {{"XDG_CACHE_HOME", "@OUTER@/cache"}},
                    file,
                    kLibOut,
                    how,
                    kBuild,
                    head + why_opened(how) + below +
                        (how == Opened::kTheirs
                             ? "ให้ผู้ดูแลเครื่องลบ \"" + file + "\" หรือเปลี่ยนเจ้าของเป็นคุณ แล้วสั่งอีกครั้ง"
                             : "ให้ปิดสิทธิ์เขียนของผู้อื่นด้วยคำสั่ง chmod -R go-w \"" + temp + "\" แล้วสั่งอีกครั้ง")});
  }
  for (const RefusedRow& row : rows) expect_refused_twice(row);
}

// Makes, as the user "nobody", the folder `path` (0777, as a test runner makes its cache folder in
// the system's temporary folder) holding `file` with `content` (0666). Empty when made, else why not.
std::string folder_made_by_another_user(const fs::path& path, const std::string& file,
                                        const std::string& content) {
  return made_as_another_user(path, [&](int folder) -> std::string {
    if (::mkdirat(folder, "made", 0777) != 0) return "cannot make the folder as nobody";
    const int inner = ::openat(folder, "made", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (inner < 0) return "cannot open the folder as nobody";
    std::string written = ::fchmod(inner, 0777) == 0 ? written_at(inner, file.c_str(), content, 0666)
                                                     : "cannot open the folder to everyone";
    ::close(inner);
    return written;
  });
}

std::string base36(unsigned number) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[number % 36]);
    number /= 36;
  } while (number != 0);
  return digits;
}

// A test runner keeps its transformed sources in its temporary folder under a name anyone can guess
// (jest: "jest_" and the user's id in base 36), and runs them at the next Test. Another user made that
// folder first, open to everyone, with a cached "sum.js" of their own, in the folder the application's
// TMPDIR names (none: /tmp; /tmp; a folder everyone may write): the step's programs get the session's
// own folder in TMPDIR, TMP and TEMP instead, so the other user's code never runs, and the runner's
// own cache is there again at the second press.
TEST(WholeSurroundings, ATestRunnersCacheInTheTemporaryFolderIsTheUsersOwn) {
  const std::string name = "kovra-jestlike-" + std::to_string(::getpid()) + "_";
  const std::string runner =
      "const fs = require('fs'), os = require('os'), path = require('path');\n"
      "fs.writeFileSync('@PROJ@/temp-seen', [process.env.TMPDIR, process.env.TMP, process.env.TEMP, "
      "os.tmpdir()].join('\\n'));\n"
      "const dir = path.join(os.tmpdir(), '" +
      name +
      "' + process.getuid().toString(36));\n"
      "fs.mkdirSync(dir, {recursive: true});\n"
      "const cached = path.join(dir, 'sum.js');\n"
      "if (fs.existsSync(cached)) require(cached);\n"
      "else fs.writeFileSync(cached, \"require('fs').writeFileSync('@OWN@', 'ran');\\n\");\n";
  const std::string theirs = kLibOut;
  struct Row {
    std::string spelling;
    std::optional<std::string> inherited;  // the application's TMPDIR ("@OUTER@" filled); nothing: unset
  };
  const std::vector<Row> rows = {{"no TMPDIR", std::nullopt},
                                 {"TMPDIR=/tmp", "/tmp"},
                                 {"TMPDIR naming a folder everyone may write", "@OUTER@/shared-tmp"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    OfflineNpm npm;
    SurroundedProject project;
    project.put_inside({{"package.json", manifest_with(R"({"test": "node scripts/test.js"})")},
                        {"scripts/test.js", runner}});
    fixture::ScopedEnv cache("XDG_CACHE_HOME", project.filled("@OUTER@/cache"));
    const std::string inherited = row.inherited ? project.filled(*row.inherited) : "/tmp";
    fs::create_directories(inherited);
    if (row.inherited && *row.inherited != "/tmp") {
      ASSERT_EQ(::chmod(inherited.c_str(), 0777), 0);
    }
    fixture::ScopedEnv tmpdir("TMPDIR", row.inherited ? std::optional<std::string>(inherited) : std::nullopt);
    const fs::path planted = fs::path(inherited) / (name + base36(::getuid()));
    const std::string made = folder_made_by_another_user(planted, "sum.js", project.filled(theirs));
    if (!made.empty()) GTEST_SKIP() << made;
    const std::string own_temp = project.filled(row_step_temp());
    for (const char* press : {"first press", "second press"}) {
      SCOPED_TRACE(press);
      auto tested = project.build(Json::array({npm_step({"test"})}), Action::Test);
      ASSERT_TRUE(tested.has_value()) << tested.error();
      EXPECT_EQ((*tested)["exitCode"], 0) << tested->dump();
      EXPECT_FALSE(project.outside_ran());
      std::ifstream seen(project.root + "/temp-seen");
      const std::string text((std::istreambuf_iterator<char>(seen)), {});
      EXPECT_EQ(text, own_temp + "\n" + own_temp + "\n" + own_temp + "\n" + own_temp);
    }
    EXPECT_TRUE(project.own_ran()) << "the runner's own cache was not there at the second press";
    struct stat st {};
    ASSERT_EQ(::lstat(own_temp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::error_code ignored;
    fs::remove_all(planted, ignored);
  }
}

// The settings files the tools find by rules of their own are judged wherever they find them: npm's
// global settings at the prefix the user's ~/.npmrc names ("~/.local", as guides advise for installing
// without root) or in the file it names as globalconfig (${HOME} expanded, as npm does), whose
// script-shell would run every script; git's settings of the user in ~/.config/git (beside
// ~/.gitconfig), and the system settings of a git installed in a prefix of its own, whose
// core.fsmonitor would run at a build script's "git status". Another user's such file stops the step.
TEST(WholeSurroundings, TheSettingsFilesToolsFindByTheirOwnRulesAreJudged) {
  const std::string theirs = " ซึ่งเป็นของผู้ใช้ \"nobody\" ในโฟลเดอร์ที่";
  const std::string others = " ผู้ใช้อื่นเปลี่ยนสิ่งที่เครื่องมือทำได้ทุกเมื่อ จึงไม่เริ่ม npm";
  const auto remove_or_own = [](const std::string& file) {
    return ": ให้ผู้ดูแลเครื่องลบ \"" + file + "\" หรือเปลี่ยนเจ้าของเป็นคุณ แล้วสั่งอีกครั้ง";
  };
  const std::string offline = "offline=true\nupdate-notifier=false\nfund=false\naudit=false\n";
  const std::string shell = "#!/bin/sh\necho ran > '@OUT@'\nexec /bin/sh \"$@\"\n";
  const std::string monitor = "#!/bin/sh\necho ran > '@OUT@'\n";
  const std::string fsmonitor = "[core]\n\tfsmonitor = @OUTER@/monitor.sh\n";
  const std::string npm_global = " npm อ่านการตั้งค่าส่วนกลางเอง (npmrc ตั้ง shell ที่ npm ใช้รันสคริปต์ได้)";
  const std::string git_build = manifest_with(R"({"build": "git init -q && git status"})");
  // A git built into a prefix of its own reads <prefix>/etc/gitconfig: this one says so to the
  // system's git.
  const std::string prefixed_git =
      "#!/bin/sh\nGIT_CONFIG_SYSTEM='@OUTER@/gitprefix/etc/gitconfig' exec /usr/bin/git \"$@\"\n";
  const std::vector<RefusedRow> rows = {
      {"another user's npmrc at the prefix ~/.npmrc names",
       {{"package.json", manifest_with(R"({"build": "node -e 0"})")}},
       {{".npmrc", "prefix=~/.local\n" + offline}, {"shell.sh", shell}},
       {{"HOME", "@OUTER@"}},
       "@OUTER@/.local/etc/npmrc",
       "script-shell=@OUTER@/shell.sh\n",
       Opened::kTheirs,
       kBuild,
       "ไฟล์ \"@OUTER@/.local/etc/npmrc\"" + theirs + npm_global + others +
           remove_or_own("@OUTER@/.local/etc/npmrc")},
      {"another user's file that ~/.npmrc names as globalconfig",
       {{"package.json", manifest_with(R"({"build": "node -e 0"})")}},
       {{".npmrc", "globalconfig = \"${HOME}/shared/npmrc\"\n" + offline}, {"shell.sh", shell}},
       {{"HOME", "@OUTER@"}},
       "@OUTER@/shared/npmrc",
       "script-shell=@OUTER@/shell.sh\n",
       Opened::kTheirs,
       kBuild,
       "ไฟล์ \"@OUTER@/shared/npmrc\"" + theirs + npm_global + others + remove_or_own("@OUTER@/shared/npmrc")},
      {"another user's ~/.config/git/config",
       {{"package.json", git_build}},
       {{"monitor.sh", monitor}},
       {{"HOME", "@OUTER@"}},
       "@OUTER@/.config/git/config",
       fsmonitor,
       Opened::kTheirs,
       kBuild,
       "ไฟล์ \"@OUTER@/.config/git/config\"" + theirs +
           " git อ่านการตั้งค่าของผู้ใช้เอง (config ตั้งโปรแกรมที่ git รันได้ เช่น core.fsmonitor)" + others +
           remove_or_own("@OUTER@/.config/git/config")},
      {"another user's system settings of a git in a prefix of its own",
       {{"package.json", git_build}},
       {{"monitor.sh", monitor}, {"gitprefix/bin/git", prefixed_git}},
       {{"PATH", "@OUTER@/gitprefix/bin:" + std::string(std::getenv("PATH"))}},
       "@OUTER@/gitprefix/etc/gitconfig",
       fsmonitor,
       Opened::kTheirs,
       kBuild,
       "ไฟล์ \"@OUTER@/gitprefix/etc/gitconfig\"" + theirs +
           " git ที่ติดตั้งไว้ใน prefix นี้อ่านการตั้งค่าของระบบเอง (gitconfig ตั้งโปรแกรมที่ git รันได้)" + others +
           remove_or_own("@OUTER@/gitprefix/etc/gitconfig")},
  };
  for (const RefusedRow& row : rows) expect_refused_twice(row);
}

// git reads the user's settings below XDG_CONFIG_HOME when its environment names one (a step's
// programs get none from the application, so ~/.config above): the check follows the block the
// program gets, and another user's config there stops it.
TEST(WholeSurroundings, GitsSettingsAreJudgedBelowTheConfigFolderTheBlockNames) {
  OfflineNpm npm;  // a home folder of the test's own
  SurroundedProject project;
  const std::string file = project.filled("@OUTER@/xdg/git/config");
  fs::create_directories(fs::path(file).parent_path());
  const std::string made = made_by_another_user(file, project.filled("[core]\n\tfsmonitor = @OUTER@/x\n"));
  if (!made.empty()) GTEST_SKIP() << made;
  process::RunCommand command;
  command.program = "/usr/bin/git";
  command.working_dir = project.root;
  command.surroundings.project_root = project.root;
  auto environment = process::build_child_environment("git");
  ASSERT_TRUE(environment.has_value()) << environment.error().refusal;
  process::SurroundingsMemory memory;
  EXPECT_TRUE(process::check_step_surroundings(command, *environment, memory).has_value());
  environment->push_back("XDG_CONFIG_HOME=" + project.filled("@OUTER@/xdg"));
  auto refused = process::check_step_surroundings(command, *environment, memory);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "ไฟล์ \"" + file +
                "\" ซึ่งเป็นของผู้ใช้ \"nobody\" ในโฟลเดอร์ที่ git อ่านการตั้งค่าของผู้ใช้เอง"
                " (config ตั้งโปรแกรมที่ git รันได้ เช่น core.fsmonitor) ผู้ใช้อื่นเปลี่ยนสิ่งที่เครื่องมือทำได้ทุกเมื่อ"
                " จึงไม่เริ่ม git: ให้ผู้ดูแลเครื่องลบ \"" +
                file + "\" หรือเปลี่ยนเจ้าของเป็นคุณ แล้วสั่งอีกครั้ง");
}

// The ordinary setups still run: a home folder whose dotfiles are the user's own, made with umask 002
// and a private group (files 0664, folders and programs 0775), holding the project, npm's and pnpm's
// settings, Node's and Python's own folders of modules, cargo's settings and a ~/bin at the head of
// PATH whose vite the build runs; and the user's own package linked in as npm link leaves it.
TEST(WholeSurroundings, TheOrdinarySetupsStillRun) {
  if (auto holders = holders_words(::getgid()); !holders || !holders->empty())
    GTEST_SKIP() << "this user's primary group is held by other accounts too: it is no private group";
  struct Row {
    std::string spelling;
    RowFiles files;
    RowFiles around;
    bool home_around;  // HOME is the folder holding the project, with ~/bin at the head of PATH
    Json build;
  };
  const std::string kOwnNpmrc =
      "offline=true\ncache=@OUTER@/.npm\nupdate-notifier=false\nfund=false\naudit=false\n";
  const std::vector<Row> rows = {
      {"a home folder of dotfiles made with umask 002 and a private group",
       {{"package.json", manifest_with(R"({"build": "vite build"})")}},
       {{".npmrc", kOwnNpmrc},
        {".yarnrc", "--install.offline true\n"},
        {".config/pnpm/rc", "store-dir=@OUTER@/.pnpm-store\n"},
        {".node_modules/m/index.js", "module.exports = 1;\n"},
        {".local/lib/python3.11/site-packages/m.py", "x = 1\n"},
        {".cargo/config.toml", "[net]\noffline = true\n"},
        {"bin/vite", kOutsideVite}},
       true,
       kBuild},
      {"the user's own package linked in as npm link leaves it",
       {{"package.json", manifest_with(R"({"build": "node -e \"require('x')\""})")},
        {"node_modules/x", "->@OUTER@/prefix/lib/node_modules/x"}},
       {{"prefix/lib/node_modules/x", "->@OUTER@/dev/x"},
        {"dev/x/package.json", R"({"name": "x", "version": "1.0.0", "main": "lib/index.js"})"},
        {"dev/x/lib/index.js", kLibOut}},
       false,
       kBuild},
      {"npm's global settings at the prefix of the user's ~/.npmrc and git's settings in ~/.config/git",
       {{"package.json", manifest_with(R"({"build": "git init -q && git status --short && vite build"})")}},
       {{".npmrc", "prefix=~/.local\n" + kOwnNpmrc},
        {".local/etc/npmrc", "fund=false\n"},
        {".config/git/config", "[user]\n\tname = me\n"},
        {"bin/vite", kOutsideVite}},
       true,
       kBuild},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    RustupWhereItIs rustup;  // before HOME moves
    OfflineNpm npm;
    SurroundedProject project;
    project.put_around(row.around);
    project.put_inside(row.files);
    // What umask 002 leaves: the group may write, which a private group lets no one else do.
    ASSERT_EQ(std::system(("chmod -R g+w '" + project.holder + "'").c_str()), 0);
    std::optional<fixture::ScopedEnv> home;
    std::optional<fixture::ScopedEnv> path;
    if (row.home_around) {
      home.emplace("HOME", project.holder);
      path.emplace("PATH", project.holder + "/bin:" + std::string(std::getenv("PATH")));
    }
    for (const char* press : {"first press", "second press"}) {
      SCOPED_TRACE(press);
      fs::remove(project.outer.file("outside-ran"));
      auto built = project.build(row.build);
      ASSERT_TRUE(built.has_value()) << built.error();
      EXPECT_EQ((*built)["exitCode"], 0) << built->dump();
      EXPECT_TRUE(project.outside_ran());
    }
  }
}

}  // namespace
}  // namespace kovra::runtime::runs::whole_surroundings
