#include "platform/folders/access_acl.hpp"

#include <endian.h>
#include <linux/posix_acl_xattr.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace kovra::platform::folders {
namespace {

constexpr const char* kAccessAclName = "system.posix_acl_access";
constexpr const char* kDefaultAclName = "system.posix_acl_default";

// The tags and the write bit of the kernel's ACL attribute (its uapi form: a version, then entries of
// tag, permissions and id, little-endian).
constexpr std::uint16_t kTagUser = 0x02;
constexpr std::uint16_t kTagGroupObj = 0x04;
constexpr std::uint16_t kTagGroup = 0x08;
constexpr std::uint16_t kTagMask = 0x10;
constexpr std::uint16_t kTagOther = 0x20;
constexpr std::uint16_t kPermWrite = 0x02;

// The attribute's bytes; nothing when the entry has none or its file system keeps no ACLs.
std::expected<std::optional<std::string>, int> read_acl_attribute(const std::filesystem::path& path,
                                                                  const char* name) {
  // Most ACLs hold a few entries: one call reads them. A larger one is asked for its size first.
  std::string bytes(256, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = ::lgetxattr(path.c_str(), name, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.resize(static_cast<std::size_t>(n));
      return bytes;
    }
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return std::nullopt;
    if (errno != ERANGE) return std::unexpected(errno);
    const ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    bytes.assign(static_cast<std::size_t>(size) + 64, '\0');
  }
  return std::unexpected(EAGAIN);  // the ACL kept growing between the calls
}

// Who the ACL in `bytes` lets write, the mask applied to every entry but the owner's and other's.
std::expected<WriteAccess, int> access_of_acl(const std::string& bytes) {
  posix_acl_xattr_header header{};
  if (bytes.size() < sizeof header) return std::unexpected(EINVAL);
  std::memcpy(&header, bytes.data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return std::unexpected(EINVAL);
  const std::size_t entries = (bytes.size() - sizeof header) / sizeof(posix_acl_xattr_entry);
  if (sizeof header + entries * sizeof(posix_acl_xattr_entry) != bytes.size()) return std::unexpected(EINVAL);
  WriteAccess access;
  bool mask_writes = true;  // an ACL without named entries has no mask
  bool group_writes = false;
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
  for (std::size_t i = 0; i < entries; ++i) {
    posix_acl_xattr_entry entry{};
    std::memcpy(&entry, bytes.data() + sizeof header + i * sizeof entry, sizeof entry);
    const std::uint16_t tag = le16toh(entry.e_tag);
    const bool writes = (le16toh(entry.e_perm) & kPermWrite) != 0;
    const std::uint32_t id = le32toh(entry.e_id);
    switch (tag) {
      case kTagMask:
        mask_writes = writes;
        break;
      case kTagOther:
        access.everyone = writes;
        break;
      case kTagGroupObj:
        group_writes = writes;
        break;
      case kTagUser:
        if (writes) users.push_back(static_cast<uid_t>(id));
        break;
      case kTagGroup:
        if (writes) groups.push_back(static_cast<gid_t>(id));
        break;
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

WriteAccess access_of_mode(mode_t mode) {
  return WriteAccess{.everyone = (mode & S_IWOTH) != 0, .owning_group = (mode & S_IWGRP) != 0};
}

}  // namespace

std::expected<WriteAccess, int> write_access(const std::filesystem::path& path, mode_t mode) {
  if ((mode & S_IWGRP) == 0) return access_of_mode(mode);
  auto bytes = read_acl_attribute(path, kAccessAclName);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return access_of_mode(mode);
  return access_of_acl(**bytes);
}

std::expected<std::optional<WriteAccess>, int> default_write_access(const std::filesystem::path& path) {
  auto bytes = read_acl_attribute(path, kDefaultAclName);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::nullopt;
  auto access = access_of_acl(**bytes);
  if (!access) return std::unexpected(access.error());
  return std::move(*access);
}

}  // namespace kovra::platform::folders
