// A newcomer's whole path through the real window, exactly as the README's try-it steps tell it,
// on a 1280 x 800 screen of the test's own, against the fixture service's full-turn scenario: from
// an empty home and an unlocked keyring, open Tools → Setting, type the origin, save the Kovra key in
// its native prompt and a provider key in its row, and choose a model; then, project after project,
// open it through the folder dialog (Ctrl+L, its path, Enter), send a message and Apply the changed
// file from the plan's diff, Build, Test and Run it from the runtime panel (each confirmed in the
// native question; a site is opened as a web page), break its program in the editor so that a Run
// fails, confirm the model of the fix-error repair, Apply the repair and follow the panel until the
// repaired Run passes. One test walks a Node and a Python project (whose project file is the README's
// own example) and closes the window during the repaired Python Run, through the exit question; between
// the two it opens a Node project in TypeScript that it only breaks and has repaired (its Run builds
// first, and tsc's Build is what fails), and a Python project with a requirements.txt, whose Test
// installs its dependencies into the project's venv from the requirements dialog's offer (confirmed
// in its own native question) and then passes. The other walks a Rust package whose only folder is
// src/, a C++ project with the README's project file that is built and run, mended in the editor and
// run again (the one press of Run builds the saved files first, and the panel says so before it), and
// a static site whose only folder is css/, on a desktop without a browser, where the panel offers to
// open the page again.
//
// The test writes no setting and stores no key: everything goes through the page's own controls
// (pressed with the real pointer where the page's driver says they are) and the native dialogs
// (typed on the real keyboard, a key at a time at a person's pace). The driver only watches the page.
// Screenshots of each state are kept under the build folder. GTK must not complain on the program's
// output along the way. With the Terminal / Output panel open before Build and after Run (or the
// site's opening), nothing of it or of the Token Usage panel may lie out of sight on this screen.
#include <X11/XKBlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/folders/folders.hpp"
#include "platform/fs/private_lock.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/e2e/newcomer_user.hpp"
#include "tests/fixture_service/full_turn.hpp"
#include "tests/fixture_service/sample_projects.hpp"

namespace kovra::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_project(const runtime::testing::TempProject& project, const fixture::SampleFiles& files) {
  for (const auto& [path, text] : files) project.write(path, text);
}

// The page's lines after the state `state`: the panel's last report before it.
std::string output_shown_before(const std::string& output, const std::string& state) {
  const auto at = output.find("KOVRA-E2E state " + state);
  const std::string mark = "KOVRA-E2E shown ";
  const auto from = output.rfind(mark, at);
  if (at == std::string::npos || from == std::string::npos) return {};
  return output.substr(from, output.find('\n', from) - from);
}

// The README's example of a project file for a language: the first ```json block after the line
// `heading` ("Python:", "C++:") in its "## Project files" section; empty when the README has none.
std::string readme_project_file(const std::string& heading) {
  std::ifstream in(KOVRA_README);
  std::string line, block;
  bool section = false, language = false, inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) section = line == "## Project files";
    if (!section) continue;
    if (inside) {
      if (line == "```") return block;
      block += line + "\n";
    } else if (line == heading) {
      language = true;
    } else if (language && line == "```json") {
      inside = true;
    }
  }
  return {};
}

// How the user breaks a program in the editor: a name it never defines, on a line of its own.
enum class Breaking {
  kNewFirstLine,  // a new first line (Python, Node): Enter at the top, Up, the name
  kInsideMain,    // a new first line inside `fn main` (Rust): End of the first line, Enter, "oops;"
};

// One project of a walk: its kind (the driver's name for it), its folder, the message of its chat
// turn and the file that turn changes, its program and how it is broken, and what its Run prints.
struct Project {
  std::string kind;
  const runtime::testing::TempProject* folder;
  std::string message;
  std::string changed;
  std::string program;
  Breaking breaking = Breaking::kNewFirstLine;
  std::string error;  // what the broken Run prints
  std::string ran;    // what the Run prints
  bool endless = false;
  bool web = false;
  bool health_question = false;  // a Cargo package's proposal is built and tested in a copy first
  bool install = false;          // a requirements.txt: only opened, and its Test installs it first
  bool compiled = false;         // built and run, mended in the editor, and run again
  bool repair_only = false;      // only opened, broken and repaired (README step 7)
};

constexpr const char* kProposalCheckQuestion = "Kovra · ตรวจข้อเสนอก่อนบันทึก";

