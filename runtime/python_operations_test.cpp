/*
 * Checks how a Python build, test, run or install becomes a runnable command, how that command is
 * worded for confirmation, and when a client's recorded contract is refused. The planning tests
 * start from a valid project on disk plus matching hand-made records, disturb one of them, and
 * then plan, since the helpers read that state at the time of the call. One test also starts the
 * planned command on a real interpreter. The contract tests instead derive their request from the
 * folder by scanning it, so the files written beforehand decide what the request says.
 */
#include "runtime/python_operations.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/process/runner.hpp"
#include "runtime/project_fixture_test.hpp"
#include "runtime/python_environment.hpp"
#include "runtime/python_executor.hpp"
#include "runtime/standard_native.hpp"

namespace kovra::runtime {
namespace {

using core::Json;
using process::Action;
using std::nullopt;
using Strings = std::vector<std::string>;

// Both written to disk and hashed into the facts, so the two agree until a test changes one of
// them.
const std::string kRequirements = "requests==2.31\n";
// Compared as a vector, so the order counts as well as the names.
const Strings kRequired = {"main.py", "tests/test_main.py", "util.py", "requirements.txt"};

// A Python project with requirements, a test folder and an interpreter file where the venv keeps
// it. The standard project record and the facts are made by hand, as the planner receives them;
// each test changes one thing.
class PythonOperations : public ::testing::Test {
 protected:
  // Nothing ties the files written here to the records set below them; a change to the file list
  // has to be made in both.
  PythonOperations() {
    project_.write("main.py", "print('hi')\n");
    project_.write("util.py", "X = 1\n");
    project_.write("tests/test_main.py", "import unittest\n");
    project_.write("requirements.txt", kRequirements);
    // Plain text is enough for tests that only plan a command. The test that starts one copies a
    // real interpreter over it.
    project_.write(std::string(kPythonInterpreterPath), "stand-in interpreter");
    // The initialisers are positional and must follow the field order of the struct.
    standard_ = StandardProject{"python",    "main.py", {"main.py", "tests/test_main.py", "util.py"},
                                {"util.py"}, kRequired, "main.py",
                                "tests"};
    // The hash comes from the constant, not from the file, so editing the file later leaves the
    // facts stale on purpose.
    facts_ = Json{{"supported", true},
                  {"manifest", "requirements.txt"},
                  {"content_hash", core::sha256_label(kRequirements)},
                  {"ready", true}};
  }

