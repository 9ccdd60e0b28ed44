/*
 * Tests the planner and the confirmation text for Python commands against a real temporary project
 * folder. The shared fixture supplies a project, a standard record and facts that pass the checks;
 * a test then alters a file, a fact, the record or the operation and expects either an exact
 * command or one particular refusal. Because the planner stops at the first failed check, the
 * expected message also pins the order of the checks. The last test builds its commands by hand
 * and needs no project.
 */
#include "runtime/python/python_operations.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/python/python_environment.hpp"
#include "runtime/python/python_executor.hpp"
#include "runtime/python/python_operations_fixture_test.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

// Covers the success path for the three venv steps. Apart from the mode and the arguments after
// the requirements hash, the commands are expected to be alike.
TEST_F(PythonOperations, BuildTestAndRunStartTheExecutorWithTheVenvInterpreter) {
  struct Case {
    Action action;
    Strings mode_arguments;
  };
  // What follows the ten fixed arguments: Build lists the sources in record order, Test names the
  // test folder and Run names the entry.
  const Case cases[] = {
      {Action::Build, {"main.py", "tests/test_main.py", "util.py"}},
      {Action::Test, {"tests"}},
      {Action::Run, {"main.py"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(process::action_text(c.action)));
    auto command = plan(c.action);
    ASSERT_TRUE(command.has_value()) << command.error();
    EXPECT_EQ(command->program, project_.file(std::string(kPythonInterpreterPath)));
    // Compares the whole list, so an added, dropped or moved argument fails here before it can
    // break the positions that the confirmation text relies on.
    EXPECT_EQ(command->arguments, join(fixed(process::action_text(c.action)), c.mode_arguments));
    EXPECT_EQ(command->project_id, space().id);
    EXPECT_EQ(command->working_dir, project_.path());
    EXPECT_EQ(command->required_paths, kRequired);
    // Spelled out instead of using the constant, so a changed environment folder shows up as a
    // test failure.
    EXPECT_EQ(command->outputs, Strings{"target/kovra-python-venv"});
    EXPECT_TRUE(command->check_runtime_files);
    EXPECT_EQ(command->environment, process::EnvironmentUse::kUses);
    EXPECT_EQ(command->action, c.action);
    EXPECT_TRUE(command->companions.empty());
    EXPECT_FALSE(command->input_file.has_value());
    ASSERT_TRUE(command->manifest_guard.manifest.has_value());
    // The guard holds the content of the requirements file, not just its path or hash.
    EXPECT_EQ(command->manifest_guard.manifest->content, kRequirements);
  }
}

// Needs a system Python on the test machine, since the expected program and leading arguments come
// from the same launcher lookup that the planner uses.
TEST_F(PythonOperations, InstallRunsTheSystemPythonWithNoModeArguments) {
  auto launcher = find_python_launcher(project_.path());
  ASSERT_TRUE(launcher.has_value()) << launcher.error();
  // The install is what makes the environment ready, so it needs neither readiness nor a venv.
  facts_["ready"] = false;
  std::filesystem::remove_all(project_.file("target"));

  auto command = plan(Action::Build, python_install_operation(standard_));
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(command->program, launcher->program);
  // Nothing may follow the requirements hash: an install has no entry, sources or user arguments.
  EXPECT_EQ(command->arguments, join(launcher->arguments, fixed("install")));
  EXPECT_EQ(command->outputs, Strings{"target/kovra-python-venv"});
  EXPECT_EQ(command->required_paths, kRequired);
  EXPECT_EQ(command->environment, process::EnvironmentUse::kChanges);
  // The command still says Build; only the "install" mode in the arguments tells it from an
  // ordinary build.
  EXPECT_EQ(command->action, Action::Build);
}

// The operation stays the plain "run" one although the user adds arguments: they reach the planner
// separately and take no part in the operation comparison.
TEST_F(PythonOperations, RunPassesApplicationArgumentsThenTheCheckedInputFile) {
  fixture::Folder outside;
  const std::string input = outside.write("input.txt", "data\n");
  Operation operation = standard_operation("run");
  auto command = plan(Action::Run, operation, {"--name", "a \"b\""}, input);
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(command->arguments, join(fixed("run"), {"main.py", "--name", "a \"b\"", input}));
  ASSERT_TRUE(command->input_file.has_value());
  // A descriptor of zero or more shows that the command holds the input file open, in addition to
  // naming its path in the arguments.
  EXPECT_GE(command->input_file->get(), 0);

  // A folder given as input is refused with the input check's own message.
  auto folder = plan(Action::Run, operation, {}, outside.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Input ต้องเป็นไฟล์");
}

TEST_F(PythonOperations, UnsupportedRequirementsRefuseEveryOperation) {
  // The first two keep the correct hash and each break one condition; the null value stands for
  // facts that were not delivered at all. The array is filled before the loop overwrites facts_.
  const Json unsupported[] = {
      Json{{"supported", false}, {"manifest", "requirements.txt"}, {"content_hash", facts_["content_hash"]}},
      Json{{"supported", true}, {"manifest", "pyproject.toml"}, {"content_hash", facts_["content_hash"]}},
      Json(nullptr),
  };
  for (const auto& facts : unsupported) {
    facts_ = facts;
    SCOPED_TRACE(facts.dump());
    // These operations are the expected ones for their actions, so the refusal can only come from
    // the facts.
    for (Action action : {Action::Build, Action::Test, Action::Run}) {
      auto command = plan(action);
      ASSERT_FALSE(command.has_value());
      EXPECT_EQ(command.error(), kPythonRequirementsUnsupported);
    }
    auto install = plan(Action::Build, python_install_operation(standard_));
    ASSERT_FALSE(install.has_value());
    EXPECT_EQ(install.error(), kPythonRequirementsUnsupported);
  }
}

// The facts keep the hash of the original text, so the edit is noticed for the install as well as
// for a venv build.
TEST_F(PythonOperations, RequirementsEditedAfterTheFactsAreRefused) {
  project_.write("requirements.txt", "requests==2.32\n");  // still a valid file
  for (const auto& operation : {standard_operation("build"), python_install_operation(standard_)}) {
    auto command = plan(Action::Build, operation);
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error(), kPythonRequirementsChanged);
  }
}

TEST_F(PythonOperations, MissingRequirementsGiveTheReadersMessage) {
  std::filesystem::remove(project_.file("requirements.txt"));
  auto command = plan(Action::Build);
  ASSERT_FALSE(command.has_value());
  // The wording belongs to the file reader and is left open; the test only requires a message that
  // differs from the one for an edited file.
  EXPECT_NE(command.error(), kPythonRequirementsChanged);
  EXPECT_FALSE(command.error().empty());
}

TEST_F(PythonOperations, OperationsOtherThanThePlannedOneAreRefused) {
  Operation install_other_paths = python_install_operation(standard_);
  // Drops "requirements.txt", the last entry of kRequired, so the operation differs from the
  // expected one by a single path.
  install_other_paths.required_paths.pop_back();
  Operation install_with_arguments = python_install_operation(standard_);
  install_with_arguments.arguments = {"--index-url", "http://127.0.0.1/"};
  Operation run_for_build = standard_operation("run");
  Operation other_tool = standard_operation("build");
  other_tool.tool = "python-test";
  Operation other_manifest = standard_operation("test");
  other_manifest.manifest = "requirements.txt";

  struct Case {
    const char* name;
    Action action;
    Operation operation;
    Strings app_arguments;
    bool with_input;
  };
  // The install cases for a test, for a run, with an application argument and with an input file
  // carry the correct install operation and pass the comparison; the install branch's own check
  // stops them. The other five differ from the expected operation and fail the comparison itself.
  const Case cases[] = {
      {"install for a test", Action::Test, python_install_operation(standard_), {}, false},
      {"install for a run", Action::Run, python_install_operation(standard_), {}, false},
      {"install with an application argument",
       Action::Build,
       python_install_operation(standard_),
       {"x"},
       false},
      {"install with an input file", Action::Build, python_install_operation(standard_), {}, true},
      {"install with other required paths", Action::Build, install_other_paths, {}, false},
      {"install with arguments", Action::Build, install_with_arguments, {}, false},
      {"run operation for a build", Action::Build, run_for_build, {}, false},
      {"other tool", Action::Build, other_tool, {}, false},
      {"other manifest", Action::Test, other_manifest, {}, false},
  };
  fixture::Folder outside;
  // The file really exists, so the refusal cannot be blamed on an unusable input.
  const std::string input = outside.write("input.txt", "data\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command =
        plan(c.action, c.operation, c.app_arguments, c.with_input ? std::optional(input) : nullopt);
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error(), kPythonOperationMismatch);
  }
}

