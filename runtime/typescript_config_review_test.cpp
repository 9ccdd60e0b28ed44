/*
 * Checks the walk over linked TypeScript configurations by writing small projects to disk, running
 * the review from one start file and comparing the JSON record it fills. The cases cover link
 * order, shared bases, cycles, links that cannot be followed, and files that cannot be read or
 * parsed. Most tests queue files first and then call the fixture's review once; the table of
 * unreadable files builds a folder and a record for each case instead. Expected lists are compared
 * in order, so they also pin the depth-first order of the walk.
 */
#include "runtime/typescript_config_review.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using core::Json;

// Collects a project's files and reviews them in one go. GoogleTest constructs a new fixture
// object for each test, so queued files do not carry over from one test to the next.
class TsconfigGraph : public ::testing::Test {
 protected:
  // Only queues the file; nothing reaches the disk until review() runs, so a write after that call
  // has no effect on the record already returned.
  void write(const std::string& rel, const std::string& content) { files_.emplace_back(rel, content); }

  // Writes the files, opens the folder as a project and reviews `start`.
  Json review(const std::string& start = "tsconfig.json") {
    for (const auto& [rel, content] : files_) folder_.write(rel, content);
    auto project = open_project_root(folder_.path());
    EXPECT_TRUE(project) << project.error();
    // The four lists start as empty arrays so that a walk that adds nothing to one leaves []
    // there, which the tests compare with Json::array().
    Json record = {{"files", Json::array()},
                   {"configs", Json::array()},
                   {"issues", Json::array()},
                   {"declared_types", Json::array()}};
    std::set<std::string> ancestors;
    std::set<std::string> seen;
    review_tsconfig_graph(*project, start, ancestors, seen, record);
    // The walk erases each path from the ancestors once its links are done, and a cycle returns
    // before inserting anything. A path left behind would make a later, harmless link to the same
    // file look like a cycle.
    EXPECT_TRUE(ancestors.empty());
    return record;
  }

  static std::vector<std::string> paths(const Json& list, const char* key = "path") {
    std::vector<std::string> out;
    for (const Json& item : list) out.push_back(item[key].get<std::string>());
    return out;
  }

  fixture::Folder folder_;
  std::vector<std::pair<std::string, std::string>> files_;
};

// "extends" is followed before any reference, and each reference in array order. "./packages/a"
// does not end in .json, so it is taken as a folder and becomes packages/a/tsconfig.json, while
// "./packages/b.json" is used as the file itself.
TEST_F(TsconfigGraph, FollowsExtendsThenReferencesToFilesAndFolders) {
  const std::string root =
      R"({"extends":"./base.json","references":[{"path":"./packages/a"},{"path":"./packages/b.json"}]})";
  write("tsconfig.json", root);
  write("base.json", R"({"compilerOptions":{"strict":true}})");
  // Configurations are JSON with comments and trailing commas, read as tsconfig reading reads them.
  write("packages/a/tsconfig.json",
        "// the app package\n{\"compilerOptions\":{\"composite\":true /* build */},\"include\":[\"src\",],}");
  write("packages/b.json", R"({"exclude":["dist"]})");
  const Json record = review();

  EXPECT_EQ(paths(record["files"]),
            (std::vector<std::string>{"tsconfig.json", "base.json", "packages/a/tsconfig.json",
                                      "packages/b.json"}));
  // The hash covers the file's text as written, not the parsed JSON, so reformatting a
  // configuration changes it.
  EXPECT_EQ(record["files"][0]["content_hash"], core::sha256_label(root));
  // A file joins "files" when it is read and "configs" when it also parses; here both lists match
  // because every file parses.
  EXPECT_EQ(paths(record["configs"]), paths(record["files"]));
  // Options are recorded as each file writes them: nothing is merged along "extends".
  const Json expected_root_config = {
      {"path", "tsconfig.json"}, {"compilerOptions", nullptr}, {"include", nullptr}, {"exclude", nullptr}};
  EXPECT_TRUE(core::equal(record["configs"][0], expected_root_config)) << record["configs"][0].dump();
  EXPECT_EQ(record["configs"][2]["compilerOptions"], Json({{"composite", true}}));
  EXPECT_EQ(record["configs"][2]["include"], Json::array({"src"}));
  EXPECT_EQ(record["configs"][3]["exclude"], Json::array({"dist"}));
  EXPECT_EQ(record["issues"], Json::array());
}

// base.json is linked from both other files but reviewed once, on the first visit; the second link
// returns silently because the path is already in the seen set and is no longer an ancestor.
TEST_F(TsconfigGraph, SharedBaseOnceAndDeclaredTypesAfterWhatTheyReach) {
  write("tsconfig.json", R"({"extends":"./base.json","references":[{"path":"./app.json"}],
                             "compilerOptions":{"types":["jest"]}})");
  write("app.json", R"({"extends":"./base.json","compilerOptions":{"types":["vite/client"]}})");
  write("base.json", R"({"compilerOptions":{"types":["node",3,null,"vite/client"]}})");
  const Json record = review();

  EXPECT_EQ(paths(record["files"]), (std::vector<std::string>{"tsconfig.json", "base.json", "app.json"}));
  // Types are added after a file's links have been walked, so the deepest file comes first:
  // base.json, then app.json, then tsconfig.json. The 3 and null entries are dropped as non-text,
  // and "vite/client" stays twice because each entry names the configuration that declares it.
  const Json expected_types = Json::array({
      {{"reference", "node"}, {"config", "base.json"}},
      {{"reference", "vite/client"}, {"config", "base.json"}},
      {{"reference", "vite/client"}, {"config", "app.json"}},
      {{"reference", "jest"}, {"config", "tsconfig.json"}},
  });
  EXPECT_TRUE(core::equal(record["declared_types"], expected_types)) << record["declared_types"].dump();
  EXPECT_EQ(record["issues"], Json::array());
}

