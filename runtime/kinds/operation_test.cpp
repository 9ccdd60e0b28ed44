/*
 * Checks how operations are read from JSON and which of them the boundary lets through, by running
 * tables of inputs through the public functions. The first two tests cover reading: both JSON
 * forms, the refusals, list order and writing back. The boundary tests build Operation values
 * directly, so JSON reading plays no part in them. One compares exact error texts, one checks bare
 * acceptance or refusal over many arguments, and one also checks how the error begins. The tests
 * share no fixture or state and create no files.
 */
#include "runtime/kinds/operation.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime {
namespace {

using core::Json;

TEST(OperationRecord, ReadsObjectsAndArraysAndRefusesEverythingElse) {
  // The four fields hold different values, so two fields read in the wrong order would make the
  // comparison fail. "$USER_ARGUMENTS" is ordinary text at this stage; the boundary check is what
  // counts it.
  const Operation expected{"cargo", {"run", "$USER_ARGUMENTS"}, "Cargo.toml", {"src/main.rs"}};
  const Json object = Json::parse(
      R"({"tool":"cargo","arguments":["run","$USER_ARGUMENTS"],"manifest":"Cargo.toml","required_paths":["src/main.rs"]})");
  const Json array = Json::parse(R"(["cargo",["run","$USER_ARGUMENTS"],"Cargo.toml",["src/main.rs"]])");
  // value() throws when the result holds an error, which GoogleTest reports as a failure, so a
  // refused record cannot pass for a match.
  EXPECT_EQ(operation_from_value(object).value(), expected);
  EXPECT_EQ(operation_from_value(array).value(), expected);
  EXPECT_TRUE(operation_from_value(
      Json::parse(R"({"tool":"npm","arguments":[],"manifest":"package.json","required_paths":[]})")));

  // Each text is valid JSON, so parsing succeeds and the refusal comes from the reader. The object
  // rows each change one thing: an extra key, which fails even with a null value, a null or
  // missing manifest, a number inside a list, and a string in place of a list. The arrays have
  // five and three elements, one to each side of the required four, and the last rows are neither
  // object nor array.
  const char* refused[] = {
      R"({"tool":"npm","arguments":[],"manifest":"package.json","required_paths":[],"extra":null})",
      R"({"tool":"npm","arguments":[],"manifest":null,"required_paths":[]})",
      R"({"tool":"npm","arguments":[],"required_paths":[]})",
      R"({"tool":"npm","arguments":[1],"manifest":"package.json","required_paths":[]})",
      R"({"tool":"npm","arguments":"run","manifest":"package.json","required_paths":[]})",
      R"(["npm",[],"package.json",[],"x"])",
      R"(["npm",[],"package.json"])",
      R"("npm")",
      R"(null)",
      R"(7)",
  };
  for (const char* text : refused) EXPECT_FALSE(operation_from_value(Json::parse(text))) << text;
}

TEST(OperationRecord, ListsReadWholeOrNotAtAllAndCompareInOrder) {
  EXPECT_TRUE(operations_from_value(Json::array()).value().empty());
  // The bad element, with its null manifest, stands last, after two good ones: a reader that
  // returned what it had so far would fail here.
  auto bad = operations_from_value(
      Json::parse(R"([["npm",[],"package.json",[]],["npm",[],"package.json",[]],["npm",[],null,[]]])"));
  EXPECT_FALSE(bad);
  // The two operations differ in nothing but the order of "a" and "b".
  auto two = operations_from_value(
      Json::parse(R"([["npm",[],"package.json",["a","b"]],["npm",[],"package.json",["b","a"]]])"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_NE((*two)[0], (*two)[1]);
  // Compared as parsed JSON, so spacing in the text does not matter. The first element was read
  // from the array form and is written as an object, which ties the two forms together.
  EXPECT_EQ(
      operation_to_json((*two)[0]),
      Json::parse(R"({"arguments":[],"manifest":"package.json","required_paths":["a","b"],"tool":"npm"})"));
}

// Runs whole operations through check_operation_boundary and compares the exact error, so a row
// shows which family's rules applied and how far the check went: the bare boundary text comes from
// an unknown tool or a shape check, the text with a detail after it from the reading of the
// arguments.
TEST(OperationBoundary, ToolsAndShapes) {
  // The constants in operation.cpp sit in an unnamed namespace and cannot be used here, so the
  // texts are spelled out again; a change of wording there has to be repeated here and in the
  // later test that has its own copy.
  const std::string kBoundary = "Server operation violates executor boundary";
  const std::string kStatic = "Invalid static HTML operation";
  const std::string kStandard = "Standard operation violates executor boundary";
  // One more than the 96 arguments a package step may have. The count is checked before the
  // arguments are read as npm's, so their meaning does not matter.
  std::vector<std::string> many(97, "a");
  // One more than the 16 required paths allowed; "a" is a valid path by itself, so the count alone
  // causes the refusal.
  std::vector<std::string> paths17(17, "a");
  struct Case {
    Operation op;
    std::string error;  // empty: accepted
  };
  // A row holds tool, arguments, manifest and required paths, then the expected error. Rows for a
  // limit go one step past it: 16,385 bytes against 16,384, three arguments for "java-run" against
  // two. The NUL row gives std::string a length of 3, since the literal alone would end after "a".
  // The required path "a/../b" is refused because its parts are compared, while
  // "--manifest-path=a/../Cargo.toml" is accepted because it resolves to a place inside. In the
  // row with "build.target-dir", the error names "/tmp/x", taken out of the setting, and not the
  // whole value.
  const Case cases[] = {
      {{"npm", {"run", "dev"}, "web/package.json", {"node_modules/.bin/vite"}}, ""},
      {{"cargo", {"run", "$USER_ARGUMENTS"}, "crates/app/Cargo.toml", {"src/main.rs"}}, ""},
      {{"trunk", {"serve"}, "Cargo.toml", {}}, ""},
      {{"static-html", {}, "index.html", {"index.html"}}, ""},
      {{"npx", {}, "package.json", {}}, kBoundary},
      {{"bun", {}, "package.json", {}}, kBoundary},
      {{"NPM", {}, "package.json", {}}, kBoundary},
      {{"static-html", {}, "index.htm", {"index.html"}}, kStatic},
      {{"static-html", {"x"}, "index.html", {"index.html"}}, kStatic},
      {{"static-html", {}, "index.html", {"index.html", "a.css"}}, kStatic},
      {{"trunk", {}, "package.json", {}}, kBoundary},
      {{"trunk", {}, "web/Cargo.toml", {}}, kBoundary},
      {{"cargo", {}, "target/x/Cargo.toml", {}}, kBoundary},
      {{"cargo", {}, "package.json", {}}, kBoundary},
      {{"npm", {}, "Cargo.toml", {}}, kBoundary},
      {{"npm", many, "package.json", {}}, kBoundary},
      {{"npm", {"$USER_ARGUMENTS"}, "package.json", {}}, ""},
      {{"npm", {"$USER_ARGUMENTS", "$USER_ARGUMENTS"}, "package.json", {}}, kBoundary},
      {{"npm", {std::string("a\0b", 3)}, "package.json", {}}, kBoundary},
      {{"npm", {std::string(16'385, 'a')}, "package.json", {}}, kBoundary},
      {{"npm", {}, "package.json", paths17}, kBoundary},
      {{"npm", {}, "package.json", {"a/../b"}}, kBoundary},
      {{"npm", {}, "package.json", {"a/./b"}}, kBoundary},
      {{"npm", {}, "package.json", {"a\\b"}}, kBoundary},
      {{"npm", {}, "package.json", {"c:x"}}, kBoundary},
      // Arguments and required paths that name a place outside the project.
      // The refusal names the place, the option (none for an operand) and the tool.
      {{"cargo", {"build", "--manifest-path", "/etc/x/Cargo.toml"}, "Cargo.toml", {}},
       kBoundary + ": ตำแหน่ง \"/etc/x/Cargo.toml\" ของตัวเลือก \"--manifest-path\" ของ cargo อยู่นอกโปรเจกต์"},
      {{"cargo", {"build", "--target-dir=../out"}, "Cargo.toml", {}},
       kBoundary + ": ตำแหน่ง \"../out\" ของตัวเลือก \"--target-dir\" ของ cargo อยู่นอกโปรเจกต์"},
      {{"cargo", {"build", "--config", "build.target-dir=\"/tmp/x\""}, "Cargo.toml", {}},
       kBoundary + ": ตำแหน่ง \"/tmp/x\" ของตัวเลือก \"--config\" ของ cargo อยู่นอกโปรเจกต์"},
      {{"cargo", {"build", "--config", "~/.cargo/evil.toml"}, "Cargo.toml", {}},
       kBoundary + ": ตำแหน่ง \"~/.cargo/evil.toml\" ของตัวเลือก \"--config\" ของ cargo อยู่นอกโปรเจกต์"},
      {{"npm", {"install", "--prefix", "/"}, "package.json", {}},
       kBoundary + ": ตำแหน่ง \"/\" ของตัวเลือก \"--prefix\" ของ npm อยู่นอกโปรเจกต์"},
      {{"pnpm", {"install", "--dir=a/../../b"}, "package.json", {}},
       kBoundary + ": ตำแหน่ง \"a/../../b\" ของตัวเลือก \"--dir\" ของ pnpm อยู่นอกโปรเจกต์"},
      {{"yarn", {"--cwd", "..\\up"}, "package.json", {}},
       kBoundary + ": ตำแหน่ง \"..\\up\" ของตัวเลือก \"--cwd\" ของ yarn อยู่นอกโปรเจกต์"},
      {{"npm", {"-C", "~"}, "package.json", {}},
       kBoundary + ": ตำแหน่ง \"~\" ของตัวเลือก \"-C\" ของ npm อยู่นอกโปรเจกต์"},
      {{"node", {"../../outside.js"}, "package.json", {}},
       kBoundary + ": ตำแหน่ง \"../../outside.js\" ที่ส่งให้ node อยู่นอกโปรเจกต์"},
      {{"npm", {"run", std::string("a\xff")}, "package.json", {}}, kBoundary},
      {{"npm", {}, "package.json", {"~/x"}}, kBoundary},
      {{"npm", {}, "package.json", {std::string("a\xff")}}, kBoundary},
      // Paths that stay inside, and values that are not paths, are fine.
      {{"cargo",
        {"build", "--target-dir", "target/alt", "--manifest-path=a/../Cargo.toml"},
        "Cargo.toml",
        {}},
       ""},
      {{"npm", {"install", "--registry=https://registry.example/", "--prefix", "web"}, "package.json", {}},
       ""},
      {{"cpp-build", {}, "main.cpp", {"main.cpp"}}, ""},
      {{"python-install", {}, "requirements.txt", {"requirements.txt"}}, ""},
      {{"cpp-install", {}, "main.cpp", {"main.cpp"}}, kStandard},
      {{"cpp-whatever", {}, "main.cpp", {"main.cpp"}}, kStandard},
      {{"java-run", {"a", "b", "c"}, "Main.java", {"Main.java"}}, kStandard},
      {{"java-run", {""}, "Main.java", {"Main.java"}}, kStandard},
      {{"java-run", {"a\nb"}, "Main.java", {"Main.java"}}, kStandard},
      {{"python-run", {}, "main.py", {}}, kStandard},
      {{"python-run", {}, "target/main.py", {"main.py"}}, kStandard},
  };
  for (const auto& c : cases) {
    auto checked = check_operation_boundary(c.op);
    if (c.error.empty()) {
      // A streamed message is evaluated only when its expectation fails, so error() is reached
      // here only when the result holds an error.
      EXPECT_TRUE(checked) << c.op.tool << " " << c.op.manifest << ": " << checked.error();
    } else {
      // error() may be read only from a refused result, so a wrongly accepted row ends the test
      // here and the rows after it do not run.
      ASSERT_FALSE(checked) << c.op.tool << " " << c.op.manifest;
      EXPECT_EQ(checked.error(), c.error) << c.op.tool << " " << c.op.manifest;
    }
  }
}

// A package tool's arguments: the values of the options that name a folder, a file, a configuration
// or a program the tool uses or writes must resolve inside the project, however they are spelled;
// every other argument is the tool's or its program's own and passes.
TEST(OperationBoundary, ArgumentsThatNamePlaces) {
  // Required paths are left out because both loops pass an empty list. The manifest matters beyond
  // its own rule: its folder is where relative places start, so the same argument can be accepted
  // under "web/package.json" and refused under "package.json".
  struct Line {
    std::string tool;
    std::string manifest;
    std::vector<std::string> arguments;
  };
  // Climbs are counted on the text. From "web/package.json", "build app --outDir ../../../out"
  // starts in "web/app", two levels deep, and climbs three, so it ends outside. "--outDir dist
  // --assetsDir ../../x" starts in "dist", one level deep, and climbs two. Other rows need no
  // outside path to be refused: "install -g", "--script-shell=bash" and the wrapper "sccache" name
  // none, and "build.jobs=" has no value to read. Several rows spell an option in another way,
  // such as "--prefi" for "--prefix" or "-C/tmp" without a space, and must be refused just the
  // same.
  const Line refused[] = {
      // cargo's --config: settings that name a folder or a program, and values that cannot be read.
      {"cargo", "Cargo.toml", {"build", "--config=build.target-dir=\"/tmp/outside\""}},
      {"cargo", "Cargo.toml", {"build", "--config", "build.target-dir = \"/tmp/outside\""}},
      {"cargo", "Cargo.toml", {"build", "--config", "build.target-dir='../outside'"}},
      {"cargo", "Cargo.toml", {"run", "--config=target.x86_64-unknown-linux-gnu.runner=\"/bin/echo\""}},
      {"cargo", "Cargo.toml", {"run", "--config", "target.'cfg(unix)'.runner = [\"echo\", \"x\"]"}},
      {"cargo", "Cargo.toml", {"build", "--config", "build.rustc-wrapper=\"sccache\""}},
      {"cargo", "Cargo.toml", {"build", "--config", "build.rustflags=[\"-C\", \"linker=/tmp/ld\"]"}},
      {"cargo", "Cargo.toml", {"build", "--config", "build.rustflags=\"-L/opt/lib\""}},
      {"cargo", "Cargo.toml", {"build", "--config", "env.LD_PRELOAD=\"/tmp/x.so\""}},
      {"cargo", "Cargo.toml", {"build", "--config", "source.x.directory=\"/tmp/crates\""}},
      {"cargo", "Cargo.toml", {"b", "--config", "alias.b=\"build --target-dir /tmp/x\""}},
      {"cargo", "Cargo.toml", {"-Zconfig-include", "--config", "include=\"/tmp/x.toml\"", "build"}},
      {"cargo", "Cargo.toml", {"build", "--config", "build={target-dir=\"x\"}"}},
      {"cargo", "Cargo.toml", {"build", "--config", "build.jobs="}},
      {"cargo", "Cargo.toml", {"build", "--config", "a=1\nb=2"}},
      {"cargo", "Cargo.toml", {"build", "--config", "/etc/cargo.toml"}},
      // cargo's own options, in each spelling.
      {"cargo", "Cargo.toml", {"build", "--target-dir", "/tmp/x"}},
      {"cargo", "Cargo.toml", {"build", "--target-dir=\"/tmp/x\""}},
      {"cargo", "Cargo.toml", {"build", "-Zunstable-options", "--artifact-dir", "../out"}},
      {"cargo", "Cargo.toml", {"-C/tmp", "build"}},
      {"cargo", "Cargo.toml", {"-Z", "build-dir=/tmp/b", "build"}},
      {"cargo", "Cargo.toml", {"build", "--target-dir", "$USER_ARGUMENTS", "/tmp/x"}},
      {"cargo", "Cargo.toml", {"new", "/tmp/app"}},
      {"cargo", "Cargo.toml", {"+/opt/toolchain", "build"}},
      {"cargo", "Cargo.toml", {"/tmp/script.rs"}},
      // npm, pnpm, yarn.
      {"npm", "package.json", {"install", "--prefix=/tmp/x"}},
      {"npm", "package.json", {"--prefi", "/tmp/x", "install"}},
      {"npm", "package.json", {"-C", "/tmp", "install"}},
      {"npm", "package.json", {"install", "--cache", "${HOME}/cache"}},
      {"npm", "package.json", {"install", "-g", "left-pad"}},
      {"npm", "package.json", {"config", "set", "prefix", "/tmp/x"}},
      {"npm", "package.json", {"install", "/tmp/pkg"}},
      {"npm", "package.json", {"install", "file:///tmp/pkg"}},
      {"npm", "package.json", {"exec", "--", "/tmp/evil"}},
      {"npm", "package.json", {"run", "dev", "--script-shell=bash"}},
      {"npm", "package.json", {"run", "dev", "--node-options=--require /tmp/x.js"}},
      {"pnpm", "web/package.json", {"--dir", "../../x", "install"}},
      {"pnpm", "package.json", {"-gC/tmp", "add", "x"}},
      {"yarn", "package.json", {"--cwd", "/tmp/x", "build"}},
      {"yarn", "package.json", {"global", "add", "x"}},
      // tsc, vite, vitest, trunk.
      {"tsc", "package.json", {"--outDir", "/tmp/out"}},
      {"tsc", "package.json", {"-OUTDIR", "/tmp/out"}},
      {"tsc", "package.json", {"-p", "../tsconfig.json"}},
      {"tsc", "web/package.json", {"../../shared/x.ts"}},
      {"vite", "package.json", {"build", "--outDir", "/tmp/out"}},
      {"vite", "package.json", {"build", "-c", "/tmp/vite.config.js"}},
      {"vite", "package.json", {"build", "/tmp/site"}},
      {"vite", "web/package.json", {"build", "app", "--outDir", "../../../out"}},
      {"vite", "package.json", {"build", "--outDir", "dist", "--assetsDir", "../../x"}},
      {"vitest", "package.json", {"run", "--root", "/tmp/x"}},
      {"vitest", "package.json", {"run", "--outputFile.json=/tmp/r.json"}},
      {"vitest", "package.json", {"run", "--reporter=/tmp/reporter.js"}},
      {"trunk", "Cargo.toml", {"build", "--dist", "/tmp/d"}},
      {"trunk", "Cargo.toml", {"build", "../index.html"}},
      // node: its options and its script.
      {"node", "package.json", {"--require", "/tmp/x.js", "server.js"}},
      {"node", "package.json", {"-r", "/tmp/x.js", "server.js"}},
      {"node", "package.json", {"--import=/tmp/x.mjs", "server.js"}},
      {"node", "package.json", {"--experimental_loader", "/tmp/l.mjs", "server.js"}},
      {"node", "package.json", {"/tmp/server.js"}},
      {"node", "package.json", {"--", "/tmp/server.js"}},
      {"node", "package.json", {"--test", "a.test.js", "/tmp/b.test.js"}},
      // Code to run.
      {"node", "package.json", {"-e", "console.log(1)", "/api"}},
  };
  // These rows mark where the boundary must not overreach, and some have a near twin above.
  // "server.js --require /tmp/x.js" passes because the words after the script belong to the
  // program, while "--require /tmp/x.js server.js" gives node itself the file. "--base=/app/" is
  // an address, although "--outDir /tmp/out" with the same leading slash is refused. From "web",
  // "--prefix .." reaches the project root and "../dist/web" reaches "dist/web", and neither
  // leaves the project. Changing the order of words in a row can therefore change what it tests.
  const Line accepted[] = {
      // Addresses, a program's own arguments and values that name no place.
      {"vite", "package.json", {"build", "--base=/app/"}},
      {"vite", "package.json", {"build", "--base", "/app/"}},
      {"vite", "package.json", {"preview", "--open", "/docs/"}},
      {"node", "package.json", {"server.js", "/api"}},
      {"node", "package.json", {"server.js", "--require", "/tmp/x.js"}},
      {"node", "package.json", {"--title", "/x", "server.js"}},
      {"cargo", "Cargo.toml", {"run", "--", "~/notes.txt"}},
      {"cargo", "Cargo.toml", {"run", "~/notes.txt", "../shared"}},
      {"cargo", "Cargo.toml", {"test", "--", "--exact", "/api"}},
      {"vitest", "package.json", {"run", "../shared"}},
      {"npm", "package.json", {"run", "test", "--", "../shared"}},
      {"npm", "package.json", {"run", "build", "--", "--base=/app/", "--outDir", "/tmp/x"}},
      {"npm", "package.json", {"install", "--registry=https://registry.example/"}},
      {"npm", "web/package.json", {"install", "../shared"}},
      {"npm", "web/package.json", {"--prefix", "..", "install"}},
      {"tsc", "package.json", {"--sourceRoot", "/src/", "-p", "tsconfig.app.json"}},
      {"trunk", "Cargo.toml", {"serve", "--public-url", "/app/", "--config", "$ROOT/Trunk.toml"}},
      // Settings and places inside the project.
      {"cargo", "Cargo.toml", {"build", "--config", "build.jobs=2"}},
      {"cargo", "Cargo.toml", {"build", "--config", "net.offline = true"}},
      {"cargo", "Cargo.toml", {"build", "--config", "build.target-dir = \"target/alt\""}},
      {"cargo",
       "Cargo.toml",
       {"run", "--config", "target.x86_64-unknown-linux-gnu.runner=\"./tools/run.sh\""}},
      {"cargo", "Cargo.toml", {"build", "--config", "build.rustflags=[\"-C\", \"target-cpu=native\"]"}},
      {"cargo", "Cargo.toml", {"build", "--config", "ci.toml"}},
      {"cargo", "Cargo.toml", {"build", "--target", "x86_64-unknown-linux-gnu", "-Zunstable-options"}},
      {"cargo", "Cargo.toml", {"build", "--target-dir", "$ROOT/target/alt"}},
      {"vite", "web/package.json", {"build", "--outDir", "../dist/web"}},
      {"node", "package.json", {"--require", "./setup.js", "server.js"}},
  };
  // Only the refusal is checked here, not its text. A new row therefore needs a manifest that
  // suits its tool: with the wrong one the shape check refuses the step before the arguments are
  // read, and the row passes without testing them.
  for (const Line& line : refused) {
    EXPECT_FALSE(check_operation_boundary({line.tool, line.arguments, line.manifest, {}}))
        << line.tool << " " << ::testing::PrintToString(line.arguments);
  }
  for (const Line& line : accepted) {
    auto checked = check_operation_boundary({line.tool, line.arguments, line.manifest, {}});
    EXPECT_TRUE(checked) << line.tool << " " << ::testing::PrintToString(line.arguments) << ": "
                         << (checked ? "" : checked.error());
  }
}

// Each tool's own spellings of a place, beside the ordinary plans of the same tools: the kebab form of
// a camelCase option where the tool reads both, a response file, the options the compiler and the
// formatter read after cargo's "--", and package specs that name a folder.
TEST(OperationBoundary, EachToolsOwnSpellingsOfAPlace) {
  const std::string kBoundary = "Server operation violates executor boundary";
  // There is no manifest field: the loop derives it from the tool. The flag is the expected
  // verdict, which lets a refused spelling stand beside an accepted one of the same tool.
  struct Line {
    std::string tool;
    std::vector<std::string> arguments;
    bool accepted;
  };
  // What "--" means depends on the cargo command. After "run --" the words go to the project's
  // program, so "linker=/x/ld.sh" passes; after "rustc --" the compiler reads them, so the same
  // words fail. A linker needs a path inside the project: "./tools/ld.sh" passes and the bare
  // "ld.sh" fails. For package specs the part after the scheme decides: "x@file:./packages/x"
  // stays inside and "x@file:../outside_pkg" climbs out. "npm:lodash-es@4" and "git+https:" name
  // no local folder and pass. The alias row carries a "rustc --" command inside a "--config" value
  // and must fail as well.
  const Line lines[] = {
      // vite and vitest take "--out-dir" for "--outDir", pnpm "--store-dir" and "--storeDir".
      {"vite", {"build", "--out-dir=/x"}, false},
      {"vite", {"build", "--out-dir", "../x"}, false},
      {"vite", {"build", "--assets-dir", "../../x"}, false},
      {"vite", {"preview", "--out-dir", "/x"}, false},
      {"vitest", {"run", "--output-file", "/x.json"}, false},
      {"vitest", {"run", "--output-file=/x.json"}, false},
      {"vitest", {"run", "--output-file.junit=/x.xml"}, false},
      {"vitest", {"run", "--global-setup", "/x/setup.js"}, false},
      {"pnpm", {"install", "--storeDir", "/x"}, false},
      {"vite", {"build"}, true},
      {"vite", {"build", "--out-dir", "dist/web", "--assets-dir", "static", "--base=/app/"}, true},
      {"vite", {"build", "--outDir=build"}, true},
      {"vitest", {"run"}, true},
      {"vitest", {"run", "--output-file=reports/junit.xml", "--reporter=junit"}, true},
      // Response files: tsc and the compilers read arguments from "@file".
      {"tsc", {"@/x/args.txt"}, false},
      {"tsc", {"@../args.txt"}, false},
      {"tsc", {"-p", ".", "@~/args.txt"}, false},
      {"tsc", {"-p", "."}, true},
      {"tsc", {"--noEmit", "-p", "tsconfig.app.json"}, true},
      {"tsc", {"@build/tsc.args"}, true},
      // After "cargo rustc --", "cargo rustdoc --" and "cargo clippy --" the compiler reads its own
      // options; after "cargo fmt --" the formatter reads its options and the files it rewrites.
      {"cargo", {"rustc", "--", "-C", "linker=/x/ld.sh"}, false},
      {"cargo", {"rustc", "--", "-Clinker=/x/ld.sh"}, false},
      {"cargo", {"rustc", "--", "--codegen=linker=../ld.sh"}, false},
      {"cargo", {"rustc", "--", "-C", "linker=ld.sh"}, false},  // a bare name is looked up on PATH
      {"cargo", {"rustc", "--release", "--", "-C", "link-arg=/x/evil.o"}, false},
      {"cargo", {"rustc", "--", "-C", "link-args=-L /x"}, false},
      {"cargo", {"rustc", "--", "@/x/args"}, false},
      {"cargo", {"rustc", "--", "-L", "/x/lib"}, false},
      {"cargo", {"rustc", "--", "-Lnative=/x/lib"}, false},
      {"cargo", {"rustc", "--", "--out-dir", "/x"}, false},
      {"cargo", {"rustc", "--", "-o", "../x"}, false},
      {"cargo", {"rustc", "--", "--emit=link=/x/out"}, false},
      {"cargo", {"rustc", "--", "--emit", "obj=../x.o"}, false},
      {"cargo", {"rustc", "--", "--extern", "evil=/x/libevil.rlib"}, false},
      {"cargo", {"rustc", "--", "-Z", "self-profile=/x"}, false},
      {"cargo", {"+nightly", "rustc", "--lib", "--", "-Clinker=/x/ld.sh"}, false},
      {"cargo", {"rustdoc", "--", "-C", "linker=/x/ld.sh"}, false},
      {"cargo", {"rustdoc", "--", "@../args"}, false},
      {"cargo", {"rustdoc", "--", "--html-in-header", "/x/h.html"}, false},
      {"cargo", {"rustdoc", "--", "-o", "/x/doc"}, false},
      {"cargo", {"clippy", "--", "--emit=metadata=/x/m.rmeta"}, false},
      {"cargo", {"fmt", "--", "../x.rs"}, false},
      {"cargo", {"fmt", "--", "--config-path", "/x/rustfmt.toml"}, false},
      {"cargo", {"--config", "alias.r=\"rustc -- -Clinker=/x/ld.sh\"", "r"}, false},
      {"cargo", {"vendor", "../v"}, false},
      {"cargo", {"vendor", "--sync", "/x/Cargo.toml", "vendor"}, false},
      {"cargo", {"build", "--release"}, true},
      {"cargo", {"test", "--", "--nocapture", "/api"}, true},
      // "cargo run --" hands the project's own program its arguments, whatever they look like.
      {"cargo", {"run", "--", "-C", "linker=/x/ld.sh", "@/x/args", "-o", "/x/out"}, true},
      {"cargo", {"run", "--release", "--", "../data.txt"}, true},
      {"cargo",
       {"rustc", "--release", "--", "-C", "opt-level=3", "-C", "target-cpu=native", "--cfg", "feature=\"x\""},
       true},
      {"cargo", {"rustc", "--", "-C", "linker=./tools/ld.sh", "-L", "vendor/lib", "--emit=asm"}, true},
      {"cargo", {"rustc", "--", "--emit", "llvm-ir=target/out.ll", "@build/rustc.args"}, true},
      {"cargo", {"rustdoc", "--", "--document-private-items"}, true},
      {"cargo", {"clippy", "--", "-D", "warnings"}, true},
      {"cargo", {"fmt", "--", "--check"}, true},
      {"cargo", {"vendor", "vendor"}, true},
      // Package specs that name a place: a path, "file:", "link:", "portal:", "git+file:", also after
      // a name and "@" and inside an alias.
      {"npm", {"install", "x@file:../outside_pkg"}, false},
      {"npm", {"install", "git+file:///x/repo"}, false},
      {"npm", {"install", "git+file://localhost/x/repo#main"}, false},
      {"npm", {"install", "@scope/x@file:/x"}, false},
      {"npm", {"install", "x@npm:y@file:../y"}, false},
      {"npm", {"exec", "--package=file:/x", "--", "vite"}, false},
      {"pnpm", {"add", "link:/x"}, false},
      {"pnpm", {"add", "x@link:../x"}, false},
      {"pnpm", {"install", "--config.store-dir=/x"}, false},
      {"pnpm", {"install", "--npmrc=/x"}, false},
      {"pnpm", {"dlx", "file:/x/tool"}, false},
      {"pnpm", {"dlx", "--package=link:/x", "tool"}, false},
      {"yarn", {"add", "portal:/x"}, false},
      {"yarn", {"add", "x@portal:../x"}, false},
      {"yarn", {"add", "link:/x"}, false},
      {"yarn", {"dlx", "-p", "portal:../x", "tool"}, false},
      {"npm", {"install"}, true},
      {"npm", {"ci"}, true},
      {"npm", {"install", "vite"}, true},
      {"npm", {"install", "-D", "vite@^7.0.0", "@types/node@22", "@scope/pkg"}, true},
      {"npm", {"install", "lodash@npm:lodash-es@4", "github:user/repo", "git+https://host/x.git#v1"}, true},
      {"npm", {"install", "x@file:./packages/x"}, true},
      {"pnpm", {"add", "x@link:./packages/x", "y@workspace:*"}, true},
      {"pnpm", {"install", "--store-dir=.pnpm-store", "--config.node-linker=hoisted"}, true},
      {"pnpm", {"dlx", "create-vite", "app"}, false},  // runs a package fetched for the purpose
      {"yarn", {"add", "x@portal:./packages/x"}, true},
  };
  for (const Line& line : lines) {
    // Cargo rows get the root "Cargo.toml" and all others the root "package.json", so places start
    // from the project root throughout. A trunk row would be refused for its manifest, whatever
    // its arguments say.
    const std::string manifest = line.tool == "cargo" ? "Cargo.toml" : "package.json";
    auto checked = check_operation_boundary({line.tool, line.arguments, manifest, {}});
    const std::string shown = line.tool + " " + ::testing::PrintToString(line.arguments);
    if (line.accepted) {
      EXPECT_TRUE(checked) << shown << ": " << (checked ? "" : checked.error());
    } else {
      // An expectation, not an assertion, so one wrongly accepted row does not hide the results of
      // the rows after it.
      EXPECT_FALSE(checked) << shown;
      // Because the expectation above lets the loop go on, an accepted result can still arrive
      // here, and it has no error to read. The ": " is part of the prefix tested, so a detail
      // joined on without it would fail.
      if (!checked) {
        // A place that leads out is refused with the boundary's text alone; a command the list
        // refuses ("dlx") with the boundary's text and the command named after it.
        EXPECT_TRUE(checked.error() == kBoundary || checked.error().starts_with(kBoundary + ": "))
            << shown << ": " << checked.error();
      }
    }
  }
}

}  // namespace
}  // namespace kovra::runtime
