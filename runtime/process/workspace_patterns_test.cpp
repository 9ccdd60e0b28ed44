/*
 * Checks three steps on workspace patterns: reading them from package.json, reading them from
 * pnpm's YAML, and matching one against a folder given as its path parts. The two reading tests
 * turn each result back into text through texts(), so one comparison covers the order, the
 * negation and the expanded braces. The matching test takes its patterns from the npm reader, so
 * it relies on that reader keeping them as written.
 */
#include "runtime/process/workspace_patterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::runtime::process {
namespace {

// Each pattern as "!a/b" text, for comparing whole lists.
std::vector<std::string> texts(const std::vector<WorkspacePattern>& patterns) {
  // Order is kept, since the tests compare whole lists.
  std::vector<std::string> out;
  for (const WorkspacePattern& pattern : patterns) {
    std::string text = pattern.negated ? "!" : "";
    // No slash goes before the first part, also when only "!" stands there: a negated packages,
    // old gives "!packages/old", not "!/packages/old".
    for (const std::string& part : pattern.parts) text += (text.empty() || text == "!" ? "" : "/") + part;
    out.push_back(text);
  }
  return out;
}

// npm and yarn take a list, or an object with a "packages" list; braces give one pattern per
// choice; a pattern that could leave the project names no member of it.
TEST(WorkspacePatterns, PackageJsonWorkspacesInEveryFormTheManagersAccept) {
  struct Case {
    const char* manifest;
    std::vector<std::string> patterns;
  };
  // A nested choice expands in written order, so tools/{a,{b,c}}/x gives a, b, c. A refused entry,
  // such as the number 7, drops out alone and leaves "ok" standing.
  const std::vector<Case> cases = {
      {R"({"workspaces": ["packages/*", "./apps/web/", "!packages/old"]})",
       {"packages/*", "apps/web", "!packages/old"}},
      {R"({"workspaces": {"packages": ["libs/**"], "nohoist": ["**/x"]}})", {"libs/**"}},
      {R"({"workspaces": ["apps/{web,api}", "tools/{a,{b,c}}/x"]})",
       {"apps/web", "apps/api", "tools/a/x", "tools/b/x", "tools/c/x"}},
      {R"({"workspaces": ["../outside", "/abs", "a/../../b", ".", 7, "ok"]})", {"ok"}},
      {R"({"workspaces": "packages/*"})", {}},
      {R"({"name": "no workspaces"})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts(npm_workspace_patterns(core::Json::parse(c.manifest))), c.patterns) << c.manifest;
  }
}

// pnpm's file: a block list or a flow list, quoted or not, with comments, ended by the next key.
TEST(WorkspacePatterns, PnpmWorkspaceYamlListsInBlockAndFlowForm) {
  struct Case {
    const char* yaml;
    std::vector<std::string> patterns;
  };
  // The item below "catalog:" must not appear: a new key at the left edge ends the list, while "-
  // tools/a" at that same edge still belongs to it.
  const std::vector<Case> cases = {
      {"packages:\n  - 'packages/*'\n  - \"apps/**\"  # the apps\n  # - skipped\n  - '!**/test/**'\n"
       "catalog:\n  - not/a/member\n",
       {"packages/*", "apps/**", "!**/test/**"}},
      {"packages:\n- tools/a\n- tools/b\n", {"tools/a", "tools/b"}},
      {"onlyBuiltDependencies: [x]\npackages: ['a/*', \"b\",\n  c/d ]\n", {"a/*", "b", "c/d"}},
      {"packages:\r\n  - web\r\n", {"web"}},
      {"# none\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(pnpm_workspace_patterns(c.yaml)), c.patterns) << c.yaml;
}

TEST(WorkspacePatterns, APatternMatchesFoldersAsTheManagersGlobsDo) {
  struct Case {
    const char* pattern;
    std::vector<std::string> folder;
    bool matches;
  };
  // at(0) throws when the reader drops the pattern, so a refused pattern cannot pass for one that
  // does not match.
  const auto pattern_of = [](const char* text) {
    return npm_workspace_patterns(core::Json{{"workspaces", {text}}}).at(0);
  };
  const std::vector<Case> cases = {
      {"packages/*", {"packages", "web"}, true},       {"packages/*", {"packages"}, false},
      {"packages/*", {"packages", "web", "x"}, false}, {"packages/*", {"packages", ".hidden"}, false},
      {"packages/.*", {"packages", ".hidden"}, true},  {"packages/w?b", {"packages", "web"}, true},
      {"packages/[a-c]*", {"packages", "bee"}, true},  {"packages/[!a-c]*", {"packages", "bee"}, false},
      {"packages/*-ui", {"packages", "web-ui"}, true}, {"packages/*-ui", {"packages", "web-api"}, false},
      {"**/test/**", {"packages", "test", "x"}, true}, {"**/test/**", {"test"}, true},
      {"**/test/**", {"packages", "tests"}, false},    {"libs/**", {"libs"}, true},
      {"libs/**", {"libs", "a", "b"}, true},           {"libs/**", {"libs", ".git", "b"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workspace_pattern_matches(pattern_of(c.pattern), c.folder), c.matches) << c.pattern;
  }
}

}  // namespace
}  // namespace kovra::runtime::process
