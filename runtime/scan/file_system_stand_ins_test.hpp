// Stand-ins for file systems other than the test machine's, over the real files of a test tree:
// what statfs says the type is, and the times and inode numbers a FUSE mount of a FAT volume shows.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <filesystem>
#include <map>
#include <utility>

#include "platform/fs/syscalls.hpp"

namespace kovra::runtime::testing {

// statfs f_type values of file systems the tests stand in for.
constexpr long kExt4 = 0xEF53;
constexpr long kFuse = 0x65735546;

// The real file system under another type, as statfs reports it.
class OfType : public platform::fs::Syscalls {
 public:
  explicit OfType(long type) : type_(type) {}
  int stat_fs(int fd, struct statfs* out) override {
    if (Syscalls::stat_fs(fd, out) != 0) return -1;
    out->f_type = type_;
    return 0;
  }

 private:
  long type_;
};

// A file system as a FUSE mount of a FAT volume shows it, over the real files of a test tree: no
// status-change time of its own (it reports the last write, which any program can set back) and,
// once mounted again, inode numbers handed out anew (`traded` swaps the numbers of folders). Its
// type is the test's to say. Stateless once made, so every thread of a walk may use it.
class FatLike : public OfType {
 public:
  explicit FatLike(long type, std::map<ino_t, ino_t> traded = {})
      : OfType(type), traded_(std::move(traded)) {}

  int stat_fd(int fd, struct stat* out) override {
    if (Syscalls::stat_fd(fd, out) != 0) return -1;
    out->st_ctim = out->st_mtim;
    out->st_ino = reported(out->st_ino);
    return 0;
  }
  int statx_at(int dirfd, const char* name, int flags, unsigned mask, struct statx* out) override {
    if (Syscalls::statx_at(dirfd, name, flags, mask, out) != 0) return -1;
    out->stx_ctime = out->stx_mtime;
    out->stx_ino = reported(static_cast<ino_t>(out->stx_ino));
    return 0;
  }

 private:
  ino_t reported(ino_t inode) const {
    const auto traded = traded_.find(inode);
    return traded == traded_.end() ? inode : traded->second;
  }
  std::map<ino_t, ino_t> traded_;
};

// Sets a file's or folder's last write (and last access) to a fixed day in the past, as
// `touch -d 2024-01-01` does.
inline void set_back(const std::filesystem::path& path) {
  const timespec day{1'704'067'200, 0};  // 2024-01-01 00:00:00 UTC
  const timespec times[2] = {day, day};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

}  // namespace kovra::runtime::testing
