// The local memory store on disk: one memory root folder ($HOME/.evk/Reference), store folders in it,
// one namespace folder per project in each, and small records in those.
//
// Every operation works under a `MemoryRoot`, the store lock. Taking it waits, inside this process,
// for the operation ahead on the same root (first come, first served, the caller's cancellation token
// looked at while waiting, never longer than kMemoryTurnWaitLimit), then takes flock(LOCK_EX|LOCK_NB)
// on "desktop-memory.lock": another process that holds it fails the call at once.
//
// The folders are reached from "/" down, one component at a time, each opened O_PATH | O_DIRECTORY |
// O_NOFOLLOW relative to its parent and held open by the guard; everything below works relative to
// those descriptors. A link or anything but a folder on the way is refused, and a record file must be a
// regular file with one link. A mount is refused in the store's own folders (".evk" and everything
// below it), not above them, where the user's home may be a file system of its own. The caller
// resolves the home once, so that a link above it (a /home that links to another disk) is gone from
// the path. New folders are 0700, new files 0600.
//
// A record is written whole: an unnamed temporary file in the target's folder, fsync, linked under a
// ".tmpXXXXXX" name and moved onto the target (for an immutable record by a move that never replaces
// a file, platform::fs::rename_no_replace; rename for a replaceable one), then the folder is flushed.
// A crash leaves the target wholly old or wholly new; a temporary name left by a process killed
// between link and rename is removed by the next write in that folder, under the lock. Reads are
// bounded (limit + 1 bytes) and never cut.
//
// All of it blocks on the disk: callers run it in their own task, never on the main thread.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/syscalls.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::runtime::memory {

inline constexpr std::string_view kMsgRootNotAbsolute = "Memory root ต้องเป็น absolute path";
inline constexpr std::string_view kMsgRootInvalid = "Memory root ไม่ถูกต้อง";
inline constexpr std::string_view kMsgDirCreate = "Memory directory สร้างไม่ได้";
inline constexpr std::string_view kMsgDirOpen = "Memory directory เปิดไม่ได้";
inline constexpr std::string_view kMsgDirLink = "Memory ไม่ผ่าน junction/link";
inline constexpr std::string_view kMsgFileOpen = "Memory file เปิดไม่ได้หรือถูกล็อกอยู่";
inline constexpr std::string_view kMsgFileLink = "Memory file ต้องเป็นไฟล์จริง ไม่ใช่ link/hardlink";
inline constexpr std::string_view kMsgNamespace = "Memory namespace ไม่ถูกต้อง";
inline constexpr std::string_view kMsgPath = "Memory path ไม่ถูกต้อง";
inline constexpr std::string_view kMsgMetadata = "Memory metadata เปิดไม่ได้";
inline constexpr std::string_view kMsgRead = "Memory อ่านไม่ได้";
inline constexpr std::string_view kMsgTooLarge = "Memory เกินขนาด ไม่ตัดข้อความ";
inline constexpr std::string_view kMsgNotUtf8 = "Memory ต้องเป็น UTF-8";
inline constexpr std::string_view kMsgRecordTooLarge = "Memory record เกินขนาด";
inline constexpr std::string_view kMsgImmutableMismatch = "Immutable memory ไม่ตรง เก็บไฟล์เดิมไว้";
inline constexpr std::string_view kMsgTempCreate = "Memory temporary file สร้างไม่ได้";
inline constexpr std::string_view kMsgFlush = "Memory flush ไม่สำเร็จ";
inline constexpr std::string_view kMsgCommit = "Memory commit ไม่สำเร็จ";
inline constexpr std::string_view kMsgHashLabel = "Original hash ไม่ถูกต้อง";
// A waiter whose request was cancelled gives up with the application's cancellation text.
inline constexpr std::string_view kMsgCancelled = "ยกเลิกคำขอแล้ว; ไม่มี automatic retry";

inline constexpr std::string_view kLockFileName = "desktop-memory.lock";
inline constexpr std::size_t kRecordLimit = 8'000'000;
inline constexpr std::size_t kChangesRecordLimit = 100'000'000;
inline constexpr std::string_view kChangesFolder = "Changes";
inline constexpr std::size_t kNamespaceMaxBytes = 128;

