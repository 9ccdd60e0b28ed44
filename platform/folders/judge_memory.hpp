// The memory behind the judges of places (access_judge.hpp): what each part of a place was when it was
// last read, the judgements remembered with the parts they rest on, and the watches that let it be
// believed. Used by the judge alone, under the memory's lock.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/folders/access_judge.hpp"
#include "platform/folders/entry_access.hpp"
#include "platform/folders/entry_stamp.hpp"
#include "platform/folders/folder_watches.hpp"
#include "platform/folders/retiring_share.hpp"

namespace kovra::platform::folders::judge_memory {

// What one part of a place was when it was last read, and what its access lets others do.
struct Record {
  const std::string* path = nullptr;  // the memory's key
  Record* parent = nullptr;           // the folder it lies in; null for "/"
  std::uint64_t parent_version = 0;   // the parent's version when this record was last checked
  bool read = false;
  bool exists = false;
  bool settled = false;  // read well after its last change: believed on its stamp
  EntryStamp stamp;
  std::string link_text;
  // The access with the owner aside, read for owners whose word counts (this user, root, and the
  // overflow user that may stand for the host's root); another owner's entry needs none.
  bool access_read = false;
  AccessVerdict access;
  std::uint64_t generation = 0;  // the account database's, when `access.used_book`
  // Moves whenever the record is read afresh: its stamp moved, or it was not settled.
  std::uint64_t version = 0;
  // Moves only when what the record says changed: whether it exists, its kind, owner, group and mode,
  // its link's text, or what its access lets others do. A folder whose entries changed is read
  // afresh (its stamp moved) but says the same of itself.
  std::uint64_t verdict_version = 0;
  std::uint64_t checked_by = 0;  // the judge that last checked it against the disk
  // Read while every watch that would report its change was in place (the watch of the folder it
  // lies in, for "/" its own, and for a file with other names elsewhere its own too), and no event
  // has named it since: believed without a look at the disk (see Memory's watches).
  bool clean = false;
  nlink_t links = 1;  // how many names the entry had when it was read
  // Its own watch (a folder's, or a file's with other names elsewhere): its descriptor (-1 none) and
  // the entry it was placed on.
  int watch = -1;
  dev_t watched_dev = 0;
  ino_t watched_ino = 0;
  // entries_in(): the names of the folder's entries but its sub-folders, read at `listing_version`.
  std::uint64_t listing_version = 0;
  std::vector<std::string> entry_names;
  std::vector<std::string> folder_names;  // its sub-folders, read at the same time
};

// A record a remembered judgement rests on: what it says of itself (its verdict version), or, for the
// folder of parts that only a change of the folder could change (strict), the folder's every entry
// as well (its version).
struct Consulted {
  Record* record = nullptr;
  std::uint64_t version = 0;
  bool strict = false;
};

bool same_verdict(const Record& a, const Record& b);

// True when only a change of the folder it lies in could change what the record says: a name that
// does not exist. (An existing entry's owner, mode or ACL changes in place, which moves no stamp of
// its folder: a link's owner too, and root's own programs.)
inline bool covered_kind(const Record& record) { return record.read && record.settled && !record.exists; }

// A remembered judgement: the parts it rests on, and when it was last found to hold.
struct Remembered {
  std::vector<Consulted> consulted;
  std::optional<std::string> home;  // the real home folder a verdict depended on (a user namespace's)
  // Every part it rests on was believed on its watch when it was last found to hold, at the memory's
  // epoch `epoch` and under the account database's generation `generation`: while no watch reports
  // anything (the epoch stays) under the same accounts, it holds with no part looked at again.
  bool watched_whole = false;
  std::uint64_t epoch = 0;
  std::uint64_t generation = 0;
};

struct RememberedPlace : Remembered {
  PlaceJudgement judged;
};

struct RememberedEntries : Remembered {
  std::optional<std::pair<std::string, std::string>> open;  // the entry's name and where it leads
  bool open_link = false;
  std::optional<std::expected<OpenFolder, FolderLookFailure>> found;
};

// A remembered way: where a path leads as the system resolves it (the real path it ends at, with the
// part that does not exist as written), for the callers that need the way and no verdict.
struct RememberedWay : Remembered {
  std::string end;
  bool end_exists = false;
};

// What the judges of the process read, held by one judge at a time (memories()): parts by their real
// path, and the judgements of places and of folders' links with the parts each consulted.
//
// Every folder a record was read in is watched (folder_watches.hpp): the kernel queues an event
// whenever the folder gains, loses or renames an entry, or an entry's (or its own) owner, mode or
// ACL changes, at the moment of the change. A record read while its folder was already watched is
// then believed until an event names it, with no look at the disk; the events are read once per
// judge, before its first look. Where no watch can be had (no instance, none left, a file system
// whose changes go unreported, a file whose other names lie elsewhere without a watch of its own)
// the record is looked at again by every judge; after an overflow or a change of the mount table,
// every record is looked at again once.
struct Memory {
  std::unordered_map<std::string, Record> records;
  std::unordered_map<std::string, RememberedPlace> places;
  std::unordered_map<std::string, RememberedEntries> entries;
  std::unordered_map<std::string, RememberedWay> ways;
  std::uint64_t versions = 0;
  // Moves whenever a watch reports a change, or nothing may be believed on the watches: a remembered
  // judgement whose parts were all believed on their watches holds while it stays.
  std::uint64_t epoch = 0;
  std::unique_ptr<FolderWatches> watches;
  // Each watch's entry, by the real paths of the records it serves: one, or several for an entry with
  // several names (a file's hard links, a folder bind-mounted elsewhere).
  std::unordered_map<int, std::vector<std::string>> watched;
};

// `folder` and `name` joined by one "/".
std::string joined(const std::string& folder, std::string_view name);

// Reads what the watches reported since the last judge: each record an event names is looked at
// again, and the folder the event came from.
void read_events(Memory& remembered);

// Watches the entry of `record` (read as `st`): a folder, whose entries read from now on are
// believed until an event names them, or a file with other names elsewhere, whose own changes are
// then reported whatever name they come through. Nothing where it is watched already.
void watch_entry(Memory& remembered, Record& record, const struct stat& st);

// True when the watch of the record's folder (for "/" its own) was in place before it was read.
bool folder_watched(const Record& record);

// True when a change of the entry read as `st` would have been reported since before it was read:
// by its folder's watch (`in_folder`), and for an entry with other names elsewhere by its own watch
// (`own`, with the entry it was placed on) as well.
bool watched_before(bool in_folder, int own, dev_t own_dev, ino_t own_ino, bool exists,
                    const struct stat& st);

// The watches of the memory, made at the first use.
FolderWatches& watches_of(Memory& remembered);

// The memory of the process's judges: one, held by one judge at a time, but left to a judge whose read
// does not answer (a mount whose daemon stopped) for a fresh one that the others go on with.
RetiringShare<Memory>& memories();

// Numbers the judges, so that a record tells which judge last checked it.
std::atomic<std::uint64_t>& judge_ids();

}  // namespace kovra::platform::folders::judge_memory
