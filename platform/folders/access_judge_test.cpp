#include "platform/folders/access_judge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/private_scratch_test.hpp"
#include "platform/folders/access_test_support.hpp"
#include "platform/folders/judgement_test_text.hpp"

namespace kovra::platform::folders {
namespace {

namespace fs = std::filesystem;
using test_text::described;
using test_text::placed;

// The accounts of the tests' own database: this user ("user", 1000, its own group), a colleague
// (1001), a worker whose primary group is "crew", and groups held in each way a group can be.
constexpr uid_t kUser = 1000;
constexpr gid_t kUserGroup = 1000;
constexpr uid_t kColleague = 1001;
constexpr gid_t kStaff = 50;
constexpr gid_t kUsers = 100;
constexpr gid_t kWheel = 10;
constexpr gid_t kTeam = 2000;
constexpr gid_t kCrew = 2001;
constexpr gid_t kUnlistedGroup = 3000;
const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "user:x:1000:1000:user:/home/user:/bin/sh\n"
    "colleague:x:1001:1001:colleague:/home/colleague:/bin/sh\n"
    "worker:x:1002:2001:worker:/home/worker:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
const std::string kGroups =
    "root:x:0:\n"
    "wheel:x:10:root,user\n"
    "staff:x:50:\n"
    "users:x:100:user\n"
    "user:x:1000:\n"
    "colleague:x:1001:\n"
    "team:x:2000:user,colleague\n"
    "crew:x:2001:\n"
    "nogroup:x:65534:\n";
const std::string kFilesOnly = "passwd: files\ngroup: files\n";
// A machine whose accounts come from a directory service that may not list them all.
const std::string kDirectoryService = "passwd: files sss\ngroup: files sss\n";

// A scratch folder every account reaches through kShownAt, with a database of the tests' own.
struct JudgedTree {
  kovra::test::PrivateScratch scratch;
  fs::path base = scratch.path();
  kovra::test::AccountDatabase database{scratch.path() / "etc", kPasswd, kGroups, kFilesOnly};

  JudgedTree() {
    fs::permissions(base, fs::perms(0755));
    EXPECT_EQ(database.write(), "");
  }
  // Where the judging child sees `relative`.
  static fs::path seen(const std::string& relative) { return kovra::test::kShownAt / relative; }

