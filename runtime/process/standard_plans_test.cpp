/*
 * Checks the step from a standard C++, Java or Python operation to its command, and from there to
 * what the command does on real files. A test writes a small project, states the operation it
 * expects the planner to derive, compares the planned fields and in many cases runs the plan.
 * Running consumes the plan, so field checks come before it. Steps inside a test share the project
 * folder: what a Build leaves under "target" is what a later C++ Run, Java Test or Java Run
 * starts, so their order matters.
 */
#include "runtime/process/standard_plans.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/process/runner.hpp"
#include "runtime/process/standard_native.hpp"
#include "runtime/python/python_executor.hpp"
#include "runtime/python/python_operations.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;
using fixture::Folder;
using fixture::ScopedEnv;
using process::Action;
using std::nullopt;
using Strings = std::vector<std::string>;

// The project folder, a file outside it for the run input, and the plan and run of one operation
// with the real toolchains of the machine.
class StandardPlans : public ::testing::Test {
 protected:
  // Opens the project root anew on each call, so a plan reflects the files as they are at that
  // moment and a test can change the folder between two calls. A failure to open is marked with
  // "open: ", which keeps it apart from the planner's own refusals.
  std::expected<process::RunCommand, std::string> plan(Action action, const Operation& operation,
                                                       const Strings& arguments = {},
                                                       const std::optional<std::string>& input = nullopt) {
    auto space = open_project_root(project_.path());
    if (!space) return std::unexpected("open: " + space.error());
    return plan_standard_operation(*space, action, arguments, input, operation);
  }

  // The exit code starts at -1 and keeps that value when the runner refuses the command or reports
  // no code, so a comparison with 0 cannot pass by accident.
  struct Ran {
    int exit_code = -1;
    std::string out;
    std::string err;
  };

  // Runs a planned command to its end through the process runner, with its own pre-start checks.
  static Ran run(process::RunCommand command) {
    process::StopFlag stop{false};
    process::StdinSlot stdin_slot;
    Ran ran;
    // The command is moved into the runner, so the caller's plan is spent afterwards and its
    // fields have to be read before this call.
    auto result = process::run_process_tree(std::move(command), stop, stdin_slot,
                                            [&](std::string_view stream, std::string_view text) {
                                              if (stream == "stdout") ran.out += text;
                                              if (stream == "stderr") ran.err += text;
                                              return false;
                                            });
    // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which does not
    // compile in a function that returns Ran.
    EXPECT_TRUE(result.has_value()) << result.error();
    if (result && result->exit_code) ran.exit_code = *result->exit_code;
    return ran;
  }

  // Gives the full path of a project file. Planned C++ and Java source arguments use this form,
  // while outputs and required paths stay relative to the project, so an expectation has to pick
  // the right one.
  std::string at(const std::string& relative) const { return project_.file(relative); }

  Folder project_;
  Folder outside_;
};

// ---- C++ ----------------------------------------------------------------------------------------

const std::string kCppMain = R"(#include <cstdio>
#include <fstream>
#include <iostream>
#include "greet.hpp"
int main(int argc, char** argv) {
  std::cout << greeting();
  for (int i = 1; i < argc; ++i) std::cout << " [" << argv[i] << "]";
  if (argc > 1) { std::ifstream in(argv[argc - 1]); std::string s; std::getline(in, s); std::cout << " " << s; }
  std::cout << "\n";
}
)";

// A C++ project with a library source, its header under "include" and two mains, one for the
// application and one for the tests. A link that took in both mains would fail, so the choice of
// sources matters.
class CppPlans : public StandardPlans {
 protected:
  CppPlans() {
    project_.write("main.cpp", kCppMain);
    project_.write("greet.cpp", "#include \"greet.hpp\"\nstd::string greeting() { return \"hello\"; }\n");
    project_.write("include/greet.hpp", "#pragma once\n#include <string>\nstd::string greeting();\n");
    project_.write("tests/test_main.cpp",
                   "#include \"greet.hpp\"\nint main() { return greeting() == \"hello\" ? 0 : 3; }\n");
  }

