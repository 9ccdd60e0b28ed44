/*
 * These tests check what is read out of a failed step's output. The two text readers, error_places
 * and missing_python_modules, get literal tool output and need no files. The read_failure tests
 * build a temporary project folder, open it with open_project_root, feed output in through
 * capture_failure_output and mostly compare the whole JSON object, so an unexpected extra member
 * fails a test just as a missing one does. Each test builds its own folders and captures, so no
 * state passes between tests, though some reuse one project or capture across several checks.
 */
#include "runtime/runs/failure_reading.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/kinds/jar_archive_test.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime::runs {
namespace {

using core::Json;
using Paths = std::vector<std::string>;

// Only text that the cases' absolute paths begin with. "/home/u/stockpile" in one case begins with
// the same characters, so a reader comparing bare prefixes without the following slash would
// wrongly accept it.
constexpr std::string_view kRoot = "/home/u/stock";

// The errors of each tool's output, as it prints them, are placed in the project's files; warnings,
// notes, the linker's line and files outside the project are not.
TEST(ErrorPlaces, AreReadAsEachToolPrintsItsErrors) {
  // Order matters in `places`. In the g++ case main.cpp is met first, in the "included from" line,
  // yet stock.h is expected first because only error lines count; main.cpp enters through its
  // later "fatal error", not its warning. In the clang++ case colour codes stand between the
  // column and "error:", so the text must be matched despite them. In the traceback case the two
  // last frames lie outside the project, which leaves stock.py, not app.py, as the innermost
  // project frame.
  const struct {
    const char* name;
    std::string output;
    Paths places;
  } cases[] = {
      {"g++ with the including file and a note",
       "In file included from /home/u/stock/src/main.cpp:2:\n"
       "/home/u/stock/src/stock.h: In function 'int count()':\n"
       "/home/u/stock/src/stock.h:4:10: error: 'oops' was not declared in this scope\n"
       "/home/u/stock/src/main.cpp:7:3: warning: unused variable 'x' [-Wunused-variable]\n"
       "/usr/include/c++/12/bits/stl_vector.h:9:1: note: declared here\n"
       "/home/u/stock/src/main.cpp:9:1: fatal error: missing.h: No such file or directory\n",
       {"src/stock.h", "src/main.cpp"}},
      {"clang++ in colour",
       "\x1b[1m/home/u/stock/src/a.cpp:3:5: \x1b[0m\x1b[0;1;31merror: \x1b[0m\x1b[1muse of undeclared "
       "identifier\n",
       {"src/a.cpp"}},
      {"the linker names no place",
       "/usr/bin/ld: main.o: in function `main':\ncollect2: error: ld returned 1 exit status\n",
       {}},
      {"javac",
       "/home/u/stock/src/app/Stock.java:3: error: unmappable character (0xE9) for encoding UTF-8\n    // "
       "caf?\n",
       {"src/app/Stock.java"}},
      {"a relative path, with . and ..", "./src/../lib/x.cpp:1:1: error: expected ';'\n", {"lib/x.cpp"}},
      {"a path that leaves the project",
       "../other/x.cpp:1:1: error: x\n/home/u/stockpile/a.cpp:1:1: error: x\n",
       {}},
      {"tsc", "src/big.ts(12,5): error TS2304: Cannot find name 'oops'.\n", {"src/big.ts"}},
      {"rustc's error and not its warning",
       "warning: unused import\n --> src/lib.rs:1:5\n"
       "error[E0425]: cannot find value `oops` in this scope\n  --> src/table.rs:3:5\n",
       {"src/table.rs"}},
      {"a traceback at its innermost project frame",
       "Traceback (most recent call last):\n"
       "  File \"/home/u/stock/app.py\", line 3, in <module>\n    main()\n"
       "  File \"/home/u/stock/stock.py\", line 2, in main\n    return oops\n"
       "  File \"/usr/lib/python3.11/json/__init__.py\", line 346, in loads\n"
       "  File \"<frozen importlib._bootstrap>\", line 241, in _call_with_frames_removed\n"
       "NameError: name 'oops' is not defined\n",
       {"stock.py"}},
      {"py_compile's error, which names the file in its message",
       "Traceback (most recent call last):\n"
       "  File \"<string>\", line 1, in <module>\n"
       "  File \"/usr/lib/python3.11/py_compile.py\", line 150, in compile\n    raise py_exc\n"
       "py_compile.PyCompileError:   File \"/home/u/stock/stock.py\", line 2\n"
       "    return \"caf\xe9\"\n                 ^\n"
       "SyntaxError: (unicode error) 'utf-8' codec can't decode byte 0xe9\n",
       {"stock.py"}},
      {"a source Python cannot decode",
       "SyntaxError: Non-UTF-8 code starting with '\\xe9' in file /home/u/stock/stock.py on line 2, but no "
       "encoding declared\n",
       {"stock.py"}},
      {"each place once, in the order met",
       "/home/u/stock/b.cpp:1:1: error: x\n/home/u/stock/a.cpp:1:1: error: x\n/home/u/stock/b.cpp:2:1: "
       "error: x\n",
       {"b.cpp", "a.cpp"}},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message, since the expectation below is the same line for
    // every case.
    SCOPED_TRACE(c.name);
    // Comparing whole vectors checks order and absence of duplicates too: errors in b.cpp, a.cpp
    // and b.cpp again must give exactly b.cpp, a.cpp.
    EXPECT_EQ(error_places(c.output, kRoot), c.places);
  }
}

TEST(MissingPythonModules, AreTheTopLevelNamesPythonCouldNotImport) {
  // "tomli._parser" is cut at its first dot to "tomli", which is already listed, so three messages
  // give two names.
  EXPECT_EQ(missing_python_modules("ModuleNotFoundError: No module named 'tomli'\n"
                                   "ModuleNotFoundError: No module named 'tomli._parser'\n"
                                   "ModuleNotFoundError: No module named 'yaml.constructor'\n"),
            Paths({"tomli", "yaml"}));
  // Here "calc" itself was found and only lacks the name 'x', so no module counts as missing.
  EXPECT_EQ(missing_python_modules("ImportError: cannot import name 'x' from 'calc'\n"), Paths());
}

// A failed C++ Build whose errors lie in a Latin-1 source, a table too large to send, a header in a
// linked folder and a source that was sent: only the unsent ones are named, each with why.
TEST(ReadFailure, NamesTheErrorsThatLieInSourcesTheServiceWasNeverSent) {
  // `elsewhere` is a second folder outside the project, there to be the target of the link made
  // below.
  fixture::Folder folder;
  fixture::Folder elsewhere;
  folder.write("src/main.cpp", "int main() { return oops; }\n");
  // The byte 0xE4 followed by "b" is not valid UTF-8. The literal is split after it because "b" is
  // a hexadecimal digit: unsplit, the escape would run on into it and no longer mean that one
  // byte.
  folder.write("src/stock.cpp",
               "// Gr\xe4"
               "bsch\nint stock() { return oops; }\n");
  // 1,600,001 bytes of plain ASCII forming one C++ comment line, so size is the only ground for
  // leaving this source out.
  folder.write("src/table.cpp", std::string(1'600'000, '/') + "\n");
  elsewhere.write("shared.h", "int shared() { return oops; }\n");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), folder.file("vendor_link").c_str()), 0);
  const ProjectSpace project = *open_project_root(folder.path());

  FailureCapture capture;
  // The paths are built on project.root, the root the opened project itself holds, so that they
  // fall below it when the output is read.
  capture_failure_output(
      capture, "stderr",
      project.root + "/src/main.cpp:1:21: error: 'oops' was not declared in this scope\n" + project.root +
          "/src/stock.cpp:2:22: error: 'oops' was not declared in this scope\n" + project.root +
          "/src/table.cpp:3:1: error: expected declaration\n" + project.root +
          "/vendor_link/shared.h:1:23: error: 'oops' was not declared in this scope\n");
  const auto reading = read_failure(project, capture, std::nullopt);
  ASSERT_TRUE(reading.has_value()) << reading.error();
  // main.cpp has an error as well but is absent here, because it was sent. The others keep the
  // order of their errors in the output.
  EXPECT_EQ(*reading, Json({{"unsent_error_sources",
                             {{{"path", "src/stock.cpp"}, {"reason", "not_utf8"}},
                              {{"path", "src/table.cpp"}, {"reason", "too_large"}},
                              {{"path", "vendor_link/shared.h"}, {"reason", "link_outside"}}}}}));

  // A fresh capture keeps the errors of the first one out of this check.
  FailureCapture sent_only;
  capture_failure_output(sent_only, "stderr", project.root + "/src/main.cpp:1:21: error: 'oops'\n");
  // An expected equals a plain value only when it holds one, so this also fails if read_failure
  // returns an error.
  EXPECT_EQ(read_failure(project, sent_only, std::nullopt), Json::object());
}

