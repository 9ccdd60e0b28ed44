#include "platform/folders/folders.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/private_scratch_test.hpp"
#include "core/scoped_env_test.hpp"
#include "platform/folders/access_judge.hpp"
#include "platform/folders/access_test_support.hpp"
#include "platform/folders/judgement_test_text.hpp"

namespace kovra::platform::folders {
namespace {

namespace fs = std::filesystem;

using kovra::test::ScopedEnv;
using test_text::described;
using test_text::holders_of;

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kovra-folders-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Names in the folder other than the expected ones: leftovers of a temporary file.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
};

TEST(ConfigHome, FollowsXdgRulesWithHomeFallback) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/x/config", "/home/u", "/x/config"},
      {"relative/config", "/home/u", "/home/u/.config"},  // a relative XDG value is ignored
      {std::nullopt, "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto got = config_home();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->string(), c.expected);
    auto app = app_config_folder();
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->string(), c.expected + "/com.kovra.desktop");
  }
}

// Copies that hold build output go on disk, in the user's cache folder; small temporary files go to
// the runtime folder when there is one.
TEST(PrivateFolders, BuildCopiesOnDiskInTheUsersCacheFolder) {
  kovra::test::PrivateScratch scratch;
  const fs::path base = scratch.path();
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (base / "run").string());
  {
    ScopedEnv cache("XDG_CACHE_HOME", (base / "cache").string());
    auto folder = private_cache_folder();
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, base / "cache" / "kovra" / "tmp");
    struct stat st {};
    ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(private_temp_folder().value(), base / "run" / "kovra");
  }
  {
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv home("HOME", (base / "home").string());
    EXPECT_EQ(private_cache_folder().value(), base / "home" / ".cache" / "kovra" / "tmp");
    ScopedEnv no_runtime_dir("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(private_temp_folder().value(), base / "home" / ".cache" / "kovra" / "tmp");
  }
  // A link planted where the folder goes is not followed.
  fs::create_directories(base / "planted" / "kovra");
  fs::create_directory_symlink(base / "elsewhere", base / "planted" / "kovra" / "tmp");
  fs::create_directory(base / "elsewhere");
  ScopedEnv planted("XDG_CACHE_HOME", (base / "planted").string());
  EXPECT_FALSE(private_cache_folder().has_value());
}

