// Where the project's own node_modules lead: every link a Node step may follow there, at any depth,
// found by reading the folders the package managers lay out (node_modules of the step's folder and of
// every folder up to the root and of every workspace member; in each, the packages, @scope members,
// .bin programs, nested node_modules and pnpm's .pnpm store), each link resolved to where it really
// ends. A link that stays in the project is followed on (a linked workspace member's own node_modules
// is read too); a link that leads out is handed back, to be judged where it leads at each start; a
// link that leads nowhere is left to the tool. The folders read are also judged themselves: one that
// someone besides the user and root may change is handed back.
//
// Reading thousands of folders before each program start would cost more than the start, so what was
// read is remembered by each folder's identity and change time (st_dev, st_ino, ctime). The change
// time moves with every entry added, removed or renamed and with every change of mode, owner or ACL,
// so a folder whose stamp is unchanged holds the same entries, and a link it holds is the same link
// (a link cannot be changed in place). A folder is believed on its stamp only once its change time
// lies well before the moment it was read: a change within the same tick of the file system's clock
// would not move the stamp. Blocking; reads only.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders/folders.hpp"

namespace kovra::runtime::process {

// What the module link walk remembers between checks: per project (the last few), the folders it
// read and, per step folder, what the last walk found and the stamps it rests on. Not safe to share
// between threads by itself: its owner locks it.
class ModuleLinkMemory {
 public:
  ModuleLinkMemory();
  ~ModuleLinkMemory();
  ModuleLinkMemory(const ModuleLinkMemory&) = delete;
  ModuleLinkMemory& operator=(const ModuleLinkMemory&) = delete;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// A link of the project's own node_modules that leads out of the project.
struct OutwardLink {
  std::string link;                // project-relative, as it lies (its folders are real folders)
  std::filesystem::path leads_to;  // where it leads, written out; links beyond are not yet followed
};

// A folder the walk read that someone besides the user and root may change, or whose access could
// not be read.
struct OpenModuleFolder {
  std::string folder;                                    // project-relative
  std::optional<platform::folders::FolderOpenness> why;  // nothing: error holds why it was not read
  int error = 0;
};

struct ModuleLinks {
  std::vector<OutwardLink> outward;
  std::optional<OpenModuleFolder> open_folder;  // the first one found
};

// The walk for a step that starts in `start` (project-relative, as written; "" for the root) of the
// project whose real path is `real_root`. Nothing is found when the root cannot be opened (the step
// then fails on its own).
ModuleLinks module_links(const std::filesystem::path& real_root, const std::string& start,
                         ModuleLinkMemory& memory);

}  // namespace kovra::runtime::process
