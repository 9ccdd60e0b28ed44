#include "runtime/process/surroundings.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "platform/folders/access_judge.hpp"
#include "platform/folders/folders.hpp"
#include "platform/folders/place_reads.hpp"
#include "runtime/files/file_access.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/kinds/unanswered_words.hpp"
#include "runtime/process/environment.hpp"
#include "runtime/process/environment_places.hpp"
#include "runtime/process/surroundings_words.hpp"
#include "runtime/process/tool_places.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
namespace folders = platform::folders;

using Found = std::optional<SurroundingsFinding>;

Refusing refused_part(const folders::PlaceJudgement& judged) { return *refusing_part(judged); }

bool refuses(const folders::PlaceJudgement& judged) { return refusing_part(judged).has_value(); }

bool another_owner(const Refusing& found) {
  return found && found->why.who == folders::OpenTo::kAnotherOwner;
}

// How to take the write of others away from `folder` and all below it: a default ACL needs setfacl,
// a mode or an access ACL (whose mask chmod sets) chmod, by the user for their own folder, else by
// the administrator.
Remedy close_all_remedy(const folders::FolderOpenness& why, const fs::path& folder) {
  if (why.default_acl) return Remedy::kRemoveAllAcls;
  return owned_by_self(folder) ? Remedy::kCloseAll : Remedy::kAdminCloseAll;
}

// The project folder itself (a folder of the project's own tree, whoever shows as its owner) and
// every folder above its real path: one that someone besides the user and root may change refuses
// every step.
Found project_folder_finding(const fs::path& real_root, folders::PlaceJudge& judge) {
  SurroundingsFinding finding{.at = FoundAt::kProjectFolder, .place = real_root, .mend = real_root};
  struct stat st {};
  const auto read_status = [&] {
    if (folders::known_unanswered(real_root.native())) {
      errno = folders::kNoAnswer;
      return false;
    }
    const folders::ReadingPlace reading(real_root.native());
    return ::stat(real_root.c_str(), &st) == 0;
  };
  if (!read_status()) {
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
    // Another user's project is copied; the write of others is taken off one's own (chmod, or
    // setfacl for a default ACL, which chmod leaves in place).
    finding.remedy = another_owner(finding.found)     ? Remedy::kCopyProject
                     : finding.found->why.default_acl ? Remedy::kRemoveAllAcls
                                                      : Remedy::kCloseAll;
    return finding;
  }
  auto above = judge.place(real_root, folders::FromWhere::kAbove);
  if (!refuses(above)) return std::nullopt;
  finding.at = FoundAt::kFolderAbove;
  finding.found = refused_part(above);
  finding.remedy = Remedy::kMoveProject;
  return finding;
}

// An entry of a walked tree, from the tree's root and its path relative to it: the root itself for ""
// (a walk that could not look at its root names it so).
fs::path entry_path(const fs::path& root, const std::string& rel) { return rel.empty() ? root : root / rel; }

bool in_node_modules(std::string_view rel) {
  return rel == "node_modules" || rel.starts_with("node_modules/") ||
         rel.find("/node_modules") != std::string_view::npos;
}

// A link whose way leaves a walked tree, with the name a refusal gives it.
struct PendingLink {
  fs::path shown;
  OutwardLink link;
};

// The trees a check walks: the project's own, every folder a link of a walked tree leads to (each
// walked as the project's tree is, its own links followed the same way, so no link is too far away),
// the node_modules of the folders above the project, and the folders of modules the tools read on
// their own (tool_places.hpp). Each real folder is walked once per check, and a folder inside one
// already walked not again: every walk that found nothing left that whole tree judged.
class TreeJudgement {
 public:
  TreeJudgement(const fs::path& real_root, const fs::path& shown_root, folders::PlaceJudge& judge,
                TreeMemory& memory)
      : real_root_(real_root), shown_root_(shown_root), judge_(judge), memory_(memory) {}

  // The project's tree, the folders its links lead to, and the node_modules above it.
  Found project() { return reachably_named(project_walks()); }

  // The folders of modules the tools read on their own (their ways judged already), and the folders
  // their links lead to.
  Found tool_trees(const std::vector<ToolTree>& trees) {
    for (const ToolTree& tree : trees) {
      if (Found found = tool_tree(tree)) return reachably_named(std::move(found));
    }
    return std::nullopt;
  }

