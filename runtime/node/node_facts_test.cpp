// The facts of a Node project: versions, manifests, lock data, the dependency receipt and the page
// entries.
#include "runtime/node/typescript_runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "platform/process/test_support.hpp"
#include "runtime/kinds/runtime_web.hpp"
#include "runtime/node/node_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using namespace testing_node;
namespace fs = std::filesystem;

using core::Json;

// The accepted form is a lower-case "v" and three numbers separated by dots, each within 32
// unsigned bits: 4294967295 passes and 4294967296 does not. A plus sign before a number is
// accepted if a digit follows. Leading zeros do not excuse length, as the eleven-digit number in
// "v00000000001.2.3" is refused although its value is 1.
TEST(NodeVersionText, Form) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"v22.3.0", true},
      {"v0.0.0", true},
      {"v+1.+2.+3", true},
      {"v4294967295.0.1", true},
      {"v4294967296.0.1", false},
      {"v22.3.0-nightly", false},
      {"v22.3", false},
      {"22.3.0", false},
      {"v22.3.0.1", false},
      {"v22..0", false},
      {"v+.1.2", false},
      {"v-1.2.3", false},
      {"V22.3.0", false},
      {"v22.3.0 ", false},
      {"v00000000001.2.3", false},
      {"v", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_node_version_text(text), expected) << text;
}

class NodeFacts : public ::testing::Test {
 protected:
  NodeFacts()
      : cargo_("CARGO_HOME", std::nullopt),
        home_("HOME", std::nullopt),
        path_("PATH", machine_.file("prefix/bin")) {
    node_answer("v22.3.0\n");
    touch(machine_.file("prefix/lib/node_modules/npm/bin/npm-cli.js"));
  }

  // What the stand-in Node.js prints for "--version".
  void node_answer(const std::string& text) {
    // The text lands between single quotes in a shell script, so it must not contain one itself.
    // The format '%s' adds no line feed, so the output is exactly the given text.
    script(machine_, "prefix/bin/node", "printf '%s' '" + text + "'\n");
  }

  // Hands back the error instead of failing the test, for the cases that compare its words.
  std::expected<Json, std::string> collect() {
    auto project = open_project_root(dir_.path());
    EXPECT_TRUE(project) << project.error();
    return collect_node_facts(*project);
  }

  // After an error the failure is recorded and a null value returned, so the caller can go on
  // without reading an absent result. A null without a recorded failure is the real answer for a
  // folder with no root manifest.
  Json facts() {
    auto result = collect();
    EXPECT_TRUE(result) << result.error();
    return result ? *result : Json();
  }

  // Must stay declared before path_, whose initializer asks it for a folder: members are
  // initialized in the order of declaration, whatever the constructor's list says.
  fixture::Folder machine_;
  fixture::Folder dir_;
  fixture::ScopedEnv cargo_;
  fixture::ScopedEnv home_;
  fixture::ScopedEnv path_;
};

