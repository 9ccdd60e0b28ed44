#include "platform/fs/change_times.hpp"

#include <sys/vfs.h>

#include <array>

namespace kovra::platform::fs {
namespace {

// statfs f_type values (linux/magic.h).
constexpr std::array<unsigned long, 6> kKeepChangeTimes = {
    0xEF53UL,      // ext2, ext3, ext4
    0x58465342UL,  // xfs
    0x9123683EUL,  // btrfs
    0xF2F52010UL,  // f2fs
    0x01021994UL,  // tmpfs
    0x794C7630UL,  // overlayfs
};

}  // namespace

bool keeps_change_times(Syscalls& sys, int fd) {
  struct statfs st {};
  if (sys.stat_fs(fd, &st) != 0) return false;
  const auto type = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFUL;
  for (unsigned long kept : kKeepChangeTimes) {
    if (type == kept) return true;
  }
  return false;
}

}  // namespace kovra::platform::fs