 private:
  Found project_walks() {
    walked_.push_back(real_root_);
    const TreeWalk project = walk_tree(real_root_, judge_, memory_);
    if (project.open) return tree_entry(*project.open);
    queue(project.outward, shown_root_);
    if (Found found = follow_links()) return found;
    return modules_above();
  }

  // A place of a walked tree: the tree's folder as a refusal shows it, its real path, and the place's
  // path from there.
  struct InTree {
    fs::path shown;
    fs::path real;
    std::string rel;
  };

  // The walked tree `path` lies in (the innermost, when one lies in another); nothing when none.
  std::optional<InTree> tree_of(const fs::path& path) const {
    const auto below = [&](const fs::path& base) -> std::optional<std::string> {
      const std::string& folder = base.native();
      const std::string& place = path.native();
      const std::size_t cut = folder == "/" ? 1 : folder.size() + 1;
      if (place.size() <= cut || !place.starts_with(folder) || place[cut - 1] != '/') return std::nullopt;
      return place.substr(cut);
    };
    if (auto rel = below(shown_root_)) return InTree{shown_root_, real_root_, std::move(*rel)};
    std::optional<InTree> found;
    for (const fs::path& walked : walked_) {
      auto rel = below(walked);
      if (rel && (!found || walked.native().size() > found->real.native().size()))
        found = InTree{walked, walked, std::move(*rel)};
    }
    return found;
  }

  // The finding named by paths a program can use (shorter than PATH_MAX), however deep the place: one
  // deeper than that is named by the shortest way the tools reach it through its tree's own links,
  // from the project folder (a relative path; `from` then names the project) or from the real folder
  // of another tree. Where no way is that short, a remedy that names the place could not be followed:
  // it names the first folder on the way instead, to be moved or removed (which works at any depth),
  // and the words show the place by its first and last parts.
  Found reachably_named(Found found) const {
    if (!found) return found;
    SurroundingsFinding& finding = *found;
    const auto too_long = [](const fs::path& path) { return path.native().size() >= PATH_MAX; };
    std::vector<std::pair<std::string, fs::path>> named;  // each long path once, with its way
    const auto reach = [&](fs::path& path) {
      if (!too_long(path)) return;
      const auto known = std::ranges::find(named, path.native(), &std::pair<std::string, fs::path>::first);
      if (known != named.end()) {
        path = known->second;
        return;
      }
      fs::path way = path;
      if (const std::optional<InTree> tree = tree_of(path)) {
        // From the project a relative way, which its folder's own path cannot make too long.
        const bool project = tree->shown == shown_root_;
        const auto shorter = shortest_way(tree->real, tree->rel, memory_);
        if (shorter && (project || !too_long(tree->shown / *shorter))) {
          way = project ? fs::path(*shorter) : tree->shown / *shorter;
          if (project) finding.from = shown_root_;
        }
      }
      named.emplace_back(path.native(), way);
      path = std::move(way);
    };
    for (fs::path* path : {&finding.place, &finding.target, &finding.entry, &finding.mend}) reach(*path);
    if (finding.found) {
      reach(finding.found->folder);
      reach(finding.found->link);
    } else {
      reach(finding.found.error().folder);
    }
    // A remedy that acts on a place no usable path names: the first folder on the way to it instead.
    const bool acts_on_place = finding.remedy == Remedy::kRemakeLink ||
                               finding.remedy == Remedy::kInstallOrLinkAgain ||
                               finding.remedy == Remedy::kChangeOwnerOrCopyIn;
    const fs::path* unusable = too_long(finding.mend)                     ? &finding.mend
                               : acts_on_place && too_long(finding.place) ? &finding.place
                                                                          : nullptr;
    if (unusable == nullptr) return found;
    if (const std::optional<InTree> tree = tree_of(*unusable)) {
      finding.remedy = Remedy::kMoveOutTooDeep;
      finding.mend = tree->shown / *fs::path(tree->rel).begin();
    }
    return found;
  }

  static Refusing found_at(const fs::path& place, const OpenEntry& open) {
    if (!open.why) return std::unexpected(folders::FolderLookFailure{place, open.error});
    return folders::OpenFolder{place, *open.why, {}};
  }

  // The remedy for an entry that could not be examined; `in_project` when it lies in the project.
  static void unexamined(SurroundingsFinding& finding, const OpenEntry& open, bool in_project) {
    const folders::FolderLookFailure& failure = finding.found.error();
    finding.remedy = unexamined_remedy(failure.error, in_project);
    // A folder that may not be listed is opened to the user; an entry whose status could not be read,
    // the folder it lies in.
    finding.mend = open.kind == TreeEntryKind::kFolder || failure.error == ELOOP
                       ? failure.folder
                       : failure.folder.parent_path();
  }

