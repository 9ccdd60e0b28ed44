/*
 * Runs the manifest lists and the dependency receipt against real folders that each test writes to
 * disk. The fixture takes HOME and CARGO_HOME out of the environment and points PATH at an empty
 * folder, so the results do not depend on tools installed on the machine. Its helpers open the
 * project anew on every call, which lets a test change the files and ask again. Failures are
 * compared by their exact text, so rewording a message breaks these tests.
 */
#include "runtime/process/subproject_facts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "core/hash.hpp"

#include "runtime/node/typescript_runtime.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

namespace fs = std::filesystem;
using fixture::Folder;

// Three manifests are written and two records expected: a manifest that does not parse keeps its
// place in the list, while the one under target is left out.
TEST(Subprojects, CargoPackagesInScanOrder) {
  Folder dir;
  dir.write("Cargo.toml",
            "[package]\nname = \"app\"\nautobins = false\n[package.metadata.trunk]\nz = 1\na = 2\n");
  // The table header lacks its second closing bracket, so this text cannot be parsed as TOML.
  dir.write("crates/lib/Cargo.toml", "[[bin]\nbroken");
  dir.write("target/x/Cargo.toml", "[package]\n");
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);
  auto found = discover_cargo_packages(*project);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0]["manifest"], "Cargo.toml");
  EXPECT_TRUE(core::is_sha256_label((*found)[0]["content_hash"].get<std::string>()));
  // The file has z before a and the expected text a before z: the canonical form sorts keys, so
  // the comparison does not hang on the order in the file.
  EXPECT_EQ(core::canonical((*found)[0]["observation"]),
            R"({"autobins":false,"bin":null,"metadata_trunk":{"a":2,"z":1},"parse_error":false})");
  EXPECT_EQ(core::canonical((*found)[1]["observation"]),
            R"({"autobins":null,"bin":null,"metadata_trunk":null,"parse_error":true})");
}

class NodeSubprojects : public ::testing::Test {
 protected:
  // No Node.js anywhere, so the facts of each folder start no program.
  NodeSubprojects()
      : cargo_("CARGO_HOME", std::nullopt), home_("HOME", std::nullopt), path_("PATH", tools_.path()) {}

  // The ASSERT macros of GoogleTest return without a value, so a helper that returns one has to
  // use EXPECT.
  std::expected<core::Json, std::string> discover() {
    auto project = open_project_root(dir_.path());
    EXPECT_TRUE(project) << project.error();
    return discover_node_subprojects(*project);
  }

  // Must stay declared before path_, which is initialised from tools_.path(): members are built in
  // the order of their declaration, not of the initialiser list.
  Folder tools_;
  Folder dir_;
  fixture::ScopedEnv cargo_;
  fixture::ScopedEnv home_;
  fixture::ScopedEnv path_;
  // The failure text, or a marker that makes an unexpected success fail the comparison.
  std::string failure() {
    auto result = discover();
    return result ? std::string("(succeeded)") : result.error();
  }
};

TEST_F(NodeSubprojects, RootManifestIsNoSubproject) {
  dir_.write("package.json", "{}");
  auto found = discover();
  ASSERT_TRUE(found) << found.error();
  // A lone root manifest gives an empty array, not an error.
  EXPECT_EQ(*found, core::Json::array());
}