  // Opens the folder anew on each call. ASSERT macros need a void function, so a failed open is
  // recorded with EXPECT and an empty space is returned for the caller's own checks to trip over.
  ProjectSpace space() const {
    auto opened = open_project_root(project_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return opened.value_or(ProjectSpace{});
  }

  // Builds the operation as a value and reads it back, so the tests plan with the parsed form. It
  // uses standard_ as it is now; change that record before calling.
  Operation standard_operation(std::string_view action) const {
    auto read = operation_from_value(build_standard_operation(standard_, action));
    EXPECT_TRUE(read.has_value()) << read.error();
    return read.value_or(Operation{});
  }

  // Plans against the present folder, standard_ and facts_. A test therefore makes its change
  // first and calls this afterwards.
  std::expected<process::RunCommand, std::string> plan(Action action, const Operation& operation,
                                                       const Strings& app_arguments = {},
                                                       const std::optional<std::string>& input = nullopt) {
    return plan_python_operation(space(), action, app_arguments, input, operation, standard_, facts_);
  }

  // Pairs the action with its own standard operation, so it cannot produce a mismatch between the
  // two; tests of a mismatch use the longer overload.
  std::expected<process::RunCommand, std::string> plan(Action action) {
    return plan(action, standard_operation(process::action_text(action)));
  }

  // The arguments every executor command has after the launcher's own.
  Strings fixed(std::string_view mode) const {
    // Ten arguments. The first four set up the interpreter: isolated from the user's environment,
    // writing no bytecode files, in UTF-8 mode. What follows the program text of -c is handed to
    // that program by position, so mode, project path, binding and requirements hash must keep
    // this order.
    return {"-I",
            "-B",
            "-X",
            "utf8",
            "-c",
            build_executor_program(),
            std::string(mode),
            project_.path(),
            compute_project_binding(project_.path()),
            core::sha256_label(kRequirements)};
  }

  // The head is taken by value, so the caller's list stays as it was.
  static Strings join(Strings head, const Strings& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }

  fixture::Folder project_;
  // GoogleTest builds a new fixture object for each test, so a test may alter these records
  // without putting them back.
  StandardProject standard_;
  Json facts_;
};

TEST_F(PythonOperations, BuildTestAndRunStartTheExecutorWithTheVenvInterpreter) {
  // What follows the ten fixed arguments; the whole vector is compared, so an extra argument fails
  // too.
  struct Case {
    Action action;
    Strings mode_arguments;
  };
  // Build names each source, test only the folder and run only the entry. For the test action the
  // full vector is the ten fixed arguments plus "tests", eleven in all.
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
    EXPECT_EQ(command->arguments, join(fixed(process::action_text(c.action)), c.mode_arguments));
    EXPECT_EQ(command->project_id, space().id);
    EXPECT_EQ(command->working_dir, project_.path());
    EXPECT_EQ(command->required_paths, kRequired);
    // Given relative to the project, while the confirmation text shows the same folder joined to
    // the project path.
    EXPECT_EQ(command->outputs, Strings{"target/kovra-python-venv"});
    EXPECT_TRUE(command->check_runtime_files);
    EXPECT_EQ(command->action, c.action);
    EXPECT_TRUE(command->companions.empty());
    EXPECT_FALSE(command->input_file.has_value());
    // An ASSERT, because the next line dereferences the manifest.
    ASSERT_TRUE(command->manifest_guard.manifest.has_value());
    EXPECT_EQ(command->manifest_guard.manifest->content, kRequirements);
  }
}

TEST_F(PythonOperations, InstallRunsTheSystemPythonWithNoModeArguments) {
  // Looked up on the machine that runs the tests, so this test fails where no Python launcher is
  // found.
  auto launcher = find_python_launcher(project_.path());
  ASSERT_TRUE(launcher.has_value()) << launcher.error();
  // The install is what makes the environment ready, so it needs neither readiness nor a venv.
  facts_["ready"] = false;
  std::filesystem::remove_all(project_.file("target"));

  auto command = plan(Action::Build, python_install_operation(standard_));
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(command->program, launcher->program);
  // The launcher's own arguments must come first: anything placed after -c and its program would
  // go to the program and not to the interpreter. The list ends at the requirements hash.
  EXPECT_EQ(command->arguments, join(launcher->arguments, fixed("install")));
  EXPECT_EQ(command->outputs, Strings{"target/kovra-python-venv"});
  EXPECT_EQ(command->required_paths, kRequired);
  // An install is planned under the build action; the mode argument "install" is what tells the
  // executor the difference.
  EXPECT_EQ(command->action, Action::Build);
}

TEST_F(PythonOperations, RunPassesApplicationArgumentsThenTheCheckedInputFile) {
  // A second folder, so the input file lies outside the project.
  fixture::Folder outside;
  const std::string input = outside.write("input.txt", "data\n");
  Operation operation = standard_operation("run");
  auto command = plan(Action::Run, operation, {"--name", "a \"b\""}, input);
  ASSERT_TRUE(command.has_value()) << command.error();
  // The argument with a space and quotes stays one element with its bytes unchanged, as no shell
  // splits it. The order is entry, application arguments, then the input path last.
  EXPECT_EQ(command->arguments, join(fixed("run"), {"main.py", "--name", "a \"b\"", input}));
  ASSERT_TRUE(command->input_file.has_value());
  // Zero is a valid descriptor, so the bound is 0 and not 1.
  EXPECT_GE(command->input_file->get(), 0);

  // A folder given as input is refused with the input check's own message.
  auto folder = plan(Action::Run, operation, {}, outside.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Input ต้องเป็นไฟล์");
}

TEST_F(PythonOperations, UnsupportedRequirementsRefuseEveryOperation) {
  // Built before the loop overwrites facts_, from which the first two rows take their hash. That
  // hash is correct, so those refusals come from the support flag or the manifest name. None of
  // the rows has a "ready" member, so the expected message also requires the support check to
  // answer before the readiness check.
  const Json unsupported[] = {
      Json{{"supported", false}, {"manifest", "requirements.txt"}, {"content_hash", facts_["content_hash"]}},
      Json{{"supported", true}, {"manifest", "pyproject.toml"}, {"content_hash", facts_["content_hash"]}},
      Json(nullptr),
  };
  for (const auto& facts : unsupported) {
    facts_ = facts;
    SCOPED_TRACE(facts.dump());
    for (Action action : {Action::Build, Action::Test, Action::Run}) {
      auto command = plan(action);
      ASSERT_FALSE(command.has_value());
      EXPECT_EQ(command.error(), kPythonRequirementsUnsupported);
    }
    // The install does not need a ready environment, but it does need supported requirements.
    auto install = plan(Action::Build, python_install_operation(standard_));
    ASSERT_FALSE(install.has_value());
    EXPECT_EQ(install.error(), kPythonRequirementsUnsupported);
  }
}

TEST_F(PythonOperations, RequirementsEditedAfterTheFactsAreRefused) {
  // Both texts are 15 bytes long and differ in one digit, so comparing sizes would not notice the
  // edit.
  project_.write("requirements.txt", "requests==2.32\n");  // still a valid file
  // The facts still say ready here; a stale hash has to refuse the build all the same, and the
  // install too.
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
  // The exact wording is left open. What counts is that a missing file is not reported as an
  // edited one and that some message is given.
  EXPECT_NE(command.error(), kPythonRequirementsChanged);
  EXPECT_FALSE(command.error().empty());
}

TEST_F(PythonOperations, OperationsOtherThanThePlannedOneAreRefused) {
  // Each variant starts from a valid operation and differs in one respect, so a refusal has a
  // single cause.
  Operation install_other_paths = python_install_operation(standard_);
  install_other_paths.required_paths.pop_back();
  Operation install_with_arguments = python_install_operation(standard_);
  // These arguments sit in the operation record itself, whereas the row with an application
  // argument passes one beside a valid record.
  install_with_arguments.arguments = {"--index-url", "http://127.0.0.1/"};
  // Valid for a run; only its pairing with the build action makes it wrong.
  Operation run_for_build = standard_operation("run");
  Operation other_tool = standard_operation("build");
  other_tool.tool = "python-test";
  Operation other_manifest = standard_operation("test");
  // The facts do name this file as their manifest, yet the test operation is refused when it
  // carries that name.
  other_manifest.manifest = "requirements.txt";

  struct Case {
    const char* name;
    Action action;
    Operation operation;
    Strings app_arguments;
    // Set for the rows that receive the input path created before the loop.
    bool with_input;
  };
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
  // The input is an existing plain file, so the row that uses it is refused for the mismatch and
  // not by the input check.
  fixture::Folder outside;
  const std::string input = outside.write("input.txt", "data\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches become an optional string: nullopt converts to the type of the other branch.
    auto command =
        plan(c.action, c.operation, c.app_arguments, c.with_input ? std::optional(input) : nullopt);
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error(), kPythonOperationMismatch);
  }
}

TEST_F(PythonOperations, EveryVenvStepNeedsAReadyEnvironment) {
  // The interpreter file and the requirements are still in place, so only this flag can cause the
  // refusals.
  facts_["ready"] = false;
  for (Action action : {Action::Build, Action::Test, Action::Run}) {
    auto command = plan(action);
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error(), kPythonDependenciesNotReady);
  }
}

TEST_F(PythonOperations, TheVenvInterpreterMustBeAPlainFileInsideTheProject) {
  const std::string interpreter = project_.file(std::string(kPythonInterpreterPath));
  // The facts still say ready, so this shows that the flag alone is not enough. Removing the file
  // also frees the name for the link made below.
  std::filesystem::remove(interpreter);
  auto missing = plan(Action::Build);
  ASSERT_FALSE(missing.has_value());
  // Matched exactly, Node wording included, so a change to that message has to be made here too.
  EXPECT_EQ(missing.error(), "Node runtime file unavailable");

  fixture::Folder outside;
  // The link points at an existing plain file, so the refusal is about the link and not about a
  // missing target.
  ASSERT_EQ(::symlink(outside.write("python").c_str(), interpreter.c_str()), 0);
  auto linked = plan(Action::Build);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "Node runtime does not follow links");
}

