// Everything a step's tools reach by walking a tree on their own: every folder, file and link below a
// folder (the project's own tree, or a node_modules around it), judged right before each program of a
// step starts. Tools reach all of it without being told: test runners collect files from anywhere in
// the project, package managers and Node follow every link of node_modules, compilers read what
// their configuration names. So every entry is judged from its status (platform/folders PlaceJudge:
// its owner, its mode, its ACLs, a folder's default ACL), and every link is followed as the system
// resolves it, through the links on its way: a link that leaves the tree is handed back, written
// out, to be judged where it leads (the links beyond and the folders above it); one that stays inside
// leads to entries that the walk judges anyway.
//
// Walking thousands of folders before each start would cost more than the start, so what a folder
// holds is remembered by its identity, owner, mode and change time (st_dev, st_ino, st_uid, st_gid,
// st_mode, ctime): the change time moves with every entry added, removed or renamed and with every
// change of mode, owner or ACL, so a folder whose stamp is unchanged holds the same entries, and a link
// it holds is the same link (a link cannot be changed in place). A folder is believed on its stamp
// only once its change time lies well before the moment it was read, since a change within the same
// tick of the file system's clock would not move the stamp. A file can change its mode or ACL without
// its folder changing, so every file's status is read at every walk; its judgement is remembered by
// that status. Judgements that rest on who holds a group are remembered with the account database's
// generation. Blocking; reads only.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders/access_judge.hpp"

namespace kovra::runtime::process {

// What the walks remember between checks: the folders of the last few trees walked. Not safe to
// share between threads by itself: its owner locks it.
class TreeMemory {
 public:
  TreeMemory();
  ~TreeMemory();
  TreeMemory(const TreeMemory&) = delete;
  TreeMemory& operator=(const TreeMemory&) = delete;

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

enum class TreeEntryKind { kFolder, kFile, kLink };

// An entry of the tree that someone besides the user and root may change, or whose access could not
// be read.
struct OpenEntry {
  std::string path;  // relative to the tree's root
  TreeEntryKind kind = TreeEntryKind::kFile;
  std::optional<platform::folders::FolderOpenness> why;  // nothing: `error` holds why it was not read
  int error = 0;
};

// A link of the tree whose way leaves the tree.
struct OutwardLink {
  std::string link;                // relative to the tree's root, as it lies
  std::filesystem::path leads_to;  // where it leads, written out; links beyond are not yet followed
  bool modules = false;  // the link stands where node_modules, a .bin or an @scope folder is looked for
};

struct TreeWalk {
  std::optional<OpenEntry> open;  // the first one found; the walk stops there
  std::vector<OutwardLink> outward;
};

// Walks the tree whose root's real path is `real_root` (itself judged by the caller). Nothing is
// found when the root cannot be opened or listed: what cannot be read is not read by the tools either.
TreeWalk walk_tree(const std::filesystem::path& real_root, platform::folders::PlaceJudge& judge,
                   TreeMemory& memory);

}  // namespace kovra::runtime::process
