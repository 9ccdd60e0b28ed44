// Reading tsconfig files: JSONC, extends, references and their limits, nested and linked configurations.
#include "runtime/node/typescript_runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <utility>

#include "platform/process/test_support.hpp"
#include "runtime/node/node_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using namespace testing_node;
namespace fs = std::filesystem;

// Each text goes straight to read_jsonc, without a project. The cases pin what is tolerated beyond
// plain JSON, namely comments and a trailing comma, and that neither is looked for inside a
// string.
TEST(TsconfigReading, JsoncCases) {
  struct Case {
    std::string text;
    const char* expected;  // compact JSON, or the error text
  };
  const Case cases[] = {
      {"", "Invalid tsconfig JSON/JSONC"},
      {"\xEF\xBB\xBF{}", "Invalid tsconfig JSON/JSONC"},
      {"{\"a\":1} // to the end", "{\"a\":1}"},
      {"// first\r\n{\"a\":1}", "{\"a\":1}"},
      {"{\"a\":1} /* never closed", "Unclosed tsconfig comment"},
      {"/*/ {\"a\":1} */ {}", "{}"},
      {"/**/{\"a\":/* in */2}", "{\"a\":2}"},
      {"{\"a\":\"x//y/*z*/\"}", "{\"a\":\"x//y/*z*/\"}"},
      {"{\"a\":\"q\\\"//\" // c\n}", "{\"a\":\"q\\\"//\"}"},
      {"{\"a\":\"\\\\\"}//x", "{\"a\":\"\\\\\"}"},
      {"[1,2,]", "[1,2]"},
      {"{\"a\":1, /* last */ \n\t}", "{\"a\":1}"},
      {"{\"a\":[\",]\",\",}\"]}", "{\"a\":[\",]\",\",}\"]}"},
      {"[1],", "Invalid tsconfig JSON/JSONC"},
      {"[1, \n", "Invalid tsconfig JSON/JSONC"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{'a':1}", "Invalid tsconfig JSON/JSONC"},
      {"{a:1}", "Invalid tsconfig JSON/JSONC"},
      {"{} x", "Invalid tsconfig JSON/JSONC"},
      {"# comment\n{}", "Invalid tsconfig JSON/JSONC"},
      {std::string(300, '[') + std::string(300, ']'), "Invalid tsconfig JSON/JSONC"},
      {"{\"a\":1e400}", "Invalid tsconfig JSON/JSONC"},
      {"[-1e309]", "Invalid tsconfig JSON/JSONC"},
      {std::string("{}\0{\"a\":1}", 10), "Invalid tsconfig JSON/JSONC"},
  };
  for (const auto& c : cases) {
    auto value = read_jsonc(c.text);
    // Results and errors share one column: canonical gives a value one fixed spelling, so it can
    // be compared as text.
    EXPECT_EQ(value ? core::canonical(*value) : value.error(), c.expected) << c.text;
  }
}

// Gives each test its own project folder and keeps the state of the last read, so that a test can
// look at what was read as well as at the result.
class TsconfigProject : public ::testing::Test {
 protected:
  fixture::Folder dir_;

  std::expected<core::Json, std::string> read(const std::string& path = "tsconfig.json") {
    auto project = open_project_root(dir_.path());
    if (!project) return std::unexpected(project.error());
    // Tests rewrite files between reads. A configuration left in the cache would be served in its
    // old form, so each read starts as a new top-level call.
    in_progress_.clear();
    cache_.clear();
    return read_tsconfig(*project, path, in_progress_, cache_);
  }

  // Passed by reference through the whole read. Once a read has succeeded it must be empty again,
  // or a later read of the same file could be taken for a cycle.
  TsconfigInProgress in_progress_;
  // Keyed by the path resolved from the project root, so "./base.json" and "base.json" share one
  // entry.
  TsconfigCache cache_;
};

// The chain is tsconfig.json, base.json, root.json, and the nearer file wins option by option.
TEST_F(TsconfigProject, ExtendsMergesCompilerOptionsOnly) {
  dir_.write(
      "tsconfig.json",
      "{\"extends\":\"./base.json\",\"compilerOptions\":{\"outDir\":\"build\"},\"include\":[\"src\"]}");
  dir_.write("base.json",
             "{\"extends\":\"root.json\",\"compilerOptions\":{\"strict\":true,\"outDir\":\"dist\","
             "\"paths\":{\"@b/*\":[\"b/*\"]}},\"include\":[\"lib\"],\"files\":[\"x.ts\"],"
             "\"references\":[{\"path\":\"./other.json\"}]}");
  dir_.write("root.json",
             "{\"compilerOptions\":{\"target\":\"es2022\",\"paths\":{\"@r/*\":[\"r/*\"]},\"strict\":false}}");
  dir_.write("other.json", "{\"compilerOptions\":{\"noEmit\":true}}");
  auto value = read();
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(core::canonical(*value),
            "{\"compilerOptions\":{\"outDir\":\"build\",\"paths\":{\"@b/*\":[\"b/*\"]},\"strict\":true,"
            "\"target\":\"es2022\"},\"extends\":\"./base.json\",\"include\":[\"src\"]}");
  // Every file was read once and kept; nothing is left in progress.
  EXPECT_TRUE(in_progress_.empty());
  // The fourth is other.json: base.json's references are followed and checked although they do not
  // show in the merged result.
  EXPECT_EQ(cache_.size(), 4u);
  EXPECT_EQ(core::canonical(cache_.at("other.json")), "{\"compilerOptions\":{\"noEmit\":true}}");

  dir_.write("tsconfig.json", "{\"extends\":\"base2.json\"}");
  dir_.write("base2.json", "{\"include\":[\"src\"]}");
  // compilerOptions appears as an empty object after an extends even when neither file has any.
  EXPECT_EQ(core::canonical(read().value()), "{\"compilerOptions\":{},\"extends\":\"base2.json\"}");
}

// A hostile project: one large configuration named by tens of thousands of references. It is read
// once and never copied per reference, so the read ends at once instead of after minutes.
TEST_F(TsconfigProject, ManyReferencesToOneLargeConfigurationAreCheckedOnce) {
  // Both sides have to be large: copying 60,000 entries for each of 60,000 references would mean
  // 3.6 billion of them.
  std::string big = "{\"include\":[";
  for (int i = 0; i < 60'000; ++i) big += (i ? ",\"src/f" : "\"src/f") + std::to_string(i) + "\"";
  dir_.write("big.json", big + "]}");
  std::string root = "{\"references\":[";
  // The first reference is spelled without "./" and the rest with it, so the two spellings must
  // also count as one file.
  for (int i = 0; i < 60'000; ++i) root += i ? ",{\"path\":\"./big.json\"}" : "{\"path\":\"big.json\"}";
  dir_.write("tsconfig.json", root + "]}");
  auto value = read();
  ASSERT_TRUE(value) << value.error();
  // The root and big.json; the repeats neither add entries nor use up the reference limit.
  EXPECT_EQ(cache_.size(), 2u);
  EXPECT_EQ(cache_.at("big.json")["include"].size(), 60'000u);
}

TEST_F(TsconfigProject, CachedConfigurationsAreNotReadAgain) {
  dir_.write("tsconfig.json", "{\"references\":[{\"path\":\"a.json\"},{\"path\":\"./a.json\"}]}");
  dir_.write("a.json", "{}");
  auto project = open_project_root(dir_.path());
  // Fills the cache through the root's references; a.json can then be deleted, and only the cache
  // can still answer for it.
  ASSERT_TRUE(read());
  fs::remove(dir_.file("a.json"));
  // The same set and cache serve a later read within the same top-level call.
  EXPECT_EQ(core::canonical(read_tsconfig(*project, "a.json", in_progress_, cache_).value()), "{}");
}

TEST_F(TsconfigProject, ReferenceLimit) {
  // Writes count references with their files and a root naming them. With repeat_first the last
  // one names r0.json again: for a count of 8 that is r0 to r6 and then r0, seven different files.
  auto references = [&](int count, bool repeat_first) {
    std::string list;
    for (int i = 0; i < count; ++i) {
      const std::string name = "r" + std::to_string(repeat_first && i == count - 1 ? 0 : i) + ".json";
      dir_.write(name, "{}");
      list += (list.empty() ? "" : ",") + std::string("{\"path\":\"") + name + "\"}";
    }
    dir_.write("tsconfig.json", "{\"references\":[" + list + "]}");
  };
  references(7, false);
  EXPECT_TRUE(read());
  // Seven references and the root itself.
  EXPECT_EQ(cache_.size(), 8u);
  references(8, true);  // the eighth names the first again: read once, counted once
  EXPECT_TRUE(read());
  // r0 to r7 are eight different files, one more than is allowed.
  references(8, false);
  EXPECT_EQ(error_of(read()), "Too many tsconfig references");
}

TEST_F(TsconfigProject, NestedConfigurationsResolveBesideTheirHolder) {
  dir_.write("packages/app/tsconfig.json", "{\"extends\":\"./base.json\"}");
  dir_.write("packages/app/base.json", "{\"compilerOptions\":{\"rootDir\":\"src\"}}");
  // A decoy: if links were resolved from the project root, "wrong" would show up as rootDir.
  dir_.write("base.json", "{\"compilerOptions\":{\"rootDir\":\"wrong\"}}");
  EXPECT_EQ(core::canonical(read("packages/app/tsconfig.json").value()),
            "{\"compilerOptions\":{\"rootDir\":\"src\"},\"extends\":\"./base.json\"}");
  // Going up twice from packages/app would end at the project root, still inside the project, yet
  // a ".." part is refused whatever it leads to.
  dir_.write("packages/app/tsconfig.json", "{\"extends\":\"../../tsconfig.base.json\"}");
  EXPECT_EQ(error_of(read("packages/app/tsconfig.json")), "tsconfig path outside project");
}

TEST_F(TsconfigProject, RefusalCases) {
  // Its own outDir is bad, so extending it must fail: an inherited file is checked like the root.
  dir_.write("base.json", "{\"compilerOptions\":{\"outDir\":\"../x\"}}");
  // Closes a loop of two files with the first case; the second case is a file that references
  // itself.
  dir_.write("b.json", "{\"extends\":\"./tsconfig.json\"}");
  dir_.write("bad.json", "{\"a\":");
  // A lone 0xE9 byte is not valid UTF-8, so this file is meant to fail when it is read, before its
  // JSON is looked at.
  dir_.write("latin1.json", "{\"a\":\"\xE9\"}");
  // Each text becomes the root tsconfig.json, paired with the exact message expected. No a.json is
  // written here, so the cases naming it show that the wrong shape is reported rather than a
  // missing file.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"extends\":\"b.json\"}", "tsconfig cycle"},
      {"{\"references\":[{\"path\":\"tsconfig.json\"}]}", "tsconfig cycle"},
      {"{\"extends\":[\"a.json\",\"b.json\"]}", "Unsupported tsconfig extends"},
      {"{\"extends\":null}", "Unsupported tsconfig extends"},
      {"{\"extends\":\"../base.json\"}", "tsconfig path outside project"},
      {"{\"extends\":\"./\"}", "tsconfig path outside project"},
      {"{\"extends\":\"./base.json\"}", "tsconfig path outside project"},
      {"{\"extends\":\"bad.json\"}", "Invalid tsconfig JSON/JSONC"},
      {"{\"references\":{}}", "Invalid tsconfig references"},
      {"{\"references\":[\"a.json\"]}", "Invalid tsconfig reference"},
      {"{\"references\":[{\"path\":1}]}", "Invalid tsconfig reference"},
      {"{\"references\":[{}]}", "Invalid tsconfig reference"},
      {"{\"references\":[{\"path\":\"./packages/app\"}]}", "tsconfig must name an in-project JSON file"},
      {"{\"references\":[{\"path\":\".git/config.json\"}]}", "tsconfig path outside project"},
      {"{\"compilerOptions\":{\"outDir\":\"../dist\"}}", "tsconfig path outside project"},
      {"{\"compilerOptions\":{\"outDir\":\"C:/out\"}}", "tsconfig path outside project"},
      {"{\"compilerOptions\":{\"baseUrl\":\"/abs\"}}", "tsconfig path outside project"},
      {"{\"compilerOptions\":{\"tsBuildInfoFile\":5}}", "tsconfig path outside project"},
      {"{\"include\":\"src/**/*\"}", "tsconfig patterns outside project"},
      {"{\"exclude\":[\"a\",1]}", "tsconfig patterns outside project"},
      {"{\"files\":[\"x/.env\"]}", "tsconfig patterns outside project"},
      {"{\"compilerOptions\":{\"typeRoots\":[\"../types\"]}}", "tsconfig path array outside project"},
      {"{\"compilerOptions\":{\"rootDirs\":\"src\"}}", "tsconfig path array outside project"},
      {"{\"compilerOptions\":{\"paths\":{\"@/*\":\"src/*\"}}}", "tsconfig aliases outside project"},
      {"{\"compilerOptions\":{\"paths\":[]}}", "tsconfig aliases outside project"},
      {"{\"compilerOptions\":{\"paths\":{\"@/*\":[\"src/*\",\"a\\\\b\"]}}}",
       "tsconfig aliases outside project"},
  };
  for (const auto& [text, error] : cases) {
    dir_.write("tsconfig.json", text);
    auto value = read();
    EXPECT_EQ(error_of(value), error) << text;
  }

  // The preview's own messages pass through unchanged.
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(project);
  dir_.write("tsconfig.json", "{\"extends\":\"@scope/config/tsconfig.json\"}");
  // The expected text is taken from preview_file itself, so this holds whatever its wording is.
  // The scoped name is looked up beside tsconfig.json, where no such file exists.
  EXPECT_EQ(error_of(read()), error_of(preview_file(*project, project->id, "@scope/config/tsconfig.json")));
  dir_.write("tsconfig.json", "{\"extends\":\"latin1.json\"}");
  EXPECT_EQ(error_of(read()), error_of(preview_file(*project, project->id, "latin1.json")));
}

TEST_F(TsconfigProject, AcceptedPathsAndNames) {
  // The key "../not-a-path" passes because an alias is a name to match, not a path; only its
  // targets are checked. Empty lists and the doubled slash in "b//c" are accepted too.
  dir_.write(
      "tsconfig.json",
      "{\"include\":[\"src/**/*\",\"./types\"],\"exclude\":[],\"compilerOptions\":{\"outDir\":\"dist\","
      "\"rootDirs\":[\"a\",\"b//c\"],\"paths\":{\"../not-a-path\":[\"src/*\"]},\"typeRoots\":[]}}");
  EXPECT_EQ(error_of(read()), "(succeeded)");
  // These go in as the top-level path, not as a link. The ending must be ".json" in lower case,
  // and ".git/x.json" gets this message here, whereas a reference into .git is reported as outside
  // the project.
  for (const char* path :
       {"../tsconfig.json", "tsconfig.jsonc", "TSCONFIG.JSON", ".git/x.json", "/tsconfig.json", ""}) {
    EXPECT_EQ(error_of(read(path)), "tsconfig must name an in-project JSON file") << path;
  }
}

TEST(TsconfigReading, LinkResolution) {
  // Holder, link, and the resolved path or nullptr for a refusal. Only one leading "./" is taken
  // off, so "././c.json" beside a/b.json becomes "a/./c.json". A scoped name is treated as a plain
  // relative path, and "./" alone is refused since it names no file.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"tsconfig.json", "./base.json", "base.json"},
      {"tsconfig.json", "base.json", "base.json"},
      {"packages/app/tsconfig.json", "./base.json", "packages/app/base.json"},
      {"packages/app/tsconfig.json", "@scope/cfg/tsconfig.json", "packages/app/@scope/cfg/tsconfig.json"},
      {"a/b.json", "././c.json", "a/./c.json"},
      {"a/b.json", "../c.json", nullptr},
      {"a/b.json", "/c.json", nullptr},
      {"a/b.json", "./", nullptr},
      {"a/b.json", "C:\\c.json", nullptr},
  };
  for (const auto& [holder, link, expected] : cases) {
    auto resolved = resolve_tsconfig_link(holder, link);
    if (expected == nullptr) {
      EXPECT_EQ(error_of(resolved), "tsconfig path outside project") << link;
    } else {
      // value() throws on a refusal, so a link that is wrongly refused fails the test as well.
      EXPECT_EQ(resolved.value(), expected) << link;
    }
  }
}

}  // namespace
}  // namespace kovra::runtime
