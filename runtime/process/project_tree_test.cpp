#include "runtime/process/project_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/private_scratch_test.hpp"
#include "platform/folders/access_test_support.hpp"
#include "platform/fs/unique_fd.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
namespace folders = platform::folders;

using Files = std::vector<std::pair<std::string, std::string>>;

// `files` with `count` entries more, "<prefix><n>", each holding `content`: a folder large enough to
// be read by several threads at once.
Files with_many(Files files, const std::string& prefix, int count, const std::string& content) {
  for (int n = 0; n < count; ++n) files.emplace_back(prefix + std::to_string(n), content);
  return files;
}

// A tree "proj" beside a folder "out" in a scratch folder of the tests' private folder. Files are
// given by path: a text, or after "->" a link to that text ("@OUT@" stands for the folder beside).
struct WalkedTree {
  test::PrivateScratch scratch;
  fs::path root = fs::canonical(scratch.path()) / "proj";
  fs::path out = fs::canonical(scratch.path()) / "out";

  explicit WalkedTree(const Files& files) {
    fs::create_directories(root);
    fs::create_directories(out);
    for (const auto& [path, content] : files) put(path, content);
  }

  void put(const std::string& path, const std::string& content) const {
    const fs::path at = root / path;
    fs::create_directories(at.parent_path());
    if (content.starts_with("->")) {
      std::string target = content.substr(2);
      if (target.starts_with("@OUT@")) target = out.string() + target.substr(5);
      fs::create_symlink(target, at);
    } else {
      std::ofstream(at, std::ios::binary) << content;
    }
  }

  // `seen`: where the walking process sees the tree (a child seeing it elsewhere), else `root`.
  TreeWalk walk(TreeMemory& memory, const fs::path& seen = {}) const {
    folders::PlaceJudge judge;
    return walk_tree(seen.empty() ? root : seen, judge, memory);
  }

  // Each link leaving the tree that the walk found: the link, where it leads (below "out" when it
  // leads there), and whether it stands for a folder of packages or programs.
  std::vector<std::string> outward(TreeMemory& memory) const {
    std::vector<std::string> found;
    for (const OutwardLink& link : walk(memory).outward) {
      const fs::path to = link.leads_to.lexically_normal();
      const fs::path below = to.lexically_relative(out);
      found.push_back(link.link + " -> " +
                      (below.empty() || *below.begin() == ".." ? to.string() : "out/" + below.string()) +
                      (link.modules ? " (modules)" : ""));
    }
    return found;
  }
};