// Every folder above a build copy must be closed to other users: a build reads configuration from each
// of them. A sticky folder that everyone may write (as /tmp) is no exception: it keeps this user's
// entries theirs, but anyone may add a ".cargo" or "node_modules" to it at any time, after any check.
// The same holds for the runtime folder's temporary folder, and a refused folder is never made.
TEST(PrivateFolders, AFolderAboveIsNeverOpenToOthersStickyOrNotNorAnotherUsers) {
  constexpr uid_t kStranger = 4321;
  constexpr gid_t kStrangers = 4322;
  const bool root = ::geteuid() == 0;
  auto make = [](const fs::path& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  auto write = [](const fs::path& path, mode_t mode) {
    std::ofstream(path) << "[build]\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  auto give = [](const fs::path& path, uid_t owner, gid_t group) {
    ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path << ": " << std::strerror(errno);
  };
  // The rows with a sticky folder that everyone may write were accepted while it held no build
  // configuration of another user; they are refused now, whatever it holds.
  struct Case {
    const char* name;
    bool needs_root;                           // another owner or group can be given only by root
    std::function<void(const fs::path&)> set;  // builds the folder above the cache ("above")
    std::string below;                         // the cache folder's path from "above"
    int refusal;                               // 0: accepted
  };
  const std::vector<Case> cases = {
      {"a folder of this user closed to others", false, [&](const fs::path& above) { make(above, 0755); },
       "cache", 0},
      {"this user's own Cargo configuration in a folder closed to others", false,
       [&](const fs::path& above) {
         make(above / ".cargo", 0755);
         write(above / ".cargo" / "config.toml", 0644);
         make(above, 0755);
       },
       "cache", 0},
      {"a sticky folder everyone may write", false, [&](const fs::path& above) { make(above, 01777); },
       "cache", EPERM},
      {"a folder of this user below a sticky one", false,
       [&](const fs::path& above) {
         make(above, 01777);
         make(above / "inner", 0755);
       },
       "inner/cache", EPERM},
      {"this user's own closed Cargo configuration in a sticky folder", false,
       [&](const fs::path& above) {
         make(above / ".cargo", 0755);
         write(above / ".cargo" / "config.toml", 0644);
         make(above, 01777);
       },
       "cache", EPERM},
      {"a folder everyone may write without the sticky bit", false,
       [&](const fs::path& above) { make(above, 0777); }, "cache", EPERM},
      {"a folder of this user shared with another user by an ACL", false,
       [&](const fs::path& above) {
         make(above, 0755);
         ASSERT_EQ(kovra::test::set_access_acl(
                       above, "u::rwx,g::r-x,u:" + std::to_string(kStranger) + ":rwx,m::rwx,o::r-x"),
                   "");
       },
       "cache", EPERM},
      {"the same, further up", false,
       [&](const fs::path& above) {
         make(above / "inner", 0755);
         make(above, 0777);
       },
       "inner/cache", EPERM},
      {"a folder everyone may write below a sticky one", false,
       [&](const fs::path& above) {
         make(above / "inner", 0777);
         make(above, 01777);
       },
       "inner/cache", EPERM},
      {"a Cargo configuration folder in a sticky folder that everyone may write", false,
       [&](const fs::path& above) {
         make(above / ".cargo", 0777);
         make(above, 01777);
       },
       "cache", EPERM},
      {"a Cargo configuration file others may write in this user's folder", false,
       [&](const fs::path& above) {
         make(above / ".cargo", 0755);
         write(above / ".cargo" / "config", 0666);
         make(above, 01777);
       },
       "cache", EPERM},
      {"a toolchain file linked into a sticky folder", false,
       [&](const fs::path& above) {
         make(above, 01777);
         fs::create_symlink("/nowhere", above / "rust-toolchain.toml");
       },
       "cache", EPERM},
      {"a folder another user owns", true,
       [&](const fs::path& above) {
         make(above, 0755);
         give(above, kStranger, kStrangers);
       },
       "cache", EPERM},
      {"a folder another user owns and its group may write", true,
       [&](const fs::path& above) {
         make(above, 0775);
         give(above, kStranger, kStrangers);
       },
       "cache", EPERM},
      {"a folder of this user that another group may write", true,
       [&](const fs::path& above) {
         make(above, 0775);
         give(above, ::getuid(), kStrangers);
       },
       "cache", EPERM},
      {"a folder of another user below a sticky one", true,
       [&](const fs::path& above) {
         make(above, 01777);
         make(above / "inner", 0755);
         give(above / "inner", kStranger, kStrangers);
       },
       "inner/cache", EPERM},
      {"a sticky folder that another user owns", true,
       [&](const fs::path& above) {
         make(above, 01777);
         give(above, kStranger, kStrangers);
       },
       "cache", EPERM},
      {"another user's Cargo configuration in a sticky folder", true,
       [&](const fs::path& above) {
         make(above, 01777);
         make(above / ".cargo", 0755);
         write(above / ".cargo" / "config.toml", 0644);
         give(above / ".cargo" / "config.toml", kStranger, kStrangers);
       },
       "cache", EPERM},
      {"another user's workspace manifest in a sticky folder", true,
       [&](const fs::path& above) {
         make(above, 01777);
         write(above / "Cargo.toml", 0644);
         give(above / "Cargo.toml", kStranger, kStrangers);
       },
       "cache", EPERM},
      {"another user's toolchain file in a sticky folder", true,
       [&](const fs::path& above) {
         make(above, 01777);
         write(above / "rust-toolchain", 0644);
         give(above / "rust-toolchain", kStranger, kStrangers);
       },
       "cache", EPERM},
  };
  // Both private folders: the cache folder, and the temporary folder in the runtime folder, which is
  // no more private below such a folder than a cache folder is.
  struct Branch {
    const char* variable;
    std::function<std::expected<fs::path, int>()> make;
    fs::path below_variable;
  };
  const std::vector<Branch> branches = {
      {"XDG_CACHE_HOME", [] { return private_cache_folder(); }, fs::path("kovra") / "tmp"},
      {"XDG_RUNTIME_DIR", [] { return private_temp_folder(); }, fs::path("kovra")},
  };
  kovra::test::PrivateScratch scratch;
  int index = 0;
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    for (const Branch& branch : branches) {
      SCOPED_TRACE(std::string(c.name) + ", " + branch.variable);
      const fs::path above = scratch.path() / ("case-" + std::to_string(index++));
      c.set(above);
      const fs::path variable = above / c.below;
      ScopedEnv xdg(branch.variable, variable.string());
      auto folder = branch.make();
      const int refusal = folder ? 0 : folder.error();
      EXPECT_EQ(refusal, c.refusal) << std::strerror(refusal);
      if (folder) {
        EXPECT_EQ(*folder, variable / branch.below_variable);
      } else {
        EXPECT_FALSE(fs::exists(variable)) << "a refused folder was made";
      }
    }
  }
}

