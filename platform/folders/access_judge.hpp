// Who besides this user and root may change what a step's tools reach, judged before every program
// start: the entries a walk of the project meets (entry) and the places outside it (place: folders
// above, link targets, the folders the environment names, programs). Read from the real access
// (owner, mode, the access ACL with its mask, and a folder's default ACL, which what is made in it
// later inherits) and from who holds a group (accounts.hpp: a group no other account holds is the
// user's own). A PlaceJudge serves one check; what it reads is remembered process-wide
// (judge_memory.hpp) and believed again without a look only while the kernel's watches would have
// reported a change of it and report none (folder_watches.hpp); where no watch covers a part, it is
// looked at again by every check. A verdict that rests on who holds a group is remembered with the
// account database's generation. Each part it reads it names as read (place_reads.hpp), and a part a
// read left waiting still waits on (a mount that does not answer) it does not read again: that part
// could not be examined, with kNoAnswer. Blocking; reads only.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/folders/folders.hpp"

namespace kovra::platform::folders {

// The nearest part of a place (the place itself, a link on the way to it, or a folder above it) that
// someone besides this user and root may change, with why; nothing when no one else may; or the part
// that could not be looked at (the callers count it as one another user may change).
using PlaceJudgement = std::expected<std::optional<OpenFolder>, FolderLookFailure>;

// An entry of a folder (not a sub-folder) that someone besides this user and root may change: a file
// itself, or a link that leads to such a part or to one that could not be looked at.
struct OpenEntryIn {
  std::filesystem::path entry;     // the folder's entry
  bool link = false;               // a symbolic link, judged where it leads
  std::filesystem::path leads_to;  // a link: where its chain of links ends, as far as it exists
  std::expected<OpenFolder, FolderLookFailure> found;
};
using EntriesJudgement = std::expected<std::optional<OpenEntryIn>, FolderLookFailure>;

// Which entries of a folder entries_in() judges: every one but its sub-folders (a folder of programs,
// such as one of PATH), or only files and links to files (a folder the tools read settings files from,
// such as the home folder).
enum class EntriesOf { kEvery, kFiles };

// One check's judge. Not shared between threads; judges of several threads share one memory.
class PlaceJudge {
 public:
  PlaceJudge();
  ~PlaceJudge();
  PlaceJudge(const PlaceJudge&) = delete;
  PlaceJudge& operator=(const PlaceJudge&) = delete;

  // An entry that a walk of the project's own tree met, at `path`, whose status (lstat, links not
  // followed) the walk read as `st`. Another owner counts (for a link, only its owner counts: a link
  // cannot be changed in place); so do a write for everyone, and a write the group bits let through
  // (the owning group unless no other account holds it, or the access ACL's named entries, whose mask
  // the group bits then show); for a folder, its default ACL's entries too (default_acl). Inside the
  // project's own tree the overflow user of a user namespace is another owner like any. No system
  // call when the status settles it (this user's or root's, no write for group or other), but for a
  // folder's default ACL (one attribute read). errno when an ACL could not be read.
  std::expected<std::optional<FolderOpenness>, int> entry(const std::filesystem::path& path,
                                                          const struct stat& st);

  // A place outside the project's own tree, as the system resolves it: `path` itself (FromWhere) and
  // every folder above its real path, and every link on the way (the link's owner and the folder it
  // lies in, not only where the chain ends). A part that does not exist yet is judged by the nearest
  // folder that does (the one it would be made in). A part that cannot be examined (EACCES, ENOTDIR,
  // ELOOP, ...) is handed back as the failure, unless a part before it is already open. Inside a
  // user namespace that does not map the host's root, a folder, file or link of the overflow user
  // that no group or other may write counts as the host system's, except beside the user's home
  // folder (other accounts' homes: its siblings and what lies below them).
  PlaceJudgement place(const std::filesystem::path& path, FromWhere from = FromWhere::kItself);

  // Every entry of `folder` but its sub-folders (not below it): a symbolic link judged where it leads
  // as place() judges it, any other entry (a program, a settings file) by its own owner and access:
  // the first by name that others may change, or that leads to such a part or to one that cannot be
  // examined; nothing when none does. With kFiles only regular files count, and links that lead to
  // one or to nowhere yet (where a settings file may be made): a link to a folder, a socket or a
  // device is passed over. The folder's entries are read once per change of the folder. The failure:
  // the folder could not be listed. The folder itself is not judged here (place() does).
  EntriesJudgement entries_in(const std::filesystem::path& folder, EntriesOf which = EntriesOf::kEvery);

  // Where `path` leads, as the system resolves it (links followed, ".." taken from the real folder
  // reached), read through the same memory as place() (so a later call reads nothing again while the
  // watches report no change): its real path when it exists; nothing when it does not; the part that
  // could not be examined.
  struct Resolved {
    std::filesystem::path real;
    bool folder = false;
    dev_t dev = 0;  // its identity
    ino_t ino = 0;
  };
  std::expected<std::optional<Resolved>, FolderLookFailure> resolved(const std::filesystem::path& path);

  // The kind of the entry at `path` itself (a link not followed), read as resolved() reads its way:
  // its mode when it exists, nothing when it does not, or the part that could not be examined.
  std::expected<std::optional<mode_t>, FolderLookFailure> entry_mode(const std::filesystem::path& path);

  // The names of the entries of the folder `path` leads to, in order, read once per change of the
  // folder; none when it is no folder; the failure when it could not be listed.
  std::expected<std::vector<std::string>, FolderLookFailure> names_in(const std::filesystem::path& path);

  // The account database's generation as this judge reads it (once): what a verdict that rests on who
  // holds a group is remembered with.
  std::uint64_t account_generation();

  // The place alone, as the system resolves it (links followed), judged as place() judges each of
  // its parts; neither the folders above it nor the links on the way are. errno when it cannot be
  // examined (ENOENT: it does not exist).
  std::expected<std::optional<FolderOpenness>, int> itself(const std::filesystem::path& path);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kovra::platform::folders
