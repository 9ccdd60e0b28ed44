#include "runtime/memory/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/result.hpp"
#include "core/utf8.hpp"
#include "platform/fs/checked.hpp"
#include "platform/fs/no_replace.hpp"
#include "platform/fs/unique_fd.hpp"
#include "runtime/memory/record_json.hpp"

namespace kovra::runtime::memory {

namespace fs = platform::fs;

namespace {

// The folders at the end of the memory root's path that the store makes: ".evk" and "Reference".
constexpr std::size_t kOwnRootFolders = 2;

// ---- Waiting in this process -------------------------------------------------------------------
//
// flock is held by an open file description: two operations of this process on the same root would
// refuse each other exactly as two processes do. Callers inside the application instead queue here,
// one queue per root, and only the operation at the front of its queue goes on to flock. The table
// is process-wide because the lock file it stands in front of is.
class RootQueues {
 public:
  // Blocks until `ticket` is at the front of the queue of `key`, the token fires or the wait limit
  // passes. Only a success leaves the ticket queued.
  std::expected<void, std::string> wait_turn(const std::string& key, std::uint64_t ticket,
                                             const core::CancellationToken& cancel) {
    core::CancelRegistration wake = cancel.on_cancel([this] {
      std::lock_guard<std::mutex> held(mutex_);
      changed_.notify_all();
    });
    const auto deadline = std::chrono::steady_clock::now() + kMemoryTurnWaitLimit;
    std::unique_lock<std::mutex> held(mutex_);
    std::deque<std::uint64_t>& queue = queues_[key];
    queue.push_back(ticket);
    for (;;) {
      // The token is looked at first: a cancelled waiter never goes on, even when its turn came.
      if (cancel.is_cancelled()) return leave(key, ticket, kMsgCancelled);
      if (queue.front() == ticket) return {};
      if (changed_.wait_until(held, deadline) == std::cv_status::timeout && queue.front() != ticket &&
          !cancel.is_cancelled()) {
        return leave(key, ticket, kMsgFileOpen);
      }
    }
  }

  void release(const std::string& key, std::uint64_t ticket) {
    std::lock_guard<std::mutex> held(mutex_);
    remove(key, ticket);
  }

  std::uint64_t next_ticket() {
    std::lock_guard<std::mutex> held(mutex_);
    return ++last_ticket_;
  }

 private:
  std::unexpected<std::string> leave(const std::string& key, std::uint64_t ticket, std::string_view message) {
    remove(key, ticket);
    return failure(message);
  }

  // Called with mutex_ held.
  void remove(const std::string& key, std::uint64_t ticket) {
    auto found = queues_.find(key);
    if (found == queues_.end()) return;
    auto& queue = found->second;
    queue.erase(std::remove(queue.begin(), queue.end(), ticket), queue.end());
    if (queue.empty()) queues_.erase(found);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<std::uint64_t>> queues_;
  std::uint64_t last_ticket_ = 0;
};

RootQueues& root_queues() {
  static RootQueues queues;
  return queues;
}

// Leaves the queue when the guard is dropped (or when taking the lock fails after the turn came).
class QueueTurn {
 public:
  QueueTurn() = default;
  QueueTurn(std::string key, std::uint64_t ticket) : key_(std::move(key)), ticket_(ticket) {}
  QueueTurn(QueueTurn&& other) noexcept
      : key_(std::move(other.key_)), ticket_(std::exchange(other.ticket_, 0)) {}
  QueueTurn& operator=(QueueTurn&& other) noexcept {
    if (this != &other) {
      leave();
      key_ = std::move(other.key_);
      ticket_ = std::exchange(other.ticket_, 0);
    }
    return *this;
  }
  ~QueueTurn() { leave(); }

 private:
  void leave() {
    if (ticket_ != 0) root_queues().release(key_, std::exchange(ticket_, 0));
  }
  std::string key_;
  std::uint64_t ticket_ = 0;
};

}  // namespace

// ---- The guard -----------------------------------------------------------------------------------

struct MemoryRootState {
  explicit MemoryRootState(fs::Syscalls& calls) : sys(calls) {}
  fs::Syscalls& sys;
  // Members go in reverse order: the flock (lock_file) first, then the folders, and the queue turn
  // last, so the next waiter of this process starts only once everything is closed.
  QueueTurn turn;
  std::string root;
  std::vector<fs::UniqueFd> chain;              // "/" down to the memory root
  std::map<std::string, fs::UniqueFd> folders;  // "Store" and "Store/namespace"
  std::set<std::string> swept;                  // folders already cleared of stale temporaries
  fs::UniqueFd lock_file;