void change_by_chat(Newcomer& user, const Project& p) {
  const std::string before = p.folder->read(p.changed);
  user.click(p.kind + "-chat-tab");
  user.type_into(p.kind + "-composer", p.message);
  user.key(XK_Return);
  user.shot(p.kind + "-sent", p.kind + "-1-chat-sent");
  if (p.health_question) user.confirm(kProposalCheckQuestion);
  user.click(p.kind + "-plan");
  user.shot(p.kind + "-plan-diff", p.kind + "-2-plan-diff");
  user.click(p.kind + "-plan-apply");
  user.shot(p.kind + "-applied", p.kind + "-3-plan-applied");
  EXPECT_EQ(p.folder->read(p.changed), before + fixture::full_turn_added_line(p.changed) + "\n");
  user.click(p.kind + "-plan-back");
}

// On this laptop's screen, with the Terminal / Output panel open at `state`: every control of the
// panel and the whole Token Usage panel are seen without scrolling, and the output shows enough
// lines to read (the driver measures them in the page and names what is out of sight).
void expect_panels_fit(Newcomer& user, const std::string& state) {
  if (::testing::Test::HasFailure()) return;
  EXPECT_EQ(user.next("fit " + state + " "), "[]") << state;
}

void build_test_run(Newcomer& user, const Project& p) {
  const std::string& k = p.kind;
  user.open_panel();
  if (k == "rust") {
    user.click(k + "-check-tools");
    user.shot(k + "-tools", k + "-4-tools");
    user.click(k + "-tools-close");
  }
  user.shot(k + "-ready", k + "-5-panel-ready");
  expect_panels_fit(user, k + "-ready");
  user.press_confirmed(k + "-build");
  user.shot(k + "-built", k + "-6-built");
  user.press_confirmed(k + "-test");
  user.shot(k + "-tested", k + "-7-tested");
  user.press_confirmed(k + "-run");
  const std::string ran = p.endless ? k + "-running" : k + "-ran";
  user.shot(ran, k + "-8-ran");
  expect_panels_fit(user, ran);
  EXPECT_NE(output_shown_before(user.child().stderr_text(), ran).find(p.ran), std::string::npos)
      << output_shown_before(user.child().stderr_text(), ran);
  if (p.endless) {
    user.click(k + "-stop");
    user.shot(k + "-stopped", k + "-9-stopped");
  }
}

void break_and_repair(Newcomer& user, const Project& p) {
  const std::string& k = p.kind;
  const std::string working = p.folder->read(p.program);
  user.click(k + "-program-file");
  user.click(k + "-editor");
  user.state(k + "-editor-focused");
  user.key(XK_Home, /*control=*/true);
  if (p.breaking == Breaking::kNewFirstLine) {
    user.key(XK_Return);
    user.key(XK_Up);
    user.type("oops");
  } else {
    user.key(XK_End);
    user.key(XK_Return);
    user.type("oops;");
  }
  user.key(XK_s, /*control=*/true);
  user.shot(k + "-broken", k + "-10-broken-saved");
  user.open_panel();
  // A Run of a project that builds (Node here) builds the saved files first: a question each.
  user.press_answering_each(k + "-run-broken", k + "-run-broken", {kRunQuestion});
  user.shot(k + "-fix-error", k + "-11-run-failed-fix-error");
  EXPECT_NE(output_shown_before(user.child().stderr_text(), k + "-fix-error").find(p.error),
            std::string::npos)
      << output_shown_before(user.child().stderr_text(), k + "-fix-error");
  user.click(k + "-fix-error-ok");
  if (p.health_question) user.confirm(kProposalCheckQuestion);
  // The repair applied and its check passed: the panel runs Build → Test → Run again by itself, or,
  // when the desktop refused that sequence, once the user presses Auto Build/Test/Run.
  user.click(k + "-repair-apply");
  for (std::string name = k + "-repair-apply"; user.next("pressed " + name + " ") == "again";
       name = k + "-rerun") {
    user.click(k + "-rerun");
  }
  user.shot(k + "-repaired", k + "-12-repaired-ran");
  // The repair took out the name the error pointed at: the program is as it was before.
  EXPECT_EQ(p.folder->read(p.program), working);
  EXPECT_NE(output_shown_before(user.child().stderr_text(), k + "-repaired").find(p.ran), std::string::npos)
      << output_shown_before(user.child().stderr_text(), k + "-repaired");
}