// "compilerOptions.types" reaches the facts distinct and bounded, and the facts say when it was cut.
// The configuration review declares every string of the list, repeats too, up to the same bound.
TEST_F(NodeFacts, TypesListIsDistinctAndBounded) {
  // "distinct" names are written "repeats" times over. "kept" and "limited" describe the list in
  // the facts, "declared" and "declared_limited" the one in the configuration review.
  struct Case {
    int distinct;
    int repeats;
    std::size_t kept;
    bool limited;
    std::size_t declared;
    bool declared_limited;
  };
  // With 3 names and 1000 rounds, 3000 strings are written: the facts keep 3 and report no cut,
  // while the review stops at 128 and reports one. With 128 names and 2 rounds the facts hold
  // exactly the bound, which is not a cut, but the review has seen 256 strings.
  for (const Case& c : {Case{3, 1000, 3, false, 128, true}, Case{3, 2, 3, false, 6, false},
                        Case{128, 2, 128, false, 128, true}, Case{100'000, 1, 128, true, 128, true}}) {
    // The names are written round by round (t0, t1, t2, t0, ...), so equal ones do not stand side
    // by side, and dropping neighbours alone would not make the list distinct.
    std::string types;
    for (int r = 0; r < c.repeats; ++r)
      for (int i = 0; i < c.distinct; ++i)
        types += (types.empty() ? "\"t" : ",\"t") + std::to_string(i) + "\"";
    dir_.write("package.json", "{}");
    dir_.write("tsconfig.json", "{\"compilerOptions\":{\"types\":[" + types + "]}}");
    const Json result = facts();
    const Json& kept = result["tsconfig"]["compilerOptions"]["types"];
    EXPECT_EQ(kept.size(), c.kept) << c.distinct;
    EXPECT_EQ(kept.front(), "t0");
    EXPECT_EQ(result["tsconfig_types_limited"], c.limited) << c.distinct;
    EXPECT_EQ(result["configuration_review"]["declared_types"].size(), c.declared) << c.distinct;
    // The review may leave this key out, which is read as false.
    EXPECT_EQ(result["configuration_review"].value("declared_types_limited", false), c.declared_limited);
  }
}

// A manifest in a subfolder and a tsconfig.json at the root do not make the folder a Node project.
// The answer is a null value and no error.
TEST_F(NodeFacts, NoRootManifestIsNull) {
  dir_.write("app/package.json", "{}");
  dir_.write("tsconfig.json", "{}");
  const Json result = facts();
  EXPECT_TRUE(result.is_null());
}

TEST_F(NodeFacts, WholeFactsOfAProject) {
  // Holds entries that must not reach the facts ("name", "private", "peerDependencies" and the
  // script "lint") next to those that must.
  const std::string manifest =
      R"({"name":"app","private":true,"engines":{"node":">=20"},"packageManager":"npm@10",
    "imports":{"#a":"./a.js"},"peerDependencies":{"react":"*"},
    "scripts":{"build":"tsc","lint":"eslint .","start":7},
    "dependencies":{"left":"^1","right":"^2"},"devDependencies":{"typescript":"^5"}})";
  dir_.write("package.json", manifest);
  // "right" appears only in the top-level "dependencies" object and the other two only under
  // "packages", so both places of the lockfile have to be read.
  dir_.write("package-lock.json", R"({"packages":{"node_modules/left":{"version":"1.2.3"},
    "node_modules/typescript":{"version":"5.4.5"}},"dependencies":{"right":{"version":"2.0.0"}}})");
  dir_.write("yarn.lock", "# yarn\n");
  dir_.write(".yarnrc.yml", "nodeLinker: node-modules\n");
  dir_.write("tsconfig.json", R"({"compilerOptions":{"strict":true}})");
  dir_.write("index.html", "<!doctype html>");
  dir_.write("dist/index.html", "<!doctype html>");
  dir_.write("src/main.js", "fetch('/api/items')");
  // These two files make "tsc" and "vite" count as present; nothing is written for "vitest", which
  // is expected to be false.
  touch(dir_.file("node_modules/typescript/bin/tsc"));
  touch(dir_.file("node_modules/vite/bin/vite.js"));
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(project);
  // Written after the manifest and the lockfiles, because it records their hash; a change to them
  // after this point would make the receipt differ from the current hash below.
  ASSERT_TRUE(write_dependency_receipt(*project));

  const Json result = facts();
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  // The whole list of keys is compared, so a fact that is added, removed or renamed shows up here
  // and not just in the checks of single values.
  EXPECT_EQ(keys, (std::vector<std::string>{"config_path_integrity",
                                            "configuration_review",
                                            "dependency_hash",
                                            "dependency_receipt",
                                            "dependency_receipt_present",
                                            "entry_exists",
                                            "frontend_exists",
                                            "locked_dependencies",
                                            "locks",
                                            "manager_tools",
                                            "manifest_modified_ns",
                                            "modules_modified_ns",
                                            "node_version",
                                            "package",
                                            "package_parse_error",
                                            "tools",
                                            "tsconfig",
                                            "tsconfig_types_limited",
                                            "web",
                                            "yarn_special_files"}));

  // The script "start" is kept although its value is a number: scripts are chosen by name here,
  // not by the type of their value.
  EXPECT_EQ(result["package"],
            Json::parse(R"({"engines":{"node":">=20"},"packageManager":"npm@10","imports":{"#a":"./a.js"},
              "scripts":{"build":"tsc","start":7},"dependencies":{"left":"^1","right":"^2"},
              "devDependencies":{"typescript":"^5"}})"));
  EXPECT_EQ(result["package_parse_error"], false);
  EXPECT_EQ(result["locks"], Json::array({"package-lock.json", "yarn.lock"}));
  EXPECT_EQ(result["yarn_special_files"], Json::array({".yarnrc.yml"}));
  EXPECT_EQ(result["locked_dependencies"],
            Json::parse(R"({"left":{"version":"1.2.3"},"right":{"version":"2.0.0"},
    "typescript":{"version":"5.4.5"}})"));
  EXPECT_EQ(result["tsconfig"], Json::parse(R"({"compilerOptions":{"strict":true}})"));
  EXPECT_EQ(result["config_path_integrity"], true);
  EXPECT_EQ(result["configuration_review"]["authority"], "KOVRA_TYPESCRIPT_CONFIGURATION_REVIEW");
  // The web facts must equal what the probe returns when called directly; the next line then makes
  // sure that this is more than two equal empty answers.
  EXPECT_EQ(result["web"], find_runtime_web_probes(*project).value());
  EXPECT_EQ(result["web"]["api_paths"], Json::array({"/api/items"}));
  EXPECT_EQ(result["tools"], (Json{{"node", true}, {"tsc", true}, {"vite", true}, {"vitest", false}}));
  EXPECT_EQ(result["manager_tools"], (Json{{"npm", true}, {"pnpm", false}, {"yarn", false}}));
  EXPECT_EQ(result["node_version"], "v22.3.0");
  EXPECT_EQ(result["dependency_hash"], compute_dependency_hash(*project).value());
  // The receipt just written records exactly the current manifest and lockfiles.
  EXPECT_EQ(result["dependency_receipt"], result["dependency_hash"]);
  EXPECT_EQ(result["dependency_receipt_present"], true);
  EXPECT_TRUE(result["modules_modified_ns"].is_number_unsigned());
  // One time for package.json and one for each of the two lockfiles; tsconfig.json and .yarnrc.yml
  // add none.
  ASSERT_EQ(result["manifest_modified_ns"].size(), 3u);
  for (const Json& time : result["manifest_modified_ns"]) EXPECT_TRUE(time.is_number_unsigned());
  EXPECT_EQ(result["entry_exists"], true);
  EXPECT_EQ(result["frontend_exists"], true);

  // The times are those of the files themselves, in nanoseconds since 1970.
  struct stat st {};
  // lstat reads the entry itself and would not follow a link. Index 2 is yarn.lock, the last of
  // the three files.
  ASSERT_EQ(::lstat(dir_.file("yarn.lock").c_str(), &st), 0);
  // The seconds are widened to 64 unsigned bits before the multiplication, so the product is not
  // computed in a narrower type.
  EXPECT_EQ(result["manifest_modified_ns"][2].get<std::uint64_t>(),
            static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
}

