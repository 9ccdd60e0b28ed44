// Stamps of entries on disk, for an answer kept while nothing it rests on changed (what rustup
// answered, a tool's version): each entry is stamped by its identity, mode, size, last write and last
// status change, which every change of it moves (a folder's, every entry added, removed or renamed
// in it). A stamp is believed only on a file system that keeps change times (platform/fs/checked.hpp),
// and only for an entry whose last change had settled when it was read (project_walk.hpp: a second
// change within the same tick of the kernel's clock would move no stamp). Reads only; blocking.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kovra::runtime {

class EntryStamps {
 public:
  EntryStamps();

  // Adds the entry at `path` (a link followed, unless `follow` is false): its stamp, or why it could
  // not be read (a name that does not exist yet shows in the next reading once it is made). False
  // when its stamp cannot be believed.
  bool add(const std::string& path, bool follow = true);

  // The names in the folder at `path`, in byte order; none when it cannot be listed.
  static std::vector<std::string> names_in(const std::string& path);

  // Everything added so far, with whatever the caller wrote into it: two readings are equal only
  // when none of it changed between them.
  std::string& text() { return text_; }

 private:
  std::int64_t settled_before_;
  std::string text_;
};

}  // namespace kovra::runtime
