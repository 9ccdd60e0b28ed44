#include "runtime/process/surroundings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "platform/folders/access_judge.hpp"
#include "platform/folders/folders.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/process/environment.hpp"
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
// Linked packages' own node_modules lead to further node_modules; past this many the walk stops.
constexpr int kMostTreesAway = 16;

std::expected<fs::path, std::string> real_root_of(const std::string& project_root, std::string_view what) {
  std::error_code error;
  fs::path real = fs::canonical(project_root, error);
  if (error) {
    return std::unexpected(std::string(kNoRealPath) + shown_path(project_root) + std::string(kNoRealPathEnd) +
                           std::string(what));
  }
  return real;
}

Refusing refusing(const folders::PlaceJudgement& judged) {
  return judged ? Refusing(**judged) : Refusing(std::unexpected(judged.error()));
}

bool refuses(const folders::PlaceJudgement& judged) { return !judged || judged->has_value(); }

// The project folder itself (a folder of the project's own tree, whoever shows as its owner) and
// every folder above its real path: one that someone besides the user and root may change refuses
// every step.
std::optional<std::string> project_folder_refusal(const fs::path& real_root, std::string_view what,
                                                  folders::PlaceJudge& judge) {
  struct stat st {};
  if (::stat(real_root.c_str(), &st) != 0)
    return project_refusal(real_root, std::unexpected(folders::FolderLookFailure{real_root, errno}), what);
  auto itself = judge.entry(real_root, st);
  if (!itself)
    return project_refusal(real_root, std::unexpected(folders::FolderLookFailure{real_root, itself.error()}),
                           what);
  if (*itself) return project_refusal(real_root, folders::OpenFolder{real_root, std::move(**itself)}, what);
  auto above = judge.place(real_root, folders::FromWhere::kAbove);
  if (!refuses(above)) return std::nullopt;
  return project_refusal(real_root, refusing(above), what);
}

// The trees a check walks: the project's own, and the node_modules around it that its tools reach
// (those of the folders above the project, and those of the folders its links lead out to).
class TreeJudgement {
 public:
  TreeJudgement(const fs::path& real_root, const fs::path& shown_root, std::string_view tool,
                folders::PlaceJudge& judge, TreeMemory& memory)
      : real_root_(real_root), shown_root_(shown_root), tool_(tool), judge_(judge), memory_(memory) {}

  Judged run() {
    walked_.insert(real_root_.native());
    const TreeWalk project = walk_tree(real_root_, judge_, memory_);
    if (project.open) {
      const OpenEntry& open = *project.open;
      return std::unexpected(tree_entry_refusal(found_at(shown_root_ / open.path, open), open.kind,
                                                in_node_modules(open.path), shown_root_, tool_));
    }
    for (const OutwardLink& link : project.outward) {
      if (auto judged = judge_link(shown_root_ / link.link, link, 0); !judged) return judged;
    }
    return modules_above();
  }

 private:
  static bool in_node_modules(std::string_view rel) {
    return rel == "node_modules" || rel.starts_with("node_modules/") ||
           rel.find("/node_modules") != std::string_view::npos;
  }

  static Refusing found_at(const fs::path& place, const OpenEntry& open) {
    if (!open.why) return std::unexpected(folders::FolderLookFailure{place, open.error});
    return folders::OpenFolder{place, *open.why};
  }

