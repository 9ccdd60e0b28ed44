// Who besides this user and root may change what a step's tools reach, judged before every program
// start: the entries a walk of the project meets (judge_entry) and the places outside it (judge_place:
// folders above, link targets, the folders the environment names). Read from the real access (owner,
// mode, the access ACL with its mask, and a folder's default ACL, which what is made in it later
// inherits). A PlaceJudge serves one check; what it read may be remembered across checks by the
// stamps of what was read and of the account database, never past a change. Blocking; reads only.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/folders/folders.hpp"

namespace kovra::platform::folders {

// The nearest part of a place (the place itself, a link on the way to it, or a folder above it) that
// someone besides this user and root may change, with why; nothing when no one else may; or the part
// that could not be looked at.
using PlaceJudgement = std::expected<std::optional<OpenFolder>, FolderLookFailure>;

// A number that changes whenever the account database changes (the stamps of /etc/passwd,
// /etc/group and /etc/nsswitch.conf): a verdict that rests on who holds a group is remembered only
// with the number it was made under.
std::uint64_t account_database_generation();

// One check's judge. Not shared between threads.
class PlaceJudge {
 public:
  PlaceJudge();
  ~PlaceJudge();
  PlaceJudge(const PlaceJudge&) = delete;
  PlaceJudge& operator=(const PlaceJudge&) = delete;

  // An entry that a walk of the project's own tree met, at `path`, whose status (lstat, links not
  // followed) the walk read as `st`. Another owner counts (for a link, only its owner counts: a link
  // cannot be changed in place); so do a write for everyone, and a write the group bits let through
  // (the owning group, or the access ACL's named entries, whose mask the group bits then show); for a
  // folder, its default ACL's named entries too. Inside the project's own tree the overflow user of a
  // user namespace is another owner like any. errno when an ACL could not be read.
  std::expected<std::optional<FolderOpenness>, int> entry(const std::filesystem::path& path,
                                                          const struct stat& st);

  // A place outside the project's own tree, as the system resolves it: `path` itself (FromWhere) and
  // every folder above its real path, and every link on the way (the link's owner and the folder it
  // lies in, not only where the chain ends). A part that does not exist yet is judged by the nearest
  // folder that does (the one it would be made in). A part that cannot be examined is handed back
  // as the failure.
  PlaceJudgement place(const std::filesystem::path& path, FromWhere from = FromWhere::kItself);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kovra::platform::folders
