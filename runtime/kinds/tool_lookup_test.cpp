#include "runtime/kinds/tool_lookup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
// what the lookup finds before any step is judged.
TEST(ToolLookup, AProgramOthersMayChangeIsPassedOver) {
  struct Row {
    std::string spelling;
    std::string first;  // the first folder of PATH, in `machine`
    std::function<void(const Folder&)> make;
  };
  const std::vector<Row> rows = {
      {"in a sticky folder open to everyone", "shared",
       [](const Folder& m) {
         m.tool("shared/gpp");
         ASSERT_EQ(::chmod(m.file("shared").c_str(), 01777), 0);
       }},
      {"a link to a program in an open folder", "links",
       [](const Folder& m) {
         m.tool("open/gpp");
         ASSERT_EQ(::chmod(m.file("open").c_str(), 0777), 0);
         fs::create_directories(m.file("links"));
         fs::create_symlink(m.file("open/gpp"), m.file("links/gpp"));
       }},
      {"a program anyone may write", "bin",
       [](const Folder& m) { ASSERT_EQ(::chmod(m.tool("bin/gpp").c_str(), 0777), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    Folder machine;
    Folder project;
    row.make(machine);
    const std::string closed = machine.tool("usr/bin/gpp");
    ScopedEnv no_cargo("CARGO_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv path_env("PATH", machine.file(row.first) + ":" + machine.file("usr/bin"));
    EXPECT_EQ(find_tool_in_cargo_or_path(project.path(), "gpp").value(), closed);
  }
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
