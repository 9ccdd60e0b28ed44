/*
 * Checks the runtime facts from the inside out: first the functions that turn text into JSON, then
 * the rustup probe, then the whole document collected from a project folder. Text cases sit in
 * tables and their results are mostly compared as canonical JSON, so one string pins keys, values
 * and nulls together. Where a tool has to answer, the test writes a small shell script under the
 * tool's name and points PATH or HOME at it. Those variables belong to the whole process, so the
 * objects that set them must outlive the calls that depend on them.
 */
#include "runtime/process/facts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "core/hash.hpp"

#include "platform/process/test_support.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime::process {
namespace {

using core::Json;
using testing_process::ScratchDir;

// Separates text that is not TOML from TOML of an unexpected shape. "[package" without its bracket
// sets parse_error, while "package = 3" parses, so it yields the same three nulls with parse_error
// false. A caller can tell the two apart only by that flag.
TEST(ProcessFacts, CargoFactsFromText) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;  // canonical JSON
  };
  // The four keys are present in every expected text, with null for what the manifest does not
  // hold. The third case also writes z before a in the metadata table and expects a first.
  const Case cases[] = {
      {"syntax error", "[package\nname = 1",
       R"({"autobins":null,"bin":null,"metadata_trunk":null,"parse_error":true})"},
      {"plain package", "[package]\nname = \"app\"\n",
       R"({"autobins":null,"bin":null,"metadata_trunk":null,"parse_error":false})"},
      {"bins, autobins and trunk metadata",
       "[package]\nname = \"app\"\nautobins = false\n[package.metadata.trunk]\nz = 1\na = [1.5, \"x\"]\n"
       "[[bin]]\nname = \"web\"\npath = \"src/web.rs\"\n",
       R"({"autobins":false,"bin":[{"name":"web","path":"src/web.rs"}],"metadata_trunk":{"a":[1.5,"x"],"z":1},)"
       R"("parse_error":false})"},
      {"package that is not a table", "package = 3\n",
       R"({"autobins":null,"bin":null,"metadata_trunk":null,"parse_error":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::canonical(cargo_facts_from_text(c.text)), c.expected) << c.name;
}

TEST(ProcessFacts, TrunkConfigIsTheWholeDocumentOrNothing) {
  auto config = trunk_config_from_text("[serve]\nport = 8080\n[build]\ntarget = \"index.html\"\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(core::canonical(*config), R"({"build":{"target":"index.html"},"serve":{"port":8080}})");
  EXPECT_FALSE(trunk_config_from_text("[serve\n"));
  // JSON has no date type, so a TOML date-time has to become a string instead of making the
  // conversion fail. Only the type is checked, not the spelling of the date.
  auto dated = trunk_config_from_text("when = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(dated);
  EXPECT_TRUE((*dated)["when"].is_string());
}

// Builds an array nested `depth` levels deep: nested(3) is "[[[]]]". The depth must not be
// negative, since the cast would turn it into a huge length.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(ProcessFacts, PackageJsonFactsFromText) {
  // The hash is handed in and must come back unchanged, also for text that does not parse, so the
  // function neither computes nor checks it.
  const std::string hash = "sha256:" + std::string(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    bool parse_error;
    std::string package;
  };
  // A key that is present with null ("exports", "scripts") is copied as null, which differs from a
  // key that is absent. An array is valid JSON, so it gives an empty package without a parse
  // error. The two nested cases fix the depth limit from both sides: 127 levels parse and 128 do
  // not.
  const Case cases[] = {
      {"scripts and deps, other keys dropped",
       R"({"name":"x","scripts":{"dev":"vite","build":"tsc"},"dependencies":{"react":"19"},"exports":null})",
       false, R"({"dependencies":{"react":"19"},"exports":null,"scripts":{"build":"tsc","dev":"vite"}})"},
      {"scripts null copied", R"({"scripts":null})", false, R"({"scripts":null})"},
      {"array document", "[1,2]", false, "{}"},
      {"comment", "{\"scripts\":{} // dev\n}", true, "{}"},
      {"trailing white space", "{\"imports\":{}}\r\n\t ", false, R"({"imports":{}})"},
      {"trailing text", "{} x", true, "{}"},
      {"byte order mark", "\xEF\xBB\xBF{}", true, "{}"},
      {"127 levels", nested(127), false, "{}"},
      {"128 levels", nested(128), true, "{}"},
      {"duplicate member, last wins", R"({"scripts":{"a":"1"},"scripts":{"b":"2"}})", false,
       R"({"scripts":{"b":"2"}})"},
  };
  for (const auto& c : cases) {
    Json facts = package_json_facts_from_text(c.text, hash);
    EXPECT_EQ(facts["parse_error"], c.parse_error) << c.name;
    EXPECT_EQ(core::canonical(facts["package"]), c.package) << c.name;
    EXPECT_EQ(facts["manifest"], "package.json") << c.name;
    EXPECT_EQ(facts["content_hash"], hash) << c.name;
  }
}

// The entries are created in another order than the expected one (Trunk.yaml, .trunk.json,
// .trunk.toml), so a result that followed creation order would fail.
TEST(ProcessFacts, AlternateTrunkConfigsInFixedOrder) {
  ScratchDir dir;
  EXPECT_EQ(core::canonical(alternate_trunk_configs(dir.path())), "[]");
  std::filesystem::create_directory(dir.file("Trunk.yaml"));
  std::ofstream(dir.file(".trunk.json")) << "{}";
  // An empty file is enough: the list is about existence, not content. The temporary stream closes
  // at the end of the statement, so the file is complete before the folder is looked at.
  std::ofstream(dir.file(".trunk.toml")) << "";
  std::ofstream(dir.file("trunk.json")) << "{}";  // letter case matters
  EXPECT_EQ(core::canonical(alternate_trunk_configs(dir.path())),
            R"([".trunk.toml","Trunk.yaml",".trunk.json"])");
}

TEST(ProcessFacts, WasmAnswerFromOutput) {
  struct Case {
    const char* name;
    std::optional<std::string> output;
    WasmTarget expected;
  };
  // Blanks around a line, a "\r" and empty lines do not spoil an answer. Empty output is a real
  // answer, no targets, while absent output is none. In the two cases that start with the wasm32
  // line and go on with a bad one, the answer is still Unknown, so a match may not be returned
  // before the remaining lines are checked.
  const Case cases[] = {
      {"installed", "x86_64-unknown-linux-gnu\r\n  wasm32-unknown-unknown  \n\n", WasmTarget::Installed},
      {"not installed", "x86_64-unknown-linux-gnu\n", WasmTarget::NotInstalled},
      {"empty list", "", WasmTarget::NotInstalled},
      {"line with a space", "wasm32-unknown-unknown\nerror: no toolchain\n", WasmTarget::Unknown},
      {"not UTF-8", "wasm32-unknown-unknown\n\xFF\n", WasmTarget::Unknown},
      {"absent output", std::nullopt, WasmTarget::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(wasm_answer_from_output(c.output), c.expected) << c.name;
}

TEST(ProcessFacts, WasmProbeRunsRustupWithABoundedWait) {
  ScratchDir dir;
  // Writes an executable script and returns its path. The stream is a temporary, closed before
  // chmod and before the probe starts the script; Linux refuses to execute a file that is still
  // open for writing.
  auto fake = [&](const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  struct Case {
    const char* name;
    std::string body;
    WasmTarget expected;
  };
  // The first script checks its own arguments and RUSTUP_AUTO_INSTALL and exits with 9 or 8 when
  // they differ, which would show as Unknown. The third prints the right target but exits with 1,
  // so the exit code outranks the output. The last prints 20,000 letters, over the limit of 16,384
  // bytes; as a single well-formed line it would otherwise read as NotInstalled.
  const Case cases[] = {
      {"installed",
       "[ \"$*\" = 'target list --installed' ] || exit 9\n"
       "[ \"$RUSTUP_AUTO_INSTALL\" = 0 ] || exit 8\nprintf 'wasm32-unknown-unknown\\n'",
       WasmTarget::Installed},
      {"not installed", "printf 'x86_64-unknown-linux-gnu\\n'", WasmTarget::NotInstalled},
      {"exit code 1", "printf 'wasm32-unknown-unknown\\n'; exit 1", WasmTarget::Unknown},
      {"too much output", "head -c 20000 /dev/zero | tr '\\0' a", WasmTarget::Unknown},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter gives each case a script of its own, rustup0 to rustup3, so none is overwritten
    // after it has run.
    auto program = fake("rustup" + std::to_string(i++), c.body);
    EXPECT_EQ(check_wasm_target(program, dir.path()), c.expected) << c.name;
  }
  // A program that cannot be started is an unknown answer like the other failures, not an error
  // the caller has to handle.
  EXPECT_EQ(check_wasm_target(dir.file("missing-rustup"), dir.path()), WasmTarget::Unknown);
  // The steady clock is not moved by changes to the system time. The bound of 8 seconds leaves
  // room above the probe's wait of about 5 and stays far below the script's 30, so waiting for the
  // script to finish would fail here.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_wasm_target(fake("slow", "sleep 30"), dir.path()), WasmTarget::Unknown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(ProcessFacts, WasmProbeLooksRustupUpLikeAnyTool) {
  fixture::Folder machine;
  fixture::Folder project;
  // Tools are also found below the home folder, as the KeptRustupAnswer test relies on, so both
  // variables are cleared to keep a rustup of the real machine out of the result.
  fixture::ScopedEnv cargo("CARGO_HOME", std::nullopt);
  fixture::ScopedEnv home("HOME", std::nullopt);
  // Both scripts give the same answer. Unknown in the first block can therefore come only from the
  // project's copy being passed over, not from what it prints.
  const std::string body = "#!/bin/sh\nprintf 'wasm32-unknown-unknown\\n'\n";
  machine.write("bin/rustup", body);
  ::chmod(machine.file("bin/rustup").c_str(), 0755);
  project.write("tools/rustup", body);
  ::chmod(project.file("tools/rustup").c_str(), 0755);
  {
    fixture::ScopedEnv path("PATH", project.file("tools"));
    EXPECT_EQ(check_wasm_target(project.path()), WasmTarget::Unknown);  // only one inside the project
  }
  {
    fixture::ScopedEnv path("PATH", machine.file("nothing"));
    EXPECT_EQ(check_wasm_target(project.path()), WasmTarget::Unknown);  // no rustup at all
  }
  // The project's folder comes first in PATH, so the search has to go on past the refused copy to
  // the machine's one instead of giving up at the first match.
  fixture::ScopedEnv path("PATH", project.file("tools") + ":" + machine.file("bin"));
  EXPECT_EQ(check_wasm_target(project.path()), WasmTarget::Installed);
}

TEST(ProcessFacts, RootPackageJsonThroughTheCatalogue) {
  struct Case {
    const char* name;
    std::optional<std::string> root;  // nothing: no root package.json
    std::string facts;                // canonical JSON without the content hash, or "null"
  };
  // "name" is dropped from the package and the sort reaches the nested "a" object. The two lists
  // of missing things are there even when empty, and also when the text does not parse.
  const Case cases[] = {
      {"no root manifest", std::nullopt, "null"},
      {"keys sorted at every depth", R"({"scripts":{"z":"1","a":{"y":1,"b":2}},"name":"x"})",
       R"({"manifest":"package.json","missing_packages":[],"missing_programs":[],)"
       R"("package":{"scripts":{"a":{"b":2,"y":1},"z":"1"}},"parse_error":false})"},
      {"array", "[1]",
       R"({"manifest":"package.json","missing_packages":[],"missing_programs":[],"package":{},"parse_error":false})"},
      {"comment", "{} // x",
       R"({"manifest":"package.json","missing_packages":[],"missing_programs":[],"package":{},"parse_error":true})"},
  };
  for (const auto& c : cases) {
    fixture::Folder dir;
    dir.write("web/package.json", "{\"scripts\":{}}");  // a sub-project's manifest is not the root one
    if (c.root) dir.write("package.json", *c.root);
    auto project = open_project_root(dir.path());
    ASSERT_TRUE(project);
    auto facts = read_package_json_facts(*project);
    ASSERT_TRUE(facts) << c.name << ": " << facts.error();
    // Without a root manifest the facts are null and carry no hash. Otherwise the hash is compared
    // with that of the text written above and then removed, so the expected strings need no
    // digest.
    if (facts->is_object()) {
      EXPECT_EQ((*facts)["content_hash"], core::sha256_label(*c.root)) << c.name;
      facts->erase("content_hash");
    }
    EXPECT_EQ(core::canonical(*facts), c.facts) << c.name;
  }

  // The catalogue leaves out files above its size limit, so such a manifest is not seen at all.
  fixture::Folder big;
  // The text is valid JSON of 2,100,008 bytes, so the null expected below comes from its size and
  // not from a parse error.
  big.write("package.json", "{\"x\":\"" + std::string(2'100'000, 'a') + "\"}");
  auto project = open_project_root(big.path());
  ASSERT_TRUE(project);
  auto unseen = read_package_json_facts(*project);
  ASSERT_TRUE(unseen) << unseen.error();
  EXPECT_TRUE(unseen->is_null());
}

// The tools of a machine for the whole collection: only what the test puts into `machine/bin`.
class RuntimeFacts : public ::testing::Test {
 protected:
  // The default script does nothing and succeeds, which is enough for a tool whose presence is all
  // that counts. Calling this again later in a test adds a tool to the same machine.
  void tool(const std::string& name, const std::string& body = "#!/bin/sh\nexit 0\n") {
    machine_.write("bin/" + name, body);
    ::chmod(machine_.file("bin/" + name).c_str(), 0755);
  }
  // Opens the folder anew for each collection. A test that needs one project across several calls,
  // or the project itself, opens it on its own. A function that returns a value cannot use
  // ASSERT_TRUE, hence the EXPECT.
  std::expected<Json, std::string> collect(const fixture::Folder& folder) {
    auto project = open_project_root(folder.path());
    EXPECT_TRUE(project) << project.error();
    return collect_runtime_facts(*project);
  }

  // Must stay declared before path_, whose initialiser reads this folder's path: members are built
  // in the order of their declaration.
  fixture::Folder machine_;
  fixture::ScopedEnv cargo_{"CARGO_HOME", std::nullopt};
  fixture::ScopedEnv home_{"HOME", std::nullopt};
  // PATH holds this one folder, so scripts given to tool() should keep to what the shell has built
  // in, such as printf and exit.
  fixture::ScopedEnv path_{"PATH", machine_.file("bin")};
};

TEST_F(RuntimeFacts, ProjectWithoutRootFilesHasTheEmptyShape) {
  fixture::Folder dir;
  dir.write("README.md", "# notes\n");
  dir.write("crates/core/Cargo.toml", "[package]\nname = \"core\"\n");  // not a root file
  auto facts = collect(dir);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ((*facts)["has_bin"], false);
  EXPECT_EQ((*facts)["trunk_configuration_supported"], false);
  EXPECT_EQ((*facts)["trunk_available"], false);
  const Json& seen = (*facts)["observations"];
  EXPECT_TRUE(seen["cargo"].is_null());
  EXPECT_TRUE(seen["static_manifest"].is_null());
  // The trunk object is present even without a Trunk.toml, unlike "cargo" and "static_manifest",
  // which are null when their file is absent. A null config with parse_error false thus means no
  // file.
  EXPECT_EQ(core::canonical(seen["trunk"]),
            R"({"alternate_configs":[],"config":null,"html_rust_link":false,"parse_error":false})");
  EXPECT_EQ(core::canonical(seen["tools"]), R"({"cargo":false,"trunk":false})");
  EXPECT_TRUE(seen["wasm_target_available"].is_null());  // no rustup: unknown
  // The sub-folder's manifest shows in the Cargo package list instead.
  ASSERT_EQ(seen["cargo_projects"].size(), 1u);
  EXPECT_EQ(seen["cargo_projects"][0]["manifest"], "crates/core/Cargo.toml");
  // The keys are gathered in the order the object yields them, so this comparison fixes both the
  // set of observations and their ascending order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : seen.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cargo", "cargo_projects", "node", "node_projects", "standard",
                                            "static_manifest", "tools", "trunk", "wasm_target_available"}));
}

TEST_F(RuntimeFacts, RustWebProjectWithItsToolsAndConfiguration) {
  tool("cargo");
  tool("trunk");
  tool("rustup", "#!/bin/sh\nprintf 'x86_64-unknown-linux-gnu\\nwasm32-unknown-unknown\\n'\n");
  fixture::Folder dir;
  dir.write("Cargo.toml",
            "[package]\nname = \"web\"\nautobins = false\n[package.metadata.trunk]\nz = 1\n"
            "[[bin]]\nname = \"web\"\npath = \"src/main.rs\"\n");
  dir.write("Trunk.toml",
            "[serve]\nport = 8080\naddress = \"127.0.0.1\"\n[build]\ntarget = \"index.html\"\n");
  // This link, with data-trunk and rel="rust", is what html_rust_link reports as true below.
  dir.write("index.html", "<html><head><link data-trunk rel=\"rust\" href=\"Cargo.toml\"></head></html>\n");
  dir.write("src/main.rs", "fn main() {}\n");
  std::filesystem::create_directory(dir.file("Trunk.yaml"));  // a folder counts as well
  dir.write(".trunk.toml", "");
  auto facts = collect(dir);
  ASSERT_TRUE(facts) << facts.error();
  const Json& seen = (*facts)["observations"];
  EXPECT_EQ(core::canonical(seen["cargo"]),
            R"({"autobins":false,"bin":[{"name":"web","path":"src/main.rs"}],"metadata_trunk":{"z":1},)"
            R"("parse_error":false})");
  // Tables come out with their keys in byte order, whatever order the file wrote them in.
  EXPECT_EQ(core::canonical(seen["trunk"]),
            R"({"alternate_configs":[".trunk.toml","Trunk.yaml"],"config":{"build":{"target":"index.html"},)"
            R"("serve":{"address":"127.0.0.1","port":8080}},"html_rust_link":true,"parse_error":false})");
  EXPECT_EQ(core::canonical(seen["tools"]), R"({"cargo":true,"trunk":true})");
  EXPECT_EQ(seen["wasm_target_available"], true);
  // Even a Trunk project with trunk installed is not announced as one.
  EXPECT_EQ((*facts)["trunk_available"], false);
  EXPECT_EQ((*facts)["trunk_configuration_supported"], false);
}

// A fresh clone of a Node project: no node_modules yet, and a script calls a package manager this
// machine lacks. The package.json facts (which the runtime panel's decision reads too) say what is
// missing, so a step is not called ready before it fails on it; once node_modules holds the packages
// and the machine the program, nothing is.
TEST_F(RuntimeFacts, AFreshNodeCloneIsToldWhatItsNodeModulesAndTheMachineLack) {
  tool("node");
  fixture::Folder dir;
  // "node bin" calls a program this machine has, so only the "test" script is reported, together
  // with the program it lacks. Both development dependencies count as missing packages.
  dir.write("package.json", R"({"name": "clsx", "scripts": {"build": "node bin", "test": "pnpm test:unit"},)"
                            R"( "devDependencies": {"terser": "4.8.0", "uvu": "0.5.4"}})");
  dir.write("bin/index.js", "require('terser');\n");
  auto facts = collect(dir);
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ((*facts)["observations"]["static_manifest"]["missing_packages"], Json({"terser", "uvu"}));
  EXPECT_EQ((*facts)["observations"]["static_manifest"]["missing_programs"],
            Json::parse(R"([{"program": "pnpm", "script": "test"}])"));

  // A package counts as installed once its folder holds a manifest, even an empty object; the
  // version asked for is not compared with anything here.
  dir.write("node_modules/terser/package.json", "{}");
  dir.write("node_modules/uvu/package.json", "{}");
  tool("pnpm");
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);
  auto installed = read_package_json_facts(*project);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["missing_packages"], Json::array());
  EXPECT_EQ((*installed)["missing_programs"], Json::array());
}