// The longest an operation waits in this process for the one ahead of it on the same root. Operations
// hold the lock only for their own bounded reads and writes, so this is reached only when the disk
// hangs; the waiter then fails with the lock message.
inline constexpr std::chrono::seconds kMemoryTurnWaitLimit{60};

struct MemoryRootState;

// The store lock of one operation: the flock'ed lock file, the held folders from "/" down to the memory
// root and every store and namespace folder resolved so far. Dropping it closes them all and lets the
// next operation in. Move-only; used by one thread at a time.
class MemoryRoot {
 public:
  explicit MemoryRoot(std::unique_ptr<MemoryRootState> state);
  MemoryRoot(MemoryRoot&&) noexcept;
  MemoryRoot& operator=(MemoryRoot&&) noexcept;
  ~MemoryRoot();

  const std::string& root() const;
  MemoryRootState& state() { return *state_; }

 private:
  std::unique_ptr<MemoryRootState> state_;
};

// Store folder, namespace and file name, in that order.
struct MemoryLocation {
  std::string store;
  std::string name_space;
  std::string file;
};

// A resolved location: the held namespace folder, the file name in it, and the full path (for
// messages and tests; nothing is opened by path).
struct MemoryPath {
  int folder = -1;
  std::string file;
  std::string path;
};

enum class RecordKind { kReplaceable, kImmutable };

// Checks the root, creates and checks every folder on its path, waits its turn in this process and
// takes the lock. `sys` is the system-call seam; only tests pass their own.
std::expected<MemoryRoot, std::string> lock_memory_root(
    const std::filesystem::path& root, const core::CancellationToken& cancel,
    platform::fs::Syscalls& sys = platform::fs::real_syscalls());

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
std::expected<void, std::string> check_memory_namespace(std::string_view text);

// Checks the three components, creates and holds the store and namespace folders.
std::expected<MemoryPath, std::string> resolve_memory_path(MemoryRoot& guard, const MemoryLocation& location);

// None when the file is absent; else its bytes (at most `limit`, valid UTF-8) or a message.
std::expected<std::optional<std::string>, std::string> read_memory_file(MemoryRoot& guard,
                                                                        const MemoryLocation& location,
                                                                        std::size_t limit);

// Writes a whole record. An immutable record that exists with the same bytes is left alone (success);
// with other bytes it is refused and kept. A failure leaves the previous file as it was; once the new
// record has been renamed into place the write has succeeded, whatever the flush of its folder then
// answers (the previous bytes could not be put back).
std::expected<void, std::string> write_memory_record(MemoryRoot& guard, const MemoryLocation& location,
                                                     std::string_view bytes, RecordKind kind);

// For reads outside a locked store (another store's records, read before this store is locked): the
// existing folder `name` below the held folder `parent`, opened as itself and never created (a link or
// anything but a folder is refused with kMsgDirLink, other failures kMsgDirOpen); an existing file of
// a held folder opened for reading (a regular file with one link, no link followed); and at most
// limit + 1 bytes of an open file (an errno on failure), neither cut nor checked.
std::expected<platform::fs::UniqueFd, std::string> open_existing_memory_folder(
    int parent, const std::string& name, platform::fs::Syscalls& sys = platform::fs::real_syscalls());
std::expected<platform::fs::UniqueFd, std::string> open_existing_memory_file(
    int folder, const std::string& name, platform::fs::Syscalls& sys = platform::fs::real_syscalls());
std::expected<std::string, int> read_memory_bytes(
    int fd, std::size_t limit, platform::fs::Syscalls& sys = platform::fs::real_syscalls());

// The entry names of the namespace folder of `store` (created when missing), "." and ".." left out,
// in no particular order. A folder that cannot be listed gives `listing_failure`.
std::expected<std::vector<std::string>, std::string> list_memory_folder(MemoryRoot& guard,
                                                                        std::string_view store,
                                                                        std::string_view name_space,
                                                                        std::string_view listing_failure);

// The 64 hexadecimal digits of a "sha256:" label (lower case only).
std::expected<std::string, std::string> content_hash_hex(std::string_view label);

// Milliseconds since the Unix epoch; 0 when the clock stands before it.
std::int64_t unix_time_ms();

// True for the names the store gives its temporary files: ".tmp" and six letters or digits.
bool is_memory_temp_name(std::string_view name);

}  // namespace kovra::runtime::memory
