#include "runtime/process/standard_plans.hpp"

#include <algorithm>
#include <utility>

#include "core/result.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/kinds/standard_project.hpp"
#include "runtime/kinds/subprojects.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/node/typescript_runtime.hpp"
#include "runtime/process/standard_native.hpp"
#include "runtime/python/python_environment.hpp"
#include "runtime/python/python_operations.hpp"

namespace kovra::runtime {
namespace {

using process::Action;
using Strings = std::vector<std::string>;

// What differs between the commands of the three languages; the rest is finish_standard_command.
struct CommandLine {
  std::string program;
  Strings arguments;
  Strings outputs;
  Strings extra_required;
  // The project's own built program (a C++ Run), not one the tool lookup found outside the project:
  // the runner's check against the project root before the start does not apply to it.
  bool built_by_project = false;
  std::string program_name;  // argv[0] of a program the lookup found through a link
};

using Planned = std::expected<CommandLine, std::string>;

using core::fail;

// A JVM keeps its performance counters for monitoring tools in a file below /tmp/hsperfdata_<user>
// (whatever TMPDIR says), which outlives the step: the folder always, the file when the program is
// stopped. Kovra's Java steps leave nothing outside the project, so they run without that file.
constexpr std::string_view kJavaWithoutPerfData = "-XX:-UsePerfData";
constexpr std::string_view kJavacWithoutPerfData = "-J-XX:-UsePerfData";

void append_project_paths(Strings& out, const ProjectSpace& project, std::span<const std::string> paths) {
  for (const auto& path : paths) out.push_back(project_path_argument(project, path));
}

// A program this project built into "target", started as it lies there: it must be present when it
// starts (a required path) and pass the output check like anything else under "target".
CommandLine built_program(const ProjectSpace& project, std::string_view executable, Strings arguments) {
  const std::string path(executable);
  return CommandLine{project_path_argument(project, path), std::move(arguments), {path}, {path}, true};
}

// The refusal of `action` for want of the main it compiles or starts.
std::expected<void, std::string> check_main_named(const StandardProject& standard, Action action) {
  if (auto missing = missing_main_refusal(standard, process::action_text(action))) return fail(*missing);
  return {};
}

// g++, else clang++; with neither, the clang++ lookup's message.
std::expected<FoundTool, std::string> find_cpp_compiler(const ProjectSpace& project) {
  if (auto gxx = find_tool(captured_root_of(project), "g++")) return gxx;
  return find_tool(captured_root_of(project), "clang++");
}

Planned cpp_command(const ProjectSpace& project, const StandardProject& standard, Action action,
                    const Strings& program_arguments) {
  if (action == Action::Run) {
    // Starts what the last Build wrote; it must be there (a required path), nothing is compiled.
    return built_program(project, standard_exe_path("app"), program_arguments);
  }
  const bool test = action == Action::Test;
  FoundTool compiler = KOVRA_TRY(find_cpp_compiler(project));
  KOVRA_TRY_VOID(check_main_named(standard, action));
  const std::optional<std::string>& main = test ? standard.test_entry : standard.entry;
  const std::string executable(standard_exe_path(test ? "tests" : "app"));
  const std::string root = strip_verbatim_prefix(project.root);
  Strings arguments = {
      "-std=c++17", "-Wall", "-Wextra", "-I", root, "-I", project_path_argument(project, kCppIncludeFolder)};
  // A Test links its main with every source that holds no other main, the tests' own helpers too.
  append_project_paths(arguments, project, test ? standard.test_support_sources : standard.support_sources);
  arguments.push_back(project_path_argument(project, *main));
  arguments.emplace_back("-o");
  arguments.push_back(project_path_argument(project, executable));
  return CommandLine{std::move(compiler.path), std::move(arguments), {executable}, {}, false,
                     std::move(compiler.name)};
}

Planned java_command(const ProjectSpace& project, const StandardProject& standard, Action action,
                     const Strings& program_arguments) {
  const std::string classes = project_path_argument(project, kJavaClassFolder);
  if (action == Action::Build) {
    FoundTool javac = KOVRA_TRY(find_tool(captured_root_of(project), "javac"));
    Strings arguments = {
        std::string(kJavacWithoutPerfData), "-encoding", "UTF-8", "-proc:none", "-d", classes};
    append_project_paths(arguments, project, standard.sources);
    return CommandLine{strip_verbatim_prefix(javac.path),
                       std::move(arguments),
                       {std::string(kJavaClassFolder)},
                       {},
                       false,
                       std::move(javac.name)};
  }
  KOVRA_TRY_VOID(check_main_named(standard, action));
  const std::optional<std::string>& main = action == Action::Test ? standard.test_entry : standard.entry;
  FoundTool java = KOVRA_TRY(find_tool(captured_root_of(project), "java"));
  Strings arguments = {std::string(kJavaWithoutPerfData), "-ea", "-cp", classes, *main};
  if (action == Action::Run)
    arguments.insert(arguments.end(), program_arguments.begin(), program_arguments.end());
  return CommandLine{strip_verbatim_prefix(java.path),
                     std::move(arguments),
                     {std::string(kJavaClassFolder)},
                     {java_class_file(*main)},
                     false,
                     std::move(java.name)};
}

Planned python_command(const ProjectSpace& project, const StandardProject& standard, Action action,
                       const Strings& program_arguments) {
  KOVRA_TRY_VOID(check_main_named(standard, action));
  PythonLauncher launcher = KOVRA_TRY(find_python_launcher(project.captured_root));
  Strings arguments = std::move(launcher.arguments);
  // Isolated mode keeps the user's site packages and PYTHON* variables out of a build or test; a Run
  // is the user's own program and gets the ordinary interpreter, as it would from a terminal.
  if (action != Action::Run) arguments.emplace_back("-I");
  arguments.insert(arguments.end(), {"-B", "-X", "utf8"});
  switch (action) {
    case Action::Build:
      arguments.emplace_back("-c");
      arguments.emplace_back(kPythonByteCompileScript);
      append_project_paths(arguments, project, standard.sources);
      break;
    case Action::Test:
      arguments.emplace_back("-c");
      arguments.emplace_back(kPythonTestScript);
      arguments.push_back(*standard.test_entry);
      break;
    case Action::Run:
      arguments.push_back(project_path_argument(project, *standard.entry));
      arguments.insert(arguments.end(), program_arguments.begin(), program_arguments.end());
      break;
  }
  return CommandLine{std::move(launcher.program), std::move(arguments), {}, {}, false,
                     std::move(launcher.name)};
}

// The checked manifest and input file held open by the command, and its fixed fields.
std::expected<process::RunCommand, std::string> finish_standard_command(
    const ProjectSpace& project, const StandardProject& standard, Action action,
    const std::optional<std::string>& input_path, CommandLine line) {
  ProjectFile manifest = KOVRA_TRY(preview_file(project, project.id, standard.manifest));
  Strings required = standard.required_paths;
  required.insert(required.end(), line.extra_required.begin(), line.extra_required.end());
  ManifestLock lock =
      KOVRA_TRY(read_manifest_checked(project.project_root(), standard.manifest, manifest.content_hash));
  std::optional<core::UniqueFd> input;
  if (input_path) input = KOVRA_TRY(check_input_file_handle(*input_path));

  process::RunCommand command;
  command.manifest_guard.manifest = std::move(lock);
  command.input_file = std::move(input);
  command.arguments = std::move(line.arguments);
  command.program = std::move(line.program);
  command.program_name = std::move(line.program_name);
  if (!line.built_by_project) command.tool_root = captured_root_of(project);
  command.project_id = project.id;
  command.working_dir = project.root;
  command.required_paths = std::move(required);
  command.outputs = std::move(line.outputs);
  command.check_runtime_files = true;
  command.action = action;
  return command;
}

}  // namespace

std::string_view standard_exe_path(std::string_view kind) {
  return kind == "tests" ? kStandardTestExecutable : kStandardAppExecutable;
}

bool has_root_requirements(std::span<const FileHash> files) {
  return std::any_of(files.begin(), files.end(),
                     [](const FileHash& file) { return file.path == kRequirementsManifest; });
}

std::string project_path_argument(const ProjectSpace& project, std::string_view relative) {
  return strip_verbatim_prefix(project.root) + "/" + std::string(relative);
}

std::string java_class_file(std::string_view class_name) {
  std::string path(kJavaClassFolder);
  path += '/';
  for (char c : class_name) path += c == '.' ? '/' : c;
  return path + ".class";
}

std::expected<process::RunCommand, std::string> plan_standard_operation(
    const ProjectSpace& project, Action action, std::span<const std::string> application_arguments,
    const std::optional<std::string>& input_path, const Operation& operation) {
  KOVRA_TRY_VOID(check_standard_operation(operation));
  // One scan gives both the facts and the file list they are checked against.
  CatalogSnapshot catalogue = KOVRA_TRY(scan_project_space(project));
  core::Json facts = KOVRA_TRY(collect_standard_facts(project, catalogue));
  std::optional<StandardProject> parsed = KOVRA_TRY(parse_project_file(catalogue.manifest, facts));
  if (!parsed) return fail(kMissingStandardProject);
  const StandardProject& standard = *parsed;

  if (standard.language == "python" && has_root_requirements(catalogue.manifest)) {
    core::Json environment = nullptr;
    if (facts.is_object()) {
      if (auto found = facts.find("python_environment"); found != facts.end()) environment = *found;
    }
    return plan_python_operation(project, action, application_arguments, input_path, operation, standard,
                                 environment);
  }

  const std::string_view tool = operation.tool;
  const std::string_view action_word = tool.substr(tool.rfind('-') + 1);
  auto expected = operation_from_value(build_standard_operation(standard, action_word));
  if (!expected) return fail(kInvalidStandardPlan);
  if (operation != *expected || action_word != process::action_text(action)) {
    return fail(kStandardOperationMismatch);
  }
  if (action != Action::Run && (!application_arguments.empty() || input_path)) {
    return fail(kOnlyRunTakesArguments);
  }

  Strings program_arguments(application_arguments.begin(), application_arguments.end());
  if (input_path) program_arguments.push_back(*input_path);

  Planned line = fail(kUnsupportedStandardLanguage);
  if (standard.language == "cpp") {
    line = cpp_command(project, standard, action, program_arguments);
  } else if (standard.language == "java") {
    line = java_command(project, standard, action, program_arguments);
  } else if (standard.language == "python") {
    line = python_command(project, standard, action, program_arguments);
  }
  if (!line) return std::unexpected(std::move(line).error());
  process::RunCommand command =
      KOVRA_TRY(finish_standard_command(project, standard, action, input_path, std::move(*line)));
  if (standard.language == "cpp" && action == Action::Test) {
    // The test program just compiled is what decides the Test: it runs right after the compile, only
    // when that ended cleanly, and its exit status is the step's, as a Java test main's is.
    command.companions.push_back(KOVRA_TRY(finish_standard_command(
        project, standard, action, std::nullopt, built_program(project, standard_exe_path("tests"), {}))));
  }
  return command;
}

}  // namespace kovra::runtime