TEST_F(RuntimeFacts, UnparsableRootFilesAreFactsNotFailures) {
  tool("rustup", "#!/bin/sh\nprintf 'x86_64-unknown-linux-gnu\\n'\n");
  fixture::Folder dir;
  dir.write("Cargo.toml", "[package\nname = 1");
  dir.write("Trunk.toml", "[build\n");
  dir.write("package.json", "{\"scripts\": null} // x");
  auto facts = collect(dir);
  ASSERT_TRUE(facts) << facts.error();
  const Json& seen = (*facts)["observations"];
  EXPECT_EQ(core::canonical(seen["cargo"]),
            R"({"autobins":null,"bin":null,"metadata_trunk":null,"parse_error":true})");
  // The config is null here as it is without a file; parse_error is what tells a broken Trunk.toml
  // from an absent one.
  EXPECT_TRUE(seen["trunk"]["config"].is_null());
  EXPECT_EQ(seen["trunk"]["parse_error"], true);
  EXPECT_EQ(seen["static_manifest"]["parse_error"], true);
  EXPECT_EQ(seen["wasm_target_available"], false);  // rustup answered without the wasm target
}

// rustup's answer is kept while nothing it reads changes: a press collects the facts when the service
// is asked and again before each step, and starts rustup once. Each case is a machine of its own (a
// home with rustup's settings, one toolchain and a counting rustup in ~/.cargo/bin), whose rustup
// lists the targets the toolchain's component list names; the change it makes has rustup asked again.
TEST(KeptRustupAnswer, TwoCollectionsProbeOnceAndAChangeOfWhatRustupReadsProbesAgain) {
  // Adds one line to ~/probes on each run, then prints the component list as its answer. It works
  // only if the probe hands HOME on to rustup.
  const std::string counting_rustup =
      "#!/bin/sh\necho probe >> \"$HOME/probes\"\n"
      "cat \"$HOME/.rustup/toolchains/stable-x86_64-unknown-linux-gnu/lib/rustlib/components\"\n";
  const std::string toolchain = ".rustup/toolchains/stable-x86_64-unknown-linux-gnu/lib/rustlib/";
  struct Case {
    const char* name;
    std::function<void(const fixture::Folder& home, const fixture::Folder& project)> change;
    Json after;  // "wasm_target_available" once changed
  };
  // The script reads the stable toolchain's list whatever the settings say, so only the first
  // change alters the answer. In the other three it stays false, and the number of probes alone
  // shows that rustup was asked again.
  const Case cases[] = {
      {"a target added",
       [&](const fixture::Folder& home, const fixture::Folder&) {
         std::filesystem::create_directory(home.file(toolchain + "wasm32-unknown-unknown"));
         home.write(toolchain + "components", "x86_64-unknown-linux-gnu\nwasm32-unknown-unknown\n");
       },
       true},
      {"another default toolchain",
       [](const fixture::Folder& home, const fixture::Folder&) {
         home.write(".rustup/settings.toml", "default_toolchain = \"nightly\"\n");
       },
       false},
      {"a toolchain installed",
       [](const fixture::Folder& home, const fixture::Folder&) {
         std::filesystem::create_directories(home.file(".rustup/toolchains/nightly/lib/rustlib"));
       },
       false},
      {"a toolchain file in the project",
       [](const fixture::Folder&, const fixture::Folder& project) {
         project.write("rust-toolchain.toml", "[toolchain]\nchannel = \"nightly\"\n");
       },
       false},
  };
  struct Machine {
    fixture::Folder home;
    fixture::Folder project;
  };
  std::vector<std::unique_ptr<Machine>> machines;
  // The machines are all prepared before the single wait below, so the 2.1 seconds are spent once
  // and not for each case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto& machine = *machines.emplace_back(std::make_unique<Machine>());
    machine.home.write(".rustup/settings.toml", "default_toolchain = \"stable\"\n");
    machine.home.write(toolchain + "components", "x86_64-unknown-linux-gnu\n");
    machine.home.write(".cargo/bin/rustup", counting_rustup);
    ::chmod(machine.home.file(".cargo/bin/rustup").c_str(), 0755);
    machine.project.write("src/main.rs", "fn main() {}\n");
  }
  // Just written: a second change within the same tick of the clock would move no stamp, so nothing
  // is kept until the last change has settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));

  fixture::ScopedEnv cargo("CARGO_HOME", std::nullopt);
  // RUSTUP_HOME would lead away from the .rustup folder of the case's home, and RUSTUP_TOOLCHAIN
  // would override its default toolchain, so values from the real environment must not reach the
  // probe.
  fixture::ScopedEnv rustup_home("RUSTUP_HOME", std::nullopt);
  fixture::ScopedEnv toolchain_name("RUSTUP_TOOLCHAIN", std::nullopt);
  fixture::ScopedEnv path("PATH", "/usr/bin:/bin");  // the stand-in's own commands
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Machine& machine = *machines[i];
    fixture::ScopedEnv home("HOME", machine.home.path());
    // The same project serves the three collections of a case, because the kept answer lives in
    // the project's memory; opening it again would start without one.
    auto project = open_project_root(machine.project.path());
    ASSERT_TRUE(project) << project.error();
    // Counts the lines the script has written so far, one for each run. A file that does not exist
    // yet counts as 0.
    auto probes = [&] {
      std::ifstream in(machine.home.file("probes"));
      return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
    };
    auto first = collect_runtime_facts(*project);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["observations"]["wasm_target_available"], false);
    auto second = collect_runtime_facts(*project);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(core::equal(*first, *second));
    // Two collections and one line in the file: the second answer came from memory, and the
    // documents were still equal.
    EXPECT_EQ(probes(), 1);

    c.change(machine.home, machine.project);
    auto changed = collect_runtime_facts(*project);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ((*changed)["observations"]["wasm_target_available"], c.after);
    // The count is cumulative: one probe before the change and exactly one after it.
    EXPECT_EQ(probes(), 2);
  }
}

TEST_F(RuntimeFacts, ScanFailureEndsTheCollectionWithItsMessage) {
  fixture::Folder dir;
  // 2049 files are enough to make the scan fail while opening the folder still succeeds; the
  // direct scan below confirms that before the collection is tried.
  for (int i = 0; i < 2049; ++i) dir.write("f" + std::to_string(i) + ".txt", "x");
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);
  auto scan = scan_project_space(*project);
  ASSERT_FALSE(scan);
  auto facts = collect_runtime_facts(*project);
  ASSERT_FALSE(facts);
  // Compared with the scan's own error, so the message must pass through unchanged and its wording
  // is not repeated here.
  EXPECT_EQ(facts.error(), scan.error());
}

}  // namespace
}  // namespace kovra::runtime::process