  const Strings kRequired = {"greet.cpp", "include/greet.hpp", "main.cpp", "tests/test_main.cpp"};
  Operation build() const { return {"cpp-build", {}, "greet.cpp", kRequired}; }
  Operation test() const { return {"cpp-test", {"tests/test_main.cpp"}, "greet.cpp", kRequired}; }
  // The placeholder stands for the user's arguments and is filled in by the plan: given "a" and "b
  // c", the program receives those strings, and neither "main.cpp" nor the placeholder reaches it.
  Operation run_op() const { return {"cpp-run", {"main.cpp", "$USER_ARGUMENTS"}, "greet.cpp", kRequired}; }
};

TEST_F(CppPlans, BuildTestAndRunAreWrittenFromTheProjectAndRun) {
  auto compiler = find_tool_in_cargo_or_path(project_.path(), "g++");
  ASSERT_TRUE(compiler.has_value()) << compiler.error();
  const Strings head = {"-std=c++17", "-Wall", "-Wextra", "-I", project_.path(), "-I", at("include")};

  auto built = plan(Action::Build, build());
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->program, *compiler);
  Strings want = head;
  // The header is left out because it is not compiled by itself, and the test main because it
  // would be a second main in the link.
  want.insert(want.end(), {at("greet.cpp"), at("main.cpp"), "-o", at("target/kovra-app")});
  EXPECT_EQ(built->arguments, want);
  EXPECT_EQ(built->outputs, Strings{"target/kovra-app"});
  EXPECT_EQ(built->required_paths, kRequired);
  EXPECT_EQ(built->working_dir, project_.path());
  EXPECT_TRUE(built->check_runtime_files);
  EXPECT_TRUE(built->companions.empty());
  EXPECT_TRUE(built->manifest_guard.manifest.has_value());
  Ran compiled = run(std::move(*built));
  ASSERT_EQ(compiled.exit_code, 0) << compiled.err;

  auto tested = plan(Action::Test, test());
  ASSERT_TRUE(tested.has_value()) << tested.error();
  want = head;
  want.insert(want.end(), {at("greet.cpp"), at("tests/test_main.cpp"), "-o", at("target/kovra-tests")});
  EXPECT_EQ(tested->arguments, want);
  EXPECT_EQ(tested->outputs, Strings{"target/kovra-tests"});
  // The compile carries the start of the test program it writes: as built, without arguments, and
  // present and checked under "target" before it starts, like the program a Run starts.
  ASSERT_EQ(tested->companions.size(), 1u);
  // The companion is taken out and the list cleared before the compile runs, so the test program
  // can be inspected and started as a step of its own. Moving from the element alone would leave
  // it in the vector.
  process::RunCommand test_program = std::move(tested->companions.front());
  tested->companions.clear();
  EXPECT_EQ(test_program.program, at("target/kovra-tests"));
  EXPECT_EQ(test_program.arguments, Strings{});
  Strings test_required = kRequired;
  test_required.emplace_back("target/kovra-tests");
  EXPECT_EQ(test_program.required_paths, test_required);
  EXPECT_EQ(test_program.outputs, Strings{"target/kovra-tests"});
  EXPECT_TRUE(test_program.tool_root.empty());
  EXPECT_EQ(test_program.action, Action::Test);
  Ran test_build = run(std::move(*tested));
  EXPECT_EQ(test_build.exit_code, 0) << test_build.err;
  EXPECT_TRUE(fs::is_regular_file(at("target/kovra-tests")));
  EXPECT_EQ(run(std::move(test_program)).exit_code, 0);

  // Run starts the last Build's program with the user's arguments, then the input file's path.
  const std::string input = outside_.write("input.txt", "from the input\n");
  auto started = plan(Action::Run, run_op(), {"a", "b c"}, input);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->program, at("target/kovra-app"));
  EXPECT_EQ(started->arguments, (Strings{"a", "b c", input}));
  EXPECT_TRUE(started->input_file.has_value());
  Strings required = kRequired;
  required.emplace_back("target/kovra-app");
  EXPECT_EQ(started->required_paths, required);
  Ran ran = run(std::move(*started));
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  // With three arguments the program's argc is 4: the loop prints " [a]", " [b c]" and the
  // bracketed path, then argv[3] is opened and its first line follows. A split at the space would
  // show as " [b] [c]".
  EXPECT_EQ(ran.out, "hello [a] [b c] [" + input + "] from the input\n");
}

