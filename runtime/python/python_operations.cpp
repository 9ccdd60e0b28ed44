/*
 * Plans and describes the commands that run a Python project through the executor program.
 * plan_python_operation passes the environment facts, the requirements file and the service's
 * operation through a chain of checks, then picks an interpreter and lays out the argument list.
 * describe_python_operation reads that same layout back by position, so the order of the arguments
 * is a contract between the two. python_environment_contract stands apart: it compares the
 * contract values in a service record with this desktop's own. No state is shared between the
 * calls.
 */
#include "runtime/python/python_operations.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "runtime/files/file_access.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/node/typescript_runtime.hpp"
#include "runtime/python/python_environment.hpp"
#include "runtime/python/python_executor.hpp"

namespace kovra::runtime {
namespace {

using core::Json;
using process::Action;

using core::member;

// Strict on purpose: a missing key, the string "true" or the number 1 all count as false, so a
// malformed fact can only refuse an operation.
bool is_true(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// A missing key or a value that is not a string counts as different, so callers need no separate
// presence check.
bool is_text(const Json& object, std::string_view key, std::string_view expected) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The executor's fixed options: isolated mode (no user site, no PYTHON* variables, no script folder
// on the path), no bytecode written into the project, and UTF-8 for every text it reads or prints.
constexpr std::string_view kExecutorOptions[] = {"-I", "-B", "-X", "utf8", "-c"};

// Positions after "-c": the program text, the mode, the root, the binding and the requirements hash.
constexpr std::size_t kFixedArgumentsAfterOption = 5;

// Renders values for display: a\b becomes "a\\b" and an empty span gives []. Going byte by byte is
// fine for UTF-8, because the bytes of a backslash or a double quote never occur inside a
// multi-byte character.
std::string quoted_list(std::span<const std::string> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : values[i]) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

// The initializer is positional (tool, arguments, manifest, required paths), so it depends on the
// field order of Operation.
Operation python_install_operation(const StandardProject& standard) {
  return Operation{
      std::string(kPythonInstallTool), {}, std::string(kRequirementsManifest), standard.required_paths};
}

std::expected<process::RunCommand, std::string> plan_python_operation(
    const ProjectSpace& project, Action action, std::span<const std::string> application_arguments,
    const std::optional<std::string>& input_path, const Operation& operation, const StandardProject& standard,
    const Json& facts) {
  // The tool name alone selects the install path; an unknown tool takes the other branch and then
  // fails the comparison with the expected operation.
  const bool install = operation.tool == kPythonInstallTool;

  if (!is_true(facts, "supported") || !is_text(facts, "manifest", kRequirementsManifest)) {
    return std::unexpected(std::string(kPythonRequirementsUnsupported));
  }
  // Read afresh from disk; the hash of this read is used for the facts check, the executor
  // argument and the guarded manifest below.
  auto requirements = preview_file(project, project.id, kRequirementsManifest);
  if (!requirements) return std::unexpected(std::move(requirements).error());
  // The facts were collected earlier; an edit since then (even to valid requirements) means the
  // environment state the user saw is no longer the one this command would act on.
  if (!is_text(facts, "content_hash", requirements->content_hash)) {
    return std::unexpected(std::string(kPythonRequirementsChanged));
  }

  Operation expected;
  if (install) {
    expected = python_install_operation(standard);
  } else {
    // The expected operation goes through operation_from_value, so both sides of the comparison
    // below have the same typed form.
    auto converted = operation_from_value(build_standard_operation(standard, process::action_text(action)));
    if (!converted) return std::unexpected(std::string(kInvalidPythonOperation));
    expected = std::move(*converted);
  }
  // Compares every serialized field. The action is not compared here for an install, which is why
  // the install branch below checks it separately.
  if (!core::equal(operation_to_json(operation), operation_to_json(expected))) {
    return std::unexpected(std::string(kPythonOperationMismatch));
  }

  std::string program;
  std::string program_name;
  std::string tool_root;  // stays empty for the private environment's own interpreter
  std::vector<std::string> arguments;
  if (install) {
    // The install only ever comes from a Build and takes nothing from the user.
    if (action != Action::Build || !application_arguments.empty() || input_path.has_value()) {
      return std::unexpected(std::string(kPythonOperationMismatch));
    }
    auto launcher = find_python_launcher(project.captured_root);
    if (!launcher) return std::unexpected(std::move(launcher).error());
    program = std::move(launcher->program);
    program_name = std::move(launcher->name);
    tool_root = project.captured_root;
    arguments = std::move(launcher->arguments);
  } else {
    // Readiness is tested before the interpreter path, so an environment that was never installed
    // gives the dependency message and not a file error.
    if (!is_true(facts, "ready")) return std::unexpected(std::string(kPythonDependenciesNotReady));
    auto interpreter = check_runtime_path(project.root, kPythonInterpreterPath);
    if (!interpreter) return std::unexpected(std::move(interpreter).error());
    program = std::move(*interpreter);
  }

  // The launcher's own arguments must stay in front of these options. They must not contain "-c"
  // themselves, since describe_python_operation takes the first one it finds.
  arguments.insert(arguments.end(), std::begin(kExecutorOptions), std::end(kExecutorOptions));
  arguments.push_back(build_executor_program());
  arguments.emplace_back(install ? std::string_view("install") : process::action_text(action));
  // The executor receives the root without its verbatim prefix, while the binding is computed from
  // project.root as it stands.
  arguments.push_back(strip_verbatim_prefix(project.root));
  arguments.push_back(compute_project_binding(project.root));
  arguments.push_back(requirements->content_hash);

  if (!install) {
    // Has to run before the switch, which dereferences test_entry and entry without checking them.
    if (auto missing = missing_main_refusal(standard, process::action_text(action)))
      return std::unexpected(std::string(*missing));
    switch (action) {
      case Action::Build:
        arguments.insert(arguments.end(), standard.sources.begin(), standard.sources.end());
        break;
      case Action::Test:
        arguments.push_back(*standard.test_entry);
        break;
      // Only Run forwards the application arguments, after the entry, with the input path last.
      case Action::Run:
        arguments.push_back(*standard.entry);
        arguments.insert(arguments.end(), application_arguments.begin(), application_arguments.end());
        if (input_path) arguments.push_back(*input_path);
        break;
    }
  }

  // Passes the hash taken above, so the manifest held by the command is tied to the content that
  // was checked against the facts.
  auto manifest =
      read_manifest_checked(project.project_root(), kRequirementsManifest, requirements->content_hash);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  std::optional<core::UniqueFd> input;
  if (input_path) {
    auto checked = check_input_file_handle(*input_path);
    if (!checked) return std::unexpected(std::move(checked).error());
    input = std::move(*checked);
  }

  process::RunCommand command;
  command.manifest_guard.manifest = std::move(*manifest);
  command.input_file = std::move(input);
  command.arguments = std::move(arguments);
  command.program = std::move(program);
  // Name and tool root are empty for a venv command; only the install fills them, from the
  // launcher and the captured root.
  command.program_name = std::move(program_name);
  command.tool_root = std::move(tool_root);
  command.project_id = project.id;
  command.working_dir = project.root;
  command.required_paths = standard.required_paths;
  command.outputs = {std::string(kPythonEnvironmentDirectory)};
  command.check_runtime_files = true;
  // An install alters the venv, while the other steps only use it.
  command.environment = install ? process::EnvironmentUse::kChanges : process::EnvironmentUse::kUses;
  command.action = action;
  return command;
}

std::optional<std::string> describe_python_operation(const process::RunCommand& command) {
  const auto& args = command.arguments;
  auto option = std::find(args.begin(), args.end(), "-c");
  if (option == args.end()) return std::nullopt;
  const auto program_at = static_cast<std::size_t>(option - args.begin()) + 1;
  // The whole program text must match, so another "-c" command never gets this description.
  if (program_at >= args.size() || args[program_at] != build_executor_program()) return std::nullopt;

  // The mode has to be read from the arguments, because an install carries Action::Build just like
  // a normal build.
  const bool install = program_at + 1 < args.size() && args[program_at + 1] == "install";
  std::string text = "Python ";
  text += install ? std::string("ติดตั้ง dependencies") : std::string(process::action_text(command.action));
  text += " · " + command.program;
  text += "\nEnvironment: " + command.working_dir + "/" + std::string(kPythonEnvironmentDirectory);
  text += "\nDependencies: requirements.txt ตามเวอร์ชันเดิม";
  if (install) text += "\nตรวจโหลดแพ็กเกจใน venv หลังติดตั้ง (ไม่โหลดโค้ดโปรเจกต์) ก่อนบันทึกความพร้อม";
  if (!install && command.action == Action::Run) {
    // With the venv interpreter "-c" is at index 4, so program_at is 5 and the first mode argument
    // is at 5 + 5 = 10.
    const std::size_t first = program_at + kFixedArgumentsAfterOption;
    std::span<const std::string> rest;
    // subspan beyond the end is undefined, so a command cut short keeps an empty span and shows
    // [].
    if (first < args.size()) rest = std::span<const std::string>(args).subspan(first);
    text += "\nEntry/arguments: " + quoted_list(rest);
  }
  return text;
}

std::optional<std::string> python_environment_contract(const Json& request, const Json& record) {
  const Json* current = member(request, "current_files");
  if (current == nullptr || !current->is_array()) return std::nullopt;
  const std::vector<FileHash> files = read_current_files(*current);

  // Stays null when a level of the nested facts is absent; parse_project_file then has to work
  // from the file list alone.
  Json standard_facts = nullptr;
  if (const Json* runtime = member(request, "runtime_facts")) {
    if (const Json* observations = member(*runtime, "observations")) {
      if (const Json* standard = member(*observations, "standard")) standard_facts = *standard;
    }
  }
  auto project = parse_project_file(files, standard_facts);
  // Both a parse error and a result without a project mean that the contract does not apply.
  if (!project || !project->has_value()) return std::nullopt;

  // The path must match exactly, so a requirements file in a subfolder does not count.
  const bool has_requirements = std::any_of(
      files.begin(), files.end(), [](const FileHash& file) { return file.path == kRequirementsManifest; });
  if ((*project)->language != "python" || !has_requirements) return std::nullopt;
  // Both values must match; a record that lacks either one is reported as a mismatch.
  if (is_text(record, "python_environment_contract", kPythonEnvironmentContract) &&
      is_text(record, "python_run_policy", kPythonRunPolicy)) {
    return std::nullopt;
  }
  return std::string(kPythonRuntimeVersionMismatch);
}

}  // namespace kovra::runtime
