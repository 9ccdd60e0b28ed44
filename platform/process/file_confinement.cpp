#include "platform/process/file_confinement.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kovra::platform::process {
namespace {

// The rights of later ABIs, which older kernel headers do not name.
constexpr std::uint64_t kAccessRefer = std::uint64_t{1} << 13;     // ABI 2
constexpr std::uint64_t kAccessTruncate = std::uint64_t{1} << 14;  // ABI 3
constexpr std::uint64_t kAccessIoctlDev = std::uint64_t{1} << 15;  // ABI 5

// The Landlock ABI of this kernel, 0 where it has none.
int landlock_abi() noexcept {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// Every file right the kernel's ABI governs: each is refused unless a rule grants it, so that no
// kind of open, write, link, rename or node made outside the places is left to the program.
std::uint64_t governed_rights(int abi) {
  std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute to make symlink
  if (abi >= 2) rights |= kAccessRefer;
  if (abi >= 3) rights |= kAccessTruncate;
  if (abi >= 5) rights |= kAccessIoctlDev;
  return rights;
}

}  // namespace

bool file_confinement_available() noexcept { return landlock_abi() >= 1; }

std::expected<UniqueFd, int> make_read_only_ruleset(const std::vector<std::string>& places) {
  const int abi = landlock_abi();
  if (abi < 1) return std::unexpected(EOPNOTSUPP);
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = governed_rights(abi);
  UniqueFd ruleset(static_cast<int>(
      ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, std::uint32_t{0})));
  if (!ruleset) return std::unexpected(errno);
  for (const std::string& place : places) {
    UniqueFd opened(::open(place.c_str(), O_PATH | O_CLOEXEC));
    if (!opened) return std::unexpected(errno);
    struct stat kind {};
    if (::fstat(opened.get(), &kind) != 0) return std::unexpected(errno);
    // Listing applies to folders only; the kernel refuses it on a rule for a file.
    landlock_path_beneath_attr rule{};
    rule.allowed_access = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE |
                          (S_ISDIR(kind.st_mode) ? LANDLOCK_ACCESS_FS_READ_DIR : 0);
    rule.parent_fd = opened.get();
    if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule,
                  std::uint32_t{0}) != 0)
      return std::unexpected(errno);
  }
  return ruleset;
}

int confine_self(int ruleset) noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset, std::uint32_t{0}) != 0) return errno;
  return 0;
}

}  // namespace kovra::platform::process
