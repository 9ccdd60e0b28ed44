// The argument boundary denies by default: one table of command lines it refuses (code to run, places
// outside the project, options, commands and settings its list does not know) beside the ordinary
// plans it keeps accepting, the plans the application and the fixture service send among them.
#include <gtest/gtest.h>

#include "runtime/kinds/operation.hpp"

namespace kovra::runtime {
namespace {

const std::string kBoundaryText = "Server operation violates executor boundary";

struct BoundaryLine {
  std::string tool;
  std::vector<std::string> arguments;
  // For a refusal the list makes: the option, command, setting or program it names, and by whom
  // ("npm", "rustc -C", "npm exec"). Empty for a place that leads out, refused with the boundary's
  // text alone.
  std::string named = {};
  std::string by = {};
};

std::string boundary_manifest(const std::string& tool) {
  return tool == "cargo" || tool == "trunk" ? "Cargo.toml" : "package.json";
}

std::string shown_line(const BoundaryLine& line) {
  return line.tool + " " + ::testing::PrintToString(line.arguments);
}

TEST(ArgumentBoundary, RefusesWhatItsListDoesNotKnowAndKeepsTheOrdinaryPlans) {
  const BoundaryLine refused[] = {
      // Code or a command line to run.
      {"npm", {"exec", "-c", "touch /x/y"}, "-c", "npm"},
      {"npm", {"exec", "--call=touch /x/y"}, "--call", "npm"},
      {"npm", {"x", "-c", "touch /x/y"}, "-c", "npm"},
      {"npm", {"exec", "--", "node", "/x.js"}},
      {"npm", {"explore", "pkg", "--", "/x.sh"}, "explore", "npm"},
      {"node", {"-e", "require('fs').writeFileSync('/x', '')"}, "-e", "node"},
      {"node", {"-p", "process.env"}, "-p", "node"},
      {"node", {"--eval=1"}, "--eval", "node"},
      {"node", {"--import=data:text/javascript,console.log(1)", "server.js"}, "--import", "node"},
      {"node", {"--require_=/x.js", "server.js"}, "--require_", "node"},
      {"node", {"--run", "build", "--", "--require", "/x"}, "--run", "node"},
      {"node", {"--inspect=0.0.0.0:9229", "server.js"}, "--inspect", "node"},
      {"yarn", {"node", "-r", "/x.js"}},
      {"yarn", {"node", "-e", "1"}, "-e", "node"},
      {"pnpm", {"dlx", "cowsay"}, "dlx", "pnpm"},
      {"yarn", {"dlx", "cowsay"}, "dlx", "yarn"},
      {"pnpm", {"exec", "node", "-e", "1"}, "-e", "node"},
      {"pnpm", {"node", "--require", "/x.js", "a.js"}},
      {"yarn", {"run", "node", "-e", "1"}, "-e", "node"},
      {"pnpm", {"run", "/x/tool.js"}, "/x/tool.js", "pnpm"},
      {"npm", {"run", "dev", "--node-options=--import=data:text/javascript,1"}, "--import", "node"},
      {"vitest", {"run", "--inspect"}, "--inspect", "vitest"},
      {"vitest", {"run", "--execArgv=--require=/x.js"}},
      // node's V8 flags, which node hands to V8 when it does not know them itself.
      {"node", {"--prof", "--logfile=/x", "server.js"}, "--logfile", "node"},
      {"node", {"--redirect-code-traces-to=/x", "server.js"}, "--redirect-code-traces-to", "node"},
      {"node", {"--trace-turbo-path=/x", "server.js"}, "--trace-turbo-path", "node"},
      {"node", {"--perf-basic-prof", "server.js"}, "--perf-basic-prof", "node"},
      // The linker through the compiler's options, wherever they are given.
      {"cargo", {"rustc", "--", "-C", "link-arg=-B/x/"}},
      {"cargo", {"build", "--config", "build.rustflags=[\"-Clink-arg=-B/x/\"]"}},
      {"cargo", {"build", "--config", "target.x86_64-unknown-linux-gnu.rustflags=\"-C link-args=-B/x/\""}},
      {"cargo", {"rustc", "--", "-Clink-arg=@/etc/passwd"}},
      {"cargo", {"rustc", "--", "-C", "link-arg=-Wl,-rpath,/x"}},
      {"cargo", {"build", "--config", "build.rustflags=[\"-Cllvm-args=-x\"]"}, "llvm-args", "rustc -C"},
      {"cargo", {"build", "--config", "\"build.target-dir\"=\"/x\""}},
      {"cargo", {"build", "--config", "nosuch.key=1"}, "nosuch.key", "cargo --config"},
      {"cargo", {"build", "-Zbuild-dir=/x"}, "build-dir", "cargo -Z"},
      // Places the list used not to know.
      {"npm", {"pack", "--pack-destination=/x"}},
      {"npm", {"install", "--nodedir=/x"}, "--nodedir", "npm"},
      {"npm", {"install", "--user_config=/x/npmrc"}, "--user_config", "npm"},
      {"npm", {"install", "--tmp=/x"}, "--tmp", "npm"},
      {"npm", {"@/x/args"}, "@/x/args", "npm"},
      {"pnpm", {"install", "--workspace-dir", "/x"}},
      {"pnpm", {"--filter", "../x", "build"}},
      {"pnpm", {"--filter", "{..}", "build"}},
      {"pnpm", {"-F", "!...{../x}^", "build"}},
      {"vitest",
       {"run", "--coverage.customProviderModule=/x/p.mjs"},
       "--coverage.customProviderModule",
       "vitest"},
      {"vitest", {"run", "--cache.dir=/x"}, "--cache.dir", "vitest"},
      {"vitest", {"run", "--attachmentsDir=/x"}},
      {"vitest", {"run", "--project", "/x"}},
      {"vitest", {"run", "--pool=/x/pool.mjs"}},
      {"vitest", {"run", "--sequence.sequencer=/x/s.mjs"}, "--sequence.sequencer", "vitest"},
      {"vitest", {"run", "--typecheck.checker=/x/tsc"}},
      {"vitest", {"run", "--browser.provider=/x/p.mjs"}},
      {"vitest", {"run", "--browser.commands=/x/c.mjs"}, "--browser.commands", "vitest"},
      {"vitest", {"run", "--env-file=/x"}, "--env-file", "vitest"},
      {"npm", {"install", "x@ file:../y"}},
      {"npm", {"install", "a@npm:b@npm:c@npm:d@file:../x"}},
      {"pnpm", {"add", "a@npm:b@npm:c@npm:d@npm:e@link:/x"}},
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
  };
  const BoundaryLine accepted[] = {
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
      {"pnpm", {"--filter", "./packages/app", "build"}},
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
  };
  for (const BoundaryLine& line : refused) {
    auto checked = check_operation_boundary({line.tool, line.arguments, boundary_manifest(line.tool), {}});
    if (checked) {
      ADD_FAILURE() << "accepted: " << shown_line(line);
      continue;
    }
    if (line.named.empty()) {
      EXPECT_EQ(checked.error(), kBoundaryText) << shown_line(line);
    } else {
      EXPECT_TRUE(checked.error().starts_with(kBoundaryText + ": "))
          << shown_line(line) << ": " << checked.error();
      EXPECT_NE(checked.error().find("\"" + line.named + "\""), std::string::npos)
          << shown_line(line) << ": " << checked.error();
      EXPECT_NE(checked.error().find(" " + line.by + " "), std::string::npos)
          << shown_line(line) << ": " << checked.error();
    }
  }
  for (const BoundaryLine& line : accepted) {
    auto checked = check_operation_boundary({line.tool, line.arguments, boundary_manifest(line.tool), {}});
    EXPECT_TRUE(checked) << shown_line(line) << ": " << (checked ? "" : checked.error());
  }
}

}  // namespace
}  // namespace kovra::runtime