// The interpreter file is present here, which shows that the planner goes by the "ready" fact and
// does not infer readiness from the file.
TEST_F(PythonOperations, EveryVenvStepNeedsAReadyEnvironment) {
  facts_["ready"] = false;
  for (Action action : {Action::Build, Action::Test, Action::Run}) {
    auto command = plan(action);
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error(), kPythonDependenciesNotReady);
  }
}

TEST_F(PythonOperations, TheVenvInterpreterMustBeAPlainFileInsideTheProject) {
  const std::string interpreter = project_.file(std::string(kPythonInterpreterPath));
  std::filesystem::remove(interpreter);
  auto missing = plan(Action::Build);
  ASSERT_FALSE(missing.has_value());
  // check_runtime_path supplies this text and the planner passes it on unchanged, hence the
  // mention of Node for a Python file.
  EXPECT_EQ(missing.error(), "Node runtime file unavailable");

  fixture::Folder outside;
  // The link points to an existing file, so it is refused for being a link and not for a missing
  // target. Only the file was removed above, so its folder is still there to hold the link.
  ASSERT_EQ(::symlink(outside.write("python").c_str(), interpreter.c_str()), 0);
  auto linked = plan(Action::Build);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "Node runtime does not follow links");
}

// plan() builds the operation from the same altered record as the planner, so the two still match
// and the check for a missing entry is reached. That check keeps the planner from dereferencing an
// empty optional.
TEST_F(PythonOperations, TestWithoutTestsAndRunWithoutEntryAreRefused) {
  standard_.test_entry = nullopt;
  auto test = plan(Action::Test);
  ASSERT_FALSE(test.has_value());
  EXPECT_EQ(test.error(), kPythonNoTests);

  standard_.entry = nullopt;
  auto run = plan(Action::Run);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), kPythonEntryRequired);
}