  // An entry of the project's own tree that others may change, with the remedy its owner and what
  // grants the write call for.
  SurroundingsFinding tree_entry(const OpenEntry& open) const {
    SurroundingsFinding finding{
        .at = FoundAt::kTreeEntry, .place = entry_path(shown_root_, open.path), .entry_kind = open.kind};
    finding.found = found_at(finding.place, open);
    if (!finding.found) {
      unexamined(finding, open, true);
    } else if (!another_owner(finding.found)) {
      finding.remedy = finding.found->why.default_acl ? Remedy::kRemoveAllAcls : Remedy::kCloseAll;
      finding.mend = shown_root_;
    } else if (open.kind == TreeEntryKind::kLink) {
      finding.remedy = Remedy::kRemakeLink;
    } else {
      finding.remedy = in_node_modules(open.path) ? Remedy::kChangeOwnerOrReinstall : Remedy::kChangeOwner;
      finding.mend = finding.place;
    }
    return finding;
  }

  void queue(const std::vector<OutwardLink>& links, const fs::path& shown_base) {
    for (const OutwardLink& link : links) pending_.push_back(PendingLink{shown_base / link.link, link});
  }

  // Every link waiting, in the order met: each judged where it leads, and a folder it leads to
  // walked, whose own links wait in turn.
  Found follow_links() {
    for (std::size_t next = 0; next < pending_.size(); ++next) {
      const PendingLink link = pending_[next];
      if (Found found = judge_link(link)) return found;
    }
    pending_.clear();
    return std::nullopt;
  }

  bool already_walked(const fs::path& folder) const {
    return std::ranges::any_of(walked_, [&](const fs::path& walked) { return path_within(walked, folder); });
  }

  // A link whose way leaves a walked tree: judged where it leads (every hop, the folders above its
  // end); when it leads to a folder, that folder is walked like the project's tree, a folder above
  // the project as much as any other.
  Found judge_link(const PendingLink& pending) {
    const OutwardLink& link = pending.link;
    auto judged = judge_.place(link.leads_to, folders::FromWhere::kItself);
    if (refuses(judged))
      return SurroundingsFinding{.at = FoundAt::kLink,
                                 .place = pending.shown,
                                 .target = real_path_of(link.leads_to),
                                 .found = refused_part(judged),
                                 .remedy = Remedy::kInstallOrLinkAgain};
    // Where it really leads, through the judge's memory of the way (read again only where it changed).
    auto resolved = judge_.resolved(link.leads_to);
    if (!resolved || !*resolved || !(*resolved)->folder || already_walked((*resolved)->real))
      return std::nullopt;  // nowhere yet, a file, or a folder judged whole already (the project's own)
    const fs::path target = (*resolved)->real;
    walked_.push_back(target);
    const TreeWalk around = walk_tree(target, judge_, memory_);
    if (around.open) return linked_entry(pending.shown, target, *around.open);
    queue(around.outward, target);
    return std::nullopt;
  }

  // An entry of the folder `target` that the link `shown` leads to: another user's is theirs until
  // the administrator gives it to the user, or the user copies the folder into the project; the
  // user's own, or root's, has the write of others taken off the folder.
  static SurroundingsFinding linked_entry(const fs::path& shown, const fs::path& target,
                                          const OpenEntry& open) {
    SurroundingsFinding finding{.at = FoundAt::kLinkedFolderEntry,
                                .place = shown,
                                .target = target,
                                .entry = entry_path(target, open.path),
                                .entry_kind = open.kind};
    finding.found = found_at(finding.entry, open);
    if (!finding.found) {
      unexamined(finding, open, false);
    } else if (another_owner(finding.found)) {
      finding.remedy = open.kind == TreeEntryKind::kLink ? Remedy::kRemakeLink : Remedy::kChangeOwnerOrCopyIn;
      finding.mend = finding.entry;
    } else {
      finding.remedy = close_all_remedy(finding.found->why, target);
      finding.mend = target;
    }
    return finding;
  }

