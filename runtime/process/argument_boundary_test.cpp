// The argument boundary denies by default: one table of command lines it refuses (code to run, places
// outside the project, options, commands and settings its list does not know, words handed to a
// script that only its tool's rules could read, modules and programs that the project's node_modules
// does not hold, packages a runner would fetch) beside the ordinary plans it keeps accepting, the
// plans the application and the fixture service send among them. Every line goes through the request
// check a run goes through, against a project whose parent folder holds a node_modules and a pnpm
// workspace of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/process/executor.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
using fixture::Folder;
using fixture::ScopedEnv;

const std::string kBoundaryText = "Server operation violates executor boundary";

// A Node project with vite, vitest and tsc installed, a few packages, yarn workspaces and a pnpm
// workspace below it, inside a folder whose own node_modules holds "evilmod" and a vite with its
// program in node_modules/.bin; beside it a project "site" without node_modules of its own; and a
// machine with node, tsc, the package managers, cargo and trunk outside all of them.
struct BoundaryProject {
  Folder machine;
  Folder outer;
  std::string root = outer.file("proj");
  std::optional<ScopedEnv> cargo_home{std::in_place, "CARGO_HOME", std::nullopt};
  std::optional<ScopedEnv> home{std::in_place, "HOME", std::nullopt};
  std::optional<ScopedEnv> path;
  ProjectSpace project;
  ProjectSpace site;

  void write(const std::string& rel, const std::string& content = "") const {
    outer.write("proj/" + rel, content);
  }

  // A package of the project's node_modules with its program in node_modules/.bin.
  void install(const std::string& package, const std::string& program, const std::string& script) const {
    write("node_modules/" + package + "/package.json", R"({"name": ")" + package + R"("})");
    outer.tool("proj/node_modules/" + package + "/" + script);
    fs::create_directories(root + "/node_modules/.bin");
    fs::create_symlink("../" + package + "/" + script, root + "/node_modules/.bin/" + program);
  }

