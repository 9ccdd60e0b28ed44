// What the check around a step found that stops it, as one value: where it was found, the paths a
// user needs to find it, the part that someone besides the user and root may change with what grants
// the write (or the part that could not be examined, with errno), what the tools do with the place,
// and the kind of remedy with the place it names. The judging code (surroundings.cpp,
// environment_places.cpp, tool_places.cpp) makes it and holds no words; surroundings_words makes the
// one sentence a user reads from it, once, where the check hands its answer back. The remedy is
// chosen here, from what grants the write and who owns the part found.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders/access_judge.hpp"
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
  // A folder a link leads to holds an entry others may change, at any depth, or one that could not be
  // examined (place: the link; target: the folder's real path; entry: the entry found in it).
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
  // A folder the tools read from on their own (`reading` says what they read there; place: the
  // folder; target: where it really lies): on its way, or its entries could not be listed.
  kToolFolder,
  // A file or a link directly in such a folder (place: the folder; entry: the file or link; target:
  // where a link leads).
  kToolFile,
  // An entry at any depth below such a folder that the tools walk (place: the folder's real path;
  // entry: the entry).
  kToolTreeEntry,
};

// What the tools do with a place they read on their own.
enum class ToolReading {
  kNone,
  kSettingsAbove,       // a folder above the project: workspace roots, .npmrc, Cargo.toml, ...
  kCargoSettingsAbove,  // the .cargo folder of a folder above the project: cargo's config.toml
  kHomeSettings,        // the home folder: .npmrc, .yarnrc, .yarnrc.yml, ...
  kCargoHomeSettings,   // CARGO_HOME: cargo's config.toml and credentials.toml
  kRustupHomeSettings,  // RUSTUP_HOME: rustup's settings.toml
  kPnpmSettings,        // pnpm's own settings of the user (its rc)
  kCargoPrograms,       // CARGO_HOME's bin: cargo's subcommands and rustup's stand-ins for the tools
  kToolchain,           // an installed toolchain: the programs and libraries rustc and cargo run
  kNodeModules,         // Node's global folders of modules (~/.node_modules, ~/.node_libraries)
  kPythonUserSite,      // the user's site packages (below ~/.local/lib), imported by a Run
  kStepTemp,            // the step's temporary folder (TMPDIR): caches of code under names anyone can guess
  kGitSettings,         // git's settings of the user below the config folder (~/.config/git)
  kNpmGlobalSettings,   // npm's global settings (<prefix>/etc/npmrc, or the globalconfig named)
  kGitSystemSettings,   // the system settings of a git installed in a prefix of its own
};

// What to do about it, as the refusal advises; `mend` names the place where the remedy names one.
enum class Remedy {
  kNone,
  kMoveProject,              // move the project into a folder of the user's own and open it there
  kCopyProject,              // copy the project into a folder of the user's own (another user owns it)
  kCloseAll,                 // take the write of others off `mend` and all below it (chmod -R go-w)
  kAdminCloseAll,            // the same, by the administrator (root's)
  kRemoveAllAcls,            // take the ACLs off `mend` and all below it (setfacl -R -b): a default ACL
                             // outlives chmod
  kChangeOwner,              // have the administrator make the user the owner of `mend`
  kChangeOwnerOrReinstall,   // the same, or remove it and install the packages again (node_modules)
  kChangeOwnerOrCopyIn,      // the same, or copy what the link (place) leads to into the project
  kRemakeLink,               // remove another user's link and make it again as the user
  kInstallOrLinkAgain,       // install the linked package in the project, or move it and link it again
  kTakeOutOfPath,            // take the folder (place) out of PATH
  kRemoveLinkOrPath,         // remove the link (entry), or take its folder (place) out of PATH
  kRemoveFileOrPath,         // remove the file (entry) or have it removed, or take its folder out of PATH
  kCloseProgramOrPath,       // take the write of others off the program (entry), or take its folder out
  kAdminCloseProgramOrPath,  // the same, by the administrator (root's)
  kSetVariable,              // point the variable at a folder of the user's own
  kSetVariableOrOwnFolder,   // the same, or make the default folder a real folder of the user's own
  kInstallProgram,           // install the program where only the user and root may change it
  kRemoveOrOwnIt,            // have the administrator remove `mend` or make the user its owner
  kCloseIt,                  // take the write of others off `mend` (chmod go-w)
  kAdminCloseIt,             // the same, by the administrator (root's)
  kRemoveItsAcl,             // take the ACLs off `mend` (setfacl -b): a folder's default ACL
  kReplaceLink,              // remove the link `mend`, and put a file of the user's own there if needed
  kLetYourselfIn,            // give the user the right to list and enter `mend` (chmod u+rx), or have
                             // the administrator do so
  kLetYourselfInOrMoveOut,   // the same, or move `mend` out of the project
  kFreeDescriptors,          // close programs or raise the limit of open files, then press again
  kFewerEntries,             // take out of the project what its tools do not need, or open a sub-folder
  kShortenLinkChain,         // remove the link `mend`, or make it lead to its end directly
  kMoveOutTooDeep,           // move or remove `mend`, the first folder on the way to a place no path
                             // a program can use reaches (mv and rm -rf work at any depth)
};

struct SurroundingsFinding {
  FoundAt at = FoundAt::kProjectFolder;
  std::filesystem::path place;
  std::filesystem::path target;
  std::filesystem::path entry;
  // kVariableFolder, kDefaultHome: the variable (CARGO_HOME, RUSTUP_HOME, RUSTUP_TOOLCHAIN, HOME).
  std::string variable;
  // kTreeEntry, kModulesAboveEntry, kLinkedFolderEntry, kToolTreeEntry: what the entry is.
  TreeEntryKind entry_kind = TreeEntryKind::kFile;
  ToolReading reading = ToolReading::kNone;
  Refusing found;
  Remedy remedy = Remedy::kNone;
  std::filesystem::path mend;
  // The project folder, as the step names it, when a place of the finding lies deeper than a path a
  // program can use names and is named by the way the tools reach it from there, through the
  // project's own links: a relative path of the finding starts there.
  std::filesystem::path from;
};

// What a judgement of a place found that stops a step: the part others may change, or the part that
// could not be examined; nothing when no part of it stops a step.
std::optional<Refusing> refusing_part(const platform::folders::PlaceJudgement& judged);

// Where a place really lies, as far as it exists, for the words that name it.
std::filesystem::path real_path_of(const std::filesystem::path& place);

// The remedy for a part that could not be examined, by errno: a folder that may not be listed or
// entered (EACCES, EPERM) is opened to the user (or moved out of the project, when `in_project`); no
// file descriptors left (EMFILE, ENFILE), fewer open files; more entries than one check examines
// (E2BIG), fewer entries; a chain of too many links (ELOOP), a shorter chain; else none.
Remedy unexamined_remedy(int error, bool in_project);

// The remedy for one file or folder that others may change, found at `found` (the place itself, or a
// part on its way): a part on the way through the link `link`, that link replaced; another owner's
// part, removed or given to the user by the administrator; one of the user's own, the write of
// others taken off (chmod go-w; setfacl -b for a folder's default ACL, which chmod leaves); one of
// root's, the same by the administrator; a part that could not be examined, by why. Sets `mend` to
// the place the remedy names.
Remedy remedy_for_one(const Refusing& found, const std::filesystem::path& link, std::filesystem::path& mend);

// True when the part found is this user's own (the owner of `path`, links not followed, is this
// user): the user can take the write of others off it; root's needs the administrator.
bool owned_by_self(const std::filesystem::path& path);

}  // namespace kovra::runtime::process
