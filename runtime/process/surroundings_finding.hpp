// What the check around a step found that stops it, as one value: where it was found, the paths a
// user needs to find it, the part that someone besides the user and root may change with what grants
// the write (or the part that could not be examined, with errno), and the kind of remedy. The judging
// code (surroundings.cpp, environment_places.cpp) makes it and holds no words; surroundings_words
// makes the one sentence a user reads from it, once, where the check hands its answer back.
#pragma once
#include <filesystem>
#include <string>

#include "runtime/kinds/refusing.hpp"
#include "runtime/process/project_tree.hpp"

namespace kovra::runtime::process {

// Where the finding was made; each names what `place`, `target` and `entry` hold.
enum class FoundAt {
  // The project's real path could not be found. place: the project as opened; found: the failure.
  kNoRealPath,
  // The project folder itself (place: its real path), or a folder above it (found names which).
  kProjectFolder,
  kFolderAbove,
  // An entry of the project's own tree (place: the entry, as the step names the project).
  kTreeEntry,
  // An entry of the node_modules of a folder above the project (place: the entry).
  kModulesAboveEntry,
  // A link whose way leads through or into a place others may change (place: the link; target: where
  // it leads, written out).
  kLink,
  // A folder a link leads to holds an entry others may change (place: the link; target: the folder;
  // entry: the entry found in it).
  kLinkedFolderEntry,
  // A folder of PATH (place: as PATH gives it; target: where it really lies).
  kPathFolder,
  // A file or a link of a folder of PATH (place: the folder; entry: the file or link; target: where
  // a link leads).
  kPathFile,
  kPathLink,
  // A folder a variable names (variable; place: the folder as the variable gives it; target: where
  // it really lies), or a toolchain home the environment leaves to its default (place: the default).
  kVariableFolder,
  kDefaultHome,
  // The program the step starts (place: as the step names it; target: where its links lead).
  kProgram,
};

// What to do about it, as the refusal advises.
enum class Remedy {
  kNone,
  kMoveProject,             // move the project into a folder of the user's own and open it there
  kCopyProject,             // copy the project into a folder of the user's own (another user owns it)
  kCloseProject,            // take the write of others off the project (chmod -R go-w)
  kRemoveProjectAcl,        // take the ACLs off the project (setfacl -R -b): a default ACL outlives chmod
  kChangeOwner,             // have the administrator make the user the entry's owner
  kChangeOwnerOrReinstall,  // the same, or remove it and install the packages again (node_modules)
  kRemakeLink,              // remove another user's link and make it again as the user
  kInstallOrLinkAgain,      // install the linked package in the project, or move it and link it again
  kTakeOutOfPath,           // take the folder out of PATH
  kRemoveLinkOrPath,        // remove the link (or have it removed), or take its folder out of PATH
  kRemoveFileOrPath,        // remove the file (or have it removed), or take its folder out of PATH
  kSetVariable,             // point the variable at a folder of the user's own
  kSetVariableOrOwnFolder,  // the same, or make the default folder a real folder of the user's own
  kInstallProgram,          // install the program where only the user and root may change it
};

struct SurroundingsFinding {
  FoundAt at = FoundAt::kProjectFolder;
  std::filesystem::path place;
  std::filesystem::path target;
  std::filesystem::path entry;
  // The project as the step names it, for a remedy that names the project.
  std::filesystem::path project;
  // kVariableFolder, kDefaultHome: the variable (CARGO_HOME, RUSTUP_HOME, RUSTUP_TOOLCHAIN, HOME).
  std::string variable;
  // kTreeEntry, kModulesAboveEntry: what the entry is.
  TreeEntryKind entry_kind = TreeEntryKind::kFile;
  Refusing found;
  Remedy remedy = Remedy::kNone;
};

}  // namespace kovra::runtime::process