  // The node_modules of every folder above the project: Node looks for modules there, and npm puts
  // their .bin on a script's PATH.
  Found modules_above() {
    for (fs::path at = real_root_.parent_path();; at = at.parent_path()) {
      const fs::path modules = at / "node_modules";
      // Through the judge's memory of the folder (read again only where it changed).
      auto mode = judge_.entry_mode(modules);
      if (!mode)
        return SurroundingsFinding{.at = FoundAt::kFolderAbove,
                                   .place = real_root_,
                                   .found = std::unexpected(mode.error()),
                                   .remedy = Remedy::kMoveProject};
      if (*mode) {
        if (Found found = modules_at(modules, S_ISLNK(**mode), S_ISDIR(**mode))) return found;
      }
      if (at == at.root_path()) return std::nullopt;
    }
  }

  // A node_modules above the project: a link is judged like any link that leaves the tree; a folder
  // as a place above the project, then walked like the tree.
  Found modules_at(const fs::path& modules, bool link, bool folder) {
    if (link) {
      pending_.push_back(PendingLink{modules, OutwardLink{"", modules, true}});
      return follow_links();
    }
    if (!folder) return std::nullopt;
    auto judged = judge_.place(modules, folders::FromWhere::kItself);
    if (refuses(judged))
      return SurroundingsFinding{.at = FoundAt::kFolderAbove,
                                 .place = real_root_,
                                 .found = refused_part(judged),
                                 .remedy = Remedy::kMoveProject};
    if (already_walked(modules)) return std::nullopt;
    walked_.push_back(modules);
    const TreeWalk around = walk_tree(modules, judge_, memory_);
    if (around.open) {
      const OpenEntry& open = *around.open;
      SurroundingsFinding finding{.at = FoundAt::kModulesAboveEntry,
                                  .place = entry_path(modules, open.path),
                                  .entry_kind = open.kind,
                                  .found = found_at(entry_path(modules, open.path), open),
                                  .remedy = Remedy::kMoveProject};
      if (!finding.found) unexamined(finding, open, false);
      return finding;
    }
    queue(around.outward, modules);
    return follow_links();
  }

  // A folder of modules the tools read on their own (its way judged already): walked like the tree.
  Found tool_tree(const ToolTree& tree) {
    if (already_walked(tree.folder)) return std::nullopt;
    walked_.push_back(tree.folder);
    const TreeWalk around = walk_tree(tree.folder, judge_, memory_);
    if (around.open) {
      const OpenEntry& open = *around.open;
      SurroundingsFinding finding{.at = FoundAt::kToolTreeEntry,
                                  .place = tree.folder,
                                  .entry = entry_path(tree.folder, open.path),
                                  .entry_kind = open.kind,
                                  .reading = tree.reading};
      finding.found = found_at(finding.entry, open);
      if (!finding.found) {
        unexamined(finding, open, false);
      } else if (another_owner(finding.found)) {
        finding.remedy = open.kind == TreeEntryKind::kLink ? Remedy::kReplaceLink : Remedy::kRemoveOrOwnIt;
        finding.mend = finding.entry;
      } else {
        finding.remedy = close_all_remedy(finding.found->why, tree.folder);
        finding.mend = tree.folder;
      }
      return finding;
    }
    queue(around.outward, tree.folder);
    return follow_links();
  }

  const fs::path& real_root_;
  const fs::path& shown_root_;
  folders::PlaceJudge& judge_;
  TreeMemory& memory_;
  std::vector<fs::path> walked_;
  std::vector<PendingLink> pending_;
};

// Everything a start of `command` judges, in the order a user mends it: where the project lies, what
// the environment makes its tools reach, the tree and what its links lead to, then what the tools read
// on their own around it. The first finding that stops the step; nothing when none does.
Found judge_surroundings(const RunCommand& command, std::span<const std::string> environment,
                         SurroundingsMemory& memory) {
  // A command that names no project runs in it: the folder it runs in is the project's or below it.
  const std::string& project_root =
      command.surroundings.project_root.empty() ? command.working_dir : command.surroundings.project_root;
  folders::PlaceJudge judge;
  // The project's real path, through the judge's memory of the way to it.
  auto resolved = judge.resolved(project_root);
  if (!resolved || !*resolved || !(*resolved)->folder) {
    const int error = !resolved ? resolved.error().error : !*resolved ? ENOENT : ENOTDIR;
    return SurroundingsFinding{.at = FoundAt::kNoRealPath,
                               .place = project_root,
                               .found = std::unexpected(folders::FolderLookFailure{project_root, error})};
  }
  const fs::path real_root = (*resolved)->real;
  if (Found found = project_folder_finding(real_root, judge)) return found;
  if (Found found = judge_environment_places(command, environment, real_root, judge)) return found;
  const fs::path shown_root = fs::path(project_root).lexically_normal();
  TreeJudgement trees(real_root, shown_root, judge, memory.trees);
  if (Found found = trees.project()) return found;
  ToolPlacesJudged tools = judge_tool_places(real_root, tool_homes(command, environment), judge);
  if (tools.found) return tools.found;
  return trees.tool_trees(tools.trees);
}