// A Python project with a requirements.txt, whose private venv is not made yet: Test opens the
// requirements dialog with its install offer; the install is confirmed in its own native question and
// the press then goes on by itself, Build (the project is not built yet) and the Test it was for,
// each confirmed in its question, until the test passes in the new venv.
void install_and_test(Newcomer& user, const Project& p) {
  const std::string& k = p.kind;
  user.open_panel();
  user.shot(k + "-ready", k + "-1-panel-ready");
  user.click(k + "-test");
  user.shot(k + "-install-offer", k + "-2-install-offer");
  user.press_answering_each(k + "-install", k + "-test-again", {kInstallQuestion, kRunQuestion});
  user.shot(k + "-tested", k + "-3-tested");
  EXPECT_NE(output_shown_before(user.child().stderr_text(), k + "-tested").find("Ran 1 test"),
            std::string::npos)
      << output_shown_before(user.child().stderr_text(), k + "-tested");
  EXPECT_TRUE(fs::exists(p.folder->path("target/kovra-python-venv/kovra-receipt.json")));
  EXPECT_TRUE(fs::exists(p.folder->path("target/kovra-python-0.pyc")));
}

// The panel's last report before `state` (what it showed), which must hold `text`.
void expect_shown(Newcomer& user, const std::string& state, const std::string& text) {
  const std::string shown = output_shown_before(user.child().stderr_text(), state);
  EXPECT_NE(shown.find(text), std::string::npos) << state << " lacks " << text << "\n" << shown;
}