// A test main that calls a check kept in a test source of its own: the Test compiles it with every
// source that holds no other main, the tests' helpers as well as the library, never the demo's main.
TEST_F(CppPlans, ATestCompilesItsMainWithTheTestsHelperSources) {
  // Replaces the fixture's test main with one that merely declares greets(), so the link would
  // fail without the helper source.
  project_.write("tests/test_main.cpp",
                 "#include \"greet.hpp\"\nbool greets();\nint main() { return greets() ? 0 : 3; }\n");
  project_.write("tests/greet_checks.cpp",
                 "#include \"greet.hpp\"\nbool greets() { return greeting() == \"hello\"; }\n");
  const Strings required = {"greet.cpp", "include/greet.hpp", "main.cpp", "tests/greet_checks.cpp",
                            "tests/test_main.cpp"};
  auto tested = plan(Action::Test, {"cpp-test", {"tests/test_main.cpp"}, "greet.cpp", required});
  ASSERT_TRUE(tested.has_value()) << tested.error();
  Strings want = {"-std=c++17", "-Wall", "-Wextra", "-I", project_.path(), "-I", at("include")};
  want.insert(want.end(), {at("greet.cpp"), at("tests/greet_checks.cpp"), at("tests/test_main.cpp"), "-o",
                           at("target/kovra-tests")});
  EXPECT_EQ(tested->arguments, want);
  process::RunCommand test_program = std::move(tested->companions.front());
  tested->companions.clear();
  Ran compiled = run(std::move(*tested));
  ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
  EXPECT_EQ(run(std::move(test_program)).exit_code, 0);

  // The Build still links the application's main with the sources that are no tests.
  auto built = plan(Action::Build, {"cpp-build", {}, "greet.cpp", required});
  ASSERT_TRUE(built.has_value()) << built.error();
  // Both test sources sort after "main.cpp", so one taken into the Build by mistake would stand
  // before "-o" and break this comparison of the last four arguments.
  EXPECT_EQ(Strings(built->arguments.end() - 4, built->arguments.end()),
            (Strings{at("greet.cpp"), at("main.cpp"), "-o", at("target/kovra-app")}));
}