  // A link whose way leaves a walked tree (`shown` names it for the refusal): judged where it leads;
  // when it leads to a folder of the user's own, that folder's own node_modules is walked too, and
  // the folder itself when it stands for a node_modules, a .bin or an @scope folder.
  Judged judge_link(const fs::path& shown, const OutwardLink& link, int away) {
    auto judged = judge_.place(link.leads_to, folders::FromWhere::kItself);
    std::error_code error;
    const fs::path target = fs::weakly_canonical(link.leads_to, error);
    const fs::path named = error ? link.leads_to.lexically_normal() : target;
    if (refuses(judged)) return std::unexpected(link_refusal(shown, named, refusing(judged), tool_));
    if (error || !fs::is_directory(target, error) || path_within(target, real_root_) ||
        path_within(real_root_, target))
      return {};  // nowhere yet, a file, back inside the project, or a folder above it (judged there)
    if (link.modules) {
      if (auto walked = walk_around(target, shown, named, away); !walked) return walked;
    }
    const fs::path modules = target / "node_modules";
    struct stat st {};
    if (::lstat(modules.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
      const OutwardLink inner{"", modules, true};
      return judge_link(shown, inner, away + 1);
    }
    if (!S_ISDIR(st.st_mode)) return {};
    return walk_around(modules, shown, named, away);
  }

  // A tree around the project reached through the link `shown` (leading to `target`): each of its
  // entries judged, its own links followed.
  Judged walk_around(const fs::path& folder, const fs::path& shown, const fs::path& target, int away) {
    if (away >= kMostTreesAway || !walked_.insert(folder.native()).second) return {};
    const TreeWalk around = walk_tree(folder, judge_, memory_);
    if (around.open) {
      const fs::path place = folder / around.open->path;
      return std::unexpected(link_holds_refusal(shown, target, found_at(place, *around.open), tool_));
    }
    for (const OutwardLink& link : around.outward) {
      if (auto judged = judge_link(folder / link.link, link, away + 1); !judged) return judged;
    }
    return {};
  }

  // The node_modules of every folder above the project: Node looks for modules there, and npm puts
  // their .bin on a script's PATH.
  Judged modules_above() {
    for (fs::path at = real_root_.parent_path();; at = at.parent_path()) {
      const fs::path modules = at / "node_modules";
      struct stat st {};
      if (::lstat(modules.c_str(), &st) == 0) {
        if (auto judged = modules_at(modules, S_ISLNK(st.st_mode), S_ISDIR(st.st_mode)); !judged)
          return judged;
      }
      if (at == at.root_path()) return {};
    }
  }

  // A node_modules above the project: a link is judged like any link that leaves the tree; a folder
  // as a place above the project, then walked like the tree.
  Judged modules_at(const fs::path& modules, bool link, bool folder) {
    if (link) return judge_link(modules, OutwardLink{"", modules, true}, 1);
    if (!folder) return {};
    auto judged = judge_.place(modules, folders::FromWhere::kItself);
    if (refuses(judged)) return std::unexpected(project_refusal(real_root_, refusing(judged), tool_));
    if (!walked_.insert(modules.native()).second) return {};
    const TreeWalk around = walk_tree(modules, judge_, memory_);
    if (around.open) {
      const OpenEntry& open = *around.open;
      return std::unexpected(above_entry_refusal(found_at(modules / open.path, open), open.kind, tool_));
    }
    for (const OutwardLink& outward : around.outward) {
      if (auto judged_link = judge_link(modules / outward.link, outward, 1); !judged_link) return judged_link;
    }
    return {};
  }

  const fs::path& real_root_;
  const fs::path& shown_root_;
  std::string_view tool_;
  folders::PlaceJudge& judge_;
  TreeMemory& memory_;
  std::unordered_set<std::string> walked_;
};

// The tool a refusal names: the step's own word for it, else the program's name.
std::string tool_of(const RunCommand& command) {
  if (!command.surroundings.tool.empty()) return command.surroundings.tool;
  return fs::path(command.program_name.empty() ? command.program : command.program_name).filename().string();
}

// Everything a start of `command` judges, in the order a user mends it: where the project lies, what
// the environment makes its tools reach, then the tree and what lies around it.
Judged judge_surroundings(const RunCommand& command, std::span<const std::string> environment,
                          std::string_view tool, SurroundingsMemory& memory) {
  // A command that names no project runs in it: the folder it runs in is the project's or below it.
  const std::string& project_root =
      command.surroundings.project_root.empty() ? command.working_dir : command.surroundings.project_root;
  auto real_root = real_root_of(project_root, tool);
  if (!real_root) return std::unexpected(real_root.error());
  folders::PlaceJudge judge;
  if (auto refused = project_folder_refusal(*real_root, tool, judge))
    return std::unexpected(std::move(*refused));
  if (auto judged = judge_environment_places(command, environment, *real_root, tool, judge); !judged)
    return judged;
  const fs::path shown_root = fs::path(project_root).lexically_normal();
  return TreeJudgement(*real_root, shown_root, tool, judge, memory.trees).run();
}

}  // namespace

core::Guarded<SurroundingsMemory>& shared_surroundings_memory() {
  static core::Guarded<SurroundingsMemory> memory;
  return memory;
}

std::optional<std::string> steps_refused_where_it_lies(const std::string& project_root,
                                                       std::string_view what) {
  const std::vector<std::string> environment = build_child_environment();
  auto memory = shared_surroundings_memory().lock();
  // A memory left broken by a check that failed midway is not trusted: this one reads afresh.
  std::optional<SurroundingsMemory> fresh;
  if (!memory) fresh.emplace();
  // What every program of a step gets, with no program of its own yet.
  RunCommand command;
  command.working_dir = project_root;
  command.surroundings.project_root = project_root;
  auto judged = judge_surroundings(command, environment, what, memory ? **memory : *fresh);
  if (judged) return std::nullopt;
  return std::move(judged.error());
}

std::expected<void, std::string> check_step_surroundings(const RunCommand& command,
                                                         std::span<const std::string> environment,
                                                         SurroundingsMemory& memory) {
  return judge_surroundings(command, environment, tool_of(command), memory);
}

}  // namespace kovra::runtime::process