// The least a Node project can have is an empty manifest. Each absent thing must come out as null,
// false or an empty container, with no error.
TEST_F(NodeFacts, BareProjectFoldsEverythingMissing) {
  dir_.write("package.json", "{}");
  fixture::ScopedEnv no_node("PATH", machine_.file("nowhere"));
  const Json result = facts();
  // "scripts" is present even though the manifest has none, unlike the other objects, which are
  // left out.
  EXPECT_EQ(result["package"], Json::parse(R"({"scripts":{}})"));
  EXPECT_EQ(result["locks"], Json::array());
  EXPECT_EQ(result["locked_dependencies"], Json::object());
  EXPECT_TRUE(result["tsconfig"].is_null());
  EXPECT_EQ(result["config_path_integrity"], false);
  EXPECT_EQ(result["tools"], (Json{{"node", false}, {"tsc", false}, {"vite", false}, {"vitest", false}}));
  EXPECT_EQ(result["manager_tools"], (Json{{"npm", false}, {"pnpm", false}, {"yarn", false}}));
  EXPECT_TRUE(result["node_version"].is_null());
  EXPECT_TRUE(result["dependency_receipt"].is_null());
  EXPECT_EQ(result["dependency_receipt_present"], false);
  EXPECT_TRUE(result["modules_modified_ns"].is_null());
  EXPECT_EQ(result["manifest_modified_ns"].size(), 1u);
  EXPECT_EQ(result["entry_exists"], false);
  EXPECT_EQ(result["frontend_exists"], false);
}

