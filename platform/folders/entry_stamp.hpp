// What an entry of the file system was when its status was read: enough to tell, at a later read,
// that it is the same entry with the same owner, mode and access (a change of mode, owner or ACL,
// and of a folder's entries, moves the change time). Shared by the judge of places and the walk of a
// project's tree, which remember what they read by it.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

namespace kovra::platform::folders {

// A missing entry's stamp is all zero.
struct EntryStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  time_t ctime_s = 0;
  long ctime_ns = 0;
  bool operator==(const EntryStamp&) const = default;
};

inline EntryStamp stamp_of(const struct stat& st) {
  return EntryStamp{st.st_dev, st.st_ino,         st.st_mode,        st.st_uid,
                    st.st_gid, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// This user (`self`, read once by the caller: a system call each time would cost more than the rest)
// and root.
inline bool trusted_owner(uid_t owner, uid_t self) { return owner == self || owner == 0; }

}  // namespace kovra::platform::folders
