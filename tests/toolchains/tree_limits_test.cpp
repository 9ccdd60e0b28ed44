// A walk of what a step's tools reach has limits of its own (how many linked packages away it goes,
// how deep a folder lies, how long a path grows, a folder it may pass through but not list), and the
// tools have none of them: past any limit the check refuses, naming where it stopped, rather than take
// what it did not read as harmless, and the same tree gets the same answer on every press. Through the
// real step runner with the machine's own npm (offline): each row's project makes the tools really load
// another user's file (a build script that requires a chain of packages, `sh` of a script through
// links); that file leaves a marker when it runs, and never runs. Another user's files are made by a
// child that has become that user (the account "nobody"), and long and deep trees by descriptors,
// since their paths pass PATH_MAX.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/private_scratch_test.hpp"
#include "core/unique_fd.hpp"
#include "platform/folders/access_test_support.hpp"
#include "tests/toolchains/step_run_support.hpp"
#include "tests/toolchains/surroundings_support.hpp"

namespace kovra::runtime::runs {
namespace {

namespace fs = std::filesystem;
using namespace toolchain_testing;
using namespace surroundings_testing;

const Json kNpmBuild = Json::array({npm_step({"run", "build"})});
const std::string kLeavesMarker = "require('fs').writeFileSync('@OUT@', 'ran');\n";
const std::string kShellMarker = "echo ran > '@OUT@'\n";

// The account whose files the rows place: "nobody", as the machine's database holds it.
struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

std::optional<OtherUser> nobody() {
  const ::passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr || entry->pw_uid == ::getuid()) return std::nullopt;
  return OtherUser{entry->pw_uid, entry->pw_gid, entry->pw_name};
}

// A row's tree: made in the project and beside it (another user's entry included), and what its
// refusal must name; or why it could not be made (the row is then not checked).
using MadeTree = std::expected<NamedCause, std::string>;

// What the other user made, in a folder beside the project that everyone may write (sticky, as /tmp
// is), from where the row moves it into place (root may, and it stays theirs): "" when made, else why
// not. The folder lies beside the project, where no tool of the row looks.
std::string made_by(const OtherUser& other, const SurroundedProject& project, const RowFiles& entries) {
  const std::string drop = project.holder + "/drop";
  fs::create_directories(drop);
  if (::chmod(drop.c_str(), 01777) != 0) return "the drop folder cannot be opened to everyone";
  RowFiles filled;
  for (const auto& [rel, text] : entries) filled.emplace_back(rel, project.filled(text));
  return test::make_as_account(other.uid, other.gid, drop, filled);
}

core::UniqueFd opened_folder(const std::string& path) {
  return core::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The drop folder's `name`, moved into the open folder `to`.
bool move_in(const SurroundedProject& project, const std::string& name, int to) {
  const core::UniqueFd drop = opened_folder(project.holder + "/drop");
  return drop && ::renameat(drop.get(), name.c_str(), to, name.c_str()) == 0;
}

// A module 17 linked packages away: the project's node_modules/x0 links to the user's own package x0,
// whose own node_modules/x1 links to x1, and so on to x17, whose node_modules/z another user made.
// The build requires x0, and each package requires the next.
MadeTree seventeen_packages_away(const SurroundedProject& project, const OtherUser& other) {
  constexpr int kLast = 17;
  const std::string outer = project.holder;
  NamedCause cause{{outer + "/x17/node_modules/z"}, other.name, outer, {project.root + "/node_modules/x0"}};
  project.put_inside({{"package.json", manifest_with(R"({"build": "node -e \"require('x0')\""})")},
                      {"node_modules/x0", "->@OUTER@/x0"}});
  for (int k = 0; k <= kLast; ++k) {
    const std::string name = "x" + std::to_string(k);
    const std::string next = k < kLast ? "x" + std::to_string(k + 1) : "z";
    project.put(outer + "/" + name + "/package.json", R"({"name": ")" + name + R"(", "version": "1.0.0"})");
    project.put(outer + "/" + name + "/index.js", "require('" + next + "');\n");
    cause.way.push_back(outer + "/" + name);
    cause.way.push_back(outer + "/" + name + "/node_modules");
    if (k < kLast) {
      project.put(outer + "/" + name + "/node_modules/" + next, "->@OUTER@/" + next);
      cause.way.push_back(outer + "/" + name + "/node_modules/" + next);
    }
  }
  fs::create_directories(outer + "/x17/node_modules");
  const std::string made = made_by(other, project,
                                   {{"z/", ""},
                                    {"z/package.json", R"({"name": "z", "version": "1.0.0"})"},
                                    {"z/index.js", kLeavesMarker}});
  if (!made.empty()) return std::unexpected(made);
  const core::UniqueFd modules = opened_folder(outer + "/x17/node_modules");
  if (!move_in(project, "z", modules.get()))
    return std::unexpected("z cannot be moved into x17/node_modules");
  return cause;
}

// Two short in-tree links reach a folder 3,000 levels down: x leads 1,500 levels into vendor/, and y
// there 1,500 more, where another user's evil.sh lies. The build runs `sh x/y/evil.sh`. The chain lies
// in vendor/, which the project's file list passes over as it passes over every tool's output: a
// project whose listed folders ran this deep would not be listed at all, and no step would start.
MadeTree three_thousand_levels_down(const SurroundedProject& project, const OtherUser& other) {
  constexpr std::size_t kHalf = 1500;
  project.put_inside({{"package.json", manifest_with(R"({"build": "sh x/y/evil.sh"})")}});
  const std::string half = repeated_path("d", kHalf);
  const core::UniqueFd root = opened_folder(project.root);
  std::vector<std::string> upper{"vendor"};
  upper.resize(kHalf + 1, "d");
  const core::UniqueFd middle = folder_chain(root.get(), upper);
  if (!middle) return std::unexpected("the first half of the chain cannot be made");
  const core::UniqueFd bottom = folder_chain(middle.get(), std::vector<std::string>(kHalf, "d"));
  if (!bottom) return std::unexpected("the second half of the chain cannot be made");
  if (::symlinkat(half.c_str(), middle.get(), "y") != 0 ||
      ::symlinkat(("vendor/" + half).c_str(), root.get(), "x") != 0)
    return std::unexpected("the links cannot be made");
  const std::string made = made_by(other, project, {{"evil.sh", kShellMarker}});
  if (!made.empty()) return std::unexpected(made);
  if (!move_in(project, "evil.sh", bottom.get())) return std::unexpected("evil.sh cannot be moved down");
  const std::string vendor = project.root + "/vendor/";
  return NamedCause{{project.root + "/x/y/evil.sh", vendor + half + "/" + half + "/evil.sh", "x/y/evil.sh"},
                    other.name,
                    project.root,
                    {project.root + "/x", project.root + "/x/y", vendor + half + "/y"}};
}

// Another user's file 3,000 levels down in vendor/, which no link of the project reaches by a shorter
// way: no path a program can use names it. The build does not touch it.
MadeTree three_thousand_levels_down_without_links(const SurroundedProject& project, const OtherUser& other) {
  constexpr std::size_t kDepth = 3000;
  project.put_inside({{"package.json", manifest_with(R"({"build": "node -e 0"})")}});
  const core::UniqueFd root = opened_folder(project.root);
  std::vector<std::string> chain{"vendor"};
  chain.resize(kDepth + 1, "d");
  const core::UniqueFd bottom = folder_chain(root.get(), chain);
  if (!bottom) return std::unexpected("the chain cannot be made");
  const std::string made = made_by(other, project, {{"evil.sh", kShellMarker}});
  if (!made.empty()) return std::unexpected(made);
  if (!move_in(project, "evil.sh", bottom.get())) return std::unexpected("evil.sh cannot be moved down");
  return NamedCause{
      {project.root + "/vendor/" + repeated_path("d", kDepth) + "/evil.sh"}, other.name, project.root, {}};
}

// Folders of 250-character names, 17 deep in build/ (which the file list passes over, as vendor/
// above), so that the path of a file in the deepest from the project folder passes PATH_MAX; short
// links reach it (p leads 8 folders down, q there 9 more), and another user's evil.sh lies there. The
// build runs `sh p/q/evil.sh`.
MadeTree paths_past_path_max(const SurroundedProject& project, const OtherUser& other) {
  std::vector<std::string> names;
  for (char letter = 'a'; letter < 'a' + 17; ++letter) names.emplace_back(250, letter);
  const std::vector<std::string> upper(names.begin(), names.begin() + 8);
  const std::vector<std::string> lower(names.begin() + 8, names.end());
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
  };
  project.put_inside({{"package.json", manifest_with(R"({"build": "sh p/q/evil.sh"})")}});
  const core::UniqueFd root = opened_folder(project.root);
  std::vector<std::string> from_root{"build"};
  from_root.insert(from_root.end(), upper.begin(), upper.end());
  const core::UniqueFd middle = folder_chain(root.get(), from_root);
  if (!middle) return std::unexpected("the upper folders cannot be made");
  const core::UniqueFd bottom = folder_chain(middle.get(), lower);
  if (!bottom) return std::unexpected("the lower folders cannot be made");
  if (::symlinkat(joined(lower).c_str(), middle.get(), "q") != 0 ||
      ::symlinkat(("build/" + joined(upper)).c_str(), root.get(), "p") != 0)
    return std::unexpected("the links cannot be made");
  const std::string made = made_by(other, project, {{"evil.sh", kShellMarker}});
  if (!made.empty()) return std::unexpected(made);
  if (!move_in(project, "evil.sh", bottom.get())) return std::unexpected("evil.sh cannot be moved down");
  const std::string build = project.root + "/build/";
  const std::string real = build + joined(names) + "/evil.sh";
  if (real.size() - project.root.size() <= PATH_MAX)
    return std::unexpected("the deepest file's path from the project does not pass PATH_MAX");
  return NamedCause{{project.root + "/p/q/evil.sh", real, "p/q/evil.sh"},
                    other.name,
                    project.root,
                    {project.root + "/p", project.root + "/p/q", build + joined(upper) + "/q"}};
}

// A refusal stays a few lines, however deep the place it names.
constexpr std::size_t kFewLines = 2048;

// The tools go past every limit of the walk: a module 17 linked packages away, a folder 3,000 levels
// down, a file whose path from the project folder passes PATH_MAX. Each of them another user's, the
// step is refused on the first press and again on the second in the same process (what the first
// check listed is remembered, and a path too long to name must not make it gone at the second), the
// refusal names that user's file or where the check stopped on the way to it, and the file never runs.
// The refusal stays a few lines and names no place by a path too long for a program to use: a place
// deeper than that by the way the tools reach it through the project's links (then its remedy, run as
// given from the project folder, works, and the next press runs), or, where no link makes a way short
// enough, by the first folder on the way, which its remedy moves or removes.
TEST(TreeWalkLimits, PastTheWalksOwnLimitsTheStepIsRefusedOnEveryPress) {
  const std::optional<OtherUser> other = nobody();
  if (::geteuid() != 0 || !other)
    GTEST_SKIP() << "making another user's files takes root and the account nobody";
  struct Row {
    std::string spelling;
    std::function<MadeTree(const SurroundedProject&, const OtherUser&)> make;
    std::string named;   // the place the remedy names ("@PROJ@": the project); "": not checked
    std::string remedy;  // the remedy as a command run from the project folder ("@UID@": this user)
  };
  const std::vector<Row> rows = {
      {"a module 17 linked packages away", seventeen_packages_away, "", ""},
      {"a folder 3,000 levels down, reached by two short links", three_thousand_levels_down, "x/y/evil.sh",
       "chown @UID@ x/y/evil.sh"},
      {"a file whose path from the project passes PATH_MAX, reached by short links", paths_past_path_max,
       "p/q/evil.sh", "chown @UID@ p/q/evil.sh"},
      {"a folder 3,000 levels down that no link reaches by a shorter way",
       three_thousand_levels_down_without_links, "@PROJ@/vendor", "rm -rf @PROJ@/vendor"},
  };
  std::vector<std::string> left_out;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    OfflineNpm npm;
    SurroundedProject project;
    struct Flattened {
      const SurroundedProject& project;
      ~Flattened() { flatten_tree(project.holder); }
    } flattened{project};
    const MadeTree made = row.make(project, *other);
    if (!made) {
      left_out.push_back(row.spelling + ": " + made.error());
      continue;
    }
    std::string refusal;
    for (const char* press : {"the first press", "the second press"}) {
      SCOPED_TRACE(press);
      auto built = project.build(kNpmBuild);
      if (built) {
        ADD_FAILURE() << "ran: " << built->dump();
        continue;
      }
      refusal = built.error();
      EXPECT_TRUE(names_cause(refusal, *made)) << refusal;
      EXPECT_LT(refusal.size(), kFewLines) << refusal;
      for (const std::string& place : quoted_places(refusal)) EXPECT_LT(place.size(), PATH_MAX) << place;
      EXPECT_FALSE(project.outside_ran());
    }
    if (row.named.empty() || refusal.empty()) continue;
    const std::vector<std::string> places = quoted_places(refusal);
    EXPECT_GE(std::ranges::count(places, project.filled(row.named)), 1) << refusal;
    const std::string remedy = "cd '" + project.root + "' && " +
                               replaced(project.filled(row.remedy), "@UID@", std::to_string(::getuid()));
    ASSERT_EQ(std::system(remedy.c_str()), 0) << remedy;
    auto built = project.build(kNpmBuild);
    ASSERT_TRUE(built) << "still refused after " << remedy << ": " << built.error();
    EXPECT_EQ((*built)["exitCode"], 0) << built->dump();
  }
  if (left_out.empty()) return;
  std::string why;
  for (const std::string& row : left_out) why += "\n  " + row;
  std::cout << "rows not made:" << why << "\n";
  if (!HasFailure()) GTEST_SKIP() << "rows not made:" << why;
}

