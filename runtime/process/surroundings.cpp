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

using Found = std::optional<SurroundingsFinding>;

// Linked packages' own node_modules lead to further node_modules; past this many the walk stops.
constexpr int kMostTreesAway = 16;

Refusing refusing(const folders::PlaceJudgement& judged) {
  return judged ? Refusing(**judged) : Refusing(std::unexpected(judged.error()));
}

bool refuses(const folders::PlaceJudgement& judged) { return !judged || judged->has_value(); }

// How to take the write of others away from the project: a default ACL needs setfacl, a mode or an
// access ACL (whose mask chmod sets) chmod.
Remedy close_remedy(const folders::FolderOpenness& why) {
  return why.default_acl ? Remedy::kRemoveProjectAcl : Remedy::kCloseProject;
}

bool another_owner(const Refusing& found) {
  return found && found->why.who == folders::OpenTo::kAnotherOwner;
}

// The project folder itself (a folder of the project's own tree, whoever shows as its owner) and
// every folder above its real path: one that someone besides the user and root may change refuses
// every step.
Found project_folder_finding(const fs::path& real_root, folders::PlaceJudge& judge) {
  SurroundingsFinding finding{.at = FoundAt::kProjectFolder, .place = real_root, .project = real_root};
  struct stat st {};
  if (::stat(real_root.c_str(), &st) != 0) {
    finding.found = std::unexpected(folders::FolderLookFailure{real_root, errno});
    finding.remedy = Remedy::kMoveProject;
    return finding;
  }
  auto itself = judge.entry(real_root, st);
  if (!itself) {
    finding.found = std::unexpected(folders::FolderLookFailure{real_root, itself.error()});
    finding.remedy = Remedy::kMoveProject;
    return finding;
  }
  if (*itself) {
    finding.found = folders::OpenFolder{real_root, std::move(**itself), {}};
    finding.remedy = another_owner(finding.found) ? Remedy::kCopyProject : close_remedy(finding.found->why);
    return finding;
  }
  auto above = judge.place(real_root, folders::FromWhere::kAbove);
  if (!refuses(above)) return std::nullopt;
  finding.at = FoundAt::kFolderAbove;
  finding.found = refusing(above);
  finding.remedy = Remedy::kMoveProject;
  return finding;
}

// The trees a check walks: the project's own, and the node_modules around it that its tools reach
// (those of the folders above the project, and those of the folders its links lead out to).
class TreeJudgement {
 public:
  TreeJudgement(const fs::path& real_root, const fs::path& shown_root, folders::PlaceJudge& judge,
                TreeMemory& memory)
      : real_root_(real_root), shown_root_(shown_root), judge_(judge), memory_(memory) {}