// A parse error is reported for text that is not JSON, and a leading byte-order mark counts as
// such. An array or a wrongly typed "scripts" is valid JSON, so no error is reported, yet the
// package comes out just as empty.
TEST_F(NodeFacts, ManifestThatDoesNotParseOrIsNoObject) {
  const std::vector<std::tuple<const char*, std::string, bool>> cases = {
      {"a lone opening brace", "{", true},
      {"a byte-order mark", "\xEF\xBB\xBF{\"scripts\":{\"build\":\"tsc\"}}", true},
      {"an array", R"([{"scripts":{"build":"tsc"}}])", false},
      {"scripts that are no object", R"({"scripts":["build"]})", false},
  };
  // The lockfile does hold a version for "a". Since none of the manifests below yields a
  // dependency name, nothing is looked up in it.
  dir_.write("package-lock.json", R"({"packages":{"node_modules/a":{"version":"1.0.0"}}})");
  for (const auto& [name, text, parse_error] : cases) {
    SCOPED_TRACE(name);
    dir_.write("package.json", text);
    const Json result = facts();
    EXPECT_EQ(result["package_parse_error"], parse_error);
    EXPECT_EQ(result["package"], Json::parse(R"({"scripts":{}})"));
    EXPECT_EQ(result["locked_dependencies"], Json::object());
  }
  // A repeated key keeps its last value.
  dir_.write("package.json", R"({"engines":1,"engines":2})");
  EXPECT_EQ(facts()["package"]["engines"], 2);
}

TEST_F(NodeFacts, LockedDependencyLookups) {
  // The names run from d1000 to d1199. Their equal width makes byte order and numeric order the
  // same, so the 128 smallest are d1000 to d1127.
  std::string names;
  for (int i = 0; i < 200; ++i)
    names += (i ? "," : "") + std::string("\"d") + std::to_string(1000 + i) + "\":\"1\"";
  dir_.write("package.json", R"({"dependencies":{"a":"1","b":"1","c":"1","long":"1","gone":"1"},
    "optionalDependencies":{"a":"1"},"devDependencies":{)" +
                                 names + "}}");
  // The version of "long" has 97 digits, one byte over the limit.
  std::string lock_packages = R"("node_modules/a":{"version":"1.0.0"},"node_modules/b":{"resolved":"x"},
    "node_modules/c":null,"node_modules/long":{"version":")" +
                              std::string(97, '9') + R"("})";
  for (int i = 0; i < 200; ++i)
    lock_packages += ",\"node_modules/d" + std::to_string(1000 + i) + "\":{\"version\":\"1.0.0\"}";
  // The second object offers a version for names that the first one leaves open. "b" has an entry
  // without a version above, so 9.9.9 must not be used; "c" is null above, so 3.0.0 is. "gone" has
  // a number where text is needed.
  const std::string shrinkwrap = R"({"packages":{)" + lock_packages + R"(},
    "dependencies":{"b":{"version":"9.9.9"},"c":{"version":"3.0.0"},"gone":{"version":7}}})";
  dir_.write("npm-shrinkwrap.json", shrinkwrap);
  // Gives "a" another version than the shrinkwrap does, so the result shows which of the two files
  // was read.
  dir_.write("package-lock.json", R"({"packages":{"node_modules/a":{"version":"0.0.1"}}})");

  const Json result = facts();
  // The list has a fixed order that says nothing about precedence: package-lock.json comes first
  // although the shrinkwrap supplies the versions.
  EXPECT_EQ(result["locks"], Json::array({"package-lock.json", "npm-shrinkwrap.json"}));
  const Json& locked = result["locked_dependencies"];
  // The shrinkwrap wins; an entry without a version is not looked up again, a null one is; a version
  // over 96 bytes or that is no text is left out.
  EXPECT_EQ(locked["a"], (Json{{"version", "1.0.0"}}));
  EXPECT_FALSE(locked.contains("b"));
  EXPECT_EQ(locked["c"], (Json{{"version", "3.0.0"}}));
  EXPECT_FALSE(locked.contains("long"));
  EXPECT_FALSE(locked.contains("gone"));
  // Of 200 development dependencies, the 128 smallest names.
  std::size_t dev = 0;
  // All generated names begin with "d1", and no other name in the manifest does, so this counts
  // the development dependencies alone.
  for (const auto& item : locked.items()) dev += item.key().starts_with("d1") ? 1 : 0;
  EXPECT_EQ(dev, 128u);
  EXPECT_TRUE(locked.contains("d1127"));
  EXPECT_FALSE(locked.contains("d1128"));
}