  int root_fd() const { return chain.back().get(); }
};

MemoryRoot::MemoryRoot(std::unique_ptr<MemoryRootState> state) : state_(std::move(state)) {}
MemoryRoot::MemoryRoot(MemoryRoot&&) noexcept = default;
MemoryRoot& MemoryRoot::operator=(MemoryRoot&&) noexcept = default;
MemoryRoot::~MemoryRoot() = default;
const std::string& MemoryRoot::root() const { return state_->root; }

namespace {

// ---- Folders and files ---------------------------------------------------------------------------

// Opens one folder below `parent` as itself: a symbolic link (ELOOP) or a non-folder (ENOTDIR) is
// refused as a link, anything else that fails as "cannot open".
std::expected<fs::UniqueFd, std::string> open_memory_directory(fs::Syscalls& sys, int parent,
                                                               const std::string& name,
                                                               std::uint64_t resolve = fs::kResolveStrict) {
  int fd = sys.open_at(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, resolve);
  if (fd < 0) return failure(errno == ELOOP || errno == ENOTDIR ? kMsgDirLink : kMsgDirOpen);
  fs::UniqueFd handle(fd);
  auto info = fs::describe(sys, handle.get());
  if (!info) return failure(kMsgDirOpen);
  if (!info->is_directory()) return failure(kMsgDirLink);
  return handle;
}

// Creates `name` below `parent` (one level, 0700) when missing, then opens it as a folder.
std::expected<fs::UniqueFd, std::string> make_and_open_directory(fs::Syscalls& sys, int parent,
                                                                 const std::string& name,
                                                                 std::uint64_t resolve = fs::kResolveStrict) {
  if (!fs::describe_entry(sys, parent, name.c_str())) {
    if (sys.mkdir_at(parent, name.c_str(), 0700) == 0) {
      // The new entry must survive a crash before anything is written below it.
      if (!fs::flush_folder(sys, parent)) return failure(kMsgDirCreate);
    } else if (errno != EEXIST) {
      return failure(kMsgDirCreate);
    }
  }
  return open_memory_directory(sys, parent, name, resolve);
}

struct FileMode {
  bool write = false;
  bool create = false;
};

// Opens a file of a held folder without following a link and checks that it is a regular file with
// exactly one name. An existing file is never truncated.
std::expected<fs::UniqueFd, std::string> open_memory_file(fs::Syscalls& sys, int folder,
                                                          const std::string& name, FileMode mode) {
  int flags = (mode.write ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (mode.create) flags |= O_CREAT;
  int fd = sys.open_at(folder, name.c_str(), flags, 0600, fs::kResolveStrict);
  if (fd < 0) return failure(errno == ELOOP ? kMsgFileLink : kMsgFileOpen);
  fs::UniqueFd handle(fd);
  auto info = fs::describe(sys, handle.get());
  if (!info || !info->is_plain_file()) return failure(kMsgFileLink);
  return handle;
}

// The root's components after its "/", with "." and empty ones (doubled or trailing slashes) left
// out; ".." is kept so that the walk can refuse it where it stands.
std::vector<std::string> root_components(const std::filesystem::path& root) {
  std::vector<std::string> parts;
  for (const auto& part : root.relative_path()) {
    std::string text = part.string();
    if (text.empty() || text == ".") continue;
    parts.push_back(std::move(text));
  }
  return parts;
}

std::string queue_key(const std::vector<std::string>& parts) {
  std::string key;
  for (const auto& part : parts) key += "/" + part;
  return key.empty() ? "/" : key;
}

std::expected<void, std::string> open_root_chain(MemoryRootState& state,
                                                 const std::vector<std::string>& parts) {
  fs::Syscalls& sys = state.sys;
  int top = sys.open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, 0);
  if (top < 0) return failure(kMsgDirOpen);
  state.chain.emplace_back(top);
  // The memory root and the folder it sits in (".evk") are the store's own. The folders above them
  // are the user's home and its ancestors, which the caller resolved once (no link is left there)
  // and which may well lie on a file system of their own (a /home partition): a mount is refused
  // only in the store's own folders, a link everywhere.
  const std::size_t own_from = parts.size() > kOwnRootFolders ? parts.size() - kOwnRootFolders : 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") return failure(kMsgRootInvalid);
    const std::uint64_t resolve = i < own_from ? fs::kResolveNoLinks : fs::kResolveStrict;
    state.chain.push_back(KOVRA_TRY(make_and_open_directory(sys, state.root_fd(), parts[i], resolve)));
  }
  return {};
}

std::expected<void, std::string> take_file_lock(MemoryRootState& state) {
  state.lock_file = KOVRA_TRY(open_memory_file(state.sys, state.root_fd(), std::string(kLockFileName),
                                               FileMode{.write = true, .create = true}));
  for (;;) {
    if (::flock(state.lock_file.get(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return failure(kMsgFileOpen);
  }
}

bool valid_component(std::string_view part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos;
}

std::optional<std::vector<std::string>> folder_names(fs::Syscalls& sys, int folder) {
  int fd = sys.open_at(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, 0);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool complete = errno == 0;
  ::closedir(dir);
  if (!complete) return std::nullopt;
  return names;
}

// Removes temporary files that a process killed between link and rename left in `folder`. Runs with
// the lock held, so no live writer of the store can own one.
void sweep_temporaries(fs::Syscalls& sys, int folder) {
  bool removed = false;
  for (const std::string& name : folder_names(sys, folder).value_or(std::vector<std::string>())) {
    if (!is_memory_temp_name(name)) continue;
    auto info = fs::describe_entry(sys, folder, name.c_str());
    if (info && info->is_regular() && sys.unlink_at(folder, name.c_str()) == 0) removed = true;
  }
  if (removed) (void)fs::flush_folder(sys, folder);
}

// At most limit + 1 bytes of an open file. The buffer is sized by the file's size first, so that the
// many small records are not read into an 8 MB or 100 MB buffer; a file that grew meanwhile is read
// again against the whole limit.
std::expected<std::string, int> read_whole(fs::Syscalls& sys, int fd, std::size_t limit) {
  auto info = fs::describe(sys, fd);
  if (!info) return std::unexpected(info.error());
  const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(info->size, limit));
  auto bytes = fs::read_bounded(sys, fd, expected + 1);
  if (!bytes || bytes->size() <= expected) return bytes;
  return fs::read_bounded(sys, fd, limit + 1);
}

std::string temp_name() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  for (unsigned char byte : core::random_bytes(6)) name += kAlphabet[byte % kAlphabet.size()];
  return name;
}

// The new bytes in a file of `folder` that is already on disk (fsync'ed) under the returned temporary
// name. An unnamed O_TMPFILE file gets its name only once its bytes are durable, so a process killed
// while writing leaves nothing behind; where the file system has no O_TMPFILE, a named one is used.
std::expected<std::string, std::string> stage_temporary(fs::Syscalls& sys, int folder,
                                                        std::string_view bytes) {
  const std::string name = temp_name();
  int fd = sys.open_at(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600, 0);
  const bool unnamed = fd >= 0;
  if (!unnamed) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failure(kMsgTempCreate);
    fd = sys.open_at(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600,
                     fs::kResolveStrict);
    if (fd < 0) return failure(kMsgTempCreate);
  }
  fs::UniqueFd file(fd);
  bool flushed = static_cast<bool>(fs::write_all(sys, file.get(), bytes));
  while (flushed && sys.flush(file.get()) != 0) {
    if (errno != EINTR) flushed = false;
  }
  if (!flushed) {
    if (!unnamed) sys.unlink_at(folder, name.c_str());
    return failure(kMsgFlush);
  }
  if (unnamed) {
    // linkat creates the name exclusively (EEXIST when taken). Through /proc it needs no privilege,
    // unlike AT_EMPTY_PATH.
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return failure(kMsgTempCreate);
  }
  return name;
}

}  // namespace

// ---- Operations ----------------------------------------------------------------------------------

std::expected<MemoryRoot, std::string> lock_memory_root(const std::filesystem::path& root,
                                                        const core::CancellationToken& cancel,
                                                        fs::Syscalls& sys) {
  if (!root.is_absolute()) return failure(kMsgRootNotAbsolute);
  const std::vector<std::string> parts = root_components(root);
  auto state = std::make_unique<MemoryRootState>(sys);
  state->root = root.string();
  const std::string key = queue_key(parts);
  const std::uint64_t ticket = root_queues().next_ticket();
  KOVRA_TRY_VOID(root_queues().wait_turn(key, ticket, cancel));
  state->turn = QueueTurn(key, ticket);
  // On any failure below, dropping `state` closes what was opened and lets the next waiter in.
  KOVRA_TRY_VOID(open_root_chain(*state, parts));
  KOVRA_TRY_VOID(take_file_lock(*state));
  return MemoryRoot(std::move(state));
}

std::expected<void, std::string> check_memory_namespace(std::string_view text) {
  if (text.empty() || text.size() > kNamespaceMaxBytes) return failure(kMsgNamespace);
  for (char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return failure(kMsgNamespace);
  }
  return {};
}

namespace {

// The held namespace folder of `store`, made and opened (with the store folder) when not yet held.
std::expected<int, std::string> resolve_folder(MemoryRoot& guard, const std::string& store,
                                               const std::string& name_space) {
  MemoryRootState& state = guard.state();
  int parent = state.root_fd();
  std::string key;
  for (const std::string* part : {&store, &name_space}) {
    key += key.empty() ? *part : "/" + *part;
    auto held = state.folders.find(key);
    if (held == state.folders.end()) {
      fs::UniqueFd folder = KOVRA_TRY(make_and_open_directory(state.sys, parent, *part));
      held = state.folders.emplace(key, std::move(folder)).first;
    }
    parent = held->second.get();
  }
  return parent;
}

}  // namespace

std::expected<MemoryPath, std::string> resolve_memory_path(MemoryRoot& guard,
                                                           const MemoryLocation& location) {
  if (!valid_component(location.store) || !valid_component(location.name_space) ||
      !valid_component(location.file)) {
    return failure(kMsgPath);
  }
  const int folder = KOVRA_TRY(resolve_folder(guard, location.store, location.name_space));
  return MemoryPath{folder, location.file,
                    guard.root() + "/" + location.store + "/" + location.name_space + "/" + location.file};
}

std::expected<std::optional<std::string>, std::string> read_memory_file(MemoryRoot& guard,
                                                                        const MemoryLocation& location,
                                                                        std::size_t limit) {
  const MemoryPath path = KOVRA_TRY(resolve_memory_path(guard, location));
  fs::Syscalls& sys = guard.state().sys;
  if (!fs::describe_entry(sys, path.folder, path.file.c_str())) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failure(kMsgMetadata);
  }
  fs::UniqueFd file = KOVRA_TRY(open_memory_file(sys, path.folder, path.file, FileMode{}));
  auto bytes = read_whole(sys, file.get(), limit);
  if (!bytes) return failure(kMsgRead);
  if (bytes->size() > limit) return failure(kMsgTooLarge);
  if (!core::is_valid_utf8(*bytes)) return failure(kMsgNotUtf8);
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<fs::UniqueFd, std::string> open_existing_memory_folder(int parent, const std::string& name,
                                                                     fs::Syscalls& sys) {
  return open_memory_directory(sys, parent, name);
}

std::expected<fs::UniqueFd, std::string> open_existing_memory_file(int folder, const std::string& name,
                                                                   fs::Syscalls& sys) {
  return open_memory_file(sys, folder, name, FileMode{});
}

std::expected<std::string, int> read_memory_bytes(int fd, std::size_t limit, fs::Syscalls& sys) {
  return read_whole(sys, fd, limit);
}

std::expected<void, std::string> write_memory_record(MemoryRoot& guard, const MemoryLocation& location,
                                                     std::string_view bytes, RecordKind kind) {
  const std::size_t limit = location.store == kChangesFolder ? kChangesRecordLimit : kRecordLimit;
  if (bytes.size() > limit) return failure(kMsgRecordTooLarge);
  const MemoryPath path = KOVRA_TRY(resolve_memory_path(guard, location));
  const std::optional<std::string> existing = KOVRA_TRY(read_memory_file(guard, location, limit));
  if (existing && kind == RecordKind::kImmutable) {
    if (*existing == bytes) return {};
    return failure(kMsgImmutableMismatch);
  }
  MemoryRootState& state = guard.state();
  const std::string folder_key = location.store + "/" + location.name_space;
  if (state.swept.insert(folder_key).second) sweep_temporaries(state.sys, path.folder);

  const std::string temp = KOVRA_TRY(stage_temporary(state.sys, path.folder, bytes));
  const bool placed =
      kind == RecordKind::kImmutable
          ? fs::rename_no_replace(state.sys, path.folder, temp.c_str(), path.folder, path.file.c_str())
                .has_value()
          : state.sys.rename_at(path.folder, temp.c_str(), path.folder, path.file.c_str(), 0) == 0;
  if (!placed) {
    state.sys.unlink_at(path.folder, temp.c_str());
    return failure(kMsgCommit);
  }
  // The record is in place, whole and flushed, once the rename took effect: every reader sees it from
  // now on, and a failure here could not put the previous file back. So it is written, even when the
  // flush of the folder (which keeps the new name through a power cut) fails.
  (void)fs::flush_folder(state.sys, path.folder);
  return {};
}

std::expected<std::vector<std::string>, std::string> list_memory_folder(MemoryRoot& guard,
                                                                        std::string_view store,
                                                                        std::string_view name_space,
                                                                        std::string_view listing_failure) {
  const std::string store_text(store);
  const std::string space_text(name_space);
  if (!valid_component(store_text) || !valid_component(space_text)) return failure(kMsgPath);
  const int folder = KOVRA_TRY(resolve_folder(guard, store_text, space_text));
  auto names = folder_names(guard.state().sys, folder);
  if (!names) return failure(listing_failure);
  return std::move(*names);
}

std::expected<std::string, std::string> content_hash_hex(std::string_view label) {
  if (!core::is_sha256_label(label)) return failure(kMsgHashLabel);
  return std::string(label.substr(core::kSha256Prefix.size()));
}

std::int64_t unix_time_ms() { return std::max<std::int64_t>(0, core::system_clock().unix_ms()); }

bool is_memory_temp_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace kovra::runtime::memory