// The folder the tests make their homes and caches in (core/private_scratch_test.hpp) must be one
// the program accepts a cache below: below a folder that another user owns or others may write (a
// checkout below /tmp), every test that checks a build copy fails, each for that one reason and
// none saying so. scripts/run-tests.sh runs this before any other test, and picks a private folder
// elsewhere when the build tree lies below such a folder.
TEST(TestPrivateRoot, IsAFolderTheProgramAcceptsACacheBelow) {
  kovra::test::PrivateScratch scratch;
  auto open_above = folder_others_may_change_above(scratch.path());
  ASSERT_TRUE(open_above.has_value()) << scratch.path() << ": " << std::strerror(open_above.error());
  EXPECT_FALSE(open_above->has_value())
      << "the tests' private folder " << scratch.path().parent_path() << " lies below "
      << open_above->value_or("") << ", which another user owns or others may write: the program refuses"
      << " a cache there. Run the tests with `make test` (scripts/run-tests.sh then takes a private"
      << " folder elsewhere), or set KOVRA_TEST_PRIVATE_ROOT to a folder of your own with no such folder"
      << " above it.";
}

// The account "nobody" and its primary group, which another account (nobody itself) holds whatever
// the machine's group file lists: read from the machine's database, for rows that need a group
// another account holds. Nothing where the machine has no such account.
struct OtherAccount {
  uid_t uid = 0;
  gid_t group = 0;
  std::string group_name;
};
std::optional<OtherAccount> nobody_account() {
  const ::passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) return std::nullopt;
  OtherAccount account{nobody->pw_uid, nobody->pw_gid, std::to_string(nobody->pw_gid)};
  if (const ::group* group = ::getgrgid(account.group)) account.group_name = group->gr_name;
  return account;
}