TEST_F(PythonOperations, TestWithoutTestsAndRunWithoutEntryAreRefused) {
  // Cleared before planning, so the operation is built from the same changed record. The two
  // agree, and the refusal is for the absent tests, not for a mismatch.
  standard_.test_entry = nullopt;
  auto test = plan(Action::Test);
  ASSERT_FALSE(test.has_value());
  EXPECT_EQ(test.error(), kPythonNoTests);

  // The test entry stays empty from the step above; the run has to be refused for its own missing
  // entry.
  standard_.entry = nullopt;
  auto run = plan(Action::Run);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), kPythonEntryRequired);
}

// ---- Confirmation text --------------------------------------------------------------------------

TEST_F(PythonOperations, ConfirmationTextNamesModeInterpreterAndEnvironment) {
  // The environment is shown as a full path, although the command keeps its output folder
  // relative.
  const std::string env = project_.path() + "/target/kovra-python-venv";
  const std::string venv_python = project_.file(std::string(kPythonInterpreterPath));

  auto build = plan(Action::Build);
  ASSERT_TRUE(build.has_value()) << build.error();
  // Build and test have no line for arguments; only the run below adds one.
  EXPECT_EQ(describe_python_operation(*build), "Python build · " + venv_python + "\nEnvironment: " + env +
                                                   "\nDependencies: requirements.txt ตามเวอร์ชันเดิม");

  auto test = plan(Action::Test);
  ASSERT_TRUE(test.has_value()) << test.error();
  EXPECT_EQ(describe_python_operation(*test), "Python test · " + venv_python + "\nEnvironment: " + env +
                                                  "\nDependencies: requirements.txt ตามเวอร์ชันเดิม");

  fixture::Folder outside;
  const std::string input = outside.write("in.txt", "x");
  // A backslash and quotes are chosen because both need escaping in the quoted list.
  auto run = plan(Action::Run, standard_operation("run"), {"a\\b", "say \"hi\""}, input);
  ASSERT_TRUE(run.has_value()) << run.error();
  // The argument a\b is shown as a\\b, and say "hi" as say \"hi\". The input path is inserted here
  // without escaping, so this expectation holds only while the temporary path has no quote or
  // backslash.
  EXPECT_EQ(describe_python_operation(*run),
            "Python run · " + venv_python + "\nEnvironment: " + env +
                "\nDependencies: requirements.txt ตามเวอร์ชันเดิม" +
                "\nEntry/arguments: [\"main.py\", \"a\\\\b\", \"say \\\"hi\\\"\", \"" + input + "\"]");

  auto install = plan(Action::Build, python_install_operation(standard_));
  ASSERT_TRUE(install.has_value()) << install.error();
  // The install names the launcher's program, not the venv interpreter, because that is what will
  // start.
  EXPECT_EQ(describe_python_operation(*install),
            "Python ติดตั้ง dependencies · " + install->program + "\nEnvironment: " + env +
                "\nDependencies: requirements.txt ตามเวอร์ชันเดิม"
                "\nตรวจโหลดแพ็กเกจใน venv หลังติดตั้ง (ไม่โหลดโค้ดโปรเจกต์) ก่อนบันทึกความพร้อม");
}