// Every link of the tree is followed as the system resolves it, through the links on its way, and
// handed back when its way leaves the tree, wherever it lies: in node_modules at any depth (nested,
// pnpm's store, a scope, .bin), a workspace member that is a link, any folder of the project, a
// package linked inside whose own node_modules links out, a link that climbs out, one whose way
// passes through a link out, and one that leads nowhere yet outside. Links that stay inside, lead
// nowhere inside or go in a circle are the tree's own.
TEST(ProjectTree, EveryLinkWhoseWayLeavesTheTreeIsFoundWhereverItLies) {
  struct Row {
    std::string spelling;
    Files files;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"a package of a package's nested node_modules",
       {{"node_modules/x/package.json", "{}"}, {"node_modules/x/node_modules/y", "->@OUT@/y"}},
       {"node_modules/x/node_modules/y -> out/y"}},
      {"a package of pnpm's store, and one pnpm hoisted",
       {{"node_modules/.pnpm/a@1.0.0/node_modules/a", "->@OUT@/a"},
        {"node_modules/.pnpm/node_modules/h", "->@OUT@/h"}},
       {"node_modules/.pnpm/a@1.0.0/node_modules/a -> out/a", "node_modules/.pnpm/node_modules/h -> out/h"}},
      {"a program, a scoped package, and a scope and .bin that are links",
       {{"node_modules/.bin/vite", "->@OUT@/vite.sh"},
        {"node_modules/@s/p", "->@OUT@/p"},
        {"packages/web/node_modules/.bin", "->@OUT@/bin"},
        {"packages/web/node_modules/@t", "->@OUT@/t"}},
       {"node_modules/.bin/vite -> out/vite.sh", "node_modules/@s/p -> out/p",
        "packages/web/node_modules/.bin -> out/bin (modules)",
        "packages/web/node_modules/@t -> out/t (modules)"}},
      {"the node_modules itself", {{"node_modules", "->@OUT@/nm"}}, {"node_modules -> out/nm (modules)"}},
      {"a workspace member that is a link, and a link in any folder",
       {{"package.json", R"({"workspaces": ["packages/*"]})"},
        {"packages/ui", "->@OUT@/ui"},
        {"src/data", "->@OUT@/data"}},
       {"packages/ui -> out/ui", "src/data -> out/data"}},
      {"a package linked inside the project, and its own node_modules",
       {{"node_modules/lib", "->../vendor/lib"}, {"vendor/lib/node_modules/dep", "->@OUT@/dep"}},
       {"vendor/lib/node_modules/dep -> out/dep"}},
      {"a link inside whose way passes through a link out",
       {{"vendor", "->@OUT@/vendor"}, {"node_modules/lib", "->../vendor/lib"}},
       {"node_modules/lib -> out/vendor/lib", "vendor -> out/vendor"}},
      {"a link that climbs out of the project",
       {{"node_modules/lib", "->../../out/lib"}},
       {"node_modules/lib -> out/lib"}},
      {"a link that leads nowhere yet, outside",
       {{"node_modules/x", "->@OUT@/not-yet/x"}},
       {"node_modules/x -> out/not-yet/x"}},
      {"a link among hundreds of pnpm's hoisted links",
       with_many({{"node_modules/.pnpm/lib@1/node_modules/lib/index.js", ""},
                  {"node_modules/.pnpm/node_modules/a", "->@OUT@/a"}},
                 "node_modules/.pnpm/node_modules/p", 300, "->../lib@1/node_modules/lib"),
       {"node_modules/.pnpm/node_modules/a -> out/a"}},
      {"links inside, to nowhere inside, and in a circle",
       {{"node_modules/a", "->b"},
        {"node_modules/b/package.json", "{}"},
        {"node_modules/gone", "->./nothing"},
        {"node_modules/loop", "->../node_modules/loop"},
        {"node_modules/.bin/tool", "->../b/tool.js"},
        {"src/self", "->.."}},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    WalkedTree tree(row.files);
    TreeMemory memory;
    EXPECT_EQ(tree.outward(memory), row.expected);
  }
}

// Who may change each entry is read from its own status, for files as for folders, anywhere in the
// tree: a file or a folder any user may write, a file an ACL lets another user write (its group bits
// then show the mask), and another user's file, folder or link. The walk stops at the first one, in
// name order, folders before what they hold.
TEST(ProjectTree, AnEntryAnotherUserMayChangeIsFoundWhereverItLies) {
  const ::passwd* nobody = ::getpwnam("nobody");
  const bool root = ::getuid() == 0 && nobody != nullptr;
  struct Row {
    std::string spelling;
    Files files;
    std::function<bool(const WalkedTree&)> open;  // false: this user may not make the row
    std::string path;
    TreeEntryKind kind;
    folders::OpenTo who;
  };
  const auto chmod_at = [](std::string path, mode_t mode) {
    return [path, mode](const WalkedTree& t) { return ::chmod((t.root / path).c_str(), mode) == 0; };
  };
  const auto give_to_nobody = [&](std::string path) {
    return [&, path](const WalkedTree& t) {
      return root && ::lchown((t.root / path).c_str(), nobody->pw_uid, static_cast<gid_t>(-1)) == 0;
    };
  };
  const std::vector<Row> rows = {
      {"a source any user may write",
       {{"src/a.py", ""}, {"src/b.py", ""}},
       chmod_at("src/b.py", 0666),
       "src/b.py",
       TreeEntryKind::kFile,
       folders::OpenTo::kEveryone},
      {"an uploads folder left open to everyone",
       {{"public/uploads/x.js", ""}, {"public/z.js", ""}},
       chmod_at("public/uploads", 0777),
       "public/uploads",
       TreeEntryKind::kFolder,
       folders::OpenTo::kEveryone},
      {"a program of a package with an ACL entry for another user",
       {{"node_modules/vite/cli.js", ""}, {"node_modules/.bin/vite", "->../vite/cli.js"}},
       [](const WalkedTree& t) {
         return test::set_access_acl(t.root / "node_modules/vite/cli.js",
                                     "u::rw-,g::r--,u:nobody:rw-,m::rw-,o::r--")
             .empty();
       },
       "node_modules/vite/cli.js",
       TreeEntryKind::kFile,
       folders::OpenTo::kUser},
      {"another user's build script",
       {{"scripts/build.js", ""}},
       give_to_nobody("scripts/build.js"),
       "scripts/build.js",
       TreeEntryKind::kFile,
       folders::OpenTo::kAnotherOwner},
      {"another user's link",
       {{"node_modules/x", "->../lib"}, {"lib/index.js", ""}},
       give_to_nobody("node_modules/x"),
       "node_modules/x",
       TreeEntryKind::kLink,
       folders::OpenTo::kAnotherOwner},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    WalkedTree tree(row.files);
    if (!row.open(tree)) {
      std::cout << "this user may not open an entry that way; row left out\n";
      continue;
    }
    TreeMemory memory;
    const TreeWalk walked = tree.walk(memory);
    ASSERT_TRUE(walked.open.has_value());
    EXPECT_EQ(walked.open->path, row.path);
    EXPECT_EQ(walked.open->kind, row.kind);
    ASSERT_TRUE(walked.open->why.has_value());
    EXPECT_EQ(walked.open->why->who, row.who);
  }
}

// What the walk remembers (each folder by its identity, owner, mode and change time) never hides
// what changed since: a link added deep down, a link of pnpm's store replaced, a folder opened to
// others, the node_modules replaced by a link, and a file whose mode or ACL changed, which moves no
// folder's stamp. The trees are walked, left long enough for the memory to believe them, walked again,
// then changed.
TEST(ProjectTree, WhatTheWalkRemembersNeverHidesAChangeMadeSince) {
  struct Row {
    std::string spelling;
    Files files;
    std::function<void(const WalkedTree&)> change;
    std::function<void(const WalkedTree&, const TreeWalk&)> expect;
  };
  const auto outward = [](std::string link, std::string below) {
    return [link, below](const WalkedTree& t, const TreeWalk& found) {
      ASSERT_EQ(found.outward.size(), 1u);
      EXPECT_EQ(found.outward[0].link, link);
      EXPECT_EQ(found.outward[0].leads_to.lexically_normal(), t.out / below);
    };
  };
  const auto open_at = [](std::string path, folders::OpenTo who) {
    return [path, who](const WalkedTree&, const TreeWalk& found) {
      ASSERT_TRUE(found.open.has_value());
      EXPECT_EQ(found.open->path, path);
      ASSERT_TRUE(found.open->why.has_value());
      EXPECT_EQ(found.open->why->who, who);
    };
  };
  const std::vector<Row> rows = {
      {"a nested node_modules made in a package",
       {{"node_modules/x/package.json", "{}"}},
       [](const WalkedTree& t) { t.put("node_modules/x/node_modules/y", "->@OUT@/y"); },
       outward("node_modules/x/node_modules/y", "y")},
      {"a link of pnpm's store replaced",
       {{"node_modules/.pnpm/a@1/node_modules/b", "->../../b@1/node_modules/b"},
        {"node_modules/.pnpm/b@1/node_modules/b/package.json", "{}"}},
       [](const WalkedTree& t) {
         fs::remove(t.root / "node_modules/.pnpm/a@1/node_modules/b");
         t.put("node_modules/.pnpm/a@1/node_modules/b", "->@OUT@/b");
       },
       outward("node_modules/.pnpm/a@1/node_modules/b", "b")},
      {"a folder of the node_modules opened to everyone",
       {{"node_modules/.bin/tool", "->../b/tool.js"}, {"node_modules/b/tool.js", ""}},
       [](const WalkedTree& t) { fs::permissions(t.root / "node_modules/.bin", fs::perms::all); },
       open_at("node_modules/.bin", folders::OpenTo::kEveryone)},
      {"the node_modules replaced by a link",
       {{"node_modules/a/package.json", "{}"}},
       [](const WalkedTree& t) {
         fs::rename(t.root / "node_modules", t.root / "moved");
         t.put("node_modules", "->@OUT@/nm");
       },
       outward("node_modules", "nm")},
      {"a file opened to everyone in place",
       {{"src/main.py", ""}},
       [](const WalkedTree& t) {
         fs::permissions(t.root / "src/main.py", fs::perms::others_write, fs::perm_options::add);
       },
       open_at("src/main.py", folders::OpenTo::kEveryone)},
      {"a file among hundreds opened to everyone in place", with_many({}, "src/f", 300, ""),
       [](const WalkedTree& t) {
         fs::permissions(t.root / "src/f1", fs::perms::others_write, fs::perm_options::add);
       },
       open_at("src/f1", folders::OpenTo::kEveryone)},
      {"a file given an ACL entry for another user in place",
       {{"node_modules/vite/cli.js", ""}},
       [](const WalkedTree& t) {
         EXPECT_EQ(test::set_access_acl(t.root / "node_modules/vite/cli.js",
                                        "u::rw-,g::r--,u:nobody:rw-,m::rw-,o::r--"),
                   "");
       },
       open_at("node_modules/vite/cli.js", folders::OpenTo::kUser)},
  };
  std::vector<std::unique_ptr<WalkedTree>> trees;
  TreeMemory memory;
  for (const Row& row : rows) {
    trees.push_back(std::make_unique<WalkedTree>(row.files));
    const TreeWalk first = trees.back()->walk(memory);
    EXPECT_TRUE(first.outward.empty() && !first.open) << row.spelling;
  }
  // A folder changed within two seconds of its reading is read again, not believed on its stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (std::size_t n = 0; n < rows.size(); ++n) {
    SCOPED_TRACE(rows[n].spelling);
    const TreeWalk before = trees[n]->walk(memory);
    EXPECT_TRUE(before.outward.empty());
    EXPECT_FALSE(before.open.has_value());
    rows[n].change(*trees[n]);
    rows[n].expect(*trees[n], trees[n]->walk(memory));
  }
}

// Where the links lead is taken again from the last walk only while no folder changed since: a link
// made while a walk stopped at an open file (and so followed no link) is found by the walk after the
// file is closed again, though no folder changed between those two walks.
TEST(ProjectTree, ALinkMadeWhileTheWalkStoppedEarlierIsFoundLater) {
  WalkedTree tree({{"src/main.py", ""}, {"node_modules/x/index.js", ""}});
  TreeMemory memory;
  EXPECT_TRUE(tree.outward(memory).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(tree.outward(memory).empty());
  tree.put("node_modules/y", "->@OUT@/y");
  fs::permissions(tree.root / "node_modules/x/index.js", fs::perms::others_write, fs::perm_options::add);
  // Long enough for the walk that stops to believe what it lists, so that the next one lists nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const TreeWalk stopped = tree.walk(memory);
  ASSERT_TRUE(stopped.open.has_value());
  EXPECT_EQ(stopped.open->path, "node_modules/x/index.js");
  fs::permissions(tree.root / "node_modules/x/index.js", fs::perms::others_write, fs::perm_options::remove);
  EXPECT_EQ(tree.outward(memory), std::vector<std::string>{"node_modules/y -> out/y"});
}

// `depth` folders named `name`, one in the other, made below `top` by descriptors (their path may pass
// the system's limit for a path), with `file` in the deepest, made by the user `owner`; false when the
// file could not be given to them.
bool make_chain(const fs::path& top, int depth, const std::string& name, const std::string& file,
                uid_t owner) {
  platform::fs::UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < depth && at.valid(); ++level) {
    if (::mkdirat(at.get(), name.c_str(), 0755) != 0) return false;
    at.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!at.valid()) return false;
  platform::fs::UniqueFd made(::openat(at.get(), file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755));
  return made.valid() && ::fchown(made.get(), owner, static_cast<gid_t>(-1)) == 0;
}

// Takes apart a chain made by make_chain, which std::filesystem cannot remove by its too long paths:
// the folder below the top one is moved up in its place, one level at a time.
void remove_chain(const fs::path& top, const std::string& name) {
  const fs::path spare = top.parent_path() / (top.filename().string() + ".spare");
  for (;;) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(top, ignored))
      if (entry.path().filename() != name) fs::remove(entry.path(), ignored);
    if (::rename((top / name).c_str(), spare.c_str()) != 0) break;
    fs::remove(top, ignored);
    if (::rename(spare.c_str(), top.c_str()) != 0) break;
  }
  std::error_code ignored;
  fs::remove(top, ignored);
}

// No depth and no length of path hides an entry from the walk: another user's file 3,000 folders
// down, and one below folders of 250-character names (its path from the root passes the system's limit
// for a path), is found, and found again by the walks after it, when nothing changed and when
// something else did.
TEST(ProjectTree, NoDepthOrLengthOfPathHidesAnEntry) {
  const ::passwd* nobody = ::getpwnam("nobody");
  if (::getuid() != 0 || nobody == nullptr) GTEST_SKIP() << "giving a file to another user takes root";
  struct Row {
    std::string spelling;
    int depth;
    std::string name;
  };
  const std::vector<Row> rows = {{"3,000 folders deep", 3000, "d"},
                                 {"below folders of 250-character names", 24, std::string(250, 'n')}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    WalkedTree tree(Files{{"src/app.js", ""}});
    fs::create_directories(tree.root / "deep");
    ASSERT_TRUE(make_chain(tree.root / "deep", row.depth, row.name, "evil.sh", nobody->pw_uid));
    std::string expected = "deep";
    for (int level = 0; level < row.depth; ++level) expected += "/" + row.name;
    expected += "/evil.sh";
    TreeMemory memory;
    for (const char* walk : {"first", "again", "after a change elsewhere"}) {
      SCOPED_TRACE(walk);
      if (std::string(walk) == "after a change elsewhere") tree.put("src/more.js", "");
      const TreeWalk walked = tree.walk(memory);
      ASSERT_TRUE(walked.open.has_value());
      EXPECT_EQ(walked.open->path, expected);
      ASSERT_TRUE(walked.open->why.has_value());
      EXPECT_EQ(walked.open->why->who, folders::OpenTo::kAnotherOwner);
    }
    remove_chain(tree.root / "deep", row.name);
  }
}

// The way to an entry that a refusal gives, where the entry's own path is too long for a program to
// use, is the shortest the tools have through the tree's own folders and links: a link to a deep
// folder, a link in the folder another leads to, the shorter of two ways, a link that climbs with
// "..". It always ends with the entry's own name (a command given a link to a file would act on the
// link), never goes through a link out of the tree, and leads, as the system resolves it, to the entry.
TEST(ProjectTree, TheShortestWayToAnEntryGoesThroughTheTreesOwnLinks) {
  struct Row {
    std::string spelling;
    Files files;
    std::string entry;
    std::string way;
  };
  const std::vector<Row> rows = {
      {"a plain path, when no link makes it shorter",
       {{"src/lib/a.js", ""}, {"sources", "->src"}},
       "src/lib/a.js",
       "src/lib/a.js"},
      {"a link to a deep folder",
       {{"vendor/a/b/c/d/e/evil.sh", ""}, {"x", "->vendor/a/b/c/d/e"}},
       "vendor/a/b/c/d/e/evil.sh",
       "x/evil.sh"},
      {"a link in the folder another leads to",
       {{"vendor/a/b/c/d/e/f/g/evil.sh", ""}, {"x", "->vendor/a/b/c"}, {"vendor/a/b/c/y", "->d/e/f/g"}},
       "vendor/a/b/c/d/e/f/g/evil.sh",
       "x/y/evil.sh"},
      {"the shorter of two ways",
       {{"vendor/aaaa/bbbb/evil.sh", ""}, {"long-link-name", "->vendor/aaaa/bbbb"}, {"l", "->vendor/aaaa"}},
       "vendor/aaaa/bbbb/evil.sh",
       "l/bbbb/evil.sh"},
      {"a link that climbs",
       {{"vendor/a/b/c/evil.sh", ""}, {"src/up", "->../vendor/a/b/c"}},
       "vendor/a/b/c/evil.sh",
       "src/up/evil.sh"},
      {"a link to the entry itself",
       {{"vendor/a/b/c/d/evil.sh", ""}, {"e", "->vendor/a/b/c/d/evil.sh"}},
       "vendor/a/b/c/d/evil.sh",
       "vendor/a/b/c/d/evil.sh"},
      {"a link out of the tree, whose folder leads back",
       {{"vendor/a/b/c/evil.sh", ""}, {"o", "->@OUT@"}},
       "vendor/a/b/c/evil.sh",
       "vendor/a/b/c/evil.sh"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    WalkedTree tree(row.files);
    fs::create_symlink(tree.root / "vendor/a/b/c", tree.out / "back");
    TreeMemory memory;
    tree.walk(memory);
    const std::optional<std::string> way = shortest_way(tree.root, row.entry, memory);
    ASSERT_TRUE(way.has_value());
    EXPECT_EQ(*way, row.way);
    struct stat by_way {};
    struct stat itself {};
    ASSERT_EQ(::lstat((tree.root / *way).c_str(), &by_way), 0);
    ASSERT_EQ(::lstat((tree.root / row.entry).c_str(), &itself), 0);
    EXPECT_EQ(by_way.st_ino, itself.st_ino);
  }
}

// A file 3,000 folders down (its path from the root far past PATH_MAX) is reached by two short links,
// x to the middle and y there to the bottom; without x, by the path down to y and through it (still
// short enough for a program); without either, by no way a program can use.
TEST(ProjectTree, AWayToAnEntryIsShortEnoughForAProgramOrNone) {
  WalkedTree tree(Files{{"src/app.js", ""}});
  fs::create_directories(tree.root / "vendor");
  const std::string half = [] {
    std::string out = "d";
    for (int level = 1; level < 1500; ++level) out += "/d";
    return out;
  }();
  ASSERT_TRUE(make_chain(tree.root / "vendor", 1500, "d", "keep", ::getuid()));
  const fs::path middle = tree.root / "vendor" / half;
  ASSERT_TRUE(make_chain(middle, 1500, "d", "evil.sh", ::getuid()));
  fs::create_symlink(half, middle / "y");
  fs::create_symlink("vendor/" + half, tree.root / "x");
  const std::string entry = "vendor/" + half + "/" + half + "/evil.sh";
  TreeMemory memory;
  tree.walk(memory);
  EXPECT_EQ(shortest_way(tree.root, entry, memory), std::optional<std::string>("x/y/evil.sh"));
  fs::remove(tree.root / "x");
  tree.walk(memory);
  EXPECT_EQ(shortest_way(tree.root, entry, memory),
            std::optional<std::string>("vendor/" + half + "/y/evil.sh"));
  fs::remove(middle / "y");
  tree.walk(memory);
  EXPECT_EQ(shortest_way(tree.root, entry, memory), std::nullopt);
  remove_chain(tree.root / "vendor", "d");
}

// A folder the user may pass through but not list, or list but not enter, is never passed over as if
// it held nothing: tools reach files in it by name that the walk cannot see. Judged as the user (not
// root, who may list anything), in a child: a folder of root's at 0711 holding a folder everyone may
// write (as a container leaves it), the user's own folder at 0311, and the user's own folder at 0644.
TEST(ProjectTree, AFolderItCannotListOrEnterIsNeverPassedOver) {
  if (::getuid() != 0) GTEST_SKIP() << "giving the tree to another account takes root";
  constexpr uid_t kUser = 1000;
  struct Row {
    std::string spelling;
    std::string folder;
    uid_t owner;
    mode_t mode;
    std::string found;
  };
  const std::vector<Row> rows = {
      {"root's folder the user may pass through but not list", "data", 0, 0711, "data: error 13"},
      {"the user's own folder it may pass through but not list", "own", kUser, 0311, "own: error 13"},
      {"the user's own folder it may list but not enter", "listed", kUser, 0644, "listed/cache: error 13"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    WalkedTree tree({{"src/app.js", ""}, {row.folder + "/cache/evil.js", ""}});
    const fs::path base = tree.root.parent_path();
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
    }
    ASSERT_EQ(::chown(base.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod((tree.root / row.folder / "cache").c_str(), 01777), 0);
    ASSERT_EQ(::chown((tree.root / row.folder).c_str(), row.owner, row.owner), 0);
    ASSERT_EQ(::chmod((tree.root / row.folder).c_str(), row.mode), 0);
    const std::string got = test::as_account(
        kUser, kUser, test::Seen::kOnTheHost,
        [&]() -> std::string {
          TreeMemory memory;
          std::string out;
          for (int walk = 0; walk < 2; ++walk) {
            const TreeWalk walked = tree.walk(memory, test::kShownAt / "proj");
            if (!walked.open) {
              out += "nothing; ";
            } else {
              out +=
                  walked.open->path + ": " +
                  (walked.open->why ? std::string("open") : "error " + std::to_string(walked.open->error)) +
                  "; ";
            }
          }
          return out;
        },
        base);
    if (got.starts_with(test::kCannotBecome)) GTEST_SKIP() << got;
    EXPECT_EQ(got, row.found + "; " + row.found + "; ");
    ::chmod((tree.root / row.folder).c_str(), 0755);
  }
}

// A file with other names in other folders is judged whatever name a change comes through: opened to
// everyone, or given an ACL entry for another user, through a name outside the tree, it is found by
// the next walk, whether a watch of its own reports the change or, with no watch left for it (or for
// any folder), the walk reads it afresh.
TEST(ProjectTree, AFileWithOtherNamesElsewhereIsJudgedThroughEveryName) {
  struct Change {
    std::string spelling;
    std::function<bool(const fs::path&)> make;
    folders::OpenTo who;
  };
  const std::vector<Change> changes = {
      {"opened to everyone", [](const fs::path& other) { return ::chmod(other.c_str(), 0666) == 0; },
       folders::OpenTo::kEveryone},
      {"an ACL entry for another user",
       [](const fs::path& other) {
         return test::set_access_acl(other, "u::rw-,g::r--,u:nobody:rw-,m::rw-,o::r--").empty();
       },
       folders::OpenTo::kUser},
  };
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> budgets = {
      {"watches to spare", std::nullopt},
      {"a watch for every folder but none for the file", 6},
      {"no watch", 0}};
  for (const auto& [budget_words, budget] : budgets) {
    for (const Change& change : changes) {
      SCOPED_TRACE(budget_words + ", " + change.spelling);
      WalkedTree tree(Files{{"node_modules/.pnpm/lib@1/node_modules/lib/index.js", ""}});
      const fs::path other = tree.out / "store-index.js";
      fs::create_hard_link(tree.root / "node_modules/.pnpm/lib@1/node_modules/lib/index.js", other);
      TreeMemory memory(kMostTreeEntries, budget);
      EXPECT_FALSE(tree.walk(memory).open.has_value());
      EXPECT_FALSE(tree.walk(memory).open.has_value());
      ASSERT_TRUE(change.make(other));
      const TreeWalk walked = tree.walk(memory);
      ASSERT_TRUE(walked.open.has_value());
      EXPECT_EQ(walked.open->path, "node_modules/.pnpm/lib@1/node_modules/lib/index.js");
      ASSERT_TRUE(walked.open->why.has_value());
      EXPECT_EQ(walked.open->why->who, change.who);
    }
  }
}

// A tree of more entries than one walk looks at is refused as a whole, at its root, rather than
// walked without end or passed.
TEST(ProjectTree, ATreeTooLargeToLookAtWholeIsRefused) {
  WalkedTree tree(with_many({}, "src/f", 100, ""));
  TreeMemory memory(50);
  for (int walk = 0; walk < 2; ++walk) {
    const TreeWalk walked = tree.walk(memory);
    ASSERT_TRUE(walked.open.has_value());
    EXPECT_EQ(walked.open->path, "");
    EXPECT_FALSE(walked.open->why.has_value());
    EXPECT_EQ(walked.open->error, E2BIG);
  }
}

}  // namespace
}  // namespace kovra::runtime::process
