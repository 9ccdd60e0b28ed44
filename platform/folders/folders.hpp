// The user's configuration folder of the application and the private, crash-safe file writes made
// into it. Settings hold the service origin the keys are bound to, so a torn or world-readable file
// is never acceptable: folders are created 0700, files 0600, and every file is replaced atomically.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::platform::folders {

inline constexpr std::string_view kAppIdentifier = "com.kovra.desktop";

// The name of the user `user` in the password database; nothing when it has none.
std::optional<std::string> account_name(uid_t user);

// The user's home folder: $HOME when it is an absolute path, else the password database's; nothing
// when neither is known.
std::optional<std::string> home_folder();

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (HOME, or the password database
// when HOME is unset). The error is a text for the start-up failure message.
std::expected<std::filesystem::path, std::string> config_home();

// config_home() joined with the application identifier. Only resolved, not created: the folder
// appears with the first save.
std::expected<std::filesystem::path, std::string> app_config_folder();

// The application's cache folder: $XDG_CACHE_HOME/kovra when XDG_CACHE_HOME is an absolute path,
// else $HOME/.cache/kovra. Only resolved, not created; ENOENT when neither is known.
std::expected<std::filesystem::path, int> app_cache_folder();

// The application's private temporary folder on disk, for temporary copies that hold build output
// (a memory file system such as $XDG_RUNTIME_DIR is too small for them): $XDG_CACHE_HOME/kovra/tmp
// when XDG_CACHE_HOME is an absolute path, else $HOME/.cache/kovra/tmp. Created 0700 (and made 0700
// when it existed more open), a real folder of this user. Build tools read configuration from every
// ancestor of their working folder (Cargo's ".cargo/config.toml" and "Cargo.toml", rustup's
// "rust-toolchain", Node's "node_modules"), so no folder above it may be one that someone besides
// this user and root may change, sticky or not (folder_others_may_change_above): EPERM then, and
// nothing is created. The error is errno.
std::expected<std::filesystem::path, int> private_cache_folder();

// The nearest folder above `folder` (as the system resolves it) that someone besides this user and
// root may change (who_else_may_change), sticky or not (a sticky folder such as /tmp keeps this
// user's entries theirs, but anyone may add a name to it at any time); nothing when every folder
// above is closed to them. The folder and folders above it need not exist yet: those that do not are
// the ones this user would make, and the folders above the nearest one that exists decide. errno
// when a folder cannot be looked at.
std::expected<std::optional<std::filesystem::path>, int> folder_others_may_change_above(
    const std::filesystem::path& folder);

// Why others may change a folder: another user owns it (the owner's name, or its number when the
// password database has none), or everyone may write it (with or without the sticky bit), or a group
// that is not this user's own private group (the group's name, or its number), or a user the access
// ACL names. Owner first, as that judgement does. errno when the folder cannot be looked at; EINVAL
// when no one else may change it.
enum class OpenTo { kAnotherOwner, kEveryone, kGroup, kUser };
struct FolderOpenness {
  OpenTo who = OpenTo::kEveryone;
  // The owner (kAnotherOwner), the group (kGroup) or the user an access ACL entry names (kUser), by
  // name, or by number when the databases have none; empty for kEveryone.
  std::string name;
  bool sticky = false;  // kEveryone: the sticky bit is set
  bool by_acl = false;  // kGroup, kUser: the write is granted by a named entry of the access ACL
  // The write is granted by the folder's default ACL, to what is made in it later (a named entry, or
  // its entry for the group new entries get or for everyone), not by the folder's own access; set
  // with by_acl for named entries. `setfacl -b` removes it.
  bool default_acl = false;
  // kGroup: the accounts besides this user and root that hold the group (listed as its members, or
  // having it as their primary group), by name; empty when no account the databases list does.
  std::vector<std::string> holders;
  // kGroup: the account database may not list every account (nsswitch.conf names a directory
  // service), so only this user's own private group counts as held by no one else; `holders` may
  // then be empty although the group is counted as shared.
  bool accounts_unlisted = false;
};
std::expected<FolderOpenness, int> why_others_may_change(const std::filesystem::path& folder);

// Who besides this user and root may change `folder` itself (as the system resolves it, links
// followed): add, rename or remove its entries, or change the file. Nothing when no one else may.
// Judged as access_judge.hpp's PlaceJudge judges a place's parts: its owner, and its mode with its
// access ACL (mask applied) and its default ACL. Someone else may change it when another user owns
// it, or when its access lets write: everyone; a user the ACL names besides this one and root; the
// owning group or a group the ACL names, unless no other account holds it (accounts.hpp). Inside a
// rootless container a folder of the overflow user that no one else may write counts as the host
// system's, but beside the home folder. A file system without ACLs is judged by the mode alone.
// errno when the folder, or its ACL, cannot be looked at.
std::expected<std::optional<FolderOpenness>, int> who_else_may_change(const std::filesystem::path& folder);

// The nearest part, from `path` itself (else from the folder above it) up to "/", as the system
// resolves the path, that someone besides this user and root may change, with why (a link on the
// way and the folder it lies in count too: PlaceJudge::place); nothing when every one of them is
// closed to others. Folders that do not exist yet are passed over (this user would make them). The
// failure names the part that could not be looked at.
struct OpenFolder {
  std::filesystem::path folder;
  FolderOpenness why;
  // Empty when `folder` is the place itself or a folder above its real path. Else the part lies on
  // the way to the place through this symbolic link: `folder` is the link itself (another user's
  // link) or the folder it lies in or one above that (whoever may change it may replace the link).
  std::filesystem::path link;
};
struct FolderLookFailure {
  std::filesystem::path folder;
  int error = 0;
};
enum class FromWhere { kItself, kAbove };
std::expected<std::optional<OpenFolder>, FolderLookFailure> nearest_folder_others_may_change(
    const std::filesystem::path& path, FromWhere from);

// The application's private temporary folder for small, short-lived files (browser profiles):
// $XDG_RUNTIME_DIR/kovra when XDG_RUNTIME_DIR is an absolute path, else private_cache_folder().
// Created 0700 (and made 0700 when it existed more open). Either way no folder above it may be one
// that another user owns or that others may write (a runtime folder made below /tmp is no more
// private than /tmp): EPERM then, and nothing is created. The error is errno.
std::expected<std::filesystem::path, int> private_temp_folder();

// Where private_temp_folder() is: only resolved, neither created nor checked; ENOENT when neither
// XDG_RUNTIME_DIR, XDG_CACHE_HOME nor a home folder is known. For messages that name the folder.
std::expected<std::filesystem::path, int> private_temp_folder_location();

// What stands where a private folder belongs when it is not a real folder of this user, so that a
// refusal can name the cause instead of a guess.
struct FolderObstacle {
  enum class Kind {
    kLink,          // a symbolic link to an existing entry; `target` is where its chain of links ends
    kDanglingLink,  // a symbolic link whose chain of links ends at nothing; `target` is that end
    kFile,          // a regular file
    kOther,         // a FIFO, socket or device
    kOtherOwner,    // a folder that another user owns; `owner` is that user
  };
  Kind kind = Kind::kFile;
  std::filesystem::path target;
  uid_t owner = 0;
};

// The obstacle at `folder` itself (its name is looked at, a link is not followed); nothing when the
// name is free or holds a real folder of this user. errno when the name cannot be looked at.
std::expected<std::optional<FolderObstacle>, int> private_folder_obstacle(
    const std::filesystem::path& folder);

// The nearest folder above `folder`, as the path is written, that is a symbolic link, with where its
// chain of links ends; nothing when no folder on the way is a link. For messages that say how a
// folder came to lie somewhere else than its path reads.
struct LinkOnTheWay {
  std::filesystem::path link;
  std::filesystem::path target;
};
std::optional<LinkOnTheWay> link_above(const std::filesystem::path& folder);

// The name of the folder of the application's lock files in app_config_folder().
inline constexpr std::string_view kLockFolderName = "locks";

// The folder of the application's lock files, which only this user's processes can take
// (platform/fs/private_lock.hpp): kLockFolderName in app_config_folder(), the one folder every window of this
// user already shares for its settings. Created 0700 (and made 0700 when it existed more open), a
// real folder of this user; the error is errno.
std::expected<std::filesystem::path, int> private_lock_folder();

// Creates the folder and every missing parent; folders created here get mode 0700, existing ones
// are left as they are. Returns errno on failure (ENOTDIR when a part is not a folder).
std::expected<void, int> create_private_folders(const std::filesystem::path& folder);

// A folder that holds only the application's own data (the web view's storage): created like
// create_private_folders, and made 0700 itself also when it existed more open.
std::expected<void, int> make_private_folder(const std::filesystem::path& folder);

enum class WriteMode {
  kReplace,    // replace whatever file has the name
  kCreateNew,  // fail with EEXIST when the name exists; an existing file is never touched
};

// Where an atomic write stopped. Up to kPlace nothing is under the file's name and the temporary file
// is gone again; kFlushFolder comes after the rename: the new file is in place and whole, only the
// flush of its folder (which makes the new name last through a power cut) failed.
enum class WriteStage { kCreate, kWrite, kFlush, kPlace, kFlushFolder };
struct AtomicWriteFailure {
  WriteStage stage = WriteStage::kCreate;
  int error = 0;  // errno; EEXIST at kPlace when kCreateNew found the name taken
};

// Writes bytes under a temporary name in the folder `dir` (mode 0600), flushes it, moves it to
// `name` (one component) and flushes the folder, so the name holds either the old or the new bytes,
// never a mix, and never a torn file when the process is killed at any moment. The temporary file is
// removed on every failure; the temporary files that killed writers left in the folder
// (".<name>.tmp-<pid>-<start>-<16 hex>", regular files only, whose writing process has ended;
// another process's file in use stays) are removed first.
std::expected<void, AtomicWriteFailure> write_file_atomic_at(int dir, std::string_view name,
                                                             std::string_view bytes, WriteMode mode);

// write_file_atomic_at in the file's own folder (links on the way to it are followed; the name
// itself is replaced, never followed). Returns errno on failure.
std::expected<void, int> write_file_atomic(const std::filesystem::path& file, std::string_view bytes,
                                           WriteMode mode);

// The file a name really stands for: the name itself, or, when it is a symbolic link, the end of its
// chain of links (relative targets taken from the link's own folder). The end need not exist. ELOOP
// for a chain of more than 40 links; errno when a link cannot be read.
std::expected<std::filesystem::path, int> resolve_link_chain(const std::filesystem::path& file);

// Renames the file to `new_name` in its own folder, never over an existing name (EEXIST), and
// flushes the folder. Returns errno on failure.
std::expected<void, int> rename_aside(const std::filesystem::path& file, std::string_view new_name);

// Reads a whole regular file. Symbolic links are followed; a FIFO, socket or device is refused with
// EINVAL without blocking. With max_bytes, a longer file fails with EFBIG; reading stops as soon
// as the limit is passed.
std::expected<std::string, int> read_regular_file(const std::filesystem::path& file,
                                                  std::optional<std::size_t> max_bytes = std::nullopt);

}  // namespace kovra::platform::folders
