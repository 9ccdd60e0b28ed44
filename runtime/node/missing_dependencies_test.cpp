/*
 * Checks how program names are read out of shell text, and how a manifest is measured against a
 * project folder and a machine. The first test runs a table of scripts through script_programs.
 * The second builds the project and the machine as temporary folders, points PATH at the machine's
 * folder, and passes a manifest parsed in the test, so the package.json on disk can stay an empty
 * object.
 */
#include "runtime/node/missing_dependencies.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using core::Json;

// In the "env" case the options, the assignments and the quoted value "a b" are all passed over
// before "uvu" is taken. In the "nice" case the option's own argument 5 is passed over too, which
// leaves "esbuild".
TEST(ScriptPrograms, TheFirstPlainWordOfEachCommandAsTheShellStartsIt) {
  const struct {
    const char* script;
    // An empty list means that no command of the script starts with a plain name.
    std::vector<std::string> programs;
  } cases[] = {
      {"node bin", {"node"}},
      {"pnpm lint && vitest run --coverage", {"pnpm", "vitest"}},
      {"unbuild", {"unbuild"}},
      {"NODE_ENV=production rollup -c", {"rollup"}},
      {"env NODE_ENV=test -i FOO=\"a b\" uvu -r esm test", {"uvu"}},
      {"cd site && npm run build; npm run copy", {"npm"}},
      {"./scripts/build.sh; tsc -p .", {"tsc"}},
      {"echo 'a && b; c' | grep x", {"grep"}},
      {"tsc 2>&1 | tee log &> /dev/null", {"tsc", "tee"}},
      {"(cd a; make) || true", {"make"}},
      {"$TOOL build && \"quoted\" x && `which tsc` && b\\uild", {}},
      {"if [ -f x ]; then unbuild; else exit 1; fi", {"unbuild"}},
      {"npm run a & npm run b & wait", {"npm"}},
      {"# builds the bundle\nbundt \\\n  --minify", {"bundt"}},
      {"for f in a b; do prettier $f; done", {"prettier"}},
      {"exec nice -n 5 esbuild src/index.ts", {"esbuild"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(script_programs(c.script), c.programs) << c.script;
}

// A fresh clone: package.json names packages and calls programs, node_modules holds some of them.
// What it lacks is told; a package linked in (a workspace member, pnpm's store) is held; a program of
// node_modules/.bin or of this machine's PATH is held, one only the project's .bin holds without its
// execute bit is not.
TEST(MissingNodeDependencies, WhatNodeModulesAndTheMachineLack) {
  fixture::Folder machine;
  machine.tool("bin/node");
  fixture::ScopedEnv path{"PATH", machine.file("bin")};
  fixture::ScopedEnv cargo{"CARGO_HOME", std::nullopt};
  fixture::ScopedEnv home{"HOME", std::nullopt};

  fixture::Folder dir;
  dir.write("package.json", "{}\n");
  dir.write("node_modules/held/package.json", "{}");
  dir.write("node_modules/@scope/held/package.json", "{}");
  // The folder exists but has no package.json, so it has to count as missing.
  dir.write("node_modules/no-manifest/index.js", "");
  dir.write("packages/member/package.json", "{}");
  // The link text is resolved from node_modules, the folder that holds the link, so
  // "../packages/member" leads to the member written above.
  std::filesystem::create_directory_symlink("../packages/member", dir.file("node_modules/member"));
  dir.tool("node_modules/.bin/own-tool");
  dir.write("node_modules/.bin/not-runnable", "#!/bin/sh\n");
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project) << project.error();

  // Peer and optional dependencies are there to be ignored, and so are "lint" and "dev", which no
  // step runs: "pnpm lint" must report pnpm without following the script it names.
  const Json package = Json::parse(R"({
    "dependencies": {"held": "1", "@scope/held": "1", "member": "*", "absent": "^2", "@scope/gone": "1"},
    "devDependencies": {"no-manifest": "1", "../escape": "1"},
    "peerDependencies": {"peer-only": "1"},
    "optionalDependencies": {"optional-only": "1"},
    "scripts": {
      "build": "own-tool && not-runnable && kovra-absent-tool",
      "pretest": "node check.js",
      "test": "pnpm lint",
      "lint": "never-run-for-a-step",
      "dev": "vite"
    }
  })");
  const Json missing = missing_node_dependencies(*project, package);
  // Byte order puts "." before "@" and "@" before the letters, which is why "../escape" comes
  // first.
  EXPECT_EQ(missing["missing_packages"], Json({"../escape", "@scope/gone", "absent", "no-manifest"}));
  // The order is that of kStepScripts, then of the commands within a script. "pretest" adds
  // nothing because node is on the PATH set above.
  EXPECT_EQ(missing["missing_programs"], Json::parse(R"([
    {"program": "not-runnable", "script": "build"},
    {"program": "kovra-absent-tool", "script": "build"},
    {"program": "pnpm", "script": "test"}
  ])"));

  // A manifest without any dependency object still yields both keys, as empty lists.
  const Json nothing = missing_node_dependencies(*project, Json::parse(R"({"scripts": {}})"));
  EXPECT_EQ(nothing, Json::parse(R"({"missing_packages": [], "missing_programs": []})"));
}

}  // namespace
}  // namespace kovra::runtime