std::string refusal_of(const SurroundingsFinding& found, std::string_view tool, ToolFamily family) {
  if (!found.found && found.found.error().error == folders::kNoAnswer)
    return unanswered_refusal(found.found.error().folder, tool);
  return refusal_text(found, tool, family);
}

// A check's answer (its refusal, or nothing) from `judge`, run on a thread of its own while the caller
// waits: `tool` is named as not started when a place did not answer.
std::expected<std::optional<std::string>, CheckStopped> answered(
    std::function<std::optional<std::string>()> judge, std::string_view tool, const std::atomic<bool>* stop) {
  auto answer = folders::answer_within(std::move(judge), stop);
  if (answer) return std::move(*answer);
  if (answer.error().stopped) return std::unexpected(CheckStopped{});
  return unanswered_refusal(answer.error().place, tool);
}

// What a check reads of `command`, copied without the handles it holds: the check may outlive its
// caller's wait, so it owns what it uses.
RunCommand checked_part(const RunCommand& command) {
  RunCommand part;
  part.program = command.program;
  part.program_name = command.program_name;
  part.working_dir = command.working_dir;
  part.surroundings = command.surroundings;
  part.action = command.action;
  return part;
}

std::expected<std::optional<std::string>, CheckStopped> refused_where_it_lies(const std::string& project_root,
                                                                              std::string_view what,
                                                                              const std::atomic<bool>* stop) {
  return answered(
      [project_root, what = std::string(what)]() -> std::optional<std::string> {
        const auto environment = build_child_environment(what);
        const auto memory = shared_surroundings_memory().hold();
        // What every program of a step gets, with no program of its own yet.
        RunCommand command;
        command.working_dir = project_root;
        command.surroundings.project_root = project_root;
        const Found found =
            judge_surroundings(command, environment ? *environment : environment.error().judged, *memory);
        // What else refuses the step is named before the want of a temporary folder.
        if (found) return refusal_of(*found, what, ToolFamily::kNone);
        if (!environment) return environment.error().refusal;
        return std::nullopt;
      },
      what, stop);
}

}  // namespace

std::string tool_of(const RunCommand& command) {
  if (!command.surroundings.tool.empty()) return command.surroundings.tool;
  return fs::path(command.program_name.empty() ? command.program : command.program_name).filename().string();
}

folders::RetiringShare<SurroundingsMemory>& shared_surroundings_memory() {
  // Never destroyed: a check left waiting on a place that does not answer may still hold a memory
  // while the process's static objects are torn down at exit.
  static auto* share = new folders::RetiringShare<SurroundingsMemory>();
  return *share;
}

std::optional<std::string> steps_refused_where_it_lies(const std::string& project_root,
                                                       std::string_view what) {
  return *refused_where_it_lies(project_root, what, nullptr);
}

std::expected<std::optional<std::string>, CheckStopped> steps_refused_where_it_lies(
    const std::string& project_root, std::string_view what, const std::atomic<bool>& stop) {
  return refused_where_it_lies(project_root, what, &stop);
}

std::expected<std::optional<std::string>, CheckStopped> step_refused_before_start(
    const RunCommand& command, std::span<const std::string> environment, const std::atomic<bool>& stop) {
  return answered(
      [command = std::make_shared<const RunCommand>(checked_part(command)),
       environment =
           std::vector<std::string>(environment.begin(), environment.end())]() -> std::optional<std::string> {
        const auto memory = shared_surroundings_memory().hold();
        auto checked = check_step_surroundings(*command, environment, *memory);
        if (checked) return std::nullopt;
        return std::move(checked).error();
      },
      tool_of(command), &stop);
}

std::expected<void, std::string> check_step_surroundings(const RunCommand& command,
                                                         std::span<const std::string> environment,
                                                         SurroundingsMemory& memory) {
  const Found found = judge_surroundings(command, environment, memory);
  if (!found) return {};
  return std::unexpected(refusal_of(*found, tool_of(command), command.surroundings.family));
}

}  // namespace kovra::runtime::process