TEST(PythonOperationDescription, CommandsOtherThanTheExecutorGetNoPythonText) {
  // The third row ends right at "-c", so a lookup of the program text must not step past the end.
  // The fourth has the full argument layout but another program. The fifth adds one space to the
  // executor program, which shows that the whole text has to match and not just its beginning.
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
    // A Python interpreter is named on purpose: the program path alone must not earn a Python
    // description.
    command.program = "/usr/bin/python3";
    command.working_dir = "/p";
    command.action = Action::Run;
    command.arguments = arguments;
    EXPECT_EQ(describe_python_operation(command), nullopt) << ::testing::PrintToString(arguments);
  }
}

// ---- The command line on the real interpreter ---------------------------------------------------

// The planned command goes through the real runner and the real executor with the machine's
// python3 copied in as the venv interpreter. The environment has this project's owner record but was
// never sealed (its receipt is empty), so the executor accepts the root, binding and requirements hash it is
// given and stops only at the receipt.
TEST_F(PythonOperations, PlannedBuildReachesTheExecutorsOwnChecks) {
  auto launcher = find_python_launcher(project_.path());
  ASSERT_TRUE(launcher.has_value()) << launcher.error();
  const std::string interpreter = project_.file(std::string(kPythonInterpreterPath));
  // The constructor already put a text file at this path, so the copy has to be allowed to
  // overwrite; without that option it would fail. The canonical path resolves any links behind the
  // launcher's name.
  std::filesystem::copy_file(std::filesystem::canonical(launcher->program), interpreter,
                             std::filesystem::copy_options::overwrite_existing);
  // The binding comes from the same call that fixed() uses for the command line, so the record and
  // the argument agree for this folder.
  project_.write(std::string(kPythonOwnerRecordPath),
                 Json{{"authority", "KOVRA_PYTHON_ENVIRONMENT_V1"},
                      {"project_binding", compute_project_binding(project_.path())}}
                     .dump());
  project_.write(std::string(kPythonReceiptPath), "{}");

  // Planned only after the interpreter is in place, since planning itself inspects that file.
  auto command = plan(Action::Build);
  ASSERT_TRUE(command.has_value()) << command.error();
  process::StopFlag stop{false};
  process::StdinSlot stdin_slot;
  std::string err;
  // The command is moved into the runner and must not be read afterwards.
  auto result = process::run_process_tree(std::move(*command), stop, stdin_slot,
                                          [&](std::string_view stream, std::string_view text) {
                                            // Output may arrive in pieces; appending them lets the
                                            // search below find a message that was split between
                                            // calls.
                                            if (stream == "stderr") err += text;
                                            return false;
                                          });
  ASSERT_TRUE(result.has_value()) << result.error();
  // Completed together with exit code 1 means that the process ran to its own end and reported the
  // refusal itself.
  EXPECT_EQ(result->status, process::RunStatus::Completed);
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_NE(err.find("Kovra Python environment: PYTHON_ENVIRONMENT_RECEIPT_STALE"), std::string::npos) << err;
}