// An import that fails for a package kept under src/ is named with that package; one the project
// also holds at its root, or does not hold at all, is not.
TEST(ReadFailure, NamesTheModulesThatLieUnderSrcOnly) {
  // The output is the same in every case; only the files on disk differ, so the layout alone
  // decides the reading. The package is reported as a folder, "src/tomli", or as a file,
  // "src/tomli.py", depending on which one exists.
  const struct {
    const char* name;
    std::vector<std::string> files;
    Json reading;
  } cases[] = {
      {"a package under src",
       {"src/tomli/__init__.py", "src/tomli/_parser.py", "tests/test_x.py"},
       {{"modules_under_src", {{{"module", "tomli"}, {"package", "src/tomli"}}}}}},
      {"a module under src",
       {"src/tomli.py", "tests/test_x.py"},
       {{"modules_under_src", {{{"module", "tomli"}, {"package", "src/tomli.py"}}}}}},
      {"the package at the root as well", {"src/tomli/__init__.py", "tomli/__init__.py"}, Json::object()},
      {"a package of the index, not of the project", {"app.py", "tests/test_x.py"}, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Folder folder;
    // All files get the same content, as the cases differ only in their paths.
    for (const std::string& file : c.files) folder.write(file, "x = 1\n");
    const ProjectSpace project = *open_project_root(folder.path());
    FailureCapture capture;
    capture_failure_output(
        capture, "stderr",
        "ImportError: Failed to import test module: tests.test_x\nTraceback (most recent call "
        "last):\n  File \"" +
            project.root +
            "/tests/test_x.py\", line 2, in <module>\n    import tomli\n"
            "ModuleNotFoundError: No module named 'tomli'\n");
    EXPECT_EQ(read_failure(project, capture, std::nullopt), c.reading);
  }
}

// A failed Java Build of a project that carries a .jar: only the errors that name what the archive
// holds are the archive's. A missing import between the project's own classes, and a name no archive
// holds, are the code's.
TEST(ReadFailure, NamesTheJavaErrorsThatAJarOfTheProjectProvides) {
  fixture::Folder folder;
  folder.write("src/app/Main.java", "package app;\nimport greet.Greeting;\npublic class Main {}\n");
  folder.write("src/util/Helper.java", "package util;\npublic class Helper {}\n");
  // The jar holds util/Helper.class on purpose although the project has src/util/Helper.java: this
  // overlap is what the second case below tests.
  fixture::write_jar(folder.file("lib/greet.jar"), {"greet/Greeting.class", "util/Helper.class"});
  const ProjectSpace project = *open_project_root(folder.path());
  const std::string greet_missing = "src/app/Main.java:2: error: package greet does not exist\n";
  // Helper is found both in the jar and in the project's sources, and the project's own class
  // takes precedence, so the error is left to the code.
  const std::string own_missing =
      "src/app/Main.java:5: error: cannot find symbol\n  symbol:   class Helper\n  location: class Main\n";
  const std::string oops =
      "src/app/Main.java:6: error: cannot find symbol\n  symbol:   variable oops\n  location: class Main\n";
  // The first case puts the jar's error between two that are the code's, so the entry for "greet"
  // must be picked out wherever it stands.
  const struct {
    const char* name;
    std::string output;
    Json reading;
  } cases[] = {
      {"a package the jar holds, beside other errors",
       own_missing + greet_missing + oops,
       {{"jar_error_classes", {{{"name", "greet"}, {"jar", "lib/greet.jar"}}}}}},
      {"a class of the project's own, which the jar holds too", own_missing, Json::object()},
      {"a name no jar holds", oops, Json::object()},
      {"a syntax error", "src/app/Main.java:3: error: illegal start of expression\n", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailureCapture capture;
    capture_failure_output(capture, "stderr", c.output);
    EXPECT_EQ(read_failure(project, capture, std::nullopt), c.reading);
  }
}

// What a Run's program said last is read for the arguments it wanted only where Run gave it none and
// the whole output was kept; a Java exception is held to the line of the project's own source it
// names.
TEST(ReadFailure, ReadsTheArgumentsWantedOfARunWithoutArguments) {
  fixture::Folder folder;
  folder.write("app.py", "import sys\nprint(open(sys.argv[1]).read())\n");
  folder.write("src/app/Main.java",
               "package app;\n\npublic class Main {\n  public static void main(String[] args) {\n"
               "    System.out.println(args[0]);\n  }\n}\n");
  // Own fails with the same exception as Main, but on its own empty array `rows`, not on `args`.
  folder.write("src/app/Own.java",
               "package app;\n\npublic class Own {\n  public static void main(String[] args) {\n"
               "    int[] rows = {};\n    System.out.println(rows[0]);\n  }\n}\n");
  const ProjectSpace project = *open_project_root(folder.path());
  // FailedStep holds only a view of the output, so the capture whose text is passed must outlive
  // the call.
  const auto run = [](std::string_view output, bool without_arguments = true) {
    return FailedStep{process::Action::Run, output, without_arguments};
  };
  FailureCapture capture;
  capture_failure_output(capture, "stderr", "usage: app.py FILE\n");
  // The sign is the output line without its newline.
  EXPECT_EQ(read_failure(project, capture, run(capture.text)),
            Json({{"arguments_wanted", {{"sign", "usage: app.py FILE"}}}}));
  // From here on the text stays the same and one condition at a time is taken away: the step is
  // unknown, then the Run had arguments, then the step is a Test.
  EXPECT_EQ(read_failure(project, capture, std::nullopt), Json::object());
  EXPECT_EQ(read_failure(project, capture, run(capture.text, false)), Json::object());
  EXPECT_EQ(read_failure(project, capture, FailedStep{process::Action::Test, capture.text}), Json::object());
  // Set by hand, and only after the checks above, since they share this capture and a truncated
  // one is not read for arguments.
  capture.truncated = true;
  EXPECT_EQ(read_failure(project, capture, run(capture.text)), Json::object());

  // Ends in the middle of the stack frame so that each case can append its own class and line.
  const std::string trace =
      "Exception in thread \"main\" java.lang.ArrayIndexOutOfBoundsException: Index 0 out of bounds for "
      "length 0\n\tat app.";
  FailureCapture java;
  capture_failure_output(java, "stderr", trace + "Main.main(Main.java:5)\n");
  EXPECT_EQ(read_failure(project, java, run(java.text)).value()["arguments_wanted"]["sign"],
            trace.substr(0, trace.find('\n')));
  FailureCapture own;
  capture_failure_output(own, "stderr", trace + "Own.main(Own.java:6)\n");
  EXPECT_EQ(read_failure(project, own, run(own.text)), Json::object());
}

// A Java project in Maven's layout whose pom.xml is gone: Build compiles its tests too, which use
// JUnit, a library neither a source nor a .jar of the project holds. With the jar in lib/, the jar is
// named instead.
TEST(ReadFailure, NamesTheJavaLibrariesNoSourceOrJarOfTheProjectHolds) {
  fixture::Folder folder;
  folder.write("src/main/java/com/example/App.java", "package com.example;\npublic class App {}\n");
  folder.write(
      "src/test/java/com/example/AppTest.java",
      "package com.example;\nimport junit.framework.TestCase;\npublic class AppTest extends TestCase {}\n");
  const ProjectSpace project = *open_project_root(folder.path());
  FailureCapture capture;
  capture_failure_output(
      capture, "stderr",
      "src/test/java/com/example/AppTest.java:2: error: package junit.framework does not exist\n"
      "src/test/java/com/example/AppTest.java:3: error: cannot find symbol\n"
      "  symbol: class TestCase\n");
  // The unresolved class TestCase adds no entry of its own; only the package from the import is
  // named.
  EXPECT_EQ(read_failure(project, capture, std::nullopt),
            Json({{"missing_java_libraries", {{{"package", "junit.framework"}}}}}));

  // The jar is written after the project was opened and the first reading made. The same project
  // object must still find it, so the reading has to look at the folder as it is at each call.
  fixture::write_jar(folder.file("lib/junit.jar"), {"junit/framework/TestCase.class"});
  // With a jar that provides them, both the package and the class are named, and the
  // missing_java_libraries member is gone altogether.
  EXPECT_EQ(read_failure(project, capture, std::nullopt),
            Json({{"jar_error_classes",
                   {{{"name", "junit.framework"}, {"jar", "lib/junit.jar"}},
                    {{"name", "TestCase"}, {"jar", "lib/junit.jar"}}}}}));
}

// A failed Test is read for the tests it could not run, from its own output.
TEST(ReadFailure, ReadsATestThatRanNoTest) {
  fixture::Folder folder;
  folder.write("cli.py", "def main():\n    return 0\n");
  // The file has a test's name and imports unittest but defines no test case, which fits the count
  // of 0 in the output below.
  folder.write("tests/test_cli.py", "\"\"\"Tests of the command line.\"\"\"\nimport unittest\n");
  const ProjectSpace project = *open_project_root(folder.path());
  FailureCapture capture;
  capture_failure_output(capture, "stdout", "Kovra unittest cases: 0\n");
  const Json none_found = {{"tests_not_run",
                            {{"kind", "none_found"},
                             {"folder", "tests"},
                             {"pytest_files", Json::array()},
                             {"pytest_file_count", 0}}}};
  EXPECT_EQ(read_failure(project, capture, FailedStep{process::Action::Test, capture.text}), none_found);
  // The same text from a Build gives nothing: the kind of step decides whether this reading is
  // made, not the output alone.
  EXPECT_EQ(read_failure(project, capture, FailedStep{process::Action::Build, capture.text}), Json::object());
}

}  // namespace
}  // namespace kovra::runtime::runs