// What a refusal says about a folder others may change: whose it is when another user owns it (even
// one everyone may write), else everyone with the sticky bit or without it, else the group that may
// write it; a folder closed to others has nothing to say.
TEST_F(FoldersTest, SaysWhyOthersMayChangeAFolder) {
  const fs::path folder = root_ / "f";
  fs::create_directory(folder);
  // A group that another account holds: a group no other account holds lets no one else write.
  const std::optional<OtherAccount> nobody = nobody_account();
  struct Row {
    mode_t mode;
    bool to_nobody;
    OpenTo who;
    std::string name;
    bool sticky;
  };
  const std::vector<Row> rows = {{01777, false, OpenTo::kEveryone, "", true},
                                 {0777, false, OpenTo::kEveryone, "", false},
                                 {0775, false, OpenTo::kGroup, nobody ? nobody->group_name : "", false},
                                 {0777, true, OpenTo::kAnotherOwner, "nobody", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.mode) + (row.to_nobody ? " nobody's" : ""));
    // Another owner and a shared group can only be given by root, and only where the machine has them.
    if ((row.to_nobody || row.who == OpenTo::kGroup) && (::getuid() != 0 || !nobody)) continue;
    ASSERT_EQ(::chown(folder.c_str(), row.to_nobody ? nobody->uid : ::getuid(),
                      row.who == OpenTo::kGroup ? nobody->group : ::getgid()),
              0);
    ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
    auto why = why_others_may_change(folder);
    ASSERT_TRUE(why.has_value()) << std::strerror(why.error());
    EXPECT_EQ(why->who, row.who);
    EXPECT_EQ(why->name, row.name);
    EXPECT_EQ(why->sticky, row.sticky);
  }
  ASSERT_EQ(::chown(folder.c_str(), ::getuid(), ::getgid()), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  auto closed = why_others_may_change(folder);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), EINVAL);
}

// Who may write a folder is read from its real access: the access ACL with its mask, not the mode's
// group bits (which show the mask), and a group counts as the user's own only when no other account
// holds it, as a member or as its primary group. Judged as root and as "nobody", with nobody's
// primary group (which nobody holds, and on many machines other system accounts too); what is
// expected of a group is read from the same database the judgement reads.
TEST(FolderAccess, WhoMayWriteIsReadFromTheAclAndFromWhoHoldsTheGroup) {
  const std::optional<OtherAccount> nobody = nobody_account();
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the account nobody to give folders to";
  const uid_t other = nobody->uid;
  const gid_t shared = nobody->group;
  const std::string other_id = std::to_string(other);
  const std::string shared_id = std::to_string(shared);
  const std::string group_for_root = "group " + nobody->group_name;
  // As nobody judges its own primary group: shared only when another account holds it too.
  const std::string holders_for_nobody = holders_of(shared, other);
  const std::string group_for_nobody =
      holders_for_nobody.empty() ? "closed" : "group " + nobody->group_name + holders_for_nobody;
  struct Row {
    const char* name;
    bool as_nobody;  // judged by a child that became nobody with its primary group, else by this root process
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string acl;  // empty: none
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a user the ACL names may write (a folder shared with a colleague)", false, 0, 0, 0755,
       "u::rwx,g::r-x,u:" + other_id + ":rwx,m::rwx,o::r-x", "user nobody by ACL"},
      {"the same, but the mask keeps the write out", false, 0, 0, 0755,
       "u::rwx,g::r-x,u:" + other_id + ":rwx,m::r-x,o::r-x", "closed"},
      {"a group the ACL names is another account's primary group", false, 0, 0, 0755,
       "u::rwx,g::r-x,g:" + shared_id + ":rwx,m::rwx,o::r-x",
       group_for_root + " by ACL" + holders_of(shared, 0)},
      {"only this user's own group, named by the ACL, may write a folder of another group", false, 0, shared,
       0755, "u::rwx,g::r-x,g:0:rwx,m::rwx,o::r-x", "closed"},
      {"the owning group may write through the ACL's own entry", false, 0, shared, 0755,
       "u::rwx,g::rwx,m::rwx,o::r-x", group_for_root + holders_of(shared, 0)},
      {"an admin lets this user write a folder of root's", true, 0, 0, 0755,
       "u::rwx,g::r-x,u:" + other_id + ":rwx,m::rwx,o::r-x", "closed"},
      {"this user's primary group, as other accounts hold it", true, other, shared, 02775, "",
       group_for_nobody},
      {"a folder of this user's that no group may write", true, other, shared, 0755, "", "closed"},
  };
  kovra::test::PrivateScratch scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);  // nobody goes through it
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = scratch.path() / ("row-" + std::to_string(index++));
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), row.owner, row.group), 0);
    ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
    if (!row.acl.empty()) {
      ASSERT_EQ(kovra::test::set_access_acl(folder, row.acl), "");
    }
    const std::string got =
        row.as_nobody
            ? kovra::test::as_account(
                  other, shared, kovra::test::Seen::kOnTheHost,
                  [&] { return described(who_else_may_change(kovra::test::kShownAt / folder.filename())); },
                  scratch.path())
            : described(who_else_may_change(folder));
    if (got.starts_with(kovra::test::kCannotBecome)) GTEST_SKIP() << got;
    EXPECT_EQ(got, row.expected);
  }
}

