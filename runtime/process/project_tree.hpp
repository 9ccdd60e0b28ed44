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
// The walk fails closed: a folder it may pass through but not list (or not enter), an entry whose status
// cannot be read, and a tree too large to be looked at whole are handed back as entries it could not
// look at, never passed over. It goes by descriptors, a folder opened in its open parent, so no depth
// and no length of path stops it.
//
// Walking thousands of folders before each start would cost more than the start, so what the walk read
// is remembered, and believed only where a change would be seen (tree_records.hpp): every folder is
// watched (inotify) from before it is listed, and a folder its watch covers is passed with no system
// call until an event names it or what it holds; a file with other names elsewhere gets a watch of its
// own. Where no watch can be had (none left, no instance, a file system whose changes go unreported),
// the part is looked at again by every walk: a folder listed again when its stamp (identity, owner,
// mode, change time) moved or was not yet settled, each of its files' statuses read. So the panel's
// rescan and a later press cost what changed since the last walk, not the size of the tree.
// Judgements that rest on who holds a group are remembered with the account database's generation.
// Each thread of a walk says which folder it reads (platform/folders/place_reads.hpp), so that a
// caller waiting for the check can tell a read that does not answer (a mount whose daemon stopped);
// a folder a read left waiting still waits on is not read again but counts as one the walk could not
// look at (kNoAnswer), and is looked at afresh by the next walk. Blocking; reads only.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders/access_judge.hpp"

namespace kovra::runtime::process {

// What the walks remember between checks: the trees walked last, with their watches. Not safe to
// share between threads by itself: its owner locks it.
// The most entries a walk looks at in one tree: a tree past it is refused as too large to be looked
// at whole (a link of the project that leads to "/", say) rather than walked without end.
inline constexpr std::size_t kMostTreeEntries = 1'000'000;

class TreeMemory {
 public:
  // `most_watches`: how many watches its trees may hold; by default a share of the user's limit.
  explicit TreeMemory(std::size_t most_entries = kMostTreeEntries,
                      std::optional<std::size_t> most_watches = std::nullopt);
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

// Walks the tree whose root's real path is `real_root` (itself judged by the caller). An entry that
// could not be looked at comes back as `open` with no `why` and its `error`: EACCES or EPERM for a
// folder that may not be listed or entered (the tree's root itself: "" as its path), another errno
// where the system refused (EMFILE: no descriptors left), E2BIG for a tree of more entries than one
// walk looks at.
TreeWalk walk_tree(const std::filesystem::path& real_root, platform::folders::PlaceJudge& judge,
                   TreeMemory& memory);

// The shortest way a program can use (shorter than PATH_MAX) from the root of the tree at `real_root`,
// as `memory` walked it last, to its entry at `rel` (its path from the root, as the walk named it):
// through the tree's own folders and the links among them that lead inside it, ending with the
// entry's own name. The way is checked as the system resolves it: it leads to the folder the walk found
// the entry in. Nothing when there is no such way, or the tree is not remembered.
std::optional<std::string> shortest_way(const std::filesystem::path& real_root, std::string_view rel,
                                        TreeMemory& memory);

}  // namespace kovra::runtime::process