TEST_F(NodeFacts, LockDataThatCannotBeUsed) {
  dir_.write("package.json", R"({"dependencies":{"a":"1"}})");
  // Trailing spaces leave this valid JSON, so the padded variants differ from it in size alone:
  // 1,000,000 bytes are still read and 1,000,001 are not.
  const std::string entry = R"({"packages":{"node_modules/a":{"version":"1.0.0"}}})";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"over a million bytes", entry + std::string(1'000'001 - entry.size(), ' ')},
      {"not JSON", "{\"packages\":"},
      {"a byte-order mark", "\xEF\xBB\xBF" + entry},
  };
  dir_.write("package-lock.json", entry + std::string(1'000'000 - entry.size(), ' '));
  EXPECT_EQ(facts()["locked_dependencies"], Json::parse(R"({"a":{"version":"1.0.0"}})"))
      << "exactly a million";
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    dir_.write("package-lock.json", text);
    const Json result = facts();
    // A lockfile whose content cannot be used is still listed as present; what is lost is the
    // versions.
    EXPECT_EQ(result["locks"], Json::array({"package-lock.json"}));
    EXPECT_EQ(result["locked_dependencies"], Json::object());
  }
  // A lockfile that is a link counts as present, so the dependency hash must read it, and the
  // preview refuses links: the facts fail with the preview's words instead of hashing elsewhere.
  fixture::Folder outside;
  outside.write("lock.json", entry);
  // The plain file has to go first, since a link cannot be created under a name that is taken.
  fs::remove(dir_.file("package-lock.json"));
  fs::create_symlink(outside.file("lock.json"), dir_.file("package-lock.json"));
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(project);
  // The expected words are taken from the hash function itself, so the test holds when the message
  // is reworded.
  const auto expected = compute_dependency_hash(*project);
  ASSERT_FALSE(expected);
  EXPECT_EQ(error_of(collect()), expected.error());
}

// A lockfile just over a million bytes merely loses its versions, but this one is too large for
// the dependency hash as well, and without the hash the collection fails as a whole.
TEST_F(NodeFacts, OversizedLockfileFailsWithThePreviewMessage) {
  dir_.write("package.json", "{}");
  dir_.write("package-lock.json", std::string(3'000'000, ' '));
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(project);
  const auto expected = compute_dependency_hash(*project);
  ASSERT_FALSE(expected);
  EXPECT_EQ(error_of(collect()), expected.error());
}