// A user's private group (umask 002 makes folders it may write) keeps a folder the user's own; so does
// a folder of root's. Judged by the ordinary account 1000 of the user-private-group scheme, where the
// machine has one that no other account shares its group with.
TEST(FolderAccess, AUsersPrivateGroupAndRootsFoldersKeepAProjectTheirs) {
  const ::passwd* entry = ::getpwuid(1000);
  if (::geteuid() != 0 || entry == nullptr) GTEST_SKIP() << "needs root and an account 1000";
  const uid_t user = entry->pw_uid;
  const gid_t own = entry->pw_gid;
  const std::string name = entry->pw_name;
  const ::group* group = ::getgrgid(own);
  if (group == nullptr || name != group->gr_name || !holders_of(own, user).empty())
    GTEST_SKIP() << "needs an account 1000 whose primary group is its own private one";
  kovra::test::PrivateScratch scratch;
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  const fs::path projects = scratch.path() / "projects";
  fs::create_directories(projects / "app");
  ASSERT_EQ(::chown(projects.c_str(), user, own), 0);
  ASSERT_EQ(::chmod(projects.c_str(), 02775), 0);
  const std::string got = kovra::test::as_account(
      user, own, kovra::test::Seen::kOnTheHost,
      [&]() -> std::string {
        auto open =
            nearest_folder_others_may_change(kovra::test::kShownAt / "projects" / "app", FromWhere::kAbove);
        if (!open) return "error at " + open.error().folder.string();
        return *open ? "open at " + (*open)->folder.string() : "closed";
      },
      scratch.path());
  if (got.starts_with(kovra::test::kCannotBecome)) GTEST_SKIP() << got;
  EXPECT_EQ(got, "closed");
}

// A file system that keeps no ACLs (ramfs) answers ENOTSUP for one: the mode alone decides there.
// Mounting one takes root, in a mount namespace of a child's own.
TEST(FolderAccess, AFileSystemWithoutAclsIsJudgedByTheModeAlone) {
  const std::optional<OtherAccount> nobody = nobody_account();
  if (::geteuid() != 0 || !nobody)
    GTEST_SKIP() << "mounting a file system takes root; and the account nobody";
  // A group another account holds.
  const gid_t shared = nobody->group;
  kovra::test::PrivateScratch scratch;
  const fs::path point = scratch.path() / "ramfs";
  fs::create_directory(point);
  const std::string got = kovra::test::as_account(0, 0, kovra::test::Seen::kOnTheHost, [&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kovra-test", point.c_str(), "ramfs", 0, nullptr) != 0)
      return std::string(kovra::test::kCannotBecome) +
             "no ramfs can be mounted here: " + std::strerror(errno);
    if (kovra::test::set_access_acl(point, "u::rwx,g::r-x,o::r-x").empty()) return "ramfs keeps ACLs";
    std::string out;
    for (mode_t mode : {0775, 0755, 01777}) {
      if (::chown(point.c_str(), 0, shared) != 0 || ::chmod(point.c_str(), mode) != 0) return "chmod failed";
      out += described(who_else_may_change(point)) + "; ";
    }
    return out;
  });
  if (got.starts_with(kovra::test::kCannotBecome)) GTEST_SKIP() << got;
  EXPECT_EQ(got, "group " + nobody->group_name + holders_of(shared, 0) + "; closed; everyone sticky; ");
}