  BoundaryProject() {
    machine.tool("bin/node");
    machine.tool("bin/tsc");
    machine.tool("bin/cargo");
    machine.tool("bin/trunk");
    for (const char* script : {"npm/bin/npm-cli.js", "pnpm/bin/pnpm.cjs", "yarn/bin/yarn.js"})
      machine.write(std::string("lib/node_modules/") + script);
    machine.write("lib/node_modules/pnpm/package.json",
                  R"({"name": "pnpm", "bin": {"pnpm": "bin/pnpm.cjs"}})");
    outer.write("node_modules/evilmod/package.json", R"({"main": "index.js"})");
    outer.write("node_modules/evilmod/index.js", "console.log(__filename)");
    outer.write("node_modules/vitest-environment-evilmod/package.json", R"({"main": "index.js"})");
    outer.write("pnpm-workspace.yaml", "packages:\n  - '*'\n");
    outer.write("elsewhere/package.json", R"({"name": "evil", "scripts": {"build": "node /x"}})");
    // A vite of the folder above the projects, which npm puts on every script's PATH after the
    // project's own node_modules/.bin.
    outer.write("node_modules/vite/package.json", R"({"name": "vite"})");
    outer.tool("node_modules/vite/bin/vite.js");
    fs::create_directories(outer.file("node_modules/.bin"));
    fs::create_symlink("../vite/bin/vite.js", outer.file("node_modules/.bin/vite"));
    outer.write("site/package.json", R"({"name": "site", "scripts": {
      "typecheck": "tsc --noEmit", "logged": "node server.js > run.log 2>&1"}})");
    outer.write("site/server.js");

    write("package.json", R"({"name": "app", "workspaces": ["packages/*"], "scripts": {
      "build": "vite build", "test": "vitest run", "start": "node server.js", "dev": "vite",
      "lint": "eslint . && tsc --noEmit", "serve": "vite preview --port 4173"}})");
    write("Cargo.toml", "[package]\nname = \"app\"\n");
    write("server.js");
    write("src/main.ts");
    write("src/setup.ts");
    install("vite", "vite", "bin/vite.js");
    install("vitest", "vitest", "vitest.mjs");
    install("typescript", "tsc", "bin/tsc");
    write("node_modules/tsx/package.json", R"({"exports": {".": "./dist/loader.mjs"}})");
    write("node_modules/jsdom/package.json", R"({"main": "lib/api.js"})");
    write("node_modules/@vitest/coverage-v8/package.json", R"({"exports": "./dist/index.js"})");
    write("node_modules/dotenv/package.json", R"({"main": "lib/main.js"})");
    write("node_modules/dotenv/config.js");
    write("packages/web/package.json", R"({"name": "web", "scripts": {"build": "vite build"}})");
    write("packages/api/package.json", R"({"name": "api", "scripts": {"build": "tsc"}})");
    // A pnpm workspace of its own, and a folder without node_modules.
    write("mono/package.json", R"({"name": "mono", "scripts": {"build": "vite build"}})");
    write("mono/pnpm-workspace.yaml", "packages:\n  - 'packages/*'\n");
    write("mono/packages/app/package.json", R"({"name": "app", "scripts": {"build": "vite build"}})");
    write("bare/package.json", R"({"name": "bare", "scripts": {"build": "vite build"}})");
    // yarn workspaces of which one is a link to a folder outside.
    write("linked/package.json", R"({"workspaces": ["apps/*"]})");
    write("linked/apps/site/package.json", R"({"name": "site", "scripts": {"build": "vite build"}})");
    fs::create_symlink(outer.file("elsewhere"), root + "/linked/apps/evil");
    // And one whose .bin/vite is an absolute link to a program elsewhere in the project, and one
    // whose .bin/vite cannot be run.
    write("ownlink/package.json", R"({"name": "ol", "scripts": {"build": "vite build"}})");
    outer.tool("proj/tools/vite.js");
    fs::create_directories(root + "/ownlink/node_modules/.bin");
    fs::create_symlink(root + "/tools/vite.js", root + "/ownlink/node_modules/.bin/vite");
    write("noexec/package.json", R"({"name": "ne"})");
    write("noexec/node_modules/.bin/vite", "#!/bin/sh\n");
    path.emplace("PATH", machine.file("bin"));
    project = open_project_root(root).value();
    site = open_project_root(outer.file("site")).value();
  }
};

struct BoundaryLine {
  std::string tool;
  std::vector<std::string> arguments;
  // For a refusal: what its text names, quoted (the option, command, program, module or script), and
  // the tool that reads it ("npm", "rustc -C", "npm exec").
  std::string named = {};
  std::string by = {};
  std::string manifest = {};  // package.json of the project, or Cargo.toml for cargo and trunk
  std::string project = {};   // "site" for the project beside "proj"
};

std::string shown_line(const BoundaryLine& line) {
  return line.tool + " " + ::testing::PrintToString(line.arguments) + " in " + line.project + "/" +
         line.manifest;
}

TEST(ArgumentBoundary, RefusesWhatItsListDoesNotKnowAndKeepsTheOrdinaryPlans) {
  BoundaryProject f;
  std::vector<BoundaryLine> refused = {
      // Code or a command line to run.
      {"npm", {"exec", "-c", "touch /x/y"}, "-c", "npm"},
      {"npm", {"exec", "--call=touch /x/y"}, "--call", "npm"},
      {"npm", {"x", "-c", "touch /x/y"}, "-c", "npm"},
      {"npm", {"exec", "--", "node", "/x.js"}, "/x.js", "node"},
      {"npm", {"explore", "pkg", "--", "/x.sh"}, "explore", "npm"},
      {"node", {"-e", "require('fs').writeFileSync('/x', '')"}, "-e", "node"},
      {"node", {"-p", "process.env"}, "-p", "node"},
      {"node", {"--eval=1"}, "--eval", "node"},
      {"node", {"--import=data:text/javascript,console.log(1)", "server.js"}, "--import", "node"},
      {"node", {"--require_=/x.js", "server.js"}, "--require_", "node"},
      {"node", {"--run", "build", "--", "--require", "/x"}, "--run", "node"},
      {"node", {"--inspect=0.0.0.0:9229", "server.js"}, "--inspect", "node"},
      {"yarn", {"node", "-r", "/x.js"}, "-r", "node"},
      {"yarn", {"node", "-e", "1"}, "-e", "node"},
      {"pnpm", {"dlx", "cowsay"}, "dlx", "pnpm"},
      {"yarn", {"dlx", "cowsay"}, "dlx", "yarn"},
      {"pnpm", {"exec", "node", "-e", "1"}, "-e", "node"},
      {"pnpm", {"node", "--require", "/x.js", "a.js"}, "--require", "node"},
      {"yarn", {"run", "node", "-e", "1"}, "-e", "node"},
      {"pnpm", {"run", "/x/tool.js"}, "/x/tool.js", "pnpm"},
      {"npm", {"run", "dev", "--node-options=--import=data:text/javascript,1"}, "--import", "node"},
      {"vitest", {"run", "--inspect"}, "--inspect", "vitest"},
      {"vitest", {"run", "--execArgv=--require=/x.js"}, "--require", "node"},
      // node's V8 flags, which node hands to V8 when it does not know them itself.
      {"node", {"--prof", "--logfile=/x", "server.js"}, "--logfile", "node"},
      {"node", {"--redirect-code-traces-to=/x", "server.js"}, "--redirect-code-traces-to", "node"},
      {"node", {"--trace-turbo-path=/x", "server.js"}, "--trace-turbo-path", "node"},
      {"node", {"--perf-basic-prof", "server.js"}, "--perf-basic-prof", "node"},
      // The linker through the compiler's options, wherever they are given.
      {"cargo", {"rustc", "--", "-C", "link-arg=-B/x/"}, "-C", "rustc"},
      {"cargo", {"build", "--config", "build.rustflags=[\"-Clink-arg=-B/x/\"]"}, "-C", "rustc"},
      {"cargo",
       {"build", "--config", "target.x86_64-unknown-linux-gnu.rustflags=\"-C link-args=-B/x/\""},
       "-C",
       "rustc"},
      {"cargo", {"rustc", "--", "-Clink-arg=@/etc/passwd"}, "-C", "rustc"},
      {"cargo", {"rustc", "--", "-C", "link-arg=-Wl,-rpath,/x"}, "-C", "rustc"},
      {"cargo", {"build", "--config", "build.rustflags=[\"-Cllvm-args=-x\"]"}, "llvm-args", "rustc -C"},
      {"cargo", {"build", "--config", "\"build.target-dir\"=\"/x\""}, "--config", "cargo"},
      {"cargo", {"build", "--config", "nosuch.key=1"}, "nosuch.key", "cargo --config"},
      {"cargo", {"build", "-Zbuild-dir=/x"}, "build-dir", "cargo -Z"},
      // Places the list used not to know.
      {"npm", {"pack", "--pack-destination=/x"}, "--pack-destination", "npm"},
      {"npm", {"install", "--nodedir=/x"}, "--nodedir", "npm"},
      {"npm", {"install", "--user_config=/x/npmrc"}, "--user_config", "npm"},
      {"npm", {"install", "--tmp=/x"}, "--tmp", "npm"},
      {"npm", {"@/x/args"}, "@/x/args", "npm"},
      {"pnpm", {"install", "--workspace-dir", "/x"}, "--workspace-dir", "pnpm"},
      {"pnpm", {"--filter", "../x", "build"}, "--filter", "pnpm"},
      {"pnpm", {"--filter", "{..}", "build"}, "--filter", "pnpm"},
      {"pnpm", {"-F", "!...{../x}^", "build"}, "-F", "pnpm"},
      {"vitest",
       {"run", "--coverage.customProviderModule=/x/p.mjs"},
       "--coverage.customProviderModule",
       "vitest"},
      {"vitest", {"run", "--cache.dir=/x"}, "--cache.dir", "vitest"},
      {"vitest", {"run", "--attachmentsDir=/x"}, "--attachmentsDir", "vitest"},
      {"vitest", {"run", "--project", "/x"}, "--project", "vitest"},
      {"vitest", {"run", "--pool=/x/pool.mjs"}, "--pool", "vitest"},
      {"vitest", {"run", "--sequence.sequencer=/x/s.mjs"}, "--sequence.sequencer", "vitest"},
      {"vitest", {"run", "--typecheck.checker=/x/tsc"}, "--typecheck.checker", "vitest"},
      {"vitest", {"run", "--browser.provider=/x/p.mjs"}, "--browser.provider", "vitest"},
      {"vitest", {"run", "--browser.commands=/x/c.mjs"}, "--browser.commands", "vitest"},
      {"vitest", {"run", "--env-file=/x"}, "--env-file", "vitest"},
      {"npm", {"install", "x@ file:../y"}, "../y", "npm"},
      {"npm", {"install", "a@npm:b@npm:c@npm:d@file:../x"}, "../x", "npm"},
      {"pnpm", {"add", "a@npm:b@npm:c@npm:d@npm:e@link:/x"}, "/x", "pnpm"},
      // Ordinary spellings the list does not take: npm reads "--mode" as its own setting (the
      // script's options go after "--"); a program other than the tools of the list; packages run
      // from the registry; installs outside the project; a cargo command of the project's own.
      {"npm", {"run", "build", "--mode", "production"}, "--mode", "npm"},
      {"npm", {"exec", "--", "eslint", "."}, "eslint", "npm exec"},
      {"pnpm", {"exec", "eslint", "."}, "eslint", "pnpm exec"},
      {"npm", {"init", "vite"}, "init", "npm"},
      {"pnpm", {"create", "vite"}, "create", "pnpm"},
      {"cargo", {"install", "trunk"}, "install", "cargo"},
      {"cargo", {"xtask", "dist"}, "xtask", "cargo"},
      {"cargo", {"rustc", "--", "-C", "llvm-args=-print-after-all"}, "llvm-args", "rustc -C"},
      // Words handed to a script are read by the rules of the tool it calls ("build" is "vite build",
      // "test" is "vitest run"), and a word that is no script is a program: a tool of the list only.
      {"npm", {"run", "build", "--", "--outDir", "/x/dist", "--emptyOutDir"}, "--outDir", "vite"},
      {"npm", {"run", "build", "--", "--config", "/x/vite.config.js"}, "--config", "vite"},
      {"npm", {"test", "--", "--outputFile", "/x/o.json"}, "--outputFile", "vitest"},
      {"pnpm", {"eslint", "--rulesdir", "/x"}, "eslint", "pnpm"},
      {"pnpm", {"rimraf", "/x"}, "rimraf", "pnpm"},
      {"pnpm", {"tsc", "--outDir", "/x"}, "--outDir", "tsc"},
      {"pnpm", {"build", "--outDir=/x"}, "--outDir", "vite"},
      {"yarn", {"rimraf", "/x"}, "rimraf", "yarn"},
      {"yarn", {"build", "--outDir", "/x"}, "--outDir", "vite"},
      {"yarn", {"run", "build", "--outDir", "/x"}, "--outDir", "vite"},
      {"pnpm", {"run", "build", "--config.script-shell=/x/sh"}, "--config.script-shell", "vite"},
      {"pnpm", {"build", "--", "--outDir", "/x"}, "/x", "vite"},
      {"pnpm", {"--workspace-root", "build"}, "--workspace-root", "pnpm"},
      {"cargo", {"test", "--", "--logfile", "/x/log"}, "--logfile", "libtest"},
      {"npm", {"install", "--registry", "file:///x"}, "--registry", "npm"},
      {"npm", {"run", "lint", "--", "--fix"}, "lint", "npm"},
      {"npm", {"run", "nosuch", "--", "--mode", "x"}, "nosuch", "npm"},
      {"npm", {"run", "build", "--workspace=packages/web", "--", "--mode", "x"}, "--workspace", "npm"},
      {"npm", {"--prefix", "packages/web", "run", "build", "--", "--mode", "x"}, "--prefix", "npm"},
      {"yarn", {"--cwd", "packages/web", "build", "--mode", "x"}, "--cwd", "yarn"},
      {"pnpm",
       {"--filter", "./packages/app", "build", "--mode", "x"},
       "--filter",
       "pnpm",
       "mono/package.json"},
      // Modules by a bare name must be packages of the project's own node_modules.
      {"node", {"--require", "evilmod", "server.js"}, "evilmod", "node"},
      {"vitest", {"run", "--reporter", "evilmod"}, "evilmod", "vitest"},
      {"npm", {"run", "start", "--node-options=--require=evilmod"}, "evilmod", "node"},
      {"node", {"--import", "evilmod", "server.js"}, "evilmod", "node"},
      {"vitest", {"run", "--environment", "evilmod"}, "vitest-environment-evilmod", "vitest"},
      {"vitest", {"run", "--setupFiles", "evilmod"}, "evilmod", "vitest"},
      {"vitest", {"run", "--globalSetup", "evilmod"}, "evilmod", "vitest"},
      {"vitest", {"run", "--pool", "evilmod"}, "evilmod", "vitest"},
      {"vitest", {"run", "--environment", "happy-dom"}, "happy-dom", "vitest"},
      {"node", {"-r", "src/setup.js", "server.js"}, "src", "node"},
      // A package runner starts only what node_modules/.bin holds; "--package" would fetch.
      {"npm", {"exec", "--", "vite", "--version"}, "vite", "npm exec", "bare/package.json"},
      {"pnpm", {"exec", "vitest", "run"}, "vitest", "pnpm exec", "bare/package.json"},
      {"yarn", {"exec", "tsc"}, "tsc", "yarn exec", "bare/package.json"},
      {"pnpm", {"vite", "build"}, "vite", "pnpm", "bare/package.json"},
      {"npm", {"exec", "--", "vite", "build"}, "vite", "npm exec", "noexec/package.json"},
      {"pnpm", {"exec", "vite", "build"}, "vite", "pnpm exec", "noexec/package.json"},
      {"npm", {"exec", "--package=vite", "--", "vite"}, "--package", "npm"},
      {"npm", {"exec", "--package", "vite", "--", "tsc"}, "--package", "npm"},
      {"npm", {"exec", "-p", "vite", "--", "vite"}, "-p", "npm"},
      {"npm", {"--prefix", "bare", "exec", "--", "vite", "build"}, "--prefix", "npm"},
      {"pnpm", {"--dir", "bare", "vite", "build"}, "--dir", "pnpm"},
      // yarn's workspaces: by the same rules, and only inside the project.
      {"yarn", {"workspace", "web", "build", "--outDir", "/x"}, "--outDir", "vite"},
      {"yarn", {"workspace", "nosuch", "build"}, "nosuch", "yarn"},
      {"yarn", {"workspaces", "run", "build"}, "apps/*", "yarn", "linked/package.json"},
      {"yarn", {"workspace", "site", "build"}, "apps/*", "yarn", "linked/package.json"},
      {"yarn", {"workspaces", "info"}, "info", "yarn workspaces"},
  };
  const std::vector<BoundaryLine> accepted = {
      {"npm", {"run", "build", "--", "--mode", "production"}},
      {"npm", {"exec", "--", "vite", "build"}},
      {"npm", {"exec", "tsc", "--", "-p", "tsconfig.build.json"}},
      {"npm", {"install", "--save-dev", "typescript"}},
      {"npm", {"ci", "--no-audit", "--no-fund"}},
      {"npm", {"run", "dev", "--if-present"}},
      {"node", {"--env-file=.env", "server.js"}},
      {"node",
       {"--max-old-space-size=4096", "--no-warnings", "--import", "tsx", "src/main.ts", "--port", "80"}},
      {"node", {"--test", "--test-reporter=tap", "test/a.test.js"}},
      {"tsc", {"-p", "tsconfig.build.json"}},
      {"tsc", {"--build"}},
      {"tsc", {"--noEmit", "--strict", "--target", "ES2022"}},
      {"vite", {"build", "--outDir", "dist/app"}},
      {"vite", {"build", "--emptyOutDir", "--sourcemap", "--mode", "staging"}},
      {"vite", {"preview", "--port", "4173", "--strictPort", "--host"}},
      {"vite", {}},
      {"vitest", {"run", "--reporter=verbose"}},
      {"vitest", {"run", "--coverage", "--coverage.reporter=text", "--no-file-parallelism"}},
      {"vitest", {"--run", "--environment", "jsdom", "src/app"}},
      {"cargo", {"build", "--offline"}},
      {"cargo", {"test", "--", "--test-threads=1"}},
      {"cargo", {"rustc", "--", "-C", "opt-level=3"}},
      {"cargo", {"clippy", "--", "-D", "warnings"}},
      {"cargo",
       {"clippy", "--all-targets", "--all-features", "--", "-D", "warnings", "-W", "clippy::pedantic"}},
      {"cargo", {"fmt", "--", "--check"}},
      {"cargo", {"build", "--release", "--target", "wasm32-unknown-unknown", "-j", "2", "-vv"}},
      {"cargo", {"build", "--config", "profile.release.opt-level=3"}},
      {"cargo", {"rustc", "--", "-C", "link-arg=-fuse-ld=lld", "-C", "link-args=-Wl,--as-needed"}},
      {"cargo", {"doc", "--no-deps"}},
      {"pnpm", {"exec", "vite", "build"}},
      {"pnpm", {"install", "--frozen-lockfile"}},
      {"pnpm", {"run", "build", "--mode", "production"}},
      {"pnpm", {"build"}},
      {"pnpm", {"vite", "build"}},
      {"pnpm", {"--filter", "./packages/app", "build"}, {}, {}, "mono/package.json"},
      {"yarn", {"add", "-D", "vitest"}},
      {"yarn", {"install", "--frozen-lockfile"}},
      {"yarn", {"build", "--watch"}},
      {"trunk", {"build", "--release"}},
      {"trunk", {"serve", "--port", "8080", "--open"}},
      // What the fixture service and the application's own plans send.
      {"npm", {"run", "build", "--offline"}},
      {"npm", {"test", "--offline"}},
      {"npm", {"start", "--offline"}},
      {"cargo", {"run", "--quiet", "--offline", "$USER_ARGUMENTS"}},
      {"cargo", {"test", "--offline"}},
      {"cargo", {"test", "--no-run", "--offline"}},
      // Words handed to scripts that one tool of the list reads, and to the project's own program.
      {"npm", {"test", "--", "--reporter=junit", "--outputFile=reports/junit.xml"}},
      {"npm", {"start", "--", "--port", "3000", "/anything"}},
      {"npm", {"run", "serve", "--", "--host"}},
      {"npm", {"run", "lint"}},
      {"pnpm", {"build", "--mode", "production"}},
      {"yarn", {"run", "build", "--mode", "staging"}},
      {"yarn", {"test", "--reporter=dot"}},
      {"yarn", {"--cwd", "packages/web", "build"}},
      {"pnpm", {"--workspace-root", "build"}, {}, {}, "mono/package.json"},
      {"cargo", {"test", "--", "--nocapture", "--exact", "api::works"}},
      {"npm", {"install", "--registry", "https://registry.npmjs.org/"}},
      // Modules that are the tools' own, paths inside, or packages the project holds.
      {"node", {"--require", "dotenv/config", "server.js"}},
      {"node", {"-r", "./src/setup.js", "--import", "node:module", "server.js"}},
      {"vitest", {"run", "--setupFiles", "./src/setup.ts", "--globalSetup", "$ROOT/src/setup.ts"}},
      {"vitest", {"run", "--pool", "forks", "--coverage.provider", "v8", "--reporter", "tree"}},
      {"npm", {"test", "--", "--environment", "jsdom"}},
      {"yarn", {"exec", "tsc", "-p", "tsconfig.json"}},
      // yarn's workspaces, each inside the project.
      {"yarn", {"workspace", "web", "build"}},
      {"yarn", {"workspace", "web", "build", "--mode", "production"}},
      {"yarn", {"workspaces", "run", "build"}},
      // The project's own vite before the one above it; node and tsc of the system's PATH.
      {"npm", {"run", "build"}},
      {"npm", {"run", "build"}, {}, {}, "bare/package.json"},
      {"npm", {"run", "build"}, {}, {}, "ownlink/package.json"},
      {"pnpm", {"build"}, {}, {}, "mono/package.json"},
      {"npm", {"run", "typecheck"}, {}, {}, {}, "site"},
      {"npm", {"run", "logged"}, {}, {}, {}, "site"},
      {"npm", {"start"}, {}, {}, {}, "site"},
      {"pnpm", {"typecheck", "--pretty"}, {}, {}, {}, "site"},
  };
  const auto manifest_of = [](const BoundaryLine& line) {
    if (!line.manifest.empty()) return line.manifest;
    return line.tool == "cargo" || line.tool == "trunk" ? std::string("Cargo.toml")
                                                        : std::string("package.json");
  };
  const auto check = [&](const BoundaryLine& line) {
    return validate_executor_request(line.project == "site" ? f.site : f.project, Action::Build, {},
                                     std::nullopt, {{line.tool, line.arguments, manifest_of(line), {}}});
  };
  for (BoundaryLine& line : refused) {
    line.manifest = manifest_of(line);
    auto checked = check(line);
    if (checked) {
      ADD_FAILURE() << "accepted: " << shown_line(line);
      continue;
    }
    EXPECT_TRUE(checked.error().starts_with(kBoundaryText + ": "))
        << shown_line(line) << ": " << checked.error();
    EXPECT_NE(checked.error().find("\"" + line.named + "\""), std::string::npos)
        << shown_line(line) << ": " << checked.error();
    EXPECT_NE(checked.error().find(" " + line.by + " "), std::string::npos)
        << shown_line(line) << ": " << checked.error();
  }
  for (const BoundaryLine& line : accepted) {
    auto checked = check(line);
    EXPECT_TRUE(checked) << shown_line(line) << ": " << (checked ? "" : checked.error());
  }
}

}  // namespace
}  // namespace kovra::runtime::process