// The project's write lock held as another window of the same user holds it while it writes: on the
// lock file the program keeps in its configuration folder, named after the project folder.
std::optional<platform::fs::PrivateLock> hold_write_lock(const Newcomer& user, const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::nullopt;
  const fs::path folder = user.home() / "config" / "com.kovra.desktop" / "locks";
  if (!platform::folders::create_private_folders(folder)) return std::nullopt;
  auto lock = platform::fs::take_private_lock(
      folder, "project-" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".lock", 0ms,
      nullptr);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// A C++ project whose add() subtracts: built and run, it prints the wrong sum. The user mends the
// operator in the editor (the first line of the program: End, six keys left, Delete, "+") and
// saves, first while another window writes into the project (the save waits; "ยกเลิก Save" ends the
// wait and keeps the draft), then once it is done; the panel now says the saved files are not built and that
// Run builds first, and the one press of Run builds (its own question) and runs (another) the mended program.
// Before that the panel's words say what each button does.
void run_after_edit(Newcomer& user, const Project& p) {
  const std::string& k = p.kind;
  const std::string built_note = "Build ผ่านสำหรับไฟล์ปัจจุบัน · กด Build อีกครั้งเมื่อต้องการ Build ใหม่";
  user.open_panel();
  user.shot(k + "-ready", k + "-1-panel-ready");
  user.press_confirmed(k + "-build");
  user.shot(k + "-built", k + "-2-built");
  expect_shown(user, k + "-built", built_note);
  user.press_confirmed(k + "-run");
  user.shot(k + "-ran", k + "-3-ran");
  expect_shown(user, k + "-ran", p.error);

  user.click(k + "-program-file");
  user.click(k + "-editor");
  user.state(k + "-editor-focused");
  user.key(XK_Home, /*control=*/true);
  user.key(XK_End);
  for (int i = 0; i < 6; ++i) user.key(XK_Left);
  user.key(XK_Delete);
  user.type("+");
  {
    const auto other_window = hold_write_lock(user, p.folder->root());
    ASSERT_TRUE(other_window.has_value());
    user.key(XK_s, /*control=*/true);
    user.click(k + "-save-cancel");
    user.shot(k + "-save-cancelled", k + "-4-save-cancelled");
    expect_shown(user, k + "-save-cancelled", "ยกเลิก Save แล้ว ร่างยังอยู่ใน Editor");
    expect_shown(user, k + "-save-cancelled", "ยกเลิก Save ก่อนเขียนไฟล์");
  }
  EXPECT_EQ(p.folder->read(p.program), "int add(int a, int b) { return a - b; }\n");
  user.key(XK_s, /*control=*/true);
  user.shot(k + "-mended", k + "-4-mended-saved");
  user.shot(k + "-edited", k + "-5-not-built");
  expect_shown(user, k + "-edited", "\"build:idle\"");
  expect_shown(user, k + "-edited", "ไฟล์ปัจจุบันยังไม่ได้ Build · กด Test/Run จะ Build ก่อน");

  user.press_answering_each(k + "-run-edited", k + "-run-edited", {kRunQuestion});
  user.shot(k + "-ran-again", k + "-6-built-and-ran");
  for (const std::string text : {"\"build:success\"", "\"run:success\"", p.ran.c_str(), built_note.c_str()})
    expect_shown(user, k + "-ran-again", text);
  EXPECT_EQ(output_shown_before(user.child().stderr_text(), k + "-ran-again").find(p.error),
            std::string::npos);
  EXPECT_EQ(p.folder->read(p.program), "int add(int a, int b) { return a + b; }\n");
}

// Setting, keys and the model once, then every project in turn as the README tells it, then the
// window closed through the exit question.
void walk(Newcomer& user, KeySym projects_key, const std::vector<Project>& projects,
          const std::string& exit_picture) {
  ASSERT_NO_FATAL_FAILURE(user.open_window());
  // The pictures of the first steps are named after the walk's first project.
  const std::string& first = projects.front().kind;
  user.shot("empty", first + "-walk-0-empty");
  press_key(user.display(), user.window(), projects_key);

  user.connect(/*with_provider_key=*/true, first + "-walk-");
  // The model: the list opens with a press, the arrow keys move to the model and Enter takes it.
  // The driver counts its entry from the top.
  std::istringstream steps(user.next("model-steps "));
  int downs = 0;
  ASSERT_TRUE(steps >> downs);
  user.choose_in_list("model-list", downs);
  user.shot("model-chosen", first + "-walk-4-model-chosen");

  for (std::size_t i = 0; i < projects.size(); ++i) {
    const Project& p = projects[i];
    SCOPED_TRACE(p.kind);
    user.open_project(p.kind, p.folder->root());
    save_screenshot(user.display(), user.window(), "newcomer-" + p.kind + "-0-project-open");
    if (p.install) {
      install_and_test(user, p);
      continue;
    }
    if (p.compiled) {
      run_after_edit(user, p);
      continue;
    }
    if (p.repair_only) {
      break_and_repair(user, p);
      continue;
    }
    change_by_chat(user, p);
    if (p.web) {
      user.open_panel();
      user.press_confirmed(p.kind + "-open-web", "Kovra · ยืนยันเปิดเว็บ");
      user.shot(p.kind + "-open", p.kind + "-4-web-open");
      expect_panels_fit(user, p.kind + "-open");
      const std::string url = user.next(p.kind + "-preview-url ");
      EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
      // No browser opened the page: the button that tries again stands in sight.
      EXPECT_EQ(user.next("fit " + p.kind + "-retry "), "[]");
      continue;
    }
    build_test_run(user, p);
    break_and_repair(user, p);
    if (p.endless && i + 1 < projects.size()) {
      user.click(p.kind + "-repaired-stop");
      user.state(p.kind + "-repaired-stopped");
    }
  }

  const std::optional<int> status = user.close_and_exit(exit_picture);
  ASSERT_TRUE(status.has_value()) << Newcomer::tail(user.child().stderr_text());
  EXPECT_EQ(*status, 0) << Newcomer::tail(user.child().stderr_text());
  EXPECT_EQ(user.child().stderr_text().find("KOVRA-E2E problem"), std::string::npos)
      << Newcomer::tail(user.child().stderr_text());
  EXPECT_EQ(user.gtk_complaints(), "");
}

// tsc in the project's node_modules, as `npm install` puts it there: the package the front end
// installs, copied, and its program linked in node_modules/.bin.
void install_typescript(const runtime::testing::TempProject& project) {
  std::error_code error;
  fs::create_directories(project.path("node_modules/.bin"));
  fs::copy(KOVRA_TYPESCRIPT_PACKAGE, project.path("node_modules/typescript"), fs::copy_options::recursive,
           error);
  ASSERT_FALSE(error) << error.message();
  fs::create_symlink("../typescript/bin/tsc", project.path("node_modules/.bin/tsc"));
}

TEST(NewcomerPath, ANodeAndAPythonProjectFromSettingToRepairedRunsAndTheExitQuestion) {
  runtime::testing::TempProject node, typescript, requirements, python;
  write_project(node, fixture::sample_node_project());
  write_project(typescript, fixture::sample_typescript_project());
  ASSERT_NO_FATAL_FAILURE(install_typescript(typescript));
  // A Python project with a requirements.txt that names nothing yet: its venv is made with no
  // package index.
  write_project(requirements, fixture::sample_python_project());
  requirements.write("requirements.txt", "");
  // The Python project's file is the README's example, as a newcomer copies it.
  const std::string project_file = readme_project_file("Python:");
  ASSERT_FALSE(project_file.empty()) << "README.md has no Python example under \"## Project files\"";
  for (const auto& [path, text] : fixture::sample_python_project())
    python.write(path, path == "kovra.project.json" ? project_file : text);
  fixture::FixtureService service;
  fixture::serve_full_turn(service);
  ASSERT_TRUE(service.start().has_value());

  Newcomer user(KOVRA_E2E_PROGRAM, KOVRA_E2E_NEWCOMER_DRIVER, node.outside() / "home", service.origin());
  walk(user, XK_F9,
       {{.kind = "node",
         .folder = &node,
         .message = "add a line to src/main.js",
         .changed = "src/main.js",
         .program = "src/main.js",
         .error = "ReferenceError",
         .ran = "hello Node"},
        // README step 7 in TypeScript: the Run builds first, and it is tsc's Build that fails and
        // is repaired.
        {.kind = "typescript",
         .folder = &typescript,
         .program = "src/index.ts",
         .error = "src/index.ts(1,1): error TS2304: Cannot find name 'oops'.",
         .ran = "hello TypeScript",
         .repair_only = true},
        {.kind = "requirements", .folder = &requirements, .install = true},
        {.kind = "python",
         .folder = &python,
         .message = "add a line to app.py",
         .changed = "app.py",
         .program = "app.py",
         .error = "NameError",
         .ran = "hello Kovra",
         .endless = true}},
       "python-13-exit-question");
  const std::string output = user.child().stderr_text();
  EXPECT_NE(output_shown_before(output, "python-tested").find("Ran 1 test"), std::string::npos)
      << output_shown_before(output, "python-tested");
  EXPECT_NE(output_shown_before(output, "python-stopped").find("tick"), std::string::npos)
      << output_shown_before(output, "python-stopped");
  EXPECT_TRUE(fs::exists(node.path("dist/greeting.js")));
}

// The C++ project of the walk, laid out as the README's "Project files" describe it, with the
// README's own project file.
fixture::SampleFiles cpp_project(const std::string& project_file) {
  return {{"kovra.project.json", project_file},
          {"src/add.cpp", "int add(int a, int b) { return a - b; }\n"},
          {"src/add.hpp", "int add(int a, int b);\n"},
          {"src/main.cpp",
           "#include <iostream>\n\n#include \"add.hpp\"\n\n"
           "int main() { std::cout << \"2 + 3 = \" << add(2, 3) << std::endl; }\n"},
          {"tests/test_main.cpp",
           "#include <iostream>\n\n#include \"../src/add.hpp\"\n\n"
           "int main() {\n  if (add(2, 3) == 5) return 0;\n  std::cerr << \"add failed\" << std::endl;\n  "
           "return 1;\n}\n"}};
}

// A suite of its own: ctest gives each suite its own time limit, and the two walks together come near
// it on a loaded machine.
TEST(NewcomerOtherKinds, ARustPackageACppProjectRunAfterAnEditAndAStaticSiteWithoutABrowser) {
  runtime::testing::TempProject rust, cpp, site;
  write_project(rust, fixture::sample_rust_project());
  const std::string project_file = readme_project_file("C++:");
  ASSERT_FALSE(project_file.empty()) << "README.md has no C++ example under \"## Project files\"";
  write_project(cpp, cpp_project(project_file));
  write_project(site, fixture::sample_static_site());
  fixture::FixtureService service;
  fixture::serve_full_turn(service);
  ASSERT_TRUE(service.start().has_value());

  Newcomer user(KOVRA_E2E_PROGRAM, KOVRA_E2E_NEWCOMER_DRIVER, rust.outside() / "home", service.origin(),
                /*browser=*/false);
  walk(user, XK_F8,
       {{.kind = "rust",
         .folder = &rust,
         .message = "add a line to src/main.rs",
         .changed = "src/main.rs",
         .program = "src/main.rs",
         .breaking = Breaking::kInsideMain,
         .error = "cannot find value",
         .ran = "hello Rust",
         .health_question = true},
        {.kind = "cpp",
         .folder = &cpp,
         .program = "src/add.cpp",
         .error = "2 + 3 = -1",
         .ran = "2 + 3 = 5",
         .compiled = true},
        {.kind = "site",
         .folder = &site,
         .message = "add a line to css/style.css",
         .changed = "css/style.css",
         .web = true}},
       "site-5-exit-question");
  EXPECT_TRUE(fs::exists(rust.path("Cargo.lock")));
}

}  // namespace
}  // namespace kovra::tests
