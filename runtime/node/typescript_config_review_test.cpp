/*
 * Checks the tsconfig graph walk and the configuration review built on it, against project folders
 * that the tests write to disk. The first fixture calls review_tsconfig_graph with a record it
 * prepares itself, which pins the order of files, issues and declared types. The second runs
 * review_typescript_configuration, which adds the manifest, the lookup of installed type entries
 * and the settings of a root Vite configuration. Both read from disk during the call, so a test
 * must have its files written before the review it wants them in.
 */
#include "runtime/node/typescript_config_review.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using core::Json;

// Collects files in memory and puts them on disk only when `review` runs. The folder lives as long
// as the test, so a second review in one test still finds the files of the first unless they are
// overwritten.
class TsconfigGraph : public ::testing::Test {
 protected:
  // Only queues the file. Queuing a name twice is harmless: the entries are written in order, so
  // the later content stands.
  void write(const std::string& rel, const std::string& content) { files_.emplace_back(rel, content); }

  // Writes the files, opens the folder as a project and reviews `start`.
  Json review(const std::string& start = "tsconfig.json") {
    for (const auto& [rel, content] : files_) folder_.write(rel, content);
    auto project = open_project_root(folder_.path());
    // The ASSERT_ macros need a function that returns void, so a helper that returns a value has
    // to use EXPECT_.
    EXPECT_TRUE(project) << project.error();
    // The four arrays are created up front so that a list the walk never touches compares equal to
    // [] instead of being absent.
    Json record = {{"files", Json::array()},
                   {"configs", Json::array()},
                   {"issues", Json::array()},
                   {"declared_types", Json::array()}};
    // Both sets start empty for each review; reusing `seen` would make the walk skip
    // configurations it had entered before.
    std::set<std::string> ancestors;
    std::set<std::string> seen;
    review_tsconfig_graph(*project, start, ancestors, seen, record);
    // A configuration enters `ancestors` before its links are followed and leaves it afterwards,
    // while the early returns come before the insertion. A path left behind would make a later,
    // harmless visit look like a cycle.
    EXPECT_TRUE(ancestors.empty());
    return record;
  }

  // Pulls one text member out of each element, in list order, so that order is compared too. An
  // element whose member is not a string makes get throw and fails the test.
  static std::vector<std::string> paths(const Json& list, const char* key = "path") {
    std::vector<std::string> out;
    for (const Json& item : list) out.push_back(item[key].get<std::string>());
    return out;
  }

  fixture::Folder folder_;
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(TsconfigGraph, FollowsExtendsThenReferencesToFilesAndFolders) {
  // The first reference names a folder and gets "/tsconfig.json" appended; the second already ends
  // in ".json" and is used as it stands.
  const std::string root =
      R"({"extends":"./base.json","references":[{"path":"./packages/a"},{"path":"./packages/b.json"}]})";
  write("tsconfig.json", root);
  write("base.json", R"({"compilerOptions":{"strict":true}})");
  // Configurations are JSON with comments and trailing commas, read as tsconfig reading reads them.
  write("packages/a/tsconfig.json",
        "// the app package\n{\"compilerOptions\":{\"composite\":true /* build */},\"include\":[\"src\",],}");
  write("packages/b.json", R"({"exclude":["dist"]})");
  const Json record = review();

  // The walk goes depth first and takes "extends" before "references", which fixes this order.
  EXPECT_EQ(paths(record["files"]),
            (std::vector<std::string>{"tsconfig.json", "base.json", "packages/a/tsconfig.json",
                                      "packages/b.json"}));
  // The hash covers the file's text as read, with its comments and spacing, not the parsed value.
  EXPECT_EQ(record["files"][0]["content_hash"], core::sha256_label(root));
  // The two lists agree only because every file here parses; a file that does not is listed in
  // "files" alone.
  EXPECT_EQ(paths(record["configs"]), paths(record["files"]));
  // Options are recorded as each file writes them: nothing is merged along "extends".
  const Json expected_root_config = {
      {"path", "tsconfig.json"}, {"compilerOptions", nullptr}, {"include", nullptr}, {"exclude", nullptr}};
  // A member the configuration does not have is recorded as null, so the entry has the same four
  // keys whatever the file holds.
  EXPECT_TRUE(core::equal(record["configs"][0], expected_root_config)) << record["configs"][0].dump();
  EXPECT_EQ(record["configs"][2]["compilerOptions"], Json({{"composite", true}}));
  EXPECT_EQ(record["configs"][2]["include"], Json::array({"src"}));
  EXPECT_EQ(record["configs"][3]["exclude"], Json::array({"dist"}));
  EXPECT_EQ(record["issues"], Json::array());
}

TEST_F(TsconfigGraph, SharedBaseOnceAndDeclaredTypesAfterWhatTheyReach) {
  // base.json is reached twice, from here and from app.json. By the second visit it has left
  // `ancestors` but is still in `seen`, so it is skipped without a cycle issue.
  write("tsconfig.json", R"({"extends":"./base.json","references":[{"path":"./app.json"}],
                             "compilerOptions":{"types":["jest"]}})");
  write("app.json", R"({"extends":"./base.json","compilerOptions":{"types":["vite/client"]}})");
  write("base.json", R"({"compilerOptions":{"types":["node",3,null,"vite/client"]}})");
  const Json record = review();