// Inside a user namespace that does not map the host's root (a rootless container, a sandbox that
// maps only the user) the host's folders and programs show as the overflow user's ("nobody"): they
// count as the host system's when no group or other may write them, so a project below the home
// folder passes, and so do a project below a host folder elsewhere (/opt) and a program in a host
// folder reached through a host link (/bin -> usr/bin); but not where other accounts' homes lie
// (beside the user's home folder), nor a host folder on the way that a group may write, nor, in the
// project's own tree, a file of the overflow user. Judged by an ordinary account in a user
// namespace that maps only itself, and in one nested in a namespace whose root it is (toolbox's),
// with HOME set below the test's folder.
TEST(FolderAccess, InAUserNamespaceHidingTheHostsRootTheHostsFoldersAndProgramsAreTheSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the home folder to another account takes root";
  constexpr uid_t kUser = 1000;
  constexpr gid_t kGroup = 1000;
  kovra::test::PrivateScratch scratch;
  const fs::path base = scratch.path();
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  auto make = [](const fs::path& folder, uid_t owner, gid_t group, mode_t mode) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), owner, group), 0) << folder;
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
  };
  make(base / "home" / "user", kUser, kGroup, 0755);
  make(base / "home" / "user" / "app", kUser, kGroup, 0755);
  make(base / "home" / "other" / "app", 0, 0, 0755);  // another account's home, seen as the overflow user's
  make(base / "opt", 0, 0, 0755);
  make(base / "opt" / "app", kUser, kGroup, 0755);
  make(base / "shared", 0, 0, 0775);
  make(base / "shared" / "user", kUser, kGroup, 0755);
  make(base / "shared" / "user" / "app", kUser, kGroup, 0755);
  make(base / "usr" / "bin", 0, 0, 0755);
  std::ofstream(base / "usr" / "bin" / "node") << "#!/bin/sh\n";
  ASSERT_EQ(::chmod((base / "usr" / "bin" / "node").c_str(), 0755), 0);
  fs::create_directory_symlink("usr/bin", base / "bin");
  std::ofstream(base / "home" / "user" / "app" / "host-file") << "x";
  ASSERT_EQ(::chmod((base / "home" / "user" / "app" / "host-file").c_str(), 0644), 0);
  enum class Judged { kProjectAbove, kPlace, kProjectEntry };
  struct Row {
    const char* name;
    fs::path home;
    fs::path path;
    Judged judged;
    std::string expected;
  };
  const std::string overflow = account_name(65534).value_or("65534");
  // The folders as the account sees them (access_test_support.hpp: kShownAt).
  const fs::path seen = kovra::test::kShownAt;
  const fs::path home = seen / "home" / "user";
  const std::vector<Row> rows = {
      {"a project below the home folder", home, home / "app", Judged::kProjectAbove, "closed"},
      {"a project below a host folder that is not on the way home", home, seen / "opt" / "app",
       Judged::kProjectAbove, "closed"},
      {"a program in a host folder, reached through a host link", home, seen / "bin" / "node", Judged::kPlace,
       "closed"},
      {"a project in another account's home, beside the user's", home, seen / "home" / "other" / "app",
       Judged::kProjectAbove, "owner " + overflow + " at " + (seen / "home" / "other").string()},
      {"a project below the home folder, on whose way a group may write a folder of the host's root",
       seen / "shared" / "user", seen / "shared" / "user" / "app", Judged::kProjectAbove,
       "owner " + overflow + " at " + (seen / "shared").string()},
      {"a file of the host's root in the project's own tree", home, home / "app" / "host-file",
       Judged::kProjectEntry, "owner " + overflow},
  };
  for (const auto where :
       {kovra::test::Seen::kInOwnUserNamespace, kovra::test::Seen::kNestedInOneWhereItIsRoot}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) +
                   (where == kovra::test::Seen::kNestedInOneWhereItIsRoot ? ", in a nested namespace" : ""));
      const std::string got = kovra::test::as_account(
          kUser, kGroup, where,
          [&]() -> std::string {
            ::setenv("HOME", row.home.c_str(), 1);
            PlaceJudge judge;
            if (row.judged == Judged::kProjectEntry) {
              struct stat st {};
              if (::lstat(row.path.c_str(), &st) != 0) return "no status";
              return described(judge.entry(row.path, st));
            }
            auto open = judge.place(
                row.path, row.judged == Judged::kProjectAbove ? FromWhere::kAbove : FromWhere::kItself);
            if (!open) return "error at " + open.error().folder.string();
            if (!*open) return "closed";
            return described(std::optional<FolderOpenness>((*open)->why)) + " at " + (*open)->folder.string();
          },
          base);
      if (got.starts_with(kovra::test::kCannotBecome)) GTEST_SKIP() << got;
      EXPECT_EQ(got, row.expected);
    }
  }
  // What lies beside the home folder depends on where it is: a verdict remembered under one home
  // folder is not believed under another.
  const std::string got = kovra::test::as_account(
      kUser, kGroup, kovra::test::Seen::kInOwnUserNamespace,
      [&]() -> std::string {
        std::string out;
        for (const fs::path& home_folder : {home, seen / "home" / "other"}) {
          ::setenv("HOME", home_folder.c_str(), 1);
          PlaceJudge judge;
          auto open = judge.place(seen / "home" / "other" / "app", FromWhere::kAbove);
          out += !open ? "error; " : *open ? "open at " + (*open)->folder.string() + "; " : "closed; ";
        }
        return out;
      },
      base);
  if (got.starts_with(kovra::test::kCannotBecome)) GTEST_SKIP() << got;
  EXPECT_EQ(got, "open at " + (seen / "home" / "other").string() + "; closed; ");
}

