// A system-call seam for tests: fails, or runs a callback at, the Nth call of one kind of operation.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "platform/fs/syscalls.hpp"
#include "runtime/files/writer.hpp"

namespace kovra::runtime::testing {

enum class Op {
  kOpenTarget,  // any open that is not of a writer temporary file
  kCreateTemp,  // creating a writer temporary file
  kMkdir,
  // Reads and writes count once per file: only the call at offset 0 is counted (and can fail).
  kReadOriginal,  // a read of anything but a temporary file
  kWrite,         // writes go to temporary files only
  kFlushFile,     // fsync of a temporary file
  kFlushFolder,   // fsync of anything else (folders)
  kVerifyRead,    // a read of a temporary file (the read-back)
  kRename,
  kLink,
  kUnlink,
};

class FaultSyscalls : public platform::fs::Syscalls {
 public:
  // Calls number `from` to `to` (1-based, inclusive) of `op` fail with `error`.
  void fail(Op op, int from, int to = 0, int error = EIO) {
    rules_.push_back({op, from, to ? to : from, error, {}});
  }
  // Call number `at` of `op` runs `action` first and then goes ahead.
  void on(Op op, int at, std::function<void()> action) {
    rules_.push_back({op, at, at, 0, std::move(action)});
  }
  // Renames with RENAME_NOREPLACE are answered with EINVAL, as FUSE file systems and NFS answer them.
  bool no_replace_flag_unknown = false;
  // Read-backs return these bytes instead of what the file holds.
  void corrupt_verify_read(int at) { corrupt_at_ = at; }
  int count(Op op) const {
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }

  int open_at(int dirfd, const char* path, int flags, mode_t mode, std::uint64_t resolve) override {
    const bool temp = (flags & O_CREAT) && is_writer_temp_name(path);
    if (int e = step(temp ? Op::kCreateTemp : Op::kOpenTarget)) return fail_with(e);
    int fd = Syscalls::open_at(dirfd, path, flags, mode, resolve);
    if (fd >= 0) {
      if (temp) {
        temps_.insert(fd);
      } else {
        temps_.erase(fd);
      }
    }
    return fd;
  }
  int mkdir_at(int dirfd, const char* name, mode_t mode) override {
    if (int e = step(Op::kMkdir)) return fail_with(e);
    return Syscalls::mkdir_at(dirfd, name, mode);
  }
  ssize_t read_at(int fd, void* buffer, std::size_t count, off_t offset) override {
    const bool temp = temps_.contains(fd);
    if (offset == 0) {
      if (int e = step(temp ? Op::kVerifyRead : Op::kReadOriginal)) return fail_with(e);
    }
    ssize_t n = Syscalls::read_at(fd, buffer, count, offset);
    if (temp && offset == 0 && n > 0 && corrupt_at_ == counts_[Op::kVerifyRead]) {
      static_cast<char*>(buffer)[0] ^= 0x20;
    }
    return n;
  }
  ssize_t write_at(int fd, const void* buffer, std::size_t count, off_t offset) override {
    if (offset == 0) {
      if (int e = step(Op::kWrite)) return fail_with(e);
    }
    return Syscalls::write_at(fd, buffer, count, offset);
  }
  int flush(int fd) override {
    if (int e = step(temps_.contains(fd) ? Op::kFlushFile : Op::kFlushFolder)) return fail_with(e);
    return Syscalls::flush(fd);
  }
  int rename_at(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
    if (int e = step(Op::kRename)) return fail_with(e);
    if (no_replace_flag_unknown && (flags & RENAME_NOREPLACE) != 0) return fail_with(EINVAL);
    return Syscalls::rename_at(from_dir, from, to_dir, to, flags);
  }
  int link_at(int from_dir, const char* from, int to_dir, const char* to) override {
    if (int e = step(Op::kLink)) return fail_with(e);
    return Syscalls::link_at(from_dir, from, to_dir, to);
  }
  int unlink_at(int dirfd, const char* name) override {
    if (int e = step(Op::kUnlink)) return fail_with(e);
    return Syscalls::unlink_at(dirfd, name);
  }

 private:
  struct Rule {
    Op op;
    int from;
    int to;
    int error;
    std::function<void()> action;
  };

  // Counts the call; returns the errno to fail with, or 0 to go ahead.
  int step(Op op) {
    const int n = ++counts_[op];
    for (auto& rule : rules_) {
      if (rule.op != op || n < rule.from || n > rule.to) continue;
      if (rule.action) {
        rule.action();
      } else {
        return rule.error;
      }
    }
    return 0;
  }
  static int fail_with(int error) {
    errno = error;
    return -1;
  }

  std::vector<Rule> rules_;
  std::map<Op, int> counts_;
  std::set<int> temps_;
  int corrupt_at_ = -1;
};

}  // namespace kovra::runtime::testing
