// Who besides an entry's owner may write it, read from its real access: its mode, its access ACL
// (whose mask the group bits show), a folder's default ACL (what is made in it later inherits), and
// who holds a group (accounts.hpp: a group no other account holds is the user's own). The judge of
// places (access_judge.hpp) keeps these verdicts and decides whose ownership counts. Blocking.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/folders/accounts.hpp"
#include "platform/folders/folders.hpp"

namespace kovra::platform::folders {

// The words for an entry of another owner.
FolderOpenness another_owner(uid_t owner);

// The account database's view for one judge: read (or taken from the process's book) at its first
// need, so that a judgement that meets no group write reads nothing of it.
class Accounts {
 public:
  // This user.
  const uid_t self = ::getuid();

  std::uint64_t generation() {
    if (!generation_) generation_ = account_database_generation();
    return *generation_;
  }
  const AccountBook& book() {
    if (!book_) book_ = AccountBook::current(generation());
    return *book_;
  }

 private:
  std::optional<std::uint64_t> generation_;
  std::shared_ptr<const AccountBook> book_;
};

// The write access of an entry with the owner aside: who else its mode and access ACL let write it,
// and for a folder who its default ACL will let write what is made in it later.
struct AccessVerdict {
  std::optional<FolderOpenness> others;
  bool only_owner_writes = false;  // the entry's own access lets no one but its owner and this user write
  bool used_book = false;
};

// The verdict for the entry at `path`, whose status (links not followed) is `st`; errno when an ACL
// could not be read.
std::expected<AccessVerdict, int> judge_access(const std::filesystem::path& path, const struct stat& st,
                                               Accounts& accounts);

}  // namespace kovra::platform::folders