TEST_F(NodeSubprojects, EachFolderIsDescribedAsAProjectOfItsOwn) {
  dir_.write("package.json", "{}");
  const std::string web = R"({"scripts":{"build":"vite build"}})";
  dir_.write("web/package.json", web);
  dir_.write("web/index.html", "<!doctype html>");
  dir_.write("web/src/main.js", "fetch('/api/items')");
  // A single brace is not valid JSON, yet the folder must still get its record, with
  // package_parse_error set.
  dir_.write("apps/api/package.json", "{");
  auto found = discover();
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);

  // Written last but expected first: the order is the scan's, not that in which the files were
  // made.
  const core::Json& api = (*found)[0];
  EXPECT_EQ(api["manifest"], "apps/api/package.json");
  EXPECT_EQ(api["content_hash"], core::sha256_label("{"));
  EXPECT_EQ(api["observation"]["package_parse_error"], true);
  // The only fetch call is in web/src/main.js, so an empty list here shows that one folder's
  // probes do not pick up another folder's code.
  EXPECT_EQ(api["observation"]["web"]["api_paths"], core::Json::array());
  const core::Json& site = (*found)[1];
  EXPECT_EQ(site["manifest"], "web/package.json");
  EXPECT_EQ(site["content_hash"], core::sha256_label(web));
  EXPECT_EQ(site["observation"]["package"]["scripts"], (core::Json{{"build", "vite build"}}));
  EXPECT_EQ(site["observation"]["entry_exists"], true);
  // False because PATH names an empty folder and HOME is unset, whatever the machine has
  // installed.
  EXPECT_EQ(site["observation"]["tools"]["node"], false);
  // Web probes are searched in the folder only, with paths relative to it.
  EXPECT_EQ(site["observation"]["web"]["files"][0]["path"], "src/main.js");
  // The configuration review inside the facts is that of the folder, not of the whole project.
  EXPECT_EQ(site["observation"]["configuration_review"]["files"][0]["content_hash"], core::sha256_label(web));
}

TEST_F(NodeSubprojects, AtMostEight) {
  // The indices 0 to 7 make exactly eight folders, the most that is accepted; p8 below is the
  // ninth.
  for (int i = 0; i < 8; ++i) dir_.write("p" + std::to_string(i) + "/package.json", "{}");
  auto eight = discover();
  ASSERT_TRUE(eight) << eight.error();
  EXPECT_EQ(eight->size(), 8u);
  dir_.write("p8/package.json", "{}");
  EXPECT_EQ(failure(), "Too many Node subprojects; maximum eight observations");
}

TEST_F(NodeSubprojects, AnyFailureFailsTheWholeDiscovery) {
  dir_.write("web/package.json", "{}");
  // Its path has five components, which the manifest rules refuse; web alone is acceptable, so the
  // error shows that a good folder does not rescue the call.
  dir_.write("a/b/c/d/package.json", "{}");
  EXPECT_EQ(failure(), "Invalid in-project Node manifest");

  // The facts of one folder fail, here on a lockfile too large to hash.
  fs::remove_all(dir_.file("a"));
  dir_.write("web/package-lock.json", std::string(3'000'000, ' '));
  auto web = open_project_root(dir_.file("web"));
  ASSERT_TRUE(web);
  // The expected text is taken from the hash function itself, so the test requires its message to
  // come through unchanged without fixing the wording here.
  const auto expected = compute_dependency_hash(*web);
  ASSERT_FALSE(expected);
  EXPECT_EQ(failure(), expected.error());
}

// The front-end facts: one record per acceptable manifest, the root one included, each measured in
// its own folder.
TEST_F(NodeSubprojects, FrontEndFactsOfEachAcceptableManifest) {
  dir_.write("package.json", "{}");
  dir_.write("web/package.json", "{}");
  dir_.write("web/index.html", "<!doctype html>");
  dir_.write("web/dist/index.html", "<!doctype html>");
  fs::create_directory(dir_.file("web/node_modules"));
  dir_.write("site/package.json", "{}");
  fs::create_directory(dir_.file("site/elsewhere"));
  // The link leads to a real folder, yet site must report dependencies_present false, while the
  // plain folder in web reports true.
  fs::create_directory_symlink(dir_.file("site/elsewhere"), dir_.file("site/node_modules"));
  dir_.write("a/b/c/d/package.json", "{}");  // five components: left out without a word
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(project) << project.error();
  auto facts = node_subproject_facts(*project);
  ASSERT_TRUE(facts) << facts.error();

  // Keyed by manifest, so this comparison does not depend on the scan order, which the next test
  // covers.
  std::map<std::string, std::string> by_manifest;
  // Taken by value because the review is erased from the record: it is only checked to be an
  // object, and the other six fields are compared exactly.
  for (core::Json record : *facts) {
    ASSERT_TRUE(record["configuration_review"].is_object());
    record.erase("configuration_review");
    by_manifest[record["manifest"].get<std::string>()] = core::canonical(record);
  }
  EXPECT_EQ(
      by_manifest,
      (std::map<std::string, std::string>{
          {"package.json",
           R"({"build_output":"dist/index.html","build_output_exists":false,"dependencies_present":false,)"
           R"("entry":"index.html","entry_exists":false,"manifest":"package.json"})"},
          {"site/package.json",
           R"({"build_output":"site/dist/index.html","build_output_exists":false,)"
           R"("dependencies_present":false,"entry":"site/index.html","entry_exists":false,)"
           R"("manifest":"site/package.json"})"},
          {"web/package.json", R"({"build_output":"web/dist/index.html","build_output_exists":true,)"
                               R"("dependencies_present":true,"entry":"web/index.html","entry_exists":true,)"
                               R"("manifest":"web/package.json"})"}}));
}

