#include "runtime/process/project_tree.hpp"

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

  TreeWalk walk(TreeMemory& memory) const {
    folders::PlaceJudge judge;
    return walk_tree(root, judge, memory);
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

}  // namespace
}  // namespace kovra::runtime::process