  EXPECT_EQ(paths(record["files"]), (std::vector<std::string>{"tsconfig.json", "base.json", "app.json"}));
  // Types are appended after a configuration's links have been walked. The root enters base.json
  // first (node, vite/client; 3 and null are skipped), then app.json (vite/client again, now under
  // its own name), and adds its own jest last.
  const Json expected_types = Json::array({
      {{"reference", "node"}, {"config", "base.json"}},
      {{"reference", "vite/client"}, {"config", "base.json"}},
      {{"reference", "vite/client"}, {"config", "app.json"}},
      {{"reference", "jest"}, {"config", "tsconfig.json"}},
  });
  EXPECT_TRUE(core::equal(record["declared_types"], expected_types)) << record["declared_types"].dump();
  EXPECT_EQ(record["issues"], Json::array());
}

// Every string of a "types" list is one declared type, a repeated one too; a hostile list still
// stops at the bound, and the record says it was cut.
TEST_F(TsconfigGraph, EachTypeStringIsDeclaredRepeatsTooUpToTheBound) {
  // The root's two "node" strings come after everything in base.json, so they show what happens to
  // types that arrive when the list is already full.
  write("tsconfig.json", R"({"extends":"./base.json","compilerOptions":{"types":["node","node"]}})");
  std::string many;
  // 128 + 50 gives 178 equal strings. They count one by one, so base.json alone fills the 128
  // places and is cut at its 129th string.
  for (std::size_t i = 0; i < kDeclaredTypesCap + 50; ++i) many += many.empty() ? "\"jest\"" : ",\"jest\"";
  write("base.json", R"({"compilerOptions":{"types":[)" + many + "]}}");
  const Json record = review();

  const Json& declared = record["declared_types"];
  ASSERT_EQ(declared.size(), kDeclaredTypesCap);
  EXPECT_EQ(declared.front(), Json({{"reference", "jest"}, {"config", "base.json"}}));
  // The last entry still comes from base.json: the root's types found no room.
  EXPECT_EQ(declared.back(), Json({{"reference", "jest"}, {"config", "base.json"}}));
  EXPECT_EQ(record.value("declared_types_limited", false), true);

  // The folder is kept, so the second round writes the same two names over the old contents. The
  // new root no longer links to base.json, which is therefore not walked.
  files_.clear();
  write("tsconfig.json", R"({"compilerOptions":{"types":["node",1,"node","vite/client"]}})");
  write("base.json", "{}");
  const Json repeated = review();
  // The number 1 is skipped and both "node" strings stay. Only the copy of the list inside
  // "configs" is reduced to distinct names.
  const Json expected = Json::array({{{"reference", "node"}, {"config", "tsconfig.json"}},
                                     {{"reference", "node"}, {"config", "tsconfig.json"}},
                                     {{"reference", "vite/client"}, {"config", "tsconfig.json"}}});
  EXPECT_TRUE(core::equal(repeated["declared_types"], expected)) << repeated["declared_types"].dump();
  // The key is set only when something was cut; it is never written as false.
  EXPECT_FALSE(repeated.contains("declared_types_limited"));
}