TEST_F(FoldersTest, CreatesMissingFoldersPrivateAndKeepsExistingOnes) {
  fs::create_directory(root_ / "existing");
  ::chmod((root_ / "existing").c_str(), 0755);
  const fs::path deep = root_ / "existing" / "a" / "b";
  ASSERT_TRUE(create_private_folders(deep).has_value());
  EXPECT_EQ(mode_of(root_ / "existing" / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(root_ / "existing"), 0755u);
  EXPECT_TRUE(create_private_folders(deep).has_value());  // again: nothing to do

  std::ofstream(root_ / "file") << "x";
  auto blocked = create_private_folders(root_ / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), ENOTDIR);
}

TEST_F(FoldersTest, APrivateFolderIsMadePrivateAlsoWhenItWasLeftOpen) {
  const fs::path left_open = root_ / "old" / "webview";
  fs::create_directories(left_open);
  ::chmod(left_open.c_str(), 0755);
  const fs::path fresh = root_ / "new" / "com.kovra.desktop" / "webview";
  for (const auto& folder : {left_open, fresh}) {
    SCOPED_TRACE(folder.string());
    ASSERT_TRUE(make_private_folder(folder).has_value());
    EXPECT_EQ(mode_of(folder), 0700u);
  }
  EXPECT_EQ(mode_of(root_ / "new" / "com.kovra.desktop"), 0700u);
}

TEST_F(FoldersTest, AtomicWriteReplacesWithPrivateFileAndLeavesNoTemporary) {
  const fs::path file = root_ / "connection.json";
  std::ofstream(file) << "old bytes";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(file, "new", WriteMode::kReplace).has_value());
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"connection.json"});
}

TEST_F(FoldersTest, CreateNewNeverTouchesAnExistingFile) {
  const fs::path file = root_ / "backup.json";
  ASSERT_TRUE(write_file_atomic(file, "first", WriteMode::kCreateNew).has_value());
  auto second = write_file_atomic(file, "second", WriteMode::kCreateNew);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), EEXIST);
  EXPECT_EQ(read(file), "first");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"backup.json"});
}