  void folder(const std::string& relative, uid_t owner, gid_t group, mode_t mode) const {
    const fs::path path = base / relative;
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  void file(const std::string& relative, uid_t owner, mode_t mode) const {
    const fs::path path = base / relative;
    std::ofstream(path) << "#!/bin/sh\n";
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  void link(const std::string& relative, const std::string& target, uid_t owner) const {
    const fs::path path = base / relative;
    fs::create_symlink(target, path);
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
  }

  // Runs `act` as this user with the tests' database, the tree seen at kShownAt.
  std::string as_user(const std::function<std::string()>& act) const {
    return kovra::test::as_account(kUser, kUserGroup, kovra::test::Seen::kOnTheHost, act, base, &database);
  }
};

// Who else may write a folder is read from its mode, its access ACL (mask applied), its default ACL
// (what is made in it later inherits), and who holds a group: a group that no account but this user
// and root holds is the user's own whatever its name (/usr/local as root:staff 2775, a users folder
// of this user alone), while a group another account holds as a member or as its primary group is
// shared. Where the account database may not list every account (a directory service), only the
// user's own private group counts so, and the verdict says why. A walk of the project's tree judges
// an entry from its status the same way.
TEST(AccessJudge, WhoElseMayWriteIsReadFromTheModeTheAclsAndWhoHoldsAGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders to other accounts and groups takes root";
  struct Row {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string access_acl;   // empty: none
    std::string default_acl;  // empty: none
    bool directory_service;
    std::string expected;
  };
  const std::string colleague = std::to_string(kColleague);
  const std::vector<Row> rows = {
      {"a root folder of a group no account holds (/usr/local as root:staff 2775)", 0, kStaff, 02775, "", "",
       false, "closed"},
      {"a folder of a group that holds only this user (users)", kUser, kUsers, 02775, "", "", false,
       "closed"},
      {"a group whose members are root and this user", 0, kWheel, 02775, "", "", false, "closed"},
      {"this user's own private group", kUser, kUserGroup, 0775, "", "", false, "closed"},
      {"a group another account is a member of", kUser, kTeam, 02775, "", "", false, "group team +colleague"},
      {"a group that is another account's primary group", kUser, kCrew, 02775, "", "", false,
       "group crew +worker"},
      {"a group the database has no record of", kUser, kUnlistedGroup, 02775, "", "", false, "group 3000"},
      {"a directory service: a group with no holder listed", 0, kStaff, 02775, "", "", true,
       "group staff unlisted"},
      {"a directory service: this user's own private group", kUser, kUserGroup, 0775, "", "", true, "closed"},
      {"an access ACL entry for a group another account holds", kUser, kUserGroup, 0755,
       "u::rwx,g::r-x,g:" + std::to_string(kTeam) + ":rwx,m::rwx,o::r-x", "", false,
       "group team by ACL +colleague"},
      {"an access ACL entry for a group no other account holds", kUser, kUserGroup, 0755,
       "u::rwx,g::r-x,g:" + std::to_string(kStaff) + ":rwx,m::rwx,o::r-x", "", false, "closed"},
      {"a default ACL entry for another user", kUser, kUserGroup, 0755, "",
       "u::rwx,g::r-x,u:" + colleague + ":rwx,m::rwx,o::r-x", false, "user colleague by ACL default"},
      {"a default ACL entry for another user, masked", kUser, kUserGroup, 0755, "",
       "u::rwx,g::r-x,u:" + colleague + ":rwx,m::r-x,o::r-x", false, "closed"},
      {"a default ACL that lets another user only read", kUser, kUserGroup, 0755, "",
       "u::rwx,g::r-x,u:" + colleague + ":r-x,m::r-x,o::r-x", false, "closed"},
      {"a default ACL for everyone", kUser, kUserGroup, 0755, "", "u::rwx,g::r-x,o::rwx", false,
       "everyone default"},
      {"a default ACL for the group a setgid folder passes on", kUser, kTeam, 02755, "",
       "u::rwx,g::rwx,o::r-x", false, "group team default +colleague"},
      {"the same where what is made gets this user's own group", kUser, kTeam, 0755, "",
       "u::rwx,g::rwx,o::r-x", false, "closed"},
  };
  JudgedTree tree;
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "row-" + std::to_string(index++);
    tree.folder(name, row.owner, row.group, row.mode);
    if (!row.access_acl.empty()) {
      ASSERT_EQ(kovra::test::set_access_acl(tree.base / name, row.access_acl), "");
    }
    if (!row.default_acl.empty()) {
      ASSERT_EQ(kovra::test::set_default_acl(tree.base / name, row.default_acl), "");
    }
    tree.database.nsswitch = row.directory_service ? kDirectoryService : kFilesOnly;
    ASSERT_EQ(tree.database.write(), "");
    const std::string got = tree.as_user([&] {
      const fs::path seen = JudgedTree::seen(name);
      const std::string itself = described(who_else_may_change(seen));
      struct stat st {};
      if (::lstat(seen.c_str(), &st) != 0) return std::string("no status");
      PlaceJudge judge;
      const std::string entry = described(judge.entry(seen, st));
      return entry == itself ? itself : itself + " but as an entry: " + entry;
    });
    if (got.starts_with(kovra::test::kCannotBecome)) GTEST_SKIP() << got;
    EXPECT_EQ(got, row.expected);
  }
}

// A place is judged as the system resolves it: every folder above its real path, and every link on
// the way with its owner and the folder it lies in (a chain is judged at every hop, not only where it
// ends); a part not made yet by the folder it would be made in; and a part that cannot be examined
// is handed back, named.
TEST(AccessJudge, APlaceIsJudgedAtEveryHopOfTheWayToIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts takes root";
  JudgedTree tree;
  tree.folder("own/real", kUser, kUserGroup, 0755);
  tree.file("own/real/tool", kUser, 0755);
  tree.link("own/via-colleague", "real", kColleague);
  tree.link("own/chain", "via-colleague", kUser);
  tree.folder("open", 0, 0, 0777);
  tree.link("open/to-real", "../own/real", 0);
  tree.folder("sticky", 0, 0, 01777);
  tree.link("own/dangling", "../sticky/later", kUser);
  tree.file("own/file", kUser, 0644);
  tree.link("own/loop", "loop", kUser);
  tree.folder("theirs/bin", kColleague, kColleague, 0755);
  tree.file("theirs/bin/tool", 0, 0755);
  tree.link("own/to-theirs", "../theirs/bin", kUser);
  tree.folder("private", 0, 0, 0700);
  tree.folder("own/wide", kUser, kUserGroup, 0777);
  tree.file("own/their-file", kColleague, 0644);
  const auto seen = [](const std::string& relative) { return JudgedTree::seen(relative).string(); };
  struct Row {
    const char* name;
    std::string path;
    FromWhere from;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a program of this user in folders of its own", seen("own/real/tool"), FromWhere::kItself, "closed"},
      {"another user's link on the way", seen("own/via-colleague/tool"), FromWhere::kItself,
       "owner colleague at " + seen("own/via-colleague") + " via " + seen("own/via-colleague")},
      {"a chain of links whose middle hop is another user's", seen("own/chain/tool"), FromWhere::kItself,
       "owner colleague at " + seen("own/via-colleague") + " via " + seen("own/via-colleague")},
      {"a link lying in a folder everyone may write", seen("open/to-real/tool"), FromWhere::kItself,
       "everyone at " + seen("open") + " via " + seen("open/to-real")},
      {"a link that leads nowhere yet, into a sticky folder", seen("own/dangling"), FromWhere::kItself,
       "everyone sticky at " + seen("sticky")},
      {"a link into another user's folder", seen("own/to-theirs/tool"), FromWhere::kItself,
       "owner colleague at " + seen("theirs/bin")},
      {"another user's file at the end", seen("own/their-file"), FromWhere::kItself,
       "owner colleague at " + seen("own/their-file")},
      {"a folder not made yet below folders of this user", seen("own/missing/deeper"), FromWhere::kItself,
       "closed"},
      {"a folder everyone may write, judged from the folder above it", seen("own/wide"), FromWhere::kAbove,
       "closed"},
      {"the same folder itself", seen("own/wide"), FromWhere::kItself, "everyone at " + seen("own/wide")},
      {"a file on the way", seen("own/file/x"), FromWhere::kItself,
       "error " + std::string(std::strerror(ENOTDIR)) + " at " + seen("own/file")},
      {"a link that leads to itself", seen("own/loop"), FromWhere::kItself,
       "error " + std::string(std::strerror(ELOOP)) + " at " + seen("own/loop")},
      {"a folder this user cannot enter", seen("private/x"), FromWhere::kItself,
       "error " + std::string(std::strerror(EACCES)) + " at " + seen("private/x")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = tree.as_user([&] {
      PlaceJudge judge;
      return placed(judge.place(row.path, row.from));
    });
    if (got.starts_with(kovra::test::kCannotBecome)) GTEST_SKIP() << got;
    EXPECT_EQ(got, row.expected);
  }
}

// Every entry of a folder (a folder of PATH) but its sub-folders is judged: a link where it leads,
// a file by itself. Links to programs of the user's own or root's, one that leads nowhere in the
// user's own folders, and the user's own programs pass; the first by name that leads to another
// user's program, or is one, is named with where it leads and why.
TEST(AccessJudge, EveryEntryOfAFolderIsJudgedAndEveryLinkWhereItLeads) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to other accounts takes root";
  JudgedTree tree;
  tree.folder("own", kUser, kUserGroup, 0755);
  tree.file("own/tool", kUser, 0755);
  tree.file("own/their-tool", kColleague, 0755);
  tree.folder("system/bin", 0, 0, 0755);
  tree.file("system/bin/prog", 0, 0755);
  tree.folder("closed-links", kUser, kUserGroup, 0755);
  tree.link("closed-links/a", "../own/tool", kUser);
  tree.link("closed-links/b", JudgedTree::seen("system/bin/prog").string(), kUser);
  tree.link("closed-links/c", "../own/not-yet", kUser);
  tree.file("closed-links/plain", kUser, 0755);
  tree.folder("open-links", kUser, kUserGroup, 0755);
  tree.link("open-links/a", "../own/tool", kUser);
  tree.link("open-links/m", "../own/their-tool", kUser);
  tree.link("open-links/z", "../own/tool", kColleague);
  tree.folder("open-files", kUser, kUserGroup, 0755);
  tree.file("open-files/a", kUser, 0755);
  tree.folder("open-files/b", kColleague, kUserGroup, 0755);
  tree.file("open-files/vite", kColleague, 0755);
  tree.file("open-files/z", kUser, 0777);
  // A folder of settings files: a link to a folder is nothing a tool reads its settings from.
  tree.folder("settings", kUser, kUserGroup, 0755);
  tree.link("settings/a-shared", "../open-files/b", kUser);
  tree.file("settings/zz-config", kColleague, 0644);
  const std::string got = tree.as_user([&] {
    PlaceJudge judge;
    std::string out;
    for (const auto& [folder, which] :
         {std::pair{"closed-links", EntriesOf::kEvery}, std::pair{"open-links", EntriesOf::kEvery},
          std::pair{"open-files", EntriesOf::kEvery}, std::pair{"settings", EntriesOf::kFiles},
          std::pair{"settings", EntriesOf::kEvery}}) {
      auto entries = judge.entries_in(JudgedTree::seen(folder), which);
      if (!entries) {
        out += "error at " + entries.error().folder.string() + "; ";
      } else if (!*entries) {
        out += "closed; ";
      } else {
        const OpenEntryIn& open = **entries;
        out += open.entry.string() + (open.link ? " -> " + open.leads_to.string() : std::string()) + ": " +
               placed(open.found ? PlaceJudgement(*open.found)
                                 : PlaceJudgement(std::unexpected(open.found.error()))) +
               "; ";
      }
    }
    return out;
  });
  if (got.starts_with(kovra::test::kCannotBecome)) GTEST_SKIP() << got;
  const std::string their_tool = JudgedTree::seen("own/their-tool").string();
  const std::string their_vite = JudgedTree::seen("open-files/vite").string();
  const std::string their_config = JudgedTree::seen("settings/zz-config").string();
  const std::string their_folder = JudgedTree::seen("open-files/b").string();
  EXPECT_EQ(got, "closed; " + JudgedTree::seen("open-links/m").string() + " -> " + their_tool +
                     ": owner colleague at " + their_tool + "; " + their_vite + ": owner colleague at " +
                     their_vite + "; " + their_config + ": owner colleague at " + their_config + "; " +
                     JudgedTree::seen("settings/a-shared").string() + " -> " + their_folder +
                     ": owner colleague at " + their_folder + "; ");
}

// What a judge read is remembered for the judges after it, and believed only while what it rests on
// is unchanged: a change of a folder's mode, access ACL or default ACL, a link on the way turned
// elsewhere, a part made by another user where nothing was, this user's own program opened to
// everyone (through its own name, or through another name in a folder no watch of it covers), and
// another account joining a group (the account database changed, the folder did not) are each seen
// by the next judge. The tree and the database are made a few seconds before the first
// judgement, so that every stamp is settled and the first verdicts are remembered.
TEST(AccessJudge, WhatIsRememberedIsBelievedOnlyUntilAChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing other accounts' files and the account database takes root";
  JudgedTree tree;
  struct Row {
    const char* name;
    std::string path;  // as the child sees it
    std::function<bool()> change;
    std::string after;
  };
  const fs::path& base = tree.base;
  tree.folder("mode/inner", kUser, kUserGroup, 0755);
  tree.folder("acl/inner", kUser, kUserGroup, 0755);
  tree.folder("default", kUser, kUserGroup, 0755);
  tree.folder("retarget/closed", kUser, kUserGroup, 0755);
  tree.folder("retarget/open", 0, 0, 0777);
  tree.link("retarget/link", "closed", kUser);
  tree.folder("made", kUser, kUserGroup, 0755);
  tree.folder("program", kUser, kUserGroup, 0755);
  tree.file("program/tool", kUser, 0755);
  tree.folder("system", 0, 0, 0755);
  tree.file("system/tool", 0, 0755);
  tree.folder("group", 0, kStaff, 02775);
  tree.folder("twin", kUser, kUserGroup, 0755);
  tree.file("twin/tool", kUser, 0755);
  tree.folder("elsewhere", kUser, kUserGroup, 0755);
  fs::create_hard_link(base / "twin" / "tool", base / "elsewhere" / "tool");
  const std::string colleague = std::to_string(kColleague);
  const auto seen = [](const std::string& relative) { return JudgedTree::seen(relative).string(); };
  const std::vector<Row> rows = {
      {"a folder above opened to everyone", seen("mode/inner/x"),
       [&] { return ::chmod((base / "mode").c_str(), 0777) == 0; }, "everyone at " + seen("mode")},
      {"an access ACL entry for another user", seen("acl/inner/x"),
       [&] {
         return kovra::test::set_access_acl(base / "acl",
                                            "u::rwx,g::r-x,u:" + colleague + ":rwx,m::rwx,o::r-x")
             .empty();
       },
       "user colleague by ACL at " + seen("acl")},
      {"a default ACL entry for another user", seen("default/x"),
       [&] {
         return kovra::test::set_default_acl(base / "default",
                                             "u::rwx,g::r-x,u:" + colleague + ":rwx,m::rwx,o::r-x")
             .empty();
       },
       "user colleague by ACL default at " + seen("default")},
      {"a link on the way turned into a folder everyone may write", seen("retarget/link/x"),
       [&] {
         std::error_code error;
         fs::create_symlink("open", base / "retarget" / "next", error);
         return !error &&
                ::rename((base / "retarget" / "next").c_str(), (base / "retarget" / "link").c_str()) == 0;
       },
       "everyone at " + seen("retarget/open")},
      {"another user's folder made where nothing was", seen("made/later/x"),
       [&] {
         return ::mkdir((base / "made" / "later").c_str(), 0755) == 0 &&
                ::chown((base / "made" / "later").c_str(), kColleague, kColleague) == 0;
       },
       "owner colleague at " + seen("made/later")},
      {"this user's own program opened to everyone", seen("program/tool"),
       [&] { return ::chmod((base / "program" / "tool").c_str(), 0777) == 0; },
       "everyone at " + seen("program/tool")},
      {"root's own program opened to everyone in place", seen("system/tool"),
       [&] { return ::chmod((base / "system" / "tool").c_str(), 0777) == 0; },
       "everyone at " + seen("system/tool")},
      {"a program opened to everyone through its other name in another folder", seen("twin/tool"),
       [&] { return ::chmod((base / "elsewhere" / "tool").c_str(), 0777) == 0; },
       "everyone at " + seen("twin/tool")},
      {"another account joins a group no account held", seen("group/x"),
       [&] {
         std::string groups = kGroups;
         groups.replace(groups.find("staff:x:50:"), 11, "staff:x:50:colleague");
         return tree.database.rewrite("group", groups);
       },
       "group staff +colleague at " + seen("group")},
  };
  // Every stamp settles: the judge believes only those that changed well before it read them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const std::string got = kovra::test::in_child([&]() -> std::string {
    for (std::string failed : {kovra::test::enter_mount_namespace(),
                               kovra::test::show_at_reachable_place(base), tree.database.bind()}) {
      if (!failed.empty()) return std::string(kovra::test::kCannotBecome) + failed;
    }
    // This user, who may become root again (the saved id) to make the changes others would make.
    if (::setresgid(kUserGroup, kUserGroup, 0) != 0 || ::setresuid(kUser, kUser, 0) != 0)
      return std::string(kovra::test::kCannotBecome) + std::strerror(errno);
    std::string out;
    for (const Row& row : rows) {
      PlaceJudge judge;
      out += row.name + std::string(": ") + placed(judge.place(row.path)) + "; ";
    }
    for (const Row& row : rows) {
      if (::seteuid(0) != 0 || ::setegid(0) != 0) return "cannot become root again";
      const bool changed = row.change();
      if (::setegid(kUserGroup) != 0 || ::seteuid(kUser) != 0) return "cannot become the user again";
      if (!changed) return std::string("could not change: ") + row.name;
    }
    for (const Row& row : rows) {
      PlaceJudge judge;
      out += row.name + std::string(": ") + placed(judge.place(row.path)) + "; ";
    }
    return out;
  });
  if (got.starts_with(kovra::test::kCannotBecome)) GTEST_SKIP() << got;
  std::string expected;
  for (const Row& row : rows) expected += row.name + std::string(": closed; ");
  for (const Row& row : rows) expected += row.name + std::string(": ") + row.after + "; ";
  EXPECT_EQ(got, expected);
}

// A walk of the project's tree hands each entry's status to the judge, which settles most entries
// from it alone: a file or link of this user that its mode lets no one else write, another owner, a
// write for everyone. Only a write the group bits let through (an ACL may then stand behind them) and
// a folder (its default ACL) are looked at on the disk: here the path names nothing, so such a look
// fails and shows that it was made.
TEST(AccessJudge, AnEntrysStatusAloneSettlesMostEntries) {
  const fs::path gone = "/nonexistent-kovra-entry/x";
  struct Row {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::string expected;
  };
  const uid_t self = ::getuid();
  const uid_t other = self == kColleague ? kColleague + 1 : kColleague;
  const std::vector<Row> rows = {
      {"a file of this user's closed to others", S_IFREG | 0644, self, "closed"},
      {"a link of this user's (its mode means nothing)", S_IFLNK | 0777, self, "closed"},
      {"a file another user owns", S_IFREG | 0644, other,
       "owner " + account_name(other).value_or(std::to_string(other))},
      {"a link another user owns", S_IFLNK | 0777, other,
       "owner " + account_name(other).value_or(std::to_string(other))},
      {"a file everyone may write", S_IFREG | 0666, self, "everyone"},
      {"a file its group may write: the access ACL is read", S_IFREG | 0664, self,
       "error " + std::string(std::strerror(ENOENT))},
      {"a folder: its default ACL is read", S_IFDIR | 0755, self,
       "error " + std::string(std::strerror(ENOENT))},
  };
  PlaceJudge judge;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    struct stat st {};
    st.st_mode = row.mode;
    st.st_uid = row.owner;
    st.st_gid = ::getgid();
    EXPECT_EQ(described(judge.entry(gone, st)), row.expected);
  }
}

}  // namespace
}  // namespace kovra::platform::folders