// The walk goes tsconfig.json, a.json, then tsconfig.json again, which is still an ancestor. The
// ancestor test must come before the seen test, or the repeat would return without an issue. The
// issue names the file reached again, not a.json, which holds the link.
TEST_F(TsconfigGraph, CycleIsOneIssue) {
  write("tsconfig.json", R"({"extends":"./a.json"})");
  write("a.json", R"({"references":[{"path":"./tsconfig.json"}],"compilerOptions":{"types":["node"]}})");
  const Json record = review();
  const Json expected =
      Json::array({{{"code", "TSCONFIG_CYCLE"}, {"field", "references/extends"}, {"file", "tsconfig.json"}}});
  EXPECT_TRUE(core::equal(record["issues"], expected)) << record["issues"].dump();
  EXPECT_EQ(paths(record["files"]), (std::vector<std::string>{"tsconfig.json", "a.json"}));
  // The cycle ends only that branch: the walk returns to a.json and still records its "node" type.
  EXPECT_EQ(record["declared_types"].size(), 1u);
}

// Entries that are not objects with a text "path" ("packages/ignored", 7, "other") are no links
// and leave no issue. The rest either get followed or end in exactly one issue.
TEST_F(TsconfigGraph, LinksThatNeedAResolverOrLeadNowhere) {
  write("tsconfig.json", R"({"extends":"@tsconfig/node18","references":[
      {"path":"./packages/a"}, {"path":"/abs/tsconfig.json"}, {"path":"./"}, "packages/ignored",
      {"path":7}, {"other":"x"}, {"path":"@scope/shared/tsconfig.json"}, {"path":"./.git/x.json"}]})");
  write("packages/a/tsconfig.json",
        R"({"extends":"../../tsconfig.base.json","references":[{"path":"./base.json"}]})");
  write("packages/a/base.json", "{}");
  write("tsconfig.base.json", "{}");
  const Json record = review();

  auto resolver = [](const char* file, const char* field, const char* reference) {
    return Json{{"code", "TSCONFIG_LINK_REQUIRES_RESOLVER"},
                {"file", file},
                {"field", field},
                {"reference", reference}};
  };
  // The issue from packages/a comes second because that reference is walked to its end before the
  // next one is looked at. "./" loses its prefix and is reported as an empty reference.
  // "@scope/shared/tsconfig.json" has the form of a project path, so it is tried as a file and
  // found unreadable, whereas "@tsconfig/node18" is refused because an "extends" must end in
  // .json.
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
  EXPECT_EQ(paths(record["files"]),
            (std::vector<std::string>{"tsconfig.json", "packages/a/tsconfig.json", "packages/a/base.json"}));
}

TEST_F(TsconfigGraph, InvalidConfigIsListedButNotFollowed) {
  // The closing brace is missing, so parsing fails although the "extends" text is complete;
  // other.json exists, and would appear in "files" if the link were followed.
  const std::string broken = R"({"extends":"./other.json")";
  write("tsconfig.json", R"({"references":[{"path":"broken.json"},{"path":"./ok.json"}]})");
  write("broken.json", broken);
  write("other.json", "{}");
  write("ok.json", "{}");
  const Json record = review();

  EXPECT_EQ(paths(record["files"]), (std::vector<std::string>{"tsconfig.json", "broken.json", "ok.json"}));
  // A broken file is still listed with its hash, because it is recorded before it is parsed.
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
  // Each case must fail for its own reason alone. The link points to a readable file, and the last
  // text is valid JSON padded with spaces to 2 + 2,097,151 = 2,097,153 bytes, one more than 2 MiB.
  const std::vector<Case> cases = {
      {"missing", ""},
      {"not UTF-8", std::string("{\"a\":\"\xff\"}")},
      {"a link", "LINK"},
      {"over the preview limit", "{}" + std::string(2'097'151, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case keeps one case's tsconfig.json from standing in for the next.
    fixture::Folder folder;
    folder.write("real.json", "{}");
    if (c.content == "LINK") {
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
    review_tsconfig_graph(*project, "tsconfig.json", ancestors, seen, record);
    // The whole record is compared: a file that cannot be read leaves its issue and nothing else,
    // not even an entry in "files".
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

// An array is valid JSON, so there is no issue, and the file is recorded with null for each
// setting. Its "extends" text is an element, not a member, so base.json is not reached.
TEST_F(TsconfigGraph, ConfigurationThatIsNotAnObjectHasNoLinksOrTypes) {
  write("tsconfig.json", R"(["extends", "./base.json"])");
  write("base.json", "{}");
  const Json record = review();
  const Json expected_config = {
      {"path", "tsconfig.json"}, {"compilerOptions", nullptr}, {"include", nullptr}, {"exclude", nullptr}};
  EXPECT_TRUE(core::equal(record["configs"], Json::array({expected_config}))) << record.dump();
  EXPECT_EQ(paths(record["files"]), (std::vector<std::string>{"tsconfig.json"}));
  EXPECT_EQ(record["issues"], Json::array());
}

}  // namespace
}  // namespace kovra::runtime