// Runs a program found on PATH, its output discarded; its exit status, or -1 when it could not run.
int run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A bindfs (FUSE) view of a folder, such as a user's home or settings folder may be; FUSE answers
// EINVAL for RENAME_NOREPLACE. Unmounted at the end of the scope.
class BindfsMount {
 public:
  BindfsMount(const fs::path& source, const fs::path& point) : point_(point) {
    mounted_ = run_quietly({"bindfs", "--no-allow-other", source.string(), point.string()}) == 0;
  }
  ~BindfsMount() {
    if (mounted_ && run_quietly({"fusermount3", "-u", point_.string()}) != 0 &&
        run_quietly({"fusermount", "-u", point_.string()}) != 0) {
      run_quietly({"umount", point_.string()});
    }
  }
  BindfsMount(const BindfsMount&) = delete;
  BindfsMount& operator=(const BindfsMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path point_;
  bool mounted_ = false;
};

TEST_F(FoldersTest, CreateNewAndRenameAsideKeepTheirGuaranteeOnFuse) {
  fs::create_directory(root_ / "disk");
  fs::create_directory(root_ / "view");
  BindfsMount mount(root_ / "disk", root_ / "view");
  if (!mount.mounted()) GTEST_SKIP() << "bindfs cannot mount a FUSE file system here";
  const fs::path folder = root_ / "view";

  const fs::path backup = folder / "backup.json";
  auto first = write_file_atomic(backup, "first", WriteMode::kCreateNew);
  ASSERT_TRUE(first.has_value()) << std::strerror(first.error());
  auto second = write_file_atomic(backup, "second", WriteMode::kCreateNew);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), EEXIST);
  EXPECT_EQ(read(backup), "first");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"backup.json"});

  std::ofstream(folder / "connection.json") << "unloadable";
  auto aside = rename_aside(folder / "connection.json", "connection.unloadable.json");
  ASSERT_TRUE(aside.has_value()) << std::strerror(aside.error());
  EXPECT_EQ(read(folder / "connection.unloadable.json"), "unloadable");
  std::ofstream(folder / "connection.json") << "again";
  auto taken = rename_aside(folder / "connection.json", "connection.unloadable.json");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), EEXIST);
  EXPECT_EQ(read(folder / "connection.unloadable.json"), "unloadable");
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"backup.json", "connection.json", "connection.unloadable.json"}));
}

TEST_F(FoldersTest, FailedWriteLeavesNothingBehind) {
  // The name is taken by a folder: the rename fails after the temporary file was written.
  fs::create_directory(root_ / "taken");
  fs::create_directory(root_ / "taken" / "inner");
  auto onto_folder = write_file_atomic(root_ / "taken", "x", WriteMode::kReplace);
  ASSERT_FALSE(onto_folder.has_value());
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"taken"});

  auto missing_folder = write_file_atomic(root_ / "missing" / "f", "x", WriteMode::kReplace);
  ASSERT_FALSE(missing_folder.has_value());
  EXPECT_EQ(missing_folder.error(), ENOENT);
}

TEST_F(FoldersTest, ReadsRegularFilesOnlyAndWithinTheLimit) {
  const fs::path file = root_ / "f";
  std::ofstream(file) << std::string(100, 'a');
  auto whole = read_regular_file(file);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 100u);
  EXPECT_TRUE(read_regular_file(file, 100).has_value());  // the limit itself is accepted
  auto over = read_regular_file(file, 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), EFBIG);

  auto missing = read_regular_file(root_ / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);

  // A FIFO under the name is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  auto fifo = read_regular_file(root_ / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error(), EINVAL);
  auto folder = read_regular_file(root_);
  ASSERT_FALSE(folder.has_value());
}

}  // namespace
}  // namespace kovra::platform::folders
