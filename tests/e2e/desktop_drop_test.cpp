// A file dragged from another X client and dropped on the real program's window becomes chat
// evidence: the page hears "loading" and then the attached file, with its size and type.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/files/testdata/temp_project.hpp"
#include "tests/e2e/program_environment.hpp"
#include "tests/e2e/xdnd_source.hpp"
#include "tests/shell/child_process.hpp"
#include "tests/shell/x_window.hpp"

namespace kovra::tests {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

TEST(DesktopDrop, AFileDroppedOnTheWindowIsAttachedAndThePageHearsIt) {
  runtime::testing::TempProject files;
  // Thai text makes bytes and characters differ: 15 letters of three UTF-8 bytes each, plus "# "
  // and the newline, give a size() of 48 for 18 characters.
  const std::string note = "# แนบจากการลากวาง\n";
  files.write("dropped notes.md", note);
  const fs::path home = files.outside() / "home";

  ChildProcess child({KOVRA_E2E_PROGRAM}, program_environment(home, KOVRA_E2E_DROP_DRIVER));
  ASSERT_TRUE(child.started());
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // Xlib's default handler ends the process on a protocol error; this one, which is process-wide,
  // lets the test go on to its own assertions.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window window =
      wait_for_window(display, "Kovra Desktop", seconds(60), [&] { return child.running(); });
  ASSERT_NE(window, None) << child.stderr_text();
  // The window can show before its page has loaded, so the drop waits for the page's own report.
  ASSERT_TRUE(child.wait_for_stderr("KOVRA-E2E state ready", seconds(90))) << child.stderr_text();

  XdndSource source(display);
  // A URI list ends each entry with CRLF and cannot hold a raw space, hence %20; the root is
  // inserted unescaped.
  const std::string uri = "file://" + (files.root() / "dropped%20notes.md").string() + "\r\n";
  ASSERT_TRUE(source.drop(window, uri, seconds(30))) << child.stderr_text();

  ASSERT_TRUE(child.wait_for_stderr("KOVRA-E2E state drop-loading", seconds(30))) << child.stderr_text();
  // The expected name has its space back, so this also checks that the URI was decoded.
  const std::string attached =
      "KOVRA-E2E state attached dropped notes.md:text/plain:" + std::to_string(note.size());
  ASSERT_TRUE(child.wait_for_stderr(attached, seconds(30))) << child.stderr_text();
  // Checked only after the attachment was reported, so problems logged during the drop are already
  // in the output.
  EXPECT_EQ(child.stderr_text().find("KOVRA-E2E problem"), std::string::npos) << child.stderr_text();
  EXPECT_EQ(child.stderr_text().find("drop-error"), std::string::npos) << child.stderr_text();
  XCloseDisplay(display);
}

}  // namespace
}  // namespace kovra::tests