TEST_F(CppPlans, CompilerLookupAndTheLastBuildsProgram) {
  Folder machine;
  // PATH leads to a folder with no tool in it yet, and the two home variables are cleared so that
  // the lookup cannot reach the machine's own compilers through them.
  ScopedEnv path("PATH", machine.file("bin"));
  ScopedEnv cargo_home("CARGO_HOME", nullopt);
  ScopedEnv home("HOME", nullopt);

  // Neither compiler: the clang++ lookup's message.
  auto none = plan(Action::Build, build());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), missing_tool_message("clang++"));

  // The tool appears in the folder PATH already names. The next plan finds it, so a failed lookup
  // is not remembered from one plan to the next.
  const std::string clang = machine.tool("bin/clang++");
  auto with_clang = plan(Action::Build, build());
  ASSERT_TRUE(with_clang.has_value()) << with_clang.error();
  EXPECT_EQ(with_clang->program, clang);

  // Run looks for no compiler; it is planned, and the runner refuses it while nothing was built.
  auto started = plan(Action::Run, run_op());
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->arguments, Strings{});
  // The runner is called directly because run() expects a start, while here the refusal is the
  // wanted result.
  process::StopFlag stop{false};
  process::StdinSlot stdin_slot;
  auto result = process::run_process_tree(std::move(*started), stop, stdin_slot,
                                          [](std::string_view, std::string_view) { return false; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Runtime required file missing or unsafe: target/kovra-app");
}

// Builds the test program, then alters it on disk between compile and start. Behind a link or
// under a second name it could still be executed, so those refusals come from the runner's checks
// and not from a failed execution.
TEST_F(CppPlans, TheTestProgramStartsOnlyThroughTheChecksOfEveryStart) {
  const struct {
    const char* name;
    void (*change)(const fs::path& program);
    std::string refusal;
  } cases[] = {
      {"missing", [](const fs::path& program) { fs::remove(program); },
       "Runtime required file missing or unsafe: target/kovra-tests"},
      {"a link to another file",
       [](const fs::path& program) {
         fs::rename(program, program.parent_path() / "elsewhere");
         fs::create_symlink("elsewhere", program);
       },
       "Runtime required file missing or unsafe: target/kovra-tests"},
      {"a second name of another file",
       [](const fs::path& program) { fs::create_hard_link(program, program.parent_path() / "second"); },
       "Standard output hardlink rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case compiles into an empty place; otherwise the link left by one case would still be
    // there for the next.
    fs::remove_all(at("target"));
    auto tested = plan(Action::Test, test());
    ASSERT_TRUE(tested.has_value()) << tested.error();
    ASSERT_EQ(tested->companions.size(), 1u);
    process::RunCommand test_program = std::move(tested->companions.front());
    tested->companions.clear();
    // The compile has to succeed first, or the "missing" case would pass for the wrong reason.
    ASSERT_EQ(run(std::move(*tested)).exit_code, 0);
    c.change(at("target/kovra-tests"));
    process::StopFlag stop{false};
    process::StdinSlot stdin_slot;
    auto started = process::run_process_tree(std::move(test_program), stop, stdin_slot,
                                             [](std::string_view, std::string_view) { return false; });
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.refusal);
  }
}

TEST_F(CppPlans, RefusalsAndTheirTexts) {
  const std::string input = outside_.write("input.txt");
  Operation extra_path = build();
  extra_path.required_paths.pop_back();
  Operation other_manifest = build();
  // "main.cpp" is one of the project's sources but not the one derived as its manifest, which is
  // "greet.cpp".
  other_manifest.manifest = "main.cpp";
  struct Case {
    const char* name;
    Action action;
    Operation operation;
    Strings arguments;
    std::optional<std::string> input;
    std::string_view error;
  };
  // The first row has a tool name without an action part and is refused as invalid, not as a
  // mismatch, although its paths differ too. The argument and input rows use matching operations,
  // so their refusals rest on the extra values alone.
  const Case cases[] = {
      {"no action in the tool",
       Action::Build,
       {"cpp", {}, "main.cpp", {"main.cpp"}},
       {},
       nullopt,
       "Invalid standard operation"},
      {"a required path less", Action::Build, extra_path, {}, nullopt, kStandardOperationMismatch},
      {"another manifest", Action::Build, other_manifest, {}, nullopt, kStandardOperationMismatch},
      {"the run operation for a build", Action::Build, run_op(), {}, nullopt, kStandardOperationMismatch},
      {"the build operation for a run", Action::Run, build(), {}, nullopt, kStandardOperationMismatch},
      {"java step in a C++ project",
       Action::Build,
       {"java-build", {}, "greet.cpp", kRequired},
       {},
       nullopt,
       kStandardOperationMismatch},
      {"build with arguments", Action::Build, build(), {"a"}, nullopt, kOnlyRunTakesArguments},
      {"test with an input", Action::Test, test(), {}, input, kOnlyRunTakesArguments},
      {"input that is a folder", Action::Run, run_op(), {}, outside_.path(), "Input ต้องเป็นไฟล์"},
  };
  for (const auto& c : cases) {
    auto result = plan(c.action, c.operation, c.arguments, c.input);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(CppPlans, ProjectStateDecidesBeforeTheOperationIsCompared) {
  // A test source without main: no test main, so the Test operation has no argument and is refused
  // after the comparison for want of a main.
  project_.write("tests/test_main.cpp", "int helper() { return 0; }\n");
  // With no test main in the folder the derived Test operation has no argument either, so this one
  // matches it and gets past the comparison.
  auto tested = plan(Action::Test, {"cpp-test", {}, "greet.cpp", kRequired});
  ASSERT_FALSE(tested.has_value());
  EXPECT_EQ(tested.error(), kCppMainMissing);

  // The facts are collected afresh: a source added since the service planned is a difference.
  project_.write("extra.cpp", "int extra() { return 1; }\n");
  auto added = plan(Action::Build, build());
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), kStandardOperationMismatch);

  // A Cargo manifest anywhere makes it no standard project at all.
  project_.write("tools/Cargo.toml", "[package]\n");
  // The same operation as before, with "extra.cpp" still in the folder, now gets another refusal:
  // whether this is a standard project is settled ahead of the comparison.
  auto cargo = plan(Action::Build, build());
  ASSERT_FALSE(cargo.has_value());
  EXPECT_EQ(cargo.error(), kMissingStandardProject);
}

// ---- Java ---------------------------------------------------------------------------------------

TEST_F(StandardPlans, JavaBuildTestAndRunUseTheClassFolder) {
  project_.write("src/com/example/App.java",
                 "package com.example;\npublic class App {\n  static String greet() { return \"hi\"; }\n"
                 "  public static void main(String[] args) {\n"
                 "    System.out.println(greet() + \" \" + String.join(\",\", args));\n  }\n}\n");
  project_.write("src/com/example/AppTest.java",
                 "package com.example;\npublic class AppTest {\n  public static void main(String[] args) {\n"
                 "    if (!App.greet().equals(\"hi\")) System.exit(4);\n  }\n}\n");
  const Strings required = {"src/com/example/App.java", "src/com/example/AppTest.java"};
  const std::string classes = at("target/kovra-java");

  auto built = plan(Action::Build, {"java-build", {}, "src/com/example/App.java", required});
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_TRUE(built->program.ends_with("/javac")) << built->program;
  // Both sources go to one javac call, test class included. Two mains are no conflict in Java,
  // since the class to start is named later, so Test needs no compile of its own.
  EXPECT_EQ(built->arguments,
            (Strings{"-J-XX:-UsePerfData", "-encoding", "UTF-8", "-proc:none", "-d", classes,
                     at("src/com/example/App.java"), at("src/com/example/AppTest.java")}));
  EXPECT_EQ(built->outputs, Strings{"target/kovra-java"});
  Ran compiled = run(std::move(*built));
  ASSERT_EQ(compiled.exit_code, 0) << compiled.err;

  auto tested =
      plan(Action::Test, {"java-test", {"com.example.AppTest"}, "src/com/example/App.java", required});
  ASSERT_TRUE(tested.has_value()) << tested.error();
  EXPECT_EQ(tested->arguments, (Strings{"-XX:-UsePerfData", "-ea", "-cp", classes, "com.example.AppTest"}));
  // The dotted class name becomes the path of a class file the Build has to leave behind, here
  // "com.example.AppTest" as "com/example/AppTest.class" below the class folder.
  EXPECT_EQ(tested->required_paths.back(), "target/kovra-java/com/example/AppTest.class");
  EXPECT_EQ(run(std::move(*tested)).exit_code, 0);

  auto started = plan(
      Action::Run, {"java-run", {"com.example.App", "$USER_ARGUMENTS"}, "src/com/example/App.java", required},
      {"x", "y"});
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(started->program.ends_with("/java")) << started->program;
  EXPECT_EQ(started->arguments,
            (Strings{"-XX:-UsePerfData", "-ea", "-cp", classes, "com.example.App", "x", "y"}));
  Strings want_required = required;
  want_required.emplace_back("target/kovra-java/com/example/App.class");
  EXPECT_EQ(started->required_paths, want_required);
  Ran ran = run(std::move(*started));
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "hi x,y\n");
}