// Two facts are told apart: "present" says that something stands under the receipt's name, while
// the receipt itself is null unless a plain file holds exactly "sha256:" and 64 hexadecimal
// digits. A link, a folder or a malformed text is therefore present with a null receipt.
TEST_F(NodeFacts, DependencyReceiptForms) {
  const std::string hex(64, 'a');
  // 7 characters of prefix and 64 digits make 71, so the first 70 characters, used below, are one
  // digit short.
  const std::string upper = "sha256:" + std::string(32, 'A') + std::string(32, '7');
  struct Case {
    const char* name;
    // Receives the project folder first and a folder outside the project second.
    std::function<void(const fixture::Folder&, const fixture::Folder&)> arrange;
    bool present;
    Json receipt;
  };
  const std::vector<Case> cases = {
      {"upper-case digits are reported unchanged",
       [&](auto& d, auto&) { d.write("node_modules/.kovra-dependencies.json", upper); }, true, upper},
      {"a trailing line feed",
       [&](auto& d, auto&) { d.write("node_modules/.kovra-dependencies.json", upper + "\n"); }, true,
       nullptr},
      {"one digit short",
       [&](auto& d, auto&) { d.write("node_modules/.kovra-dependencies.json", upper.substr(0, 70)); }, true,
       nullptr},
      {"not hexadecimal",
       [&](auto& d, auto&) {
         // The length is right, 63 digits and one more character, so it is the "g" alone that
         // spoils the receipt.
         d.write("node_modules/.kovra-dependencies.json", "sha256:" + std::string(63, 'a') + "g");
       },
       true, nullptr},
      {"another prefix",
       [&](auto& d, auto&) { d.write("node_modules/.kovra-dependencies.json", "sha512:" + hex); }, true,
       nullptr},
      {"a link to a valid receipt",
       [&](auto& d, auto& o) {
         fs::create_directories(d.file("node_modules"));
         fs::create_symlink(o.write("receipt", "sha256:" + hex),
                            d.file("node_modules/.kovra-dependencies.json"));
       },
       true, nullptr},
      {"node_modules behind a link",
       [&](auto& d, auto& o) {
         // The receipt behind the link is well formed; its value is withheld because the way to it
         // leads through a link.
         o.write("modules/.kovra-dependencies.json", "sha256:" + hex);
         fs::create_directory_symlink(o.file("modules"), d.file("node_modules"));
       },
       true, nullptr},
      {"a folder",
       [&](auto& d, auto&) { fs::create_directories(d.file("node_modules/.kovra-dependencies.json")); }, true,
       nullptr},
      {"missing", [&](auto& d, auto&) { fs::create_directories(d.file("node_modules")); }, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders are new for each case, so links and folders made by one cannot affect the next.
    // The fixture's own project folder stays unused here.
    fixture::Folder dir;
    fixture::Folder outside;
    dir.write("package.json", "{}");
    c.arrange(dir, outside);
    auto project = open_project_root(dir.path());
    ASSERT_TRUE(project);
    auto result = collect_node_facts(*project);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["dependency_receipt_present"], c.present);
    EXPECT_EQ((*result)["dependency_receipt"], c.receipt);
  }
}

TEST_F(NodeFacts, TimesOfTheModulesFolder) {
  dir_.write("package.json", "{}");
  fs::create_directories(dir_.file("node_modules"));
  // UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW makes the call act on the
  // entry itself. The lambda returns nothing, as ASSERT_EQ requires; a failure leaves the lambda,
  // not the test.
  auto set_time = [&](time_t seconds, long nanos) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file("node_modules").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  set_time(5, 7);
  // 5 seconds and 7 nanoseconds make 5 * 1,000,000,000 + 7 = 5,000,000,007.
  EXPECT_EQ(facts()["modules_modified_ns"], Json(std::uint64_t{5'000'000'007}));
  // Written before 1970: no time to report.
  set_time(-10, 0);
  EXPECT_TRUE(facts()["modules_modified_ns"].is_null());
  // A link is not the folder it names.
  fixture::Folder outside;
  fs::create_directories(outside.file("modules"));
  // This works because the folder is empty; fs::remove does not delete one that has content.
  fs::remove(dir_.file("node_modules"));
  fs::create_directory_symlink(outside.file("modules"), dir_.file("node_modules"));
  EXPECT_TRUE(facts()["modules_modified_ns"].is_null());
}

TEST_F(NodeFacts, PageEntriesMustBePlainFilesInside) {
  // After the name and the arranging function come the expected "entry_exists" and
  // "frontend_exists", in that order.
  const std::vector<std::tuple<
      const char*, std::function<void(const fixture::Folder&, const fixture::Folder&)>, bool, bool>>
      cases = {
          {"both plain files",
           [](auto& d, auto&) {
             d.write("index.html", "x");
             d.write("dist/index.html", "x");
           },
           true, true},
          {"dist/index.html is a folder",
           [](auto& d, auto&) { fs::create_directories(d.file("dist/index.html")); }, false, false},
          {"dist behind a link",
           [](auto& d, auto& o) {
             // The page exists as a plain file, but a parent folder on the way to it is a link.
             o.write("dist/index.html", "x");
             fs::create_directory_symlink(o.file("dist"), d.file("dist"));
           },
           false, false},
          {"index.html is a link",
           [](auto& d, auto&) {
             // Here the link's target is a plain file inside the project, so it is being a link
             // that rules the page out, not where it leads.
             d.write("page.html", "x");
             fs::create_symlink(d.file("page.html"), d.file("index.html"));
           },
           false, false},
      };
  for (const auto& [name, arrange, entry, frontend] : cases) {
    SCOPED_TRACE(name);
    fixture::Folder dir;
    fixture::Folder outside;
    dir.write("package.json", "{}");
    arrange(dir, outside);
    auto project = open_project_root(dir.path());
    ASSERT_TRUE(project);
    auto result = collect_node_facts(*project);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["entry_exists"], entry);
    EXPECT_EQ((*result)["frontend_exists"], frontend);
  }
}

TEST_F(NodeFacts, NodeVersionAnswers) {
  dir_.write("package.json", "{}");
  // Spaces and line feeds around the answer are dropped before its form is checked; text that then
  // is no exact version, or no text at all, gives null.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"v22.3.0\n", "v22.3.0"}, {"  v20.11.1  ", "v20.11.1"}, {"v22.3.0-nightly\n", nullptr},
      {"v22.3\n", nullptr},     {"22.3.0\n", nullptr},        {"", nullptr},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer);
    // The program is written anew and asked at once, before its last change has settled, so the
    // answer of one case is not kept for the next.
    node_answer(answer);
    EXPECT_EQ(facts()["node_version"], expected);
  }
}