// A folder the user may pass through but not list is read by the tools all the same: a folder ".data"
// that root left 0711 (as a container leaves it) with ".data/cache" open to everyone in it, where
// another user made evil.js; and the user's own ".data/cache" at 0311 holding another user's evil.js.
// The build loads that file by its name. (The folders' names begin with a dot, which the project's
// file list passes over: a listed folder it could not read would stop the listing, and every step,
// before any check.) Run as an ordinary account (in a program of its own, step_once.cpp, that presses
// Build twice) and as root, who may list every folder, the project is refused on both presses, naming
// the file, the folder that could not be listed, or the open folder on the way, and evil.js never runs.
TEST(TreeWalkLimits, AFolderTheUserMayPassThroughButNotListStopsTheStep) {
  const std::optional<OtherUser> other = nobody();
  if (::geteuid() != 0 || !other)
    GTEST_SKIP() << "running a step as another account and making another user's files take root and the "
                    "account nobody";
  if (!fs::exists("/usr/bin/npm") || !fs::exists("/usr/bin/node"))
    GTEST_SKIP() << "needs the machine's npm and node in /usr/bin";
  test::PrivateScratch scratch;
  const fs::path base = scratch.path();
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  // The step's program, where the account reaches it.
  ASSERT_TRUE(placed_for_every_account(KOVRA_STEP_ONCE, base, "step_once"));
  const fs::path drop = base / "drop";
  fs::create_directories(drop);
  ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);
  const fs::path seen = test::kShownAt;

  struct Account {
    const char* spelling;
    uid_t uid;
  };
  // Makes the row's folder in the project `app` (real path) of the account `owner`: the file's path
  // relative to the project, or why it could not be made.
  using Make = std::function<std::expected<std::string, std::string>(const fs::path& app, uid_t owner)>;
  struct Row {
    std::string spelling;
    Make make;
  };
  const std::string evil = "require('fs').writeFileSync(__dirname + '/../../../outside-ran', 'ran');\n";
  const std::vector<Row> rows = {
      {"root's .data at 0711 holding a cache open to everyone, where another user made evil.js",
       [&](const fs::path& app, uid_t) -> std::expected<std::string, std::string> {
         fs::create_directories(app / ".data/cache");
         if (::chmod((app / ".data/cache").c_str(), 01777) != 0)
           return std::unexpected(".data/cache stays closed");
         const std::string made =
             test::make_as_account(other->uid, other->gid, app / ".data/cache", {{"evil.js", evil}});
         if (!made.empty()) return std::unexpected(made);
         if (::chmod((app / ".data").c_str(), 0711) != 0) return std::unexpected(".data stays open");
         return ".data/cache/evil.js";
       }},
      {"the user's own folder at 0311 holding another user's file",
       [&](const fs::path& app, uid_t owner) -> std::expected<std::string, std::string> {
         fs::create_directories(app / ".data/cache");
         const std::string made = test::make_as_account(other->uid, other->gid, drop, {{"evil.js", evil}});
         if (!made.empty()) return std::unexpected(made);
         if (::rename((drop / "evil.js").c_str(), (app / ".data/cache/evil.js").c_str()) != 0)
           return std::unexpected("evil.js cannot be moved in");
         for (const fs::path& folder : {app / ".data", app / ".data/cache"}) {
           if (::chown(folder.c_str(), owner, owner) != 0)
             return std::unexpected("the folders cannot be given");
         }
         if (::chmod((app / ".data/cache").c_str(), 0311) != 0)
           return std::unexpected(".data/cache stays open");
         return ".data/cache/evil.js";
       }},
  };
  const std::vector<Account> accounts = {{"an ordinary account", 1000}, {"root", 0}};
  const std::string build = R"({"build": "node -e \"require('./.data/cache/evil.js')\""})";
  std::vector<std::string> left_out;
  int made_homes = 0;
  for (const Row& row : rows) {
    for (const Account& account : accounts) {
      SCOPED_TRACE(row.spelling + ", run as " + account.spelling);
      // Each row's home and project of the account's own; the marker lies in the home, which the
      // account may write.
      const std::string home_name = "home" + std::to_string(made_homes++);
      const fs::path home = base / home_name;
      const fs::path app = home / "app";
      fs::create_directories(app);
      std::ofstream(home / ".npmrc") << "offline=true\nupdate-notifier=false\nfund=false\naudit=false\n";
      std::ofstream(app / "package.json") << manifest_with(build);
      for (const fs::path& mine : {home, home / ".npmrc", app, app / "package.json"})
        ASSERT_EQ(::chown(mine.c_str(), account.uid, account.uid), 0) << mine;
      const auto made = row.make(app, account.uid);
      if (!made) {
        left_out.push_back(row.spelling + ": " + made.error());
        continue;
      }
      const fs::path seen_app = seen / home_name / "app";
      const NamedCause cause{{(seen_app / *made).string()}, other->name, seen_app.string(), {}};
      const std::string got = test::as_account(
          account.uid, account.uid, test::Seen::kOnTheHost,
          [&] {
            return output_of((seen / "step_once").string(), {seen_app.string(), kNpmBuild.dump(), "2"},
                             {"PATH=/usr/bin:/bin", "HOME=" + (seen / home_name).string(), "LANG=C.UTF-8",
                              "ASAN_OPTIONS=detect_leaks=0"});
          },
          base);
      if (got.starts_with(test::kCannotBecome)) {
        left_out.push_back(row.spelling + ": " + got);
        continue;
      }
      std::istringstream lines(got);
      std::string line;
      for (const char* press : {"the first press", "the second press"}) {
        SCOPED_TRACE(press);
        if (!std::getline(lines, line)) {
          ADD_FAILURE() << "no answer: " << got;
          break;
        }
        if (!line.starts_with("refused: ")) {
          ADD_FAILURE() << "ran: " << line;
          continue;
        }
        EXPECT_TRUE(names_cause(line, cause)) << line;
      }
      EXPECT_FALSE(fs::exists(home / "outside-ran"));
    }
  }
  if (left_out.empty()) return;
  std::string why;
  for (const std::string& row : left_out) why += "\n  " + row;
  std::cout << "rows not made:" << why << "\n";
  if (!HasFailure()) GTEST_SKIP() << "rows not made:" << why;
}

}  // namespace
}  // namespace kovra::runtime::runs