TEST_F(StandardPlans, JavaMainIsCheckedBeforeTheToolLookup) {
  project_.write("src/Lib.java", "public class Lib { static int one() { return 1; } }\n");
  Folder machine;
  // PATH leads to a folder without tools, so a lookup made first would end in a missing tool
  // message instead of the text expected below.
  ScopedEnv path("PATH", machine.file("bin"));
  for (Action action : {Action::Test, Action::Run}) {
    Operation operation{std::string("java-") + std::string(process::action_text(action)),
                        {},
                        "src/Lib.java",
                        {"src/Lib.java"}};
    // Lacking a main, the derived Run operation carries the placeholder alone and the Test
    // operation carries no argument.
    if (action == Action::Run) operation.arguments = {"$USER_ARGUMENTS"};
    auto result = plan(action, operation);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kJavaMainMissing);
  }
  EXPECT_EQ(java_class_file("a.b.Main"), "target/kovra-java/a/b/Main.class");
}

// ---- Python -------------------------------------------------------------------------------------

class PythonPlans : public StandardPlans {
 protected:
  PythonPlans() {
    project_.write("main.py",
                   "import sys\nimport util\nprint(util.NAME, sys.argv[1:], sys.flags.isolated)\n");
    project_.write("util.py", "NAME = 'util'\n");
    // unittest discovers below the project root only in a package.
    project_.write("tests/__init__.py", "");
    project_.write("tests/test_util.py",
                   "import unittest\nimport util\n\nclass T(unittest.TestCase):\n"
                   "    def test_name(self):\n        self.assertEqual(util.NAME, 'util')\n");
  }