// The facts of one press are collected more than once: node is asked its version once while the
// program and the link it was found under stay as they were, and a node that missed its deadline (a
// busy machine) gives the same missing answer to every collection of the press instead of making two
// of them differ.
TEST_F(NodeFacts, NodeIsAskedItsVersionOnceWhileItsProgramStaysTheSame) {
  dir_.write("package.json", "{}");
  const std::string asked = machine_.file("asked");
  auto times_asked = [&] {
    std::ifstream in(asked);
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };
  auto answering = [&](const std::string& version) {
    script(machine_, "prefix/bin/node", "echo asked >> '" + asked + "'\nprintf '%s' '" + version + "'\n");
  };
  // Just written: a second change within the same tick of the clock would move no stamp, so nothing
  // is kept until the program's last change has settled.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2'100)); };
  answering("v22.3.0");
  settle();
  // Opened once and used for all collections of this test, while the program on PATH is replaced
  // underneath it.
  auto project = open_project_root(dir_.path());
  ASSERT_TRUE(project) << project.error();
  auto version = [&] {
    auto facts = collect_node_facts(*project);
    EXPECT_TRUE(facts) << facts.error();
    return facts ? (*facts)["node_version"] : Json();
  };
  EXPECT_EQ(version(), "v22.3.0");
  // The same answer again proves little by itself; the count below shows that the second
  // collection did not start the program.
  EXPECT_EQ(version(), "v22.3.0");
  EXPECT_EQ(times_asked(), 1);

  // Another node in its place is asked again.
  answering("v24.1.0");
  settle();
  EXPECT_EQ(version(), "v24.1.0");
  EXPECT_EQ(version(), "v24.1.0");
  EXPECT_EQ(times_asked(), 2);

  // One that answers only after the deadline the first time it is asked.
  const std::string late = machine_.file("answered-late");
  script(machine_, "prefix/bin/node",
         "echo asked >> '" + asked + "'\nif [ ! -e '" + late + "' ]; then : > '" + late + "'; /bin/sleep " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kCapturedToolDeadline).count() +
                            2) +
             "; fi\nprintf v24.1.0\n");
  settle();
  EXPECT_TRUE(version().is_null());
  // Asking again would now bring v24.1.0 without delay, so a null here means that the missed
  // answer was kept.
  EXPECT_TRUE(version().is_null());
  // One start for each of the three programs written in this test.
  EXPECT_EQ(times_asked(), 3);
}

}  // namespace
}  // namespace kovra::runtime