TEST_F(TsconfigGraph, CycleIsOneIssue) {
  // tsconfig.json leads to a.json, whose reference leads back while tsconfig.json is still on the
  // chain.
  write("tsconfig.json", R"({"extends":"./a.json"})");
  write("a.json", R"({"references":[{"path":"./tsconfig.json"}],"compilerOptions":{"types":["node"]}})");
  const Json record = review();
  // "file" names the configuration that was reached again, here tsconfig.json, not a.json which
  // holds the closing link. The field is the combined label whichever kind of link closed the
  // cycle.
  const Json expected =
      Json::array({{{"code", "TSCONFIG_CYCLE"}, {"field", "references/extends"}, {"file", "tsconfig.json"}}});
  EXPECT_TRUE(core::equal(record["issues"], expected)) << record["issues"].dump();
  // The cycle test comes before anything is recorded, so the second arrival adds no "files" entry,
  // and a.json still goes on to declare its type.
  EXPECT_EQ(paths(record["files"]), (std::vector<std::string>{"tsconfig.json", "a.json"}));
  EXPECT_EQ(record["declared_types"].size(), 1u);
}

TEST_F(TsconfigGraph, LinksThatNeedAResolverOrLeadNowhere) {
  // The plain string, the path 7 and the object without "path" are no links and leave no issue.
  // "./" loses its prefix and becomes an empty path, which cannot be followed.
  write("tsconfig.json", R"({"extends":"@tsconfig/node18","references":[
      {"path":"./packages/a"}, {"path":"/abs/tsconfig.json"}, {"path":"./"}, "packages/ignored",
      {"path":7}, {"other":"x"}, {"path":"@scope/shared/tsconfig.json"}, {"path":"./.git/x.json"}]})");
  // Links are joined to the folder of the file that holds them, so "./base.json" means
  // packages/a/base.json. The parent path is refused although its target exists inside the
  // project.
  write("packages/a/tsconfig.json",
        R"({"extends":"../../tsconfig.base.json","references":[{"path":"./base.json"}]})");
  write("packages/a/base.json", "{}");
  write("tsconfig.base.json", "{}");
  const Json record = review();

  // Builds the issue for a link that is named but not followed. `reference` is the link without a
  // leading "./".
  auto resolver = [](const char* file, const char* field, const char* reference) {
    return Json{{"code", "TSCONFIG_LINK_REQUIRES_RESOLVER"},
                {"file", file},
                {"field", field},
                {"reference", reference}};
  };
  // The issue from packages/a comes second because that configuration is walked in full before the
  // root's next reference. The "@scope" reference ends in ".json" and counts as a project path, so
  // it is looked for on disk and reported as unreadable, while "@tsconfig/node18" under "extends"
  // goes to the resolver.
  const Json expected = Json::array({
      resolver("tsconfig.json", "extends", "@tsconfig/node18"),
      resolver("packages/a/tsconfig.json", "extends", "../../tsconfig.base.json"),
      resolver("tsconfig.json", "references", "/abs/tsconfig.json"),
      resolver("tsconfig.json", "references", ""),
      {{"code", "TSCONFIG_UNREADABLE"},
       {"file", "@scope/shared/tsconfig.json"},
       {"field", "references/extends"},
       {"message", "Referenced config is missing or outside the readable project boundary"}},
      resolver("tsconfig.json", "references", ".git/x.json"),
  });
  EXPECT_TRUE(core::equal(record["issues"], expected)) << record["issues"].dump();
  // tsconfig.base.json is missing from the list although it was written, which shows that the
  // refused link was not opened.
  EXPECT_EQ(paths(record["files"]),
            (std::vector<std::string>{"tsconfig.json", "packages/a/tsconfig.json", "packages/a/base.json"}));
}

TEST_F(TsconfigGraph, InvalidConfigIsListedButNotFollowed) {
  // The closing brace is left out, so the text does not parse even though its link can be read by
  // eye.
  const std::string broken = R"({"extends":"./other.json")";
  write("tsconfig.json", R"({"references":[{"path":"broken.json"},{"path":"./ok.json"}]})");
  write("broken.json", broken);
  write("other.json", "{}");
  write("ok.json", "{}");
  const Json record = review();

  // The path and hash are recorded before parsing, so broken.json is listed here but has no entry
  // in "configs". other.json is not visited, and the walk still goes on to ok.json.
  EXPECT_EQ(paths(record["files"]), (std::vector<std::string>{"tsconfig.json", "broken.json", "ok.json"}));
  EXPECT_EQ(record["files"][1]["content_hash"], core::sha256_label(broken));
  EXPECT_EQ(paths(record["configs"]), (std::vector<std::string>{"tsconfig.json", "ok.json"}));
  const Json expected =
      Json::array({{{"code", "TSCONFIG_INVALID"}, {"field", "JSON/JSONC"}, {"file", "broken.json"}}});
  EXPECT_TRUE(core::equal(record["issues"], expected)) << record["issues"].dump();
}