  const Strings kRequired = {"main.py", "tests/__init__.py", "tests/test_util.py", "util.py"};

  // Rebuilds the start of an interpreter command: the launcher's own arguments, then -I if asked,
  // then the fixed switches. -B keeps imports from writing bytecode files. If no launcher is
  // found, the expectation fails and the list starts empty.
  Strings head(bool isolated) const {
    auto launcher = find_python_launcher(project_.path());
    EXPECT_TRUE(launcher.has_value());
    Strings out = launcher ? launcher->arguments : Strings{};
    if (isolated) out.emplace_back("-I");
    out.insert(out.end(), {"-B", "-X", "utf8"});
    return out;
  }
};

TEST_F(PythonPlans, BuildTestAndRunWithTheSystemInterpreter) {
  auto built = plan(Action::Build, {"python-build", {}, "main.py", kRequired});
  ASSERT_TRUE(built.has_value()) << built.error();
  Strings want = head(true);
  want.insert(want.end(), {"-c", std::string(kPythonByteCompileScript), at("main.py"),
                           at("tests/__init__.py"), at("tests/test_util.py"), at("util.py")});
  EXPECT_EQ(built->arguments, want);
  // The plan declares no outputs, although the script does leave files under "target", as the loop
  // below shows.
  EXPECT_TRUE(built->outputs.empty());
  Ran compiled = run(std::move(*built));
  ASSERT_EQ(compiled.exit_code, 0) << compiled.err;
  for (const char* name :
       {"kovra-python-0.pyc", "kovra-python-1.pyc", "kovra-python-2.pyc", "kovra-python-3.pyc"}) {
    EXPECT_TRUE(fs::is_regular_file(at(std::string("target/") + name))) << name;
  }

  auto tested = plan(Action::Test, {"python-test", {"tests"}, "main.py", kRequired});
  ASSERT_TRUE(tested.has_value()) << tested.error();
  want = head(true);
  want.insert(want.end(), {"-c", std::string(kPythonTestScript), "tests"});
  EXPECT_EQ(tested->arguments, want);
  Ran test = run(std::move(*tested));
  EXPECT_EQ(test.exit_code, 0) << test.err;
  EXPECT_NE(test.out.find("Kovra unittest cases: 1"), std::string::npos) << test.out;

  // Run gets the ordinary interpreter, not the isolated one.
  auto started =
      plan(Action::Run, {"python-run", {"main.py", "$USER_ARGUMENTS"}, "main.py", kRequired}, {"a"});
  ASSERT_TRUE(started.has_value()) << started.error();
  // Under -I Python leaves the script's folder out of its search path, so "import util" in main.py
  // would fail; Run has to go without it.
  want = head(false);
  want.insert(want.end(), {at("main.py"), "a"});
  EXPECT_EQ(started->arguments, want);
  Ran ran = run(std::move(*started));
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "util ['a'] 0\n");
}

