#include "runtime/kinds/tool_lookup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/private_scratch_test.hpp"
#include "platform/folders/access_test_support.hpp"
#include "platform/folders/folders.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;
using fixture::Folder;
using fixture::ScopedEnv;

TEST(ToolLookup, SearchOrderAndWhatIsPassedOver) {
  Folder machine;
  Folder project;
  const std::string cargo_tool = machine.tool("cargo-home/bin/gpp");
  const std::string home_tool = machine.tool("home/.cargo/bin/gpp");
  const std::string path_tool = machine.tool("usr/bin/gpp");
  machine.tool("later/bin/gpp");
  project.tool("tools/gpp");
  fs::create_directories(machine.file("folder/bin/gpp"));
  machine.write("plain/bin/gpp");  // not executable
  fs::create_directories(machine.file("links"));
  fs::create_symlink(project.file("tools/gpp"), machine.file("links/gpp"));
  fs::create_directories(machine.file("outlinks"));
  fs::create_symlink(machine.file("later/bin/gpp"), machine.file("outlinks/gpp"));

  ScopedEnv cargo("CARGO_HOME", machine.file("cargo-home"));
  ScopedEnv home("HOME", machine.file("home"));
  const std::string path = project.file("tools") + ":" + machine.file("folder/bin") + ":" +
                           machine.file("plain/bin") + ":" + machine.file("links") +
                           ":.:" + machine.file("usr/bin");
  ScopedEnv path_env("PATH", path);
  EXPECT_EQ(find_tool_in_cargo_or_path(project.path(), "gpp").value(), cargo_tool);
  {
    ScopedEnv no_cargo("CARGO_HOME", std::nullopt);
    EXPECT_EQ(find_tool_in_cargo_or_path(project.path(), "gpp").value(), home_tool);
    ScopedEnv no_home("HOME", std::nullopt);
    // Inside the project, a folder, a non-executable file, a link into the project and a relative
    // entry are all passed over.
    EXPECT_EQ(find_tool_in_cargo_or_path(project.path(), "gpp").value(), path_tool);
    EXPECT_EQ(find_tool(project.path(), "gpp").value().name, "");  // found under its own path
    ScopedEnv links_only("PATH", machine.file("outlinks"));
    // A link to a program outside the project is taken: the lookup gives the canonical path of its
    // target, and the link's path as the name it is started under.
    EXPECT_EQ(find_tool_in_cargo_or_path(project.path(), "gpp").value(), machine.file("later/bin/gpp"));
    const FoundTool found = find_tool(project.path(), "gpp").value();
    EXPECT_EQ(found.path, machine.file("later/bin/gpp"));
    EXPECT_EQ(found.name, machine.file("outlinks/gpp"));
  }
  ASSERT_EQ(::chdir(project.file("tools").c_str()), 0);
  ScopedEnv relative_only("PATH", ".");
  ScopedEnv no_cargo("CARGO_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(find_tool_in_cargo_or_path(machine.path(), "gpp").error(),
            "ไม่พบ gpp ในเครื่อง กรุณาติดตั้งเครื่องมือที่โปรเจกต์ต้องใช้แล้วเปิด Desktop ใหม่ "
            "(Kovra ยังไม่ได้ติดตั้งหรือรันให้อัตโนมัติ)");
  ASSERT_EQ(::chdir("/"), 0);
}

// A link kept inside the project could point at a real program during the lookup and at a project
// script when the program starts: a candidate whose folder lies in the project is never taken, and
// the program found is checked once more right before the start.
TEST(ToolLookup, FolderInsideTheProjectAndSwapsAfterTheLookup) {
  Folder machine;
  Folder project;
  const std::string real = machine.tool("usr/bin/node");
  project.tool("evil/node");
  fs::create_directories(project.file("bin"));
  fs::create_symlink(real, project.file("bin/node"));
  fs::create_directories(machine.file("outside"));
  fs::create_directory_symlink(project.file("bin"), machine.file("outside/bin"));  // resolves inside
  ScopedEnv no_cargo("CARGO_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv path_env("PATH",
                     project.file("bin") + ":" + machine.file("outside/bin") + ":" + machine.file("usr/bin"));
  EXPECT_EQ(find_tool_in_cargo_or_path(project.path(), "node").value(), real);

  fs::create_directories(machine.file("links"));
  fs::create_symlink(real, machine.file("links/node"));
  EXPECT_TRUE(recheck_tool_program(project.path(), machine.file("links/node")));
  const std::string swapped = "โปรแกรม " + machine.file("links/node") + " เปลี่ยนไปหลังการตรวจ ยังไม่ได้เริ่มรัน";
  fs::remove(machine.file("links/node"));
  fs::create_symlink(project.file("evil/node"), machine.file("links/node"));
  EXPECT_EQ(recheck_tool_program(project.path(), machine.file("links/node")).error(), swapped);
  fs::remove(machine.file("links/node"));
  fs::create_directories(machine.file("links/node"));
  EXPECT_EQ(recheck_tool_program(project.path(), machine.file("links/node")).error(), swapped);
  EXPECT_FALSE(recheck_tool_program(project.path(), project.file("bin/node")));
}