TEST_F(TsconfigGraph, UnreadableConfigurations) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file; "LINK": a symbolic link to a readable file
  };
  // The last row is valid JSON of 2 + 2,097,151 = 2,097,153 bytes, one more than 2 MiB, so only
  // its size can make it unreadable.
  const std::vector<Case> cases = {
      {"missing", ""},
      {"not UTF-8", std::string("{\"a\":\"\xff\"}")},
      {"a link", "LINK"},
      {"over the preview limit", "{}" + std::string(2'097'151, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a folder of its own; otherwise the file or link of one row would still be
    // there for the next, and the "missing" row would depend on coming first.
    fixture::Folder folder;
    folder.write("real.json", "{}");
    if (c.content == "LINK") {
      // The target lies in the same folder and is readable, so what gets refused is the link
      // itself, not what it points to.
      std::filesystem::create_symlink(folder.file("real.json"), folder.file("tsconfig.json"));
    } else if (!c.content.empty()) {
      folder.write("tsconfig.json", c.content);
    }
    auto project = open_project_root(folder.path());
    ASSERT_TRUE(project) << project.error();
    Json record = {{"files", Json::array()},
                   {"configs", Json::array()},
                   {"issues", Json::array()},
                   {"declared_types", Json::array()}};
    std::set<std::string> ancestors;
    std::set<std::string> seen;
    // Called directly because the fixture's `review` works on the fixture's one folder.
    review_tsconfig_graph(*project, "tsconfig.json", ancestors, seen, record);
    // Comparing the whole record shows that an unreadable file leaves nothing but the issue:
    // "files" gets its entry only after a successful read. The four causes give the same message.
    const Json expected = {
        {"files", Json::array()},
        {"configs", Json::array()},
        {"declared_types", Json::array()},
        {"issues",
         Json::array(
             {{{"code", "TSCONFIG_UNREADABLE"},
               {"file", "tsconfig.json"},
               {"field", "references/extends"},
               {"message", "Referenced config is missing or outside the readable project boundary"}}})}};
    EXPECT_TRUE(core::equal(record, expected)) << record.dump();
  }
}

TEST_F(TsconfigGraph, ConfigurationThatIsNotAnObjectHasNoLinksOrTypes) {
  // The two strings look like a link but are array elements, not a member and its value, so
  // base.json is never opened.
  write("tsconfig.json", R"(["extends", "./base.json"])");
  write("base.json", "{}");
  const Json record = review();
  const Json expected_config = {
      {"path", "tsconfig.json"}, {"compilerOptions", nullptr}, {"include", nullptr}, {"exclude", nullptr}};
  // A root value that is not an object still gets a "configs" entry, with null for each member,
  // and raises no issue because it did parse.
  EXPECT_TRUE(core::equal(record["configs"], Json::array({expected_config}))) << record.dump();
  EXPECT_EQ(paths(record["files"]), (std::vector<std::string>{"tsconfig.json"}));
  EXPECT_EQ(record["issues"], Json::array());
}

// ---- The configuration review ----

class ConfigurationReview : public ::testing::Test {
 protected:
  // Installs a package with a "types" entry and its declaration file into node_modules.
  void install_types(const std::string& package) {
    // A scoped name such as "@types/node" contains a slash and so becomes two nested folders, the
    // layout npm uses.
    folder_.write("node_modules/" + package + "/package.json",
                  R"({"name":")" + package + R"(","types":"index.d.ts"})");
    folder_.write("node_modules/" + package + "/index.d.ts", "export {};\n");
  }

  // Opens the project and scans it anew on each call, so a test may change files between two
  // reviews.
  std::expected<Json, std::string> review() {
    auto project = open_project_root(folder_.path());
    EXPECT_TRUE(project) << project.error();
    return review_typescript_configuration(*project);
  }

  // For tests that expect a record. On failure it reports the error and returns a null value.
  Json review_ok() {
    auto record = review();
    EXPECT_TRUE(record) << record.error();
    return record ? *record : Json();
  }

  // The codes in the order the issues were added, so comparing the result also checks that no
  // extra issue appeared.
  static std::vector<std::string> codes(const Json& record) {
    std::vector<std::string> out;
    for (const Json& issue : record["issues"]) out.push_back(issue["code"].get<std::string>());
    return out;
  }

  fixture::Folder folder_;
};

TEST_F(ConfigurationReview, WholeRecordOfAViteTypeScriptProject) {
  // Declares @types/node, which is also installed below, and vite, which is declared but not
  // installed; the two declared types thus take different outcomes.
  const std::string manifest = R"({"devDependencies":{"@types/node":"^22","vite":"^5"}})";
  folder_.write("package.json", manifest);
  const std::string tsconfig = R"({"compilerOptions":{"types":["node","vite/client"]}})";
  folder_.write("tsconfig.json", tsconfig);
  // Holds the three keys the build contract looks for, with both kinds of quotes. No
  // src/index.html is written, so the literal root leads to an issue.
  const std::string vite =
      "import { defineConfig } from 'vite'\nexport default defineConfig({\n  root: 'src',\n"
      "  build: { outDir: \"dist\", rollupOptions: { input: 'src/main.html' } },\n})\n";
  folder_.write("vite.config.ts", vite);
  install_types("@types/node");
  const Json record = review_ok();

  EXPECT_EQ(record["authority"], "KOVRA_TYPESCRIPT_CONFIGURATION_REVIEW");
  EXPECT_EQ(
      record["boundary"],
      "Local read-only evidence, not compiler verification or additional edit permission. Missing types "
      "can be package-provided or @types packages; do not remove types or suppress library checks "
      "blindly.");
  EXPECT_TRUE(core::equal(record["provider_attempts"], Json(0)));
  // The manifest is recorded first, then the files of the graph walk, then the Vite configuration.
  EXPECT_EQ(record["files"],
            (Json::array({{{"path", "package.json"}, {"content_hash", core::sha256_label(manifest)}},
                          {{"path", "tsconfig.json"}, {"content_hash", core::sha256_label(tsconfig)}},
                          {{"path", "vite.config.ts"}, {"content_hash", core::sha256_label(vite)}}})));
  EXPECT_EQ(record["declared_types"].size(), 2u);
  EXPECT_EQ(record["configs"].size(), 1u);

  // node is installed through @types/node; vite/client is not; the Vite configuration adds the
  // inferred Node entry after the declared ones.
  const Json& entries = record["installed_type_entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["reference"], "node");
  EXPECT_EQ(entries[0]["status"], "TYPE_ENTRY_PRESENT");
  EXPECT_EQ(entries[0]["config"], "tsconfig.json");
  EXPECT_FALSE(entries[0].contains("origin"));
  EXPECT_EQ(entries[1]["reference"], "vite/client");
  // Only "not present" is required here; the exact status is the lookup's own choice, and the
  // issue below is checked against the same value.
  EXPECT_NE(entries[1]["status"], "TYPE_ENTRY_PRESENT");
  EXPECT_EQ(entries[2]["reference"], "node");
  EXPECT_EQ(entries[2]["status"], "TYPE_ENTRY_PRESENT");
  EXPECT_EQ(entries[2]["config"], "vite.config.ts");
  EXPECT_EQ(entries[2]["origin"], "INFERRED_VITE_TYPESCRIPT_CONFIG");

  // Issues for declared types come before those for the Vite configuration. The counterpart is
  // formed by turning each "/" into two underscores, so "vite/client" becomes
  // "@types/vite__client".
  const Json expected_issues = Json::array(
      {{{"code", "TYPESCRIPT_TYPE_ENTRY_UNRESOLVED"},
        {"file", "tsconfig.json"},
        {"field", "compilerOptions.types"},
        {"reference", "vite/client"},
        {"status", entries[1]["status"]},
        {"counterpart", "@types/vite__client"},
        {"counterpart_declared", false},
        {"message",
         "Declared type library has no verified installed entry; check package-provided types and direct "
         "@types "
         "dependency"}},
       {{"code", "VITE_ROOT_HTML_NOT_FOUND"},
        {"file", "vite.config.ts"},
        {"field", "root"},
        {"expected_entry", "src/index.html"},
        {"message", "Literal Vite root has no index.html in snapshot; confirm custom input before repair"}}});
  EXPECT_EQ(record["issues"], expected_issues);

  auto contract = [](const char* field, const char* literal) {
    return Json{{"file", "vite.config.ts"},
                {"field", field},
                {"literal", literal},
                {"resolution", "STATIC_LITERAL_ONLY"}};
  };
  // Matches are listed in the order of the text, at any nesting depth, with the quotes removed.
  EXPECT_EQ(record["build_contract"], (Json::array({contract("root", "src"), contract("outDir", "dist"),
                                                    contract("input", "src/main.html")})));
  // Keys in ascending byte order, as the service hashes and reads them.
  EXPECT_TRUE(core::canonical(record).starts_with(
      R"({"authority":"KOVRA_TYPESCRIPT_CONFIGURATION_REVIEW","boundary")"));
}

TEST_F(ConfigurationReview, FailsOnlyWhenTheManifestCannotBeRead) {
  // A valid tsconfig.json does not help: the manifest is read before the graph walk, and a failure
  // there ends the review without a record.
  folder_.write("tsconfig.json", "{}");
  auto project = open_project_root(folder_.path());
  ASSERT_TRUE(project);
  // The expected message is taken from the preview itself, so the test holds that the error is
  // passed on unchanged without fixing its wording.
  const auto expected = preview_file(*project, project->id, "package.json");
  ASSERT_FALSE(expected);
  const auto record = review_typescript_configuration(*project);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), expected.error());

  // Now the manifest exists, but the byte 0xFF can never occur in UTF-8, so the preview refuses
  // it.
  folder_.write("package.json", std::string("{\"a\":\"\xff\"}"));
  const auto not_utf8 = review();
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), preview_file(*project, project->id, "package.json").error());
}