// Past eight manifests the rest are left out, where the discovery for the runtime facts refuses.
TEST_F(NodeSubprojects, FrontEndFactsOfTheFirstEightInScanOrder) {
  dir_.write("package.json", "{}");
  // With the root manifest this makes nine acceptable ones, so node_subproject_facts has to leave
  // one out.
  for (int i = 0; i < 8; ++i) dir_.write("p" + std::to_string(i) + "/package.json", "{}");
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(project) << project.error();
  auto scan = scan_project_space(*project);
  ASSERT_TRUE(scan) << scan.error();
  std::vector<std::string> first_eight;
  for (const auto& file : scan->manifest) {
    // No leading slash in the suffix, so the root manifest counts among the eight, as it does in
    // node_subproject_facts. The expected list comes from a scan of the same folder, which spares
    // the test from assuming how the scan sorts.
    if (file.path.ends_with("package.json") && first_eight.size() < 8) first_eight.push_back(file.path);
  }
  auto facts = node_subproject_facts(*project);
  ASSERT_TRUE(facts) << facts.error();
  std::vector<std::string> reported;
  for (const auto& record : *facts) reported.push_back(record["manifest"].get<std::string>());
  EXPECT_EQ(reported, first_eight);
  EXPECT_EQ(failure(), "Too many Node subprojects; maximum eight observations");
}

// The receipt of a completed installation goes into the folder of the manifest it names, and a
// manifest that is not a Node project of this one writes nothing.
TEST_F(NodeSubprojects, DependencyReceiptOfTheNamedManifest) {
  dir_.write("package.json", "{}");
  dir_.write("web/package.json", "{\"name\":\"web\"}");
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(project);
  ASSERT_TRUE(record_node_dependency_receipt(*project, "web/package.json"));
  auto web = open_project_root(dir_.file("web"));
  ASSERT_TRUE(web);
  std::ifstream receipt(dir_.file("web/node_modules/.kovra-dependencies.json"), std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(receipt)), std::istreambuf_iterator<char>());
  // The hash is worked out after the receipt was written and must still equal it, so the new file
  // in node_modules must not change the hash.
  EXPECT_EQ(written, compute_dependency_hash(*web).value());
  // The root has a package.json too, but naming web's manifest must leave the root folder without
  // a node_modules.
  EXPECT_FALSE(fs::exists(dir_.file("node_modules")));

  struct Refusal {
    std::string manifest;
    std::string error;
  };
  // One path climbs out of the project and the other stays inside it under dist; both must be
  // turned down with the same message.
  for (const auto& c : {Refusal{"../package.json", "Invalid in-project Node manifest"},
                        Refusal{"dist/package.json", "Invalid in-project Node manifest"}}) {
    auto recorded = record_node_dependency_receipt(*project, c.manifest);
    EXPECT_EQ(recorded ? std::string("(recorded)") : recorded.error(), c.error) << c.manifest;
  }
}

}  // namespace
}  // namespace kovra::runtime
