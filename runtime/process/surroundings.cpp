#include "runtime/process/surroundings.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "platform/folders/folders.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/process/environment_places.hpp"
#include "runtime/process/surroundings_words.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
namespace folders = platform::folders;

using Judged = std::expected<void, std::string>;

// The project's real path could not be found.
constexpr std::string_view kNoRealPath = "หาตำแหน่งจริงของโปรเจกต์ ";
constexpr std::string_view kNoRealPathEnd = " ไม่ได้ จึงไม่เริ่ม ";

std::expected<fs::path, std::string> real_root_of(const std::string& project_root, std::string_view what) {
  std::error_code error;
  fs::path real = fs::canonical(project_root, error);
  if (error) {
    return std::unexpected(std::string(kNoRealPath) + shown_path(project_root) + std::string(kNoRealPathEnd) +
                           std::string(what));
  }
  return real;
}

// The project folder itself and every folder above it: one that someone besides the user and root
// may change refuses every step.
std::optional<std::string> project_folder_refusal(const fs::path& real_root, std::string_view what) {
  auto open = folders::nearest_folder_others_may_change(real_root, folders::FromWhere::kItself);
  if (!open) return project_refusal(real_root, std::unexpected(open.error()), what);
  if (!*open) return std::nullopt;
  return project_refusal(real_root, **open, what);
}

// The project's own node_modules: a folder of them that others may change, and each link that leads
// out, judged where it really ends now (the folders it leads into can change without any folder of
// the project changing).
Judged module_judgement(const fs::path& real_root, const fs::path& shown_root, const std::string& start,
                        std::string_view tool, ModuleLinkMemory& memory) {
  const ModuleLinks links = module_links(real_root, start, memory);
  if (links.open_folder) {
    const OpenModuleFolder& open = *links.open_folder;
    const fs::path folder = real_root / open.folder;
    const Refusing found = open.why
                               ? Refusing(folders::OpenFolder{folder, *open.why})
                               : Refusing(std::unexpected(folders::FolderLookFailure{folder, open.error}));
    return std::unexpected(module_folder_refusal(found, shown_root, tool));
  }
  std::unordered_set<std::string> judged;  // targets found open to no one else, for links that meet
  for (const OutwardLink& link : links.outward) {
    std::error_code error;
    const fs::path target = fs::canonical(link.leads_to, error);
    if (error || path_within(real_root, target)) continue;  // nowhere (left to the tool), or back inside
    if (!judged.insert(target.native()).second) continue;
    auto open = folders::nearest_folder_others_may_change(target, folders::FromWhere::kItself);
    if (open && !*open) continue;
    const Refusing found = open ? Refusing(**open) : Refusing(std::unexpected(open.error()));
    return std::unexpected(link_refusal(shown_root / link.link, target, found, tool));
  }
  return {};
}

// The tool a refusal names: the step's own word for it, else the program's name.
std::string tool_of(const RunCommand& command) {
  if (!command.surroundings.tool.empty()) return command.surroundings.tool;
  return fs::path(command.program_name.empty() ? command.program : command.program_name).filename().string();
}

}  // namespace

std::optional<std::string> steps_refused_where_it_lies(const std::string& project_root,
                                                       std::string_view what) {
  auto real_root = real_root_of(project_root, what);
  if (!real_root) return real_root.error();
  return project_folder_refusal(*real_root, what);
}

std::expected<void, std::string> check_step_surroundings(const RunCommand& command,
                                                         std::span<const std::string> environment,
                                                         ModuleLinkMemory& memory) {
  const std::string tool = tool_of(command);
  // A command that names no project runs in it: the folder it runs in is the project's or below it.
  const std::string& project_root =
      command.surroundings.project_root.empty() ? command.working_dir : command.surroundings.project_root;
  auto real_root = real_root_of(project_root, tool);
  if (!real_root) return std::unexpected(real_root.error());
  if (auto refused = project_folder_refusal(*real_root, tool)) return std::unexpected(std::move(*refused));
  platform::folders::PlaceJudge judge;
  if (auto judged = judge_environment_places(command, environment, *real_root, tool, judge); !judged)
    return judged;
  if (command.surroundings.family != ToolFamily::kNode) return {};

  const fs::path root = fs::path(project_root).lexically_normal();
  const fs::path inside = fs::path(command.working_dir).lexically_normal().lexically_relative(root);
  const std::string start = inside.empty() || *inside.begin() == ".." ? std::string() : inside.string();
  return module_judgement(*real_root, root, start, tool, memory);
}

}  // namespace kovra::runtime::process