// A program is taken only where no one besides the user and root could put their own in its place:
// one in a folder anyone may add names to (sticky or not), one reached by a link into such a folder,
// and one that anyone may write are passed over for the next folder of PATH; the version probes run
// what the lookup finds before any step is judged. Where no other folder holds one, the refusal
// names the program it passed over, why, and what to do: it is installed, so it is never reported
// missing.
TEST(ToolLookup, AProgramOthersMayChangeIsPassedOverAndNamed) {
  struct Row {
    std::string spelling;
    std::string first;  // the first folder of PATH, in `machine`
    std::function<void(const Folder&)> make;
    std::string alone;  // the refusal with only that folder on PATH ("@M@" stands for `machine`)
  };
  const std::string kDo =
      " ผู้ใช้อื่นเปลี่ยนโปรแกรมนี้ได้ทุกเมื่อ: ให้ติดตั้ง gpp ไว้ในโฟลเดอร์ที่มีแต่คุณและ root เปลี่ยนได้"
      " (หรือให้ผู้ดูแลเครื่องปิดสิทธิ์เขียนของผู้อื่นที่นั่น) แล้วเปิด Desktop ใหม่";
  const std::vector<Row> rows = {
      {"in a sticky folder open to everyone", "shared",
       [](const Folder& m) {
         m.tool("shared/gpp");
         ASSERT_EQ(::chmod(m.file("shared").c_str(), 01777), 0);
       },
       "พบ gpp ที่ \"@M@/shared/gpp\" แต่ไม่ใช้ ซึ่งอยู่ใต้โฟลเดอร์ \"@M@/shared\" ที่ให้ผู้ใช้ทุกคนเขียนได้"
       " (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้)" +
           kDo},
      {"a link to a program in an open folder", "links",
       [](const Folder& m) {
         m.tool("open/gpp");
         ASSERT_EQ(::chmod(m.file("open").c_str(), 0777), 0);
         fs::create_directories(m.file("links"));
         fs::create_symlink(m.file("open/gpp"), m.file("links/gpp"));
       },
       "พบ gpp ที่ \"@M@/links/gpp\" (ไปที่ \"@M@/open/gpp\") แต่ไม่ใช้ ซึ่งอยู่ใต้โฟลเดอร์ \"@M@/open\""
       " ที่ให้ผู้ใช้ทุกคนเขียนได้" +
           kDo},
      {"a link of its own in a folder anyone may write", "drop",
       [](const Folder& m) {
         m.tool("own/gpp");
         fs::create_directories(m.file("drop"));
         fs::create_symlink(m.file("own/gpp"), m.file("drop/gpp"));
         ASSERT_EQ(::chmod(m.file("drop").c_str(), 0777), 0);
       },
       "พบ gpp ที่ \"@M@/drop/gpp\" (ไปที่ \"@M@/own/gpp\") แต่ไม่ใช้ ซึ่งไปถึงผ่านลิงก์ \"@M@/drop/gpp\""
       " ในโฟลเดอร์ \"@M@/drop\" ที่ให้ผู้ใช้ทุกคนเขียนได้" +
           kDo},
      {"a program anyone may write", "bin",
       [](const Folder& m) { ASSERT_EQ(::chmod(m.tool("bin/gpp").c_str(), 0777), 0); },
       "พบ gpp ที่ \"@M@/bin/gpp\" แต่ไม่ใช้ ซึ่งให้ผู้ใช้ทุกคนเขียนได้" + kDo},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    Folder machine;
    Folder project;
    row.make(machine);
    const std::string closed = machine.tool("usr/bin/gpp");
    ScopedEnv no_cargo("CARGO_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    {
      ScopedEnv path_env("PATH", machine.file(row.first) + ":" + machine.file("usr/bin"));
      EXPECT_EQ(find_tool_in_cargo_or_path(project.path(), "gpp").value(), closed);
    }
    ScopedEnv path_env("PATH", machine.file(row.first));
    std::string expected = row.alone;
    for (std::size_t at = expected.find("@M@"); at != std::string::npos; at = expected.find("@M@"))
      expected.replace(at, 3, machine.path());
    EXPECT_EQ(find_tool(project.path(), "gpp").error(), expected);
  }
}