  Found run() {
    walked_.insert(real_root_.native());
    const TreeWalk project = walk_tree(real_root_, judge_, memory_);
    if (project.open) return tree_entry(*project.open);
    for (const OutwardLink& link : project.outward) {
      if (Found found = judge_link(shown_root_ / link.link, link, 0)) return found;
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
    return folders::OpenFolder{place, *open.why, {}};
  }

  // An entry of the project's own tree that others may change, with the remedy its owner and what
  // grants the write call for.
  SurroundingsFinding tree_entry(const OpenEntry& open) const {
    SurroundingsFinding finding{.at = FoundAt::kTreeEntry,
                                .place = shown_root_ / open.path,
                                .project = shown_root_,
                                .entry_kind = open.kind};
    finding.found = found_at(finding.place, open);
    if (!finding.found) return finding;
    if (!another_owner(finding.found)) {
      finding.remedy = close_remedy(finding.found->why);
    } else if (open.kind == TreeEntryKind::kLink) {
      finding.remedy = Remedy::kRemakeLink;
    } else {
      finding.remedy = in_node_modules(open.path) ? Remedy::kChangeOwnerOrReinstall : Remedy::kChangeOwner;
    }
    return finding;
  }

  // A link whose way leaves a walked tree (`shown` names it for the refusal): judged where it leads;
  // when it leads to a folder of the user's own, that folder's own node_modules is walked too, and
  // the folder itself when it stands for a node_modules, a .bin or an @scope folder.
  Found judge_link(const fs::path& shown, const OutwardLink& link, int away) {
    auto judged = judge_.place(link.leads_to, folders::FromWhere::kItself);
    std::error_code error;
    const fs::path target = fs::weakly_canonical(link.leads_to, error);
    const fs::path named = error ? link.leads_to.lexically_normal() : target;
    if (refuses(judged))
      return SurroundingsFinding{.at = FoundAt::kLink,
                                 .place = shown,
                                 .target = named,
                                 .found = refusing(judged),
                                 .remedy = Remedy::kInstallOrLinkAgain};
    if (error || !fs::is_directory(target, error) || path_within(target, real_root_) ||
        path_within(real_root_, target))
      return std::nullopt;  // nowhere yet, a file, back inside the project, or a folder above it (judged
                            // there)
    if (link.modules) {
      if (Found found = walk_around(target, shown, named, away)) return found;
    }
    const fs::path modules = target / "node_modules";
    struct stat st {};
    if (::lstat(modules.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      const OutwardLink inner{"", modules, true};
      return judge_link(shown, inner, away + 1);
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    return walk_around(modules, shown, named, away);
  }

  // A tree around the project reached through the link `shown` (leading to `target`): each of its
  // entries judged, its own links followed.
  Found walk_around(const fs::path& folder, const fs::path& shown, const fs::path& target, int away) {
    if (away >= kMostTreesAway || !walked_.insert(folder.native()).second) return std::nullopt;
    const TreeWalk around = walk_tree(folder, judge_, memory_);
    if (around.open)
      return SurroundingsFinding{.at = FoundAt::kLinkedFolderEntry,
                                 .place = shown,
                                 .target = target,
                                 .entry = folder / around.open->path,
                                 .entry_kind = around.open->kind,
                                 .found = found_at(folder / around.open->path, *around.open),
                                 .remedy = Remedy::kInstallOrLinkAgain};
    for (const OutwardLink& link : around.outward) {
      if (Found found = judge_link(folder / link.link, link, away + 1)) return found;
    }
    return std::nullopt;
  }

  // The node_modules of every folder above the project: Node looks for modules there, and npm puts
  // their .bin on a script's PATH.
  Found modules_above() {
    for (fs::path at = real_root_.parent_path();; at = at.parent_path()) {
      const fs::path modules = at / "node_modules";
      struct stat st {};
      if (::lstat(modules.c_str(), &st) == 0) {
        if (Found found = modules_at(modules, S_ISLNK(st.st_mode), S_ISDIR(st.st_mode))) return found;
      }
      if (at == at.root_path()) return std::nullopt;
    }
  }

  // A node_modules above the project: a link is judged like any link that leaves the tree; a folder
  // as a place above the project, then walked like the tree.
  Found modules_at(const fs::path& modules, bool link, bool folder) {
    if (link) return judge_link(modules, OutwardLink{"", modules, true}, 1);
    if (!folder) return std::nullopt;
    auto judged = judge_.place(modules, folders::FromWhere::kItself);
    if (refuses(judged))
      return SurroundingsFinding{.at = FoundAt::kFolderAbove,
                                 .place = real_root_,
                                 .project = real_root_,
                                 .found = refusing(judged),
                                 .remedy = Remedy::kMoveProject};
    if (!walked_.insert(modules.native()).second) return std::nullopt;
    const TreeWalk around = walk_tree(modules, judge_, memory_);
    if (around.open) {
      const OpenEntry& open = *around.open;
      return SurroundingsFinding{.at = FoundAt::kModulesAboveEntry,
                                 .place = modules / open.path,
                                 .entry_kind = open.kind,
                                 .found = found_at(modules / open.path, open),
                                 .remedy = Remedy::kMoveProject};
    }
    for (const OutwardLink& outward : around.outward) {
      if (Found found = judge_link(modules / outward.link, outward, 1)) return found;
    }
    return std::nullopt;
  }

  const fs::path& real_root_;
  const fs::path& shown_root_;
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
// the environment makes its tools reach, then the tree and what lies around it. The first finding
// that stops the step; nothing when none does.
Found judge_surroundings(const RunCommand& command, std::span<const std::string> environment,
                         SurroundingsMemory& memory) {
  // A command that names no project runs in it: the folder it runs in is the project's or below it.
  const std::string& project_root =
      command.surroundings.project_root.empty() ? command.working_dir : command.surroundings.project_root;
  std::error_code error;
  const fs::path real_root = fs::canonical(project_root, error);
  if (error)
    return SurroundingsFinding{
        .at = FoundAt::kNoRealPath,
        .place = project_root,
        .found = std::unexpected(folders::FolderLookFailure{project_root, error.value()})};
  folders::PlaceJudge judge;
  if (Found found = project_folder_finding(real_root, judge)) return found;
  if (Found found = judge_environment_places(command, environment, real_root, judge)) return found;
  const fs::path shown_root = fs::path(project_root).lexically_normal();
  return TreeJudgement(real_root, shown_root, judge, memory.trees).run();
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
  const Found found = judge_surroundings(command, environment, memory ? **memory : *fresh);
  if (!found) return std::nullopt;
  return refusal_text(*found, what);
}

std::expected<void, std::string> check_step_surroundings(const RunCommand& command,
                                                         std::span<const std::string> environment,
                                                         SurroundingsMemory& memory) {
  const Found found = judge_surroundings(command, environment, memory);
  if (!found) return {};
  return std::unexpected(refusal_text(*found, tool_of(command), command.surroundings.family));
}

}  // namespace kovra::runtime::process
