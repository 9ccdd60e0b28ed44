#include "platform/folders/access_acl.hpp"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <optional>
#include <type_traits>

namespace kovra::platform::folders {
namespace {

// An ACL read by libacl, freed at the end of the scope.
class OwnedAcl {
 public:
  explicit OwnedAcl(acl_t acl) : acl_(acl) {}
  ~OwnedAcl() {
    if (acl_ != nullptr) ::acl_free(acl_);
  }
  OwnedAcl(const OwnedAcl&) = delete;
  OwnedAcl& operator=(const OwnedAcl&) = delete;
  acl_t get() const { return acl_; }

 private:
  acl_t acl_;
};

constexpr const char* kAccessAclName = "system.posix_acl_access";

bool entry_may_write(acl_entry_t entry) {
  acl_permset_t permissions = nullptr;
  return ::acl_get_permset(entry, &permissions) == 0 && ::acl_get_perm(permissions, ACL_WRITE) == 1;
}

// Users and groups share one kind of id here, the qualifier of a named entry.
static_assert(std::is_same_v<uid_t, gid_t>);

// The user or group a named entry is about.
std::optional<uid_t> entry_id(acl_entry_t entry) {
  void* qualifier = ::acl_get_qualifier(entry);
  if (qualifier == nullptr) return std::nullopt;
  const uid_t id = *static_cast<const uid_t*>(qualifier);
  ::acl_free(qualifier);
  return id;
}

WriteAccess access_of_mode(mode_t mode) {
  return WriteAccess{.everyone = (mode & S_IWOTH) != 0, .owning_group = (mode & S_IWGRP) != 0};
}

}  // namespace

std::expected<WriteAccess, int> write_access(const std::filesystem::path& file, mode_t mode) {
  // Most folders have no ACL of their own: one look at the attribute tells, where libacl would also
  // look at the file again to make up the ACL its mode stands for. This runs for every folder above
  // a project before every program start.
  if (::getxattr(file.c_str(), kAccessAclName, nullptr, 0) < 0) {
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return access_of_mode(mode);
    return std::unexpected(errno);
  }
  const OwnedAcl acl(::acl_get_file(file.c_str(), ACL_TYPE_ACCESS));
  if (acl.get() == nullptr) {
    if (errno == ENOTSUP || errno == EOPNOTSUPP) return access_of_mode(mode);
    return std::unexpected(errno);
  }
  WriteAccess access;
  // The mask limits every entry but the owner's and other's; an ACL without named entries has none.
  bool mask_writes = true;
  bool group_writes = false;
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) != 0) return std::unexpected(errno);
    const bool writes = entry_may_write(entry);
    switch (tag) {
      case ACL_MASK:
        mask_writes = writes;
        break;
      case ACL_OTHER:
        access.everyone = writes;
        break;
      case ACL_GROUP_OBJ:
        group_writes = writes;
        break;
      case ACL_USER:
      case ACL_GROUP: {
        if (!writes) break;
        auto id = entry_id(entry);
        if (!id) return std::unexpected(errno);
        (tag == ACL_USER ? users : groups).push_back(*id);
        break;
      }
      default:
        break;
    }
  }
  if (mask_writes) {
    access.owning_group = group_writes;
    access.named_users = std::move(users);
    access.named_groups = std::move(groups);
  }
  return access;
}

}  // namespace kovra::platform::folders
