/*
 * Turns an accepted list of operations into one RunCommand, whose companions are the further
 * commands in running order. validate_executor_request first checks the bounds of the whole
 * request, then the shape of each operation, and hands it either to the planner for standard tools
 * or to plan_package_operation, which splits into static page, Node and Cargo paths. The first
 * failure ends the work with its error text, and commands already planned are dropped. User
 * arguments and the input path enter a package command line only where an operation holds the
 * token $USER_ARGUMENTS.
 */
#include "runtime/process/executor.hpp"

#include <optional>

#include "runtime/files/file_access.hpp"
#include "runtime/kinds/subprojects.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/node/typescript_runtime.hpp"
#include "runtime/process/argument_check.hpp"
#include "runtime/process/standard_plans.hpp"

namespace kovra::runtime::process {

// The size limits come before the rule about Build, so a Build with too many arguments gets the
// limit message. The total counts the bytes of the arguments alone, with no separators or quotes.
std::expected<void, std::string> check_run_arguments(Action action,
                                                     const std::vector<std::string>& arguments) {
  const std::string kLimit = "Arguments เกิน 64 รายการ/16384 UTF-8 bytes หรือมี NUL ไม่มีส่วนใดถูกตัด";
  if (arguments.size() > kMaxRunArguments) return std::unexpected(kLimit);
  // No arguments is fine for every action, so Build is refused only when it was given some.
  if (arguments.empty()) return {};
  std::size_t total = 0;
  for (const auto& argument : arguments) {
    total += argument.size();
    // A C string ends at its first NUL, so a program would get such an argument cut short; it is
    // refused whole instead.
    if (argument.find('\0') != std::string::npos) return std::unexpected(kLimit);
  }
  if (total > kMaxRunArgumentBytes) return std::unexpected(kLimit);
  if (action == Action::Build) return std::unexpected("Build ไม่รับ arguments ของโปรแกรม");
  return {};
}

// An input that is present but empty still counts as input, so it too is refused for actions other
// than Run. The lower bound of one operation is what lets validate_executor_request take the front
// of its command list.
std::expected<void, std::string> check_executor_bounds(Action action,
                                                       const std::vector<std::string>& arguments,
                                                       const std::optional<std::string>& run_input,
                                                       std::size_t operation_count) {
  if (auto checked = check_run_arguments(action, arguments); !checked) return checked;
  if (run_input && action != Action::Run) return std::unexpected("Input violates executor request boundary");
  if (operation_count < 1 || operation_count > kMaxOperations) {
    return std::unexpected("Server did not send a bounded operation list");
  }
  return {};
}

// A token is replaced only when it is exactly $USER_ARGUMENTS or begins with $ROOT/; one with
// $ROOT/ further inside passes unchanged. With the project at /p and the working folder /p/web,
// $ROOT/a.ts becomes /p/web/a.ts for tsc, but /p/a.ts for cargo.
std::expected<std::vector<std::string>, std::string> expand_operation_tokens(
    std::string_view tool, const std::vector<std::string>& tokens,
    const std::vector<std::string>& run_arguments, const std::optional<std::string>& run_input,
    const std::string& project_root, const std::string& working_dir) {
  constexpr std::string_view kRoot = "$ROOT/";
  const bool root_based = tool == "cargo" || tool == "trunk";
  std::vector<std::string> out;
  for (const auto& token : tokens) {
    if (token == "$USER_ARGUMENTS") {
      // With nothing from the user even the "--" is left out. Arguments {x, y} and input in.txt
      // give: -- x y in.txt.
      if (run_arguments.empty() && !run_input) continue;
      out.emplace_back("--");
      // The user's words are copied as they are, so one that reads $ROOT/a is not expanded.
      out.insert(out.end(), run_arguments.begin(), run_arguments.end());
      if (run_input) out.push_back(*run_input);
      continue;
    }
    if (!std::string_view(token).starts_with(kRoot)) {
      out.push_back(token);
      continue;
    }
    std::string_view rest = std::string_view(token).substr(kRoot.size());
    // On Windows a colon can name a drive or a stream and a backslash separates folders, which the
    // split at "/" below would not see.
    bool valid = !rest.empty() && rest.find(':') == std::string_view::npos &&
                 rest.find('\\') == std::string_view::npos;
    // Walks the parts between slashes and stops at the first bad one. The rest "a/../b" fails at
    // its second part, "/etc" at the empty part before the slash, and "a/" at the empty part after
    // it. This judges the text only and follows no links.
    for (std::size_t start = 0; valid;) {
      auto slash = rest.find('/', start);
      auto part =
          rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      valid = !part.empty() && part != "." && part != "..";
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (!valid) return std::unexpected("Invalid Server path token");
    out.push_back((root_based ? project_root : working_dir) + "/" + std::string(rest));
  }
  return out;
}

namespace {

bool is_standard_tool(std::string_view tool) {
  return tool.starts_with("python-") || tool.starts_with("cpp-") || tool.starts_with("java-");
}

bool is_node_script_tool(std::string_view tool) {
  return tool == "tsc" || tool == "vite" || tool == "vitest";
}

bool is_package_manager(std::string_view tool) { return tool == "npm" || tool == "pnpm" || tool == "yarn"; }

// The commands of one accepted operation that is not a standard one.
std::expected<RunCommand, std::string> plan_package_operation(const ProjectSpace& project, Action action,
                                                              const std::vector<std::string>& run_arguments,
                                                              const std::optional<std::string>& run_input,
                                                              bool plain_request, const Operation& op) {
  // The static and Cargo paths pass this content hash on to read_manifest_checked; the Node path
  // needs only that the preview succeeds.
  auto preview = preview_file(project, project.id, op.manifest);
  if (!preview) return std::unexpected(std::move(preview).error());

  if (op.tool == "static-html") {
    // plain_request covers the whole request, so a static page cannot be combined with other
    // operations, arguments or input.
    if (action != Action::Run || !plain_request) {
      return std::unexpected("Static HTML only supports one explicit Open web action");
    }
    auto verified = read_manifest_checked(project.project_root(), "index.html", preview->content_hash);
    if (!verified) return std::unexpected(std::move(verified).error());
    RunCommand command;
    command.manifest_guard.manifest = std::move(*verified);
    command.program = std::string(kStaticSiteProgram);
    command.project_id = project.id;
    command.working_dir = project.root;
    command.check_runtime_files = false;
    command.action = Action::Run;
    return command;
  }

  // A Cargo manifest runs in the project root wherever it lies; a Node manifest in its own folder.
  const bool cargo_tool = node_manifest_beside_cargo(op.manifest);
  // Stays empty on the Cargo path; the Node path below relies on it being filled.
  std::optional<ProjectSpace> node_folder;
  if (!cargo_tool) {
    auto opened = open_node_manifest_dir(project, op.manifest);
    if (!opened) return std::unexpected(std::move(opened).error());
    node_folder = std::move(*opened);
  }
  // A reference into node_folder or project, so node_folder must stay in place while it is used.
  const std::string& working_dir = node_folder ? node_folder->root : project.root;
  // What the arguments make the tool use must be the project's on the disk too: the places they
  // name, the scripts they hand words to, the modules and programs looked up in node_modules.
  if (auto inside = check_arguments_in_project(project, op); !inside) return std::unexpected(inside.error());
  auto arguments =
      expand_operation_tokens(op.tool, op.arguments, run_arguments, run_input, project.root, working_dir);
  if (!arguments) return std::unexpected(std::move(arguments).error());

  if (!cargo_tool) {
    std::optional<std::string> script;
    if (is_node_script_tool(op.tool)) {
      auto found = node_tool_path(*node_folder, op.tool);
      if (!found) return std::unexpected(std::move(found).error());
      script = strip_verbatim_prefix(*found);
    } else if (is_package_manager(op.tool)) {
      auto found = resolve_package_manager(*node_folder, op.tool);
      if (!found) return std::unexpected(std::move(found).error());
      script = strip_verbatim_prefix(*found);
    }
    // Node takes its first plain argument as the script to run, so the path goes ahead of the
    // operation's own arguments. A tool of neither kind has no script and keeps its arguments
    // unchanged.
    if (script) arguments->insert(arguments->begin(), std::move(*script));
    auto command = prepare_node_operation(*node_folder, action, std::move(*arguments), op.required_paths);
    if (command) command->surroundings = {ToolFamily::kNode, project.root, op.tool};
    return command;
  }

  // "cargo" and "trunk".
  auto program = find_tool(captured_root_of(project), op.tool);
  if (!program) return std::unexpected(std::move(program).error());
  auto verified = read_manifest_checked(project.project_root(), op.manifest, preview->content_hash);
  if (!verified) return std::unexpected(std::move(verified).error());
  RunCommand command;
  command.manifest_guard.manifest = std::move(*verified);
  // Looks at the operation's raw tokens, since the expanded arguments already hold a full path in
  // place of $ROOT/Trunk.toml. One match is enough.
  for (const auto& token : op.arguments) {
    if (token != "$ROOT/Trunk.toml") continue;
    auto trunk = preview_file(project, project.id, "Trunk.toml");
    if (!trunk) return std::unexpected(std::move(trunk).error());
    auto checked =
        read_trunk_config(command.manifest_guard.trunk_config, project.project_root(), trunk->content_hash);
    if (!checked) return std::unexpected(std::move(checked).error());
    break;
  }
  // The input is checked even when the operation has no $USER_ARGUMENTS token to put it on the
  // command line.
  if (run_input) {
    auto input = check_input_file_handle(*run_input);
    if (!input) return std::unexpected(std::move(input).error());
    command.input_file = std::move(*input);
  }
  command.arguments = std::move(*arguments);
  command.program = std::move(program->path);
  command.program_name = std::move(program->name);
  command.tool_root = captured_root_of(project);
  command.project_id = project.id;
  command.working_dir = project.root;
  command.required_paths = op.required_paths;
  command.check_runtime_files = true;
  command.action = action;
  command.surroundings = {ToolFamily::kCargo, project.root, op.tool};
  return command;
}

}  // namespace

std::expected<RunCommand, std::string> validate_executor_request(const ProjectSpace& project, Action action,
                                                                 std::vector<std::string> run_arguments,
                                                                 const std::optional<std::string>& run_input,
                                                                 const std::vector<Operation>& operations) {
  if (auto bounded = check_executor_bounds(action, run_arguments, run_input, operations.size()); !bounded) {
    return std::unexpected(std::move(bounded).error());
  }
  // Taken from the whole request before the loop, so every operation sees the same answer.
  const bool plain_request = operations.size() == 1 && run_arguments.empty() && !run_input;
  std::vector<RunCommand> commands;
  for (const auto& op : operations) {
    if (auto shaped = check_operation_boundary(op); !shaped)
      return std::unexpected(std::move(shaped).error());
    // A standard step must equal the one its planner rebuilds from the current files, and the
    // planner writes the command line itself, the user's arguments included.
    auto command = is_standard_tool(op.tool)
                       ? plan_standard_operation(project, action, run_arguments, run_input, op)
                       : plan_package_operation(project, action, run_arguments, run_input, plain_request, op);
    if (!command) return std::unexpected(std::move(command).error());
    // A planner that makes several commands of one operation hands the later ones as companions;
    // they keep their order in the one flat list.
    std::vector<RunCommand> follow_on = std::move(command->companions);
    // The companions are taken out before the command is moved into the list, so none is lost or
    // carried twice.
    command->companions.clear();
    commands.push_back(std::move(*command));
    // Only one level is unfolded: a companion's own companions would stay inside it.
    for (RunCommand& next : follow_on) commands.push_back(std::move(next));
  }
  // If the first operation gives a1 with companion a2 and the second gives b1, the result is a1
  // with companions a2 and b1.
  RunCommand first = std::move(commands.front());
  for (std::size_t i = 1; i < commands.size(); ++i) first.companions.push_back(std::move(commands[i]));
  return first;
}

}  // namespace kovra::runtime::process