// A program of the project itself is never the tool, and the refusal says why rather than that
// nothing is installed.
TEST(ToolLookup, AProgramInsideTheProjectIsNamedWithWhy) {
  Folder project;
  project.tool("bin/gpp");
  ScopedEnv no_cargo("CARGO_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  ScopedEnv path_env("PATH", project.file("bin"));
  EXPECT_EQ(find_tool(project.path(), "gpp").error(),
            "พบ gpp ที่ \"" + project.file("bin/gpp") +
                "\" แต่ไม่ใช้ เพราะอยู่ในโปรเจกต์ (โปรเจกต์นำเครื่องมือของตัวเองมาแทนเครื่องมือของเครื่องไม่ได้):"
                " ให้ติดตั้ง gpp ไว้นอกโปรเจกต์ แล้วเปิด Desktop ใหม่");
}

// Inside a user namespace that maps only the user (a sandbox that hides the host's root), the host's
// programs show as the overflow user's: one in a host folder that no group or other may write is
// found (it was reported missing), while one in another account's home beside the user's is named
// with whose it is. Judged by an ordinary account with HOME set below the test's folder.
TEST(ToolLookup, InAUserNamespaceHidingTheHostsRootTheHostsProgramsAreFound) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving the test's folders to the host's root and an account takes root";
  constexpr uid_t kUser = 1000;
  constexpr gid_t kGroup = 1000;
  kovra::test::PrivateScratch scratch;
  const fs::path base = scratch.path();
  auto make = [](const fs::path& folder, uid_t owner, mode_t mode) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0) << folder;
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
  };
  make(base, 0, 0755);
  make(base / "usr" / "bin", 0, 0755);
  make(base / "home" / "user" / "app", kUser, 0755);
  make(base / "home" / "user", kUser, 0755);
  make(base / "home" / "other" / "bin", 0, 0755);
  for (const fs::path& program : {base / "usr" / "bin" / "gpp", base / "home" / "other" / "bin" / "hpp"}) {
    std::ofstream(program) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }
  const fs::path seen = kovra::test::kShownAt;
  const std::string overflow = platform::folders::account_name(65534).value_or("65534");
  const std::string got = kovra::test::as_account(
      kUser, kGroup, kovra::test::Seen::kInOwnUserNamespace,
      [&]() -> std::string {
        ::setenv("HOME", (seen / "home" / "user").c_str(), 1);
        ::unsetenv("CARGO_HOME");
        ::setenv("PATH",
                 ((seen / "home" / "other" / "bin").string() + ":" + (seen / "usr" / "bin").string()).c_str(),
                 1);
        const std::string project = (seen / "home" / "user" / "app").string();
        auto found = find_tool(project, "gpp");
        auto other = find_tool(project, "hpp");
        return (found ? found->path : "not found: " + found.error()) + "\n" +
               (other ? other->path : other.error());
      },
      base);
  if (got.starts_with(kovra::test::kCannotBecome)) GTEST_SKIP() << got;
  const std::string other_program = (seen / "home" / "other" / "bin" / "hpp").string();
  EXPECT_EQ(got, (seen / "usr" / "bin" / "gpp").string() + "\nพบ hpp ที่ \"" + other_program +
                     "\" แต่ไม่ใช้ ซึ่งเป็นของผู้ใช้ \"" + overflow +
                     "\" ผู้ใช้อื่นเปลี่ยนโปรแกรมนี้ได้ทุกเมื่อ: ให้ติดตั้ง hpp ไว้ในโฟลเดอร์ที่มีแต่คุณและ root"
                     " เปลี่ยนได้ (หรือให้ผู้ดูแลเครื่องปิดสิทธิ์เขียนของผู้อื่นที่นั่น) แล้วเปิด Desktop ใหม่");
}

TEST(ToolLookup, InputFileChecks) {
  Folder dir;
  const std::string file = dir.write("data.txt", "hello");
  fs::create_directories(dir.file("folder"));
  fs::create_symlink(file, dir.file("link.txt"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);

  auto opened = check_input_file_handle(file);
  ASSERT_TRUE(opened) << opened.error();
  char buffer[8] = {};
  EXPECT_EQ(::read(opened->get(), buffer, sizeof buffer), 5);
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);

  const std::pair<std::string, std::string> refused[] = {
      {dir.file("missing.txt"), "เปิดไฟล์ input ไม่ได้"},
      {dir.file("folder"), "Input ต้องเป็นไฟล์"},
      {dir.file("link.txt"), "Input ต้องเป็นไฟล์"},
      {dir.file("fifo"), "Input ต้องเป็นไฟล์"},
  };
  for (const auto& [path, error] : refused) EXPECT_EQ(check_input_file_handle(path).error(), error) << path;
}

}  // namespace
}  // namespace kovra::runtime