TEST_F(PythonPlans, FailingCompileAndEmptyTestFolderEndWithTheirCodes) {
  // Changes content and no path, so the operation still matches and planning succeeds; the syntax
  // error comes out when the compile runs, as exit code 1.
  project_.write("util.py", "def broken(:\n");
  auto built = plan(Action::Build, {"python-build", {}, "main.py", kRequired});
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(run(std::move(*built)).exit_code, 1);

  fs::remove(at("tests/test_util.py"));
  project_.write("util.py", "NAME = 'util'\n");
  // The folder keeps Python files but no test case, so the step is still planned, and the empty
  // run ends with code 2 instead of passing.
  project_.write("tests/helper.py", "X = 1\n");
  auto tested = plan(
      Action::Test,
      {"python-test", {"tests"}, "main.py", {"main.py", "tests/__init__.py", "tests/helper.py", "util.py"}});
  ASSERT_TRUE(tested.has_value()) << tested.error();
  Ran test = run(std::move(*tested));
  EXPECT_EQ(test.exit_code, 2);
  EXPECT_NE(test.out.find("Kovra unittest cases: 0"), std::string::npos) << test.out;
}

TEST_F(PythonPlans, EntriesInstallAndTheEnvironmentPlanner) {
  // Two candidate entries and none declared: Run has nothing to start.
  project_.write("app.py", "print('app')\n");
  const Strings required = {"app.py", "main.py", "tests/__init__.py", "tests/test_util.py", "util.py"};
  // Without an entry the derived Run operation holds just the placeholder. This one matches it, so
  // the answer is the missing entry and not a mismatch.
  auto started = plan(Action::Run, {"python-run", {"$USER_ARGUMENTS"}, "app.py", required});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), kPythonEntryRequired);

  // Without "requirements.txt" there is nothing to install.
  auto install = plan(Action::Build, {"python-install", {}, "app.py", required});
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error(), kStandardOperationMismatch);

  // With it, every step belongs to the environment planner, which runs the executor.
  project_.write("requirements.txt", "requests==2.31\n");
  Strings with_requirements = required;
  // "requirements.txt" goes to the end and not to its sorted place before "tests", because the
  // derived list has the sources first and this file after them.
  with_requirements.emplace_back("requirements.txt");
  // The manifest moves to "requirements.txt" as well. The command is planned and never run, so the
  // test installs nothing.
  auto planned = plan(Action::Build, {"python-install", {}, "requirements.txt", with_requirements});
  ASSERT_TRUE(planned.has_value()) << planned.error();
  EXPECT_NE(std::find(planned->arguments.begin(), planned->arguments.end(), build_executor_program()),
            planned->arguments.end());
  // The planned install was not carried out, so there is no environment for the build to use.
  auto built = plan(Action::Build, {"python-build", {}, "app.py", with_requirements});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), kPythonDependenciesNotReady);
}

}  // namespace
}  // namespace kovra::runtime
