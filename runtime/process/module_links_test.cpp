#include "runtime/process/module_links.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/private_scratch_test.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;

// A project "proj" beside a folder "out" in a scratch folder of the tests' private folder. Files are
// given by path: a text, or after "->" a link to that text ("@OUT@" stands for the folder beside).
struct LinkedProject {
  test::PrivateScratch scratch;
  fs::path root = fs::canonical(scratch.path()) / "proj";
  fs::path out = fs::canonical(scratch.path()) / "out";

  explicit LinkedProject(const std::vector<std::pair<std::string, std::string>>& files) {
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

  // Each link leading out that the walk from `start` found, with where it leads.
  std::vector<std::pair<std::string, std::string>> outward(ModuleLinkMemory& memory,
                                                           const std::string& start = "") const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const OutwardLink& link : module_links(root, start, memory).outward)
      found.emplace_back(link.link, link.leads_to.lexically_normal().string());
    return found;
  }
};

using Files = std::vector<std::pair<std::string, std::string>>;
using Found = std::vector<std::pair<std::string, std::string>>;

// Every place of the project's own node_modules a step may follow a link from is read, at any depth
// and in every workspace member; each link is resolved as the system would, through the links on its
// way, so one that seems to stay inside but passes through a link out of the project is found too.
// Links that stay inside are followed on; links that lead nowhere are left to the tool.
TEST(ModuleLinks, EveryLinkLeadingOutIsFoundWhereverTheStepMayFollowIt) {
  struct Row {
    std::string spelling;
    Files files;
    std::string start;
    std::function<Found(const LinkedProject&)> expected;
  };
  const auto out = [](std::string link, std::string below) {
    return [link, below](const LinkedProject& p) { return Found{{link, (p.out / below).string()}}; };
  };
  const auto none = [](const LinkedProject&) { return Found{}; };
  const std::vector<Row> rows = {
      {"a package of a package's nested node_modules",
       {{"node_modules/x/package.json", "{}"}, {"node_modules/x/node_modules/y", "->@OUT@/y"}},
       "",
       out("node_modules/x/node_modules/y", "y")},
      {"a package of pnpm's store",
       {{"node_modules/.pnpm/a@1.0.0/node_modules/a", "->@OUT@/a"}},
       "",
       out("node_modules/.pnpm/a@1.0.0/node_modules/a", "a")},
      {"a package pnpm hoisted in its store",
       {{"node_modules/.pnpm/node_modules/h", "->@OUT@/h"}},
       "",
       out("node_modules/.pnpm/node_modules/h", "h")},
      {"a scoped package and a program",
       {{"node_modules/@s/p", "->@OUT@/p"}, {"node_modules/.bin/vite", "->@OUT@/vite.sh"}},
       "",
       [](const LinkedProject& p) {
         return Found{{"node_modules/.bin/vite", (p.out / "vite.sh").string()},
                      {"node_modules/@s/p", (p.out / "p").string()}};
       }},
      {"the node_modules itself", {{"node_modules", "->@OUT@/nm"}}, "", out("node_modules", "nm")},
      {"a program of an npm workspace member",
       {{"package.json", R"({"workspaces": ["packages/*", "!packages/old"]})"},
        {"packages/web/package.json", "{}"},
        {"packages/web/node_modules/.bin/vite", "->@OUT@/vite"},
        {"packages/old/package.json", "{}"},
        {"packages/old/node_modules/z", "->@OUT@/z"}},
       "",
       out("packages/web/node_modules/.bin/vite", "vite")},
      {"a package of a pnpm workspace member",
       {{"pnpm-workspace.yaml", "packages:\n  - 'apps/**'\n"},
        {"apps/group/api/package.json", "{}"},
        {"apps/group/api/node_modules/lib", "->@OUT@/lib"}},
       "",
       out("apps/group/api/node_modules/lib", "lib")},
      {"the node_modules of a folder on the way from the step's folder",
       {{"tools/node_modules/t", "->@OUT@/t"}, {"tools/cli/index.js", ""}},
       "tools/cli",
       out("tools/node_modules/t", "t")},
      {"a package linked inside the project, and its own node_modules",
       {{"node_modules/lib", "->../vendor/lib"}, {"vendor/lib/node_modules/dep", "->@OUT@/dep"}},
       "",
       out("vendor/lib/node_modules/dep", "dep")},
      {"a link inside whose way passes through a link out",
       {{"vendor", "->@OUT@/vendor"}, {"node_modules/lib", "->../vendor/lib"}},
       "",
       out("node_modules/lib", "vendor/lib")},
      {"a link that climbs out of the project",
       {{"node_modules/lib", "->../../out/lib"}},
       "",
       out("node_modules/lib", "lib")},
      {"links inside, to nowhere, and in a circle",
       {{"node_modules/a", "->b"},
        {"node_modules/b/package.json", "{}"},
        {"node_modules/gone", "->./nothing"},
        {"node_modules/loop", "->../node_modules/loop"},
        {"node_modules/.bin/tool", "->../b/tool.js"},
        {"src/link", "->@OUT@/not-followed"}},
       "",
       none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    LinkedProject project(row.files);
    ModuleLinkMemory memory;
    EXPECT_EQ(project.outward(memory, row.start), row.expected(project));
  }
}

// What the walk remembers (each folder by its identity and change time) never hides what changed
// since: a link added deep down, a link replaced in pnpm's store, a folder opened to others, a
// workspace file written in place, the node_modules replaced by a link. The trees are walked, left
// long enough for the memory to believe them, walked again, then changed.
TEST(ModuleLinks, WhatTheWalkRemembersNeverHidesAChangeMadeSince) {
  struct Row {
    std::string spelling;
    Files files;
    std::function<void(const LinkedProject&)> change;
    std::function<void(const LinkedProject&, const ModuleLinks&)> expect;
  };
  const auto outward = [](std::string link, std::string below) {
    return [link, below](const LinkedProject& p, const ModuleLinks& found) {
      ASSERT_EQ(found.outward.size(), 1u);
      EXPECT_EQ(found.outward[0].link, link);
      EXPECT_EQ(found.outward[0].leads_to.lexically_normal(), p.out / below);
    };
  };
  const std::vector<Row> rows = {
      {"a nested node_modules made in a package",
       {{"node_modules/x/package.json", "{}"}},
       [](const LinkedProject& p) { p.put("node_modules/x/node_modules/y", "->@OUT@/y"); },
       outward("node_modules/x/node_modules/y", "y")},
      {"a link of pnpm's store replaced",
       {{"node_modules/.pnpm/a@1/node_modules/b", "->../../b@1/node_modules/b"},
        {"node_modules/.pnpm/b@1/node_modules/b/package.json", "{}"}},
       [](const LinkedProject& p) {
         fs::remove(p.root / "node_modules/.pnpm/a@1/node_modules/b");
         p.put("node_modules/.pnpm/a@1/node_modules/b", "->@OUT@/b");
       },
       outward("node_modules/.pnpm/a@1/node_modules/b", "b")},
      {"a folder of the node_modules opened to everyone",
       {{"node_modules/.bin/tool", "->../b/tool.js"}, {"node_modules/b/tool.js", ""}},
       [](const LinkedProject& p) { fs::permissions(p.root / "node_modules/.bin", fs::perms::all); },
       [](const LinkedProject&, const ModuleLinks& found) {
         ASSERT_TRUE(found.open_folder.has_value());
         EXPECT_EQ(found.open_folder->folder, "node_modules/.bin");
         ASSERT_TRUE(found.open_folder->why.has_value());
         EXPECT_EQ(found.open_folder->why->who, platform::folders::OpenTo::kEveryone);
       }},
      {"a workspace file written in place",
       {{"pnpm-workspace.yaml", "packages:\n  - 'libs/*'\n"},
        {"apps/web/package.json", "{}"},
        {"apps/web/node_modules/z", "->@OUT@/z"}},
       [](const LinkedProject& p) {
         std::ofstream(p.root / "pnpm-workspace.yaml", std::ios::trunc) << "packages:\n  - 'apps/*'\n";
       },
       outward("apps/web/node_modules/z", "z")},
      {"the node_modules replaced by a link",
       {{"node_modules/a/package.json", "{}"}},
       [](const LinkedProject& p) {
         fs::rename(p.root / "node_modules", p.root / "moved");
         p.put("node_modules", "->@OUT@/nm");
       },
       outward("node_modules", "nm")},
  };
  std::vector<std::unique_ptr<LinkedProject>> projects;
  ModuleLinkMemory memory;
  for (const Row& row : rows) {
    projects.push_back(std::make_unique<LinkedProject>(row.files));
    EXPECT_TRUE(projects.back()->outward(memory).empty()) << row.spelling;
  }
  // A folder changed within two seconds of its reading is read again, not believed on its stamp.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (std::size_t n = 0; n < rows.size(); ++n) {
    SCOPED_TRACE(rows[n].spelling);
    const ModuleLinks before = module_links(projects[n]->root, "", memory);
    EXPECT_TRUE(before.outward.empty());
    EXPECT_FALSE(before.open_folder.has_value());
    rows[n].change(*projects[n]);
    rows[n].expect(*projects[n], module_links(projects[n]->root, "", memory));
  }
}

}  // namespace
}  // namespace kovra::runtime::process