TEST_F(ConfigurationReview, UnparsedManifestDeclaresNothing) {
  // @types/node is listed, but the manifest is cut short, so nothing counts as declared.
  folder_.write("package.json", R"({"devDependencies":{"@types/node":"^22"})");
  // The three names cover the ways a counterpart is formed: "node" has its own case,
  // "@emotion/react" loses its "@" and gets "__" for the slash, and "lodash" only gains the
  // prefix.
  folder_.write("tsconfig.json", R"({"compilerOptions":{"types":["node","@emotion/react","lodash"]}})");
  const Json record = review_ok();
  // A manifest that can be read but not parsed does not end the review; it just yields an empty
  // set of declared names.
  ASSERT_EQ(codes(record), (std::vector<std::string>(3, "TYPESCRIPT_TYPE_ENTRY_UNRESOLVED")));
  const std::vector<std::string> counterparts = {"@types/node", "@types/emotion__react", "@types/lodash"};
  for (std::size_t i = 0; i < counterparts.size(); ++i) {
    EXPECT_EQ(record["issues"][i]["counterpart"], counterparts[i]);
    EXPECT_EQ(record["issues"][i]["counterpart_declared"], false);
  }
}

TEST_F(ConfigurationReview, CounterpartDeclaredInAnyOfTheThreeSections) {
  for (const char* section :
       {"dependencies", "devDependencies", "optionalDependencies", "peerDependencies"}) {
    SCOPED_TRACE(section);
    // The same two files are overwritten on each turn, so only the section name differs.
    folder_.write("package.json", std::string(R"({")") + section + R"(":{"@types/node":"^22"}})");
    folder_.write("tsconfig.json", R"({"compilerOptions":{"types":["node"]}})");
    const Json record = review_ok();
    // Nothing is installed, so the entry stays unresolved whichever section lists the package;
    // being declared changes only the flag below.
    ASSERT_EQ(codes(record), std::vector<std::string>{"TYPESCRIPT_TYPE_ENTRY_UNRESOLVED"});
    // Three sections count. Peer dependencies do not, so the last turn expects false.
    EXPECT_EQ(record["issues"][0]["counterpart_declared"], std::string_view(section) != "peerDependencies");
  }
}

TEST_F(ConfigurationReview, OnlyTheRootTsconfigStartsTheGraph) {
  folder_.write("package.json", "{}");
  // No tsconfig.json exists, so nothing starts the walk and nothing links to this file; its "node"
  // type must not show up anywhere.
  folder_.write("tsconfig.app.json", R"({"compilerOptions":{"types":["node"]}})");
  // "./" is stripped to an empty path, which means the project folder itself, so the page looked
  // for is index.html. It was not written here.
  folder_.write("vite.config.js", "export default { root: './' }\n");
  const Json record = review_ok();
  EXPECT_TRUE(record["configs"].empty());
  EXPECT_TRUE(record["declared_types"].empty());
  EXPECT_TRUE(record["installed_type_entries"].empty());
  EXPECT_EQ(codes(record), std::vector<std::string>{"VITE_ROOT_HTML_NOT_FOUND"});
  EXPECT_EQ(record["issues"][0]["expected_entry"], "index.html");
}

// One Vite configuration and what the review should make of it. `node_checked` stands for both the
// extra type entry and its issue, since no row installs Node's types.
struct ViteCase {
  const char* name;
  const char* config;  // file name
  std::string text;
  std::vector<std::string> contract;  // "field=literal" in order
  const char* missing_entry;          // expected_entry of the root issue, nullptr for none
  bool node_checked;
};

TEST_F(ConfigurationReview, ViteConfigurationTable) {
  // The loop writes index.html and web/index.html for every row, so roots that lead there pass and
  // "src" does not. A root outside the project is listed but raises no issue. In the longer-word
  // row a letter or underscore stands before the key, or an accented letter separates it from its
  // colon. In the mixed-quotes row either quote ends a literal, so 'a" gives a, while a line break
  // inside rules out "input".
  const std::vector<ViteCase> cases = {
      {"root src without its page",
       "vite.config.ts",
       "export default { root: 'src' }",
       {"root=src"},
       "src/index.html",
       false},
      {"root ./ finds the root page",
       "vite.config.js",
       "export default { root: './' }",
       {"root=./"},
       nullptr,
       false},
      {"root . finds the root page",
       "vite.config.mjs",
       "export default {root:\".\"}",
       {"root=."},
       nullptr,
       false},
      {"root ./web finds web/index.html",
       "vite.config.cjs",
       "module.exports = { root: './web' }",
       {"root=./web"},
       nullptr,
       false},
      {"root leaving the project",
       "vite.config.js",
       "export default { root: '../web' }",
       {"root=../web"},
       nullptr,
       false},
      {"root on a drive",
       "vite.config.js",
       "export default { root: 'C:/web' }",
       {"root=C:/web"},
       nullptr,
       false},
      {"root from a call", "vite.config.js", "export default { root: resolve('src') }", {}, nullptr, false},
      {"two roots: both listed, the first tested",
       "vite.config.js",
       "export default { root: 'web', x: { root: 'nowhere' } }",
       {"root=web", "root=nowhere"},
       nullptr,
       false},
      {"outDir alone is not tested",
       "vite.config.js",
       "export default { build: { outDir: 'dist' } }",
       {"outDir=dist"},
       nullptr,
       false},
      {"nested input under rollupOptions",
       "vite.config.js",
       "export default { build: { rollupOptions: { input: \"src/a.html\" } } }",
       {"input=src/a.html"},
       nullptr,
       false},
      {"a commented-out key still counts",
       "vite.config.js",
       "// root: 'src'\nexport default {}",
       {"root=src"},
       "src/index.html",
       false},
      {"a key inside a longer word is no key",
       "vite.config.js",
       "export default { myroot: 'src', _input: 'a', \xc3\xa9outDir: 'b', root\xc3\xa9: 'c' }",
       {},
       nullptr,
       false},
      {"a key after Unicode spacing",
       "vite.config.js",
       "export default {\xe3\x80\x80root\xc2\xa0:\xe2\x80\x83'web'}",
       {"root=web"},
       nullptr,
       false},
      {"mixed quotes, no line break inside",
       "vite.config.js",
       "x = { outDir: 'a\", input: 'b\nc', root: \"web' }",
       {"outDir=a", "root=web"},
       nullptr,
       false},
      {"TypeScript config importing vite in single quotes",
       "vite.config.ts",
       "import { defineConfig } from 'vite'",
       {},
       nullptr,
       true},
      {"TypeScript config importing vite in double quotes",
       "vite.config.mts",
       "import x from\"vite\"",
       {},
       nullptr,
       true},
      {"vitest/config is not vite",
       "vite.config.cts",
       "import { defineConfig } from 'vitest/config'",
       {},
       nullptr,
       false},
      {"JavaScript config importing vite gets no Node check",
       "vite.config.js",
       "import { defineConfig } from 'vite'",
       {},
       nullptr,
       false},
  };
  for (const ViteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row keeps the configuration files of earlier rows, which have other
    // names, from being reviewed along with this one.
    fixture::Folder folder;
    folder.write("package.json", "{}");
    folder.write("index.html", "<!doctype html>");
    folder.write("web/index.html", "<!doctype html>");
    folder.write(c.config, c.text);
    auto project = open_project_root(folder.path());
    ASSERT_TRUE(project);
    auto record = review_typescript_configuration(*project);
    ASSERT_TRUE(record) << record.error();

    std::vector<std::string> contract;
    // Flattens each entry to "field=literal", the form used in the table, so a single comparison
    // covers number, order and content.
    for (const Json& entry : (*record)["build_contract"]) {
      EXPECT_EQ(entry["file"], c.config);
      contract.push_back(entry["field"].get<std::string>() + "=" + entry["literal"].get<std::string>());
    }
    EXPECT_EQ(contract, c.contract);

    // Within one configuration the Node types are checked before the root, so the codes are
    // expected in that order.
    std::vector<std::string> expected_codes;
    if (c.node_checked) expected_codes.push_back("VITE_NODE_TYPES_ENTRY_UNRESOLVED");
    if (c.missing_entry) expected_codes.push_back("VITE_ROOT_HTML_NOT_FOUND");
    EXPECT_EQ(codes(*record), expected_codes);
    if (c.missing_entry) {
      EXPECT_EQ((*record)["issues"].back()["expected_entry"], c.missing_entry);
    }
    // No row has a tsconfig.json, so the only possible entry is the one inferred from the Vite
    // configuration.
    EXPECT_EQ((*record)["installed_type_entries"].size(), c.node_checked ? 1u : 0u);
    // The manifest and the one Vite configuration; the pages are looked up in the catalogue and
    // not listed.
    EXPECT_EQ((*record)["files"].size(), 2u);
  }
}

TEST_F(ConfigurationReview, ViteNodeEntry) {
  // Without any declaration of Node's types the issue says so; the record still lists the entry.
  folder_.write("package.json", R"({"dependencies":{"vite":"^5"}})");
  // Both conditions for the Node check are met: a TypeScript file name and an import from vite.
  // There is no tsconfig.json, so the check does not come from a declared type.
  folder_.write("vite.config.ts", "import { defineConfig } from \"vite\"\n");
  Json record = review_ok();
  ASSERT_EQ(codes(record), std::vector<std::string>{"VITE_NODE_TYPES_ENTRY_UNRESOLVED"});
  // This refers into `record`, so it must not be used once `record` is assigned again further
  // down.
  const Json& issue = record["issues"][0];
  EXPECT_EQ(issue["file"], "vite.config.ts");
  EXPECT_EQ(issue["field"], "Node type declarations");
  EXPECT_EQ(issue["reference"], "node");
  EXPECT_EQ(issue["counterpart"], "@types/node");
  EXPECT_EQ(issue["counterpart_declared"], false);
  // The issue copies the status of the entry, so the two must agree whatever the lookup reported.
  EXPECT_EQ(issue["status"], record["installed_type_entries"][0]["status"]);
  EXPECT_EQ(
      issue["message"],
      "TypeScript Vite config imports vite but Node type entry is unavailable. This is a read-only "
      "dependency "
      "observation; confirm with Build before Fix Error. Do not change lib or skip library checks blindly.");

  // @types/node installed but not declared: the Vite configuration alone is reason enough to look.
  install_types("@types/node");
  // The manifest still does not list @types/node. The lookup finds it because "node" is added to
  // the declared names for this one check.
  record = review_ok();
  EXPECT_TRUE(record["issues"].empty());
  ASSERT_EQ(record["installed_type_entries"].size(), 1u);
  EXPECT_EQ(record["installed_type_entries"][0]["status"], "TYPE_ENTRY_PRESENT");
}

TEST_F(ConfigurationReview, OnlyRootViteConfigurationsAndReadableOnes) {
  folder_.write("package.json", "{}");
  // If this nested file were reviewed, it would add a Node check and a missing page, so the empty
  // issue list below shows that it was passed over.
  folder_.write("app/vite.config.ts", "import x from 'vite'\nexport default { root: 'src' }");
  folder_.write("vite.config.js", "export default { root: 'web' }");
  folder_.write("web/index.html", "<!doctype html>");
  Json record = review_ok();
  // package.json and the root vite.config.js.
  EXPECT_EQ(record["files"].size(), 2u);
  EXPECT_TRUE(record["issues"].empty());
  EXPECT_EQ(record["build_contract"].size(), 1u);

  // A configuration the preview refuses (not UTF-8) is skipped without an issue or a "files" entry.
  folder_.write("vite.config.js", std::string("export default { root: '\xff' }"));
  record = review_ok();
  // Only package.json is left. The earlier build contract is gone too, since each review builds
  // its record from nothing.
  EXPECT_EQ(record["files"].size(), 1u);
  EXPECT_TRUE(record["build_contract"].empty());
  EXPECT_TRUE(record["issues"].empty());
}

}  // namespace
}  // namespace kovra::runtime