// ---- Confirmation text --------------------------------------------------------------------------

TEST_F(PythonOperations, ConfirmationTextNamesModeInterpreterAndEnvironment) {
  const std::string env = project_.path() + "/target/kovra-python-venv";
  const std::string venv_python = project_.file(std::string(kPythonInterpreterPath));

  auto build = plan(Action::Build);
  ASSERT_TRUE(build.has_value()) << build.error();
  // The source files are in the command's arguments but not in this text; only Run lists what
  // follows the fixed arguments.
  EXPECT_EQ(describe_python_operation(*build), "Python build · " + venv_python + "\nEnvironment: " + env +
                                                   "\nDependencies: requirements.txt ตามเวอร์ชันเดิม");

  auto test = plan(Action::Test);
  ASSERT_TRUE(test.has_value()) << test.error();
  EXPECT_EQ(describe_python_operation(*test), "Python test · " + venv_python + "\nEnvironment: " + env +
                                                  "\nDependencies: requirements.txt ตามเวอร์ชันเดิม");

  fixture::Folder outside;
  const std::string input = outside.write("in.txt", "x");
  // In memory the first argument is a\b, three characters long, and the text must show it as a\\b;
  // the quotes in the second gain a backslash each.
  auto run = plan(Action::Run, standard_operation("run"), {"a\\b", "say \"hi\""}, input);
  ASSERT_TRUE(run.has_value()) << run.error();
  // The input path is inserted unescaped, so the expectation holds as long as the temporary
  // folder's path has no quote or backslash.
  EXPECT_EQ(describe_python_operation(*run),
            "Python run · " + venv_python + "\nEnvironment: " + env +
                "\nDependencies: requirements.txt ตามเวอร์ชันเดิม" +
                "\nEntry/arguments: [\"main.py\", \"a\\\\b\", \"say \\\"hi\\\"\", \"" + input + "\"]");

  auto install = plan(Action::Build, python_install_operation(standard_));
  ASSERT_TRUE(install.has_value()) << install.error();
  // The label comes from the "install" mode, as the action alone would give "build".
  EXPECT_EQ(describe_python_operation(*install),
            "Python ติดตั้ง dependencies · " + install->program + "\nEnvironment: " + env +
                "\nDependencies: requirements.txt ตามเวอร์ชันเดิม"
                "\nตรวจโหลดแพ็กเกจใน venv หลังติดตั้ง (ไม่โหลดโค้ดโปรเจกต์) ก่อนบันทึกความพร้อม");
}

// Covers no "-c", a "-c" with nothing after it, a different program with a full set of arguments,
// and the executor text with one extra space, which must fail the exact comparison.
TEST(PythonOperationDescription, CommandsOtherThanTheExecutorGetNoPythonText) {
  const Strings cases[] = {
      {},
      {"main.py"},
      {"-c"},
      {"-c", "print('hello')", "run", "/p", "sha256:x", "sha256:y", "main.py"},
      {"-c", build_executor_program() + " ", "run"},
      // Only the first "-c" counts.
      {"-c", "import os", "-c", build_executor_program(), "run"},
  };
  for (const auto& arguments : cases) {
    process::RunCommand command;
    command.program = "/usr/bin/python3";
    command.working_dir = "/p";
    // Run with a plausible program and folder leaves the arguments as the only reason to get no
    // text.
    command.action = Action::Run;
    command.arguments = arguments;
    EXPECT_EQ(describe_python_operation(command), nullopt) << ::testing::PrintToString(arguments);
  }
}

}  // namespace
}  // namespace kovra::runtime