// ---- Contract check -----------------------------------------------------------------------------

class PythonContract : public ::testing::Test {
 protected:
  // Builds the request from the folder as it is now: facts and file hashes come from real scans,
  // so tests write or remove files before calling.
  Json request() {
    auto space = open_project_root(project_.path());
    EXPECT_TRUE(space.has_value()) << space.error();
    auto facts = collect_standard_facts(*space);
    EXPECT_TRUE(facts.has_value()) << facts.error();
    auto snapshot = scan_project_space(*space);
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error();
    Json files = Json::array();
    // Tested again because EXPECT lets the function go on after a failed scan.
    if (snapshot) {
      for (const auto& file : snapshot->manifest) {
        files.push_back(Json{{"path", file.path}, {"content_hash", file.content_hash}});
      }
    }
    files.push_back(Json{{"path", 7}});  // skipped, as any element that is not a pair
    // The facts sit three levels deep, under runtime_facts, observations and standard; erasing the
    // outermost member removes them all.
    return Json{{"current_files", files},
                {"runtime_facts", {{"observations", {{"standard", facts.value_or(Json())}}}}}};
  }

  fixture::Folder project_;
};

// Both values have to match. The tests copy this record and alter one member at a time.
const Json kSameContract = {{"python_environment_contract", "KOVRA_PYTHON_ENVIRONMENT_V1"},
                            {"python_run_policy", "SNAPSHOT_NO_FLASK_RELOADER_OR_DEBUGGER_V1"}};

TEST_F(PythonContract, PythonProjectWithRequirementsNeedsTheSameContract) {
  project_.write("main.py", "print('hi')\n");
  project_.write("requirements.txt", "flask==3.0\n");
  const Json sent = request();
  // An empty result means no objection; a refusal is returned as the message text.
  EXPECT_EQ(python_environment_contract(sent, kSameContract), nullopt);

  Json other_policy = kSameContract;
  other_policy["python_run_policy"] = "SNAPSHOT_V2";
  Json other_contract = kSameContract;
  other_contract["python_environment_contract"] = "KOVRA_PYTHON_ENVIRONMENT_V2";
  Json missing_policy = kSameContract;
  missing_policy.erase("python_run_policy");
  // The first three records each have one wrong or absent member, the empty object lacks both, and
  // null is not an object at all. The same request is used throughout, so only the record decides.
  for (const Json& record : {other_policy, other_contract, missing_policy, Json::object(), Json(nullptr)}) {
    EXPECT_EQ(python_environment_contract(sent, record), std::string(kPythonRuntimeVersionMismatch))
        << record.dump();
  }
}

// The empty record passed in these checks would be refused for a Python project with requirements,
// so an empty result shows that the comparison was skipped.
TEST_F(PythonContract, OtherProjectsAndUnreadableRequestsAreNotChecked) {
  project_.write("main.py", "print('hi')\n");
  EXPECT_EQ(python_environment_contract(request(), Json::object()), nullopt);  // no requirements.txt

  project_.write("requirements.txt", "flask==3.0\n");
  // The requirements file stays, which shows that its presence alone does not make the project a
  // Python one.
  std::filesystem::remove(project_.file("main.py"));
  project_.write("main.cpp", "int main() { return 0; }\n");
  EXPECT_EQ(python_environment_contract(request(), Json::object()), nullopt);  // a C++ project

  // Back to a Python project with requirements, so the request taken next is one that does get
  // checked.
  project_.write("main.py", "print('hi')\n");
  std::filesystem::remove(project_.file("main.cpp"));
  Json sent = request();
  Json no_files = sent;
  // An object where a list is expected, so no file can be read from it.
  no_files["current_files"] = Json::object();
  EXPECT_EQ(python_environment_contract(no_files, Json::object()), nullopt);
  Json no_facts = sent;
  no_facts.erase("runtime_facts");  // read as null: the standard project cannot be read
  EXPECT_EQ(python_environment_contract(no_facts, Json::object()), nullopt);
  // The control for the two cases above: the same request undamaged is refused, so their empty
  // results come from the damage alone.
  EXPECT_EQ(python_environment_contract(sent, Json::object()), std::string(kPythonRuntimeVersionMismatch));
}

}  // namespace
}  // namespace kovra::runtime
