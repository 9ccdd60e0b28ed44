/*
 * Checks how a TypeScript type reference such as vite/client becomes a report on the declaration
 * files of an installed package. The first tests feed plain texts and Json values to the rules for
 * references, package names, relative paths and export conditions. The later ones lay out packages
 * on disk through NodeProject, call check_type_entries with the project root, a reference and the
 * declared package names, and compare the returned Json. The layout must be complete before that
 * call, because the answer depends on what is on disk. Where rows differ in what is installed,
 * each row gets its own NodeProject, so one row's packages cannot decide another's result.
 */
#include "runtime/node/typescript_repair.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using core::Json;
namespace stdfs = std::filesystem;

// An unscoped name takes one segment and a scoped name two, and at most one further segment may
// follow. So "@scope/pkg/sub" splits into "@scope/pkg" and "sub", while "a/b/c" has one segment
// too many. A trailing slash means the same as no subpath.
TEST(TypeReferenceSyntax, ParsesPackageAndOneSubpathSegment) {
  struct Case {
    std::string text;
    std::optional<TypeReference> expected;
  };
  // The limit is 160 bytes for the whole reference: "a/" plus 158 letters is exactly 160 and
  // parses, one letter more is refused. The text with a NUL is built with its length, since a
  // plain literal would end at the NUL and test the valid name "pkg" instead.
  const std::vector<Case> cases = {
      {"node", TypeReference{"node", ""}},
      {"node/", TypeReference{"node", ""}},
      {"vite/client", TypeReference{"vite", "client"}},
      {"@types/node", TypeReference{"@types/node", ""}},
      {"@scope/pkg/sub", TypeReference{"@scope/pkg", "sub"}},
      {"@scope/pkg/", TypeReference{"@scope/pkg", ""}},
      {"a/b/c", std::nullopt},
      {"@scope", std::nullopt},
      {"@scope/pkg/sub/more", std::nullopt},
      {"pkg/.hidden", std::nullopt},
      {"pkg/a..b", std::nullopt},
      {"../x", std::nullopt},
      {"./x", std::nullopt},
      {"pkg:sub", std::nullopt},
      {"pkg/*", std::nullopt},
      {"pkg\\sub", std::nullopt},
      {std::string("pkg\0x", 5), std::nullopt},
      {"", std::nullopt},
      {std::string(160, 'a'), std::nullopt},  // a valid reference but too long a package name
      {"a/" + std::string(158, 'b'), TypeReference{"a", std::string(158, 'b')}},
      {"a/" + std::string(159, 'b'), std::nullopt},  // 161 bytes
  };
  for (const auto& c : cases) {
    // Comparing the optionals covers both outcomes at once: a refused text must give nothing, a
    // parsed one must match in package and subpath.
    EXPECT_EQ(parse_type_reference(c.text), c.expected) << c.text;
  }
}

// Names may have up to 100 bytes. An at sign inside a name passes, but a leading one demands
// exactly one slash with a name after it. A part that starts with a dot fails, as do two dots in a
// row.
TEST(TypeReferenceSyntax, PackageNameRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"lodash", true},
      {"@types/node", true},
      {"a.b-c_d", true},
      {"a@b", true},
      {std::string(100, 'x'), true},
      {std::string(101, 'x'), false},
      {"", false},
      {"a..b", false},
      {".hidden", false},
      {"@scope/.x", false},
      {"@scope", false},
      {"@scope/", false},
      {"@a/b/c", false},
      {"a/b", false},
      {"Ä", false},
      {"a b", false},
      {"a+b", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_package_name(name), valid) << name;
}

// A part that is a single dot is accepted anywhere, but a part that merely begins with a dot is
// not, so ".d.ts" and "a/.cache/x.d.ts" fail. Empty parts fail too, which rules out a leading
// slash, a trailing one and a doubled one. The longest accepted path has 240 bytes.
TEST(TypeReferenceSyntax, SafeRelativePathRule) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"index.d.ts", true},
      {"./dist/index.d.ts", true},
      {"dist/./types.d.ts", true},
      {".", true},
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {"", false},
      {"/abs.d.ts", false},
      {"../up.d.ts", false},
      {"a/../b.d.ts", false},
      {"a/.cache/x.d.ts", false},
      {".d.ts", false},
      {"dist/", false},
      {"a//b", false},
      {"C:/x.d.ts", false},
      {"a\\b.d.ts", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(is_safe_relative_path(path), safe) << path;
}

TEST(TypeConditions, FollowsImportRequireDefaultToFiveLevels) {
  // nest(n) wraps the object holding "types" in n "import" objects, so the result is n + 1 objects
  // deep. The limit counts objects, which is why nest(4) is the last one that is found.
  auto nest = [](std::size_t levels) {
    // A brace list of pairs that start with a text becomes a Json object, hence the doubled braces
    // here and in the tables below.
    Json value = {{"types", "deep.d.ts"}};
    for (std::size_t i = 0; i < levels; ++i) value = Json{{"import", value}};
    return value;
  };
  EXPECT_EQ(find_types_condition(nest(0), 0), "deep.d.ts");
  EXPECT_EQ(find_types_condition(nest(4), 0), "deep.d.ts");   // five objects
  EXPECT_EQ(find_types_condition(nest(5), 0), std::nullopt);  // six objects
  // Three objects starting at depth 3 occupy depths 3, 4 and 5. The innermost, which holds the
  // text, lies past the last permitted depth of 4, although the same value would be found from
  // depth 0.
  EXPECT_EQ(find_types_condition(nest(2), 3), std::nullopt);  // depth counts from the caller's start

  // The order of preference is import, require, default, whatever order the members are stored in.
  // Json keeps its keys sorted, so "default" comes first here, and a search that took members as
  // they come would return "d.d.ts".
  const Json ordered = {{"default", {{"types", "d.d.ts"}}},
                        {"require", {{"types", "r.d.ts"}}},
                        {"import", {{"types", "i.d.ts"}}}};
  EXPECT_EQ(find_types_condition(ordered, 0), "i.d.ts");
  // A preferred condition that leads to no declaration does not end the search: "import" is a
  // plain script path, so "default" is tried next.
  const Json import_without = {{"import", "./i.js"}, {"default", {{"types", "d.d.ts"}}}};
  EXPECT_EQ(find_types_condition(import_without, 0), "d.d.ts");
  // A bare text or an array yields nothing, even when the array holds an object with "types". In
  // the last case "types" is a number and is passed over, and "node" is not among the conditions
  // that are followed.
  EXPECT_EQ(find_types_condition(Json("./x.d.ts"), 0), std::nullopt);
  EXPECT_EQ(find_types_condition(Json::array({Json{{"types", "a.d.ts"}}}), 0), std::nullopt);
  EXPECT_EQ(find_types_condition(Json{{"types", 3}, {"node", {{"types", "n.d.ts"}}}}, 0), std::nullopt);
}

// A Node project folder with installed packages.
class NodeProject {
 public:
  // The file holds the compact dump with sorted keys. A test that depends on the exact bytes of
  // package.json writes the text through folder() instead.
  void package(const std::string& name, const Json& metadata) const {
    folder_.write("node_modules/" + name + "/package.json", metadata.dump());
  }
  // The content is the same for any declaration file, because the expectations depend on whether
  // the file exists and not on what it declares.
  void file(const std::string& rel) const { folder_.write(rel, "export {};\n"); }
  const std::string& root() const { return folder_.path(); }
  // Gives tests the raw folder for what the two helpers cannot make: links, empty folders and
  // metadata that is not valid JSON.
  const fixture::Folder& folder() const { return folder_; }

 private:
  fixture::Folder folder_;
};

// Rows are filled by position, so the order of these members must match the order of values in the
// table.
struct EntryCase {
  const char* name;
  // Package name and package.json content of what is installed, as opposed to what the project
  // declares.
  std::vector<std::pair<std::string, Json>> packages;
  std::vector<std::string> files;  // project-relative declaration files that exist
  std::string reference;
  // Names the project is taken to declare. A package outside this set counts as unavailable even
  // when it is installed, except that a declared "node" also admits "@types/node".
  std::set<std::string> declared;
  const char* status;
  Json package;      // expected "package" (null: key absent)
  Json type_target;  // expected "type_target" when a candidate was examined
};

// An unscoped reference such as "node" has two candidates, the package itself and then its @types
// companion. A candidate whose declaration file exists wins even if it comes second; when neither
// has one, the report names the first that was examined.
TEST(InstalledTypeEntries, StatusTable) {
  const Json no_types = {{"name", "x"}, {"version", "1.0.0"}};
  // For a package root the rows fix this order: types under "exports", then "types", then
  // "typings" but only if "types" is not a text, then index.d.ts. An acceptable path to an absent
  // file gives DECLARED_TYPE_FILE_MISSING. For a subpath, "exports" decides when present;
  // otherwise sub.d.ts is tried before sub/index.d.ts. When "typesVersions" is present and no
  // declaration was found, the status asks for a review instead.
  const std::vector<EntryCase> cases = {
      {"installed @types wins over the package without declarations",
       {{"node", no_types}, {"@types/node", {{"types", "index.d.ts"}}}},
       {"node_modules/@types/node/index.d.ts"},
       "node",
       {"node", "@types/node"},
       "TYPE_ENTRY_PRESENT",
       "@types/node",
       "index.d.ts"},
      {"neither present: the first examined candidate",
       {{"node", no_types}, {"@types/node", {{"types", "index.d.ts"}}}},
       {},
       "node",
       {"node", "@types/node"},
       "NO_REVIEWED_TYPE_ENTRY",
       "node",
       nullptr},
      {"declared package name admits its @types companion",
       {{"@types/node", {{"types", "index.d.ts"}}}},
       {"node_modules/@types/node/index.d.ts"},
       "node",
       {"node"},
       "TYPE_ENTRY_PRESENT",
       "@types/node",
       "index.d.ts"},
      {"installed but not declared",
       {{"lodash", {{"types", "index.d.ts"}}}},
       {"node_modules/lodash/index.d.ts"},
       "lodash",
       {"react"},
       "DIRECT_INSTALLED_PACKAGE_UNAVAILABLE",
       "lodash",
       nullptr},
      {"declared but not installed",
       {},
       {},
       "@types/node",
       {"@types/node"},
       "DIRECT_INSTALLED_PACKAGE_UNAVAILABLE",
       "@types/node",
       nullptr},
      {"an @types reference examines only itself",
       {{"@types/node", no_types}},
       {},
       "@types/node",
       {"@types/node", "node"},
       "NO_REVIEWED_TYPE_ENTRY",
       "@types/node",
       nullptr},
      {"exports dot member with nested import types",
       {{"pkg", {{"exports", {{".", {{"import", {{"types", "./dist/index.d.ts"}}}}}}}}}},
       {"node_modules/pkg/dist/index.d.ts"},
       "pkg",
       {"pkg"},
       "TYPE_ENTRY_PRESENT",
       "pkg",
       "./dist/index.d.ts"},
      {"exports without dot keys is the conditions object",
       {{"pkg", {{"exports", {{"types", "./a.d.ts"}, {"default", "./a.js"}}}}}},
       {"node_modules/pkg/a.d.ts"},
       "pkg/",
       {"pkg"},
       "TYPE_ENTRY_PRESENT",
       "pkg",
       "./a.d.ts"},
      {"exports naming a missing declaration file",
       {{"pkg", {{"exports", {{".", {{"types", "./gone.d.ts"}}}}}}}},
       {},
       "pkg",
       {"pkg"},
       "DECLARED_TYPE_FILE_MISSING",
       "pkg",
       "./gone.d.ts"},
      {"export target without types falls back to the types field",
       {{"pkg", {{"exports", {{".", "./index.js"}}}, {"types", "lib/index.d.ts"}}}},
       {"node_modules/pkg/lib/index.d.ts"},
       "pkg",
       {"pkg"},
       "TYPE_ENTRY_PRESENT",
       "pkg",
       "lib/index.d.ts"},
      {"typings when types is not a text",
       {{"pkg", {{"types", 7}, {"typings", "t.d.ts"}}}},
       {"node_modules/pkg/t.d.ts"},
       "pkg",
       {"pkg"},
       "TYPE_ENTRY_PRESENT",
       "pkg",
       "t.d.ts"},
      {"an unsafe types text skips typings and tries index.d.ts",
       {{"pkg", {{"types", "../outside.d.ts"}, {"typings", "t.d.ts"}}}},
       {"node_modules/pkg/t.d.ts", "node_modules/pkg/index.d.ts"},
       "pkg",
       {"pkg"},
       "TYPE_ENTRY_PRESENT",
       "pkg",
       "index.d.ts"},
      {"an unsafe types text and no index.d.ts",
       {{"pkg", {{"types", "../outside.d.ts"}, {"typings", "t.d.ts"}}}},
       {"node_modules/pkg/t.d.ts"},
       "pkg",
       {"pkg"},
       "NO_REVIEWED_TYPE_ENTRY",
       "pkg",
       nullptr},
      {"a declared type file missing",
       {{"pkg", {{"types", "dist/pkg.d.ts"}}}},
       {},
       "pkg",
       {"pkg"},
       "DECLARED_TYPE_FILE_MISSING",
       "pkg",
       "dist/pkg.d.ts"},
      {"typesVersions without a declaration",
       {{"pkg", {{"typesVersions", {{"*", {{"*", Json::array({"ts4/*"})}}}}}}}},
       {},
       "pkg",
       {"pkg"},
       "TYPE_VERSION_RULES_REQUIRE_REVIEW",
       "pkg",
       nullptr},
      {"subpath missing from exports",
       {{"vite", {{"exports", {{".", {{"types", "./index.d.ts"}}}}}}}},
       {"node_modules/vite/index.d.ts"},
       "vite/client",
       {"vite"},
       "TYPE_SUBPATH_NOT_EXPORTED",
       "vite",
       nullptr},
      {"subpath missing from exports with typesVersions",
       {{"vite", {{"exports", {{".", "./index.js"}}}, {"typesVersions", Json::object()}}}},
       {},
       "vite/client",
       {"vite"},
       "TYPE_VERSION_RULES_REQUIRE_REVIEW",
       "vite",
       nullptr},
      {"exported subpath with its types",
       {{"vite", {{"exports", {{"./client", {{"types", "./client.d.ts"}}}}}}}},
       {"node_modules/vite/client.d.ts"},
       "vite/client",
       {"vite"},
       "TYPE_ENTRY_PRESENT",
       "vite",
       "./client.d.ts"},
      {"subpath without exports: sub.d.ts",
       {{"pkg", no_types}},
       {"node_modules/pkg/sub.d.ts", "node_modules/pkg/sub/index.d.ts"},
       "pkg/sub",
       {"pkg"},
       "TYPE_ENTRY_PRESENT",
       "pkg",
       "sub.d.ts"},
      {"subpath without exports: sub/index.d.ts",
       {{"pkg", no_types}},
       {"node_modules/pkg/sub/index.d.ts"},
       "pkg/sub",
       {"pkg"},
       "TYPE_ENTRY_PRESENT",
       "pkg",
       "sub/index.d.ts"},
      {"subpath guesses are not made under typesVersions",
       {{"pkg", {{"typesVersions", {{"*", Json::object()}}}}}},
       {"node_modules/pkg/sub.d.ts"},
       "pkg/sub",
       {"pkg"},
       "TYPE_VERSION_RULES_REQUIRE_REVIEW",
       "pkg",
       nullptr},
      {"a scoped package has no @types candidate",
       {{"@scope/pkg", no_types}, {"@types/scope__pkg", {{"types", "index.d.ts"}}}},
       {"node_modules/@types/scope__pkg/index.d.ts"},
       "@scope/pkg",
       {"@scope/pkg", "@types/scope__pkg"},
       "NO_REVIEWED_TYPE_ENTRY",
       "@scope/pkg",
       nullptr},
      {"metadata that is not an object is examined with every field absent",
       {{"pkg", Json::array()}},
       {"node_modules/pkg/index.d.ts"},
       "pkg",
       {"pkg"},
       "TYPE_ENTRY_PRESENT",
       "pkg",
       "index.d.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeProject project;
    for (const auto& [name, metadata] : c.packages) project.package(name, metadata);
    for (const auto& file : c.files) project.file(file);
    // Not const on purpose: reading an absent key of a mutable Json gives null, so a key that is
    // lacking shows up as a failed comparison.
    Json entry = check_type_entries(project.root(), c.reference, c.declared);
    EXPECT_EQ(entry["reference"], c.reference);
    EXPECT_EQ(entry["status"], c.status);
    EXPECT_EQ(entry["package"], c.package);
    // Stays false even for TYPE_ENTRY_PRESENT: finding a declaration file says nothing about what
    // it declares.
    EXPECT_EQ(entry["api_verified"], false);
    // metadata_hash is there only when a package.json was read. For an unavailable package there
    // is no target to compare, so the null in those rows is only a filler.
    if (entry.contains("metadata_hash")) {
      EXPECT_EQ(entry["type_target"], c.type_target);
    }
  }
}

// Compares entire objects, so an added or dropped key fails here, while the status table looks at
// single fields.
TEST(InstalledTypeEntries, EntryShapes) {
  NodeProject project;
  // Written as raw text because the hash covers the bytes of the file. Going through package()
  // would store the keys sorted as name, types, version, and the hash of this text would no longer
  // match.
  const std::string metadata = R"({"name":"pkg","version":"2.1.0","types":"index.d.ts"})";
  project.folder().write("node_modules/pkg/package.json", metadata);
  project.file("node_modules/pkg/index.d.ts");

  const Json examined = check_type_entries(project.root(), "pkg", {"pkg"});
  const Json expected_examined = {{"reference", "pkg"},
                                  {"package", "pkg"},
                                  {"installed_version", "2.1.0"},
                                  {"metadata_hash", core::sha256_label(metadata)},
                                  {"status", "TYPE_ENTRY_PRESENT"},
                                  {"type_target", "index.d.ts"},
                                  {"export_keys", Json::array()},
                                  {"api_verified", false}};
  EXPECT_TRUE(core::equal(examined, expected_examined)) << examined.dump();

  // Without a readable package.json there is no version, hash, target or list of export keys, and
  // those keys are absent rather than null.
  const Json unavailable = check_type_entries(project.root(), "missing", {"missing"});
  const Json expected_unavailable = {{"reference", "missing"},
                                     {"package", "missing"},
                                     {"status", "DIRECT_INSTALLED_PACKAGE_UNAVAILABLE"},
                                     {"api_verified", false}};
  EXPECT_TRUE(core::equal(unavailable, expected_unavailable)) << unavailable.dump();

  // A reference that does not parse is answered with two keys only, without even "package" or
  // "api_verified", since no package name could be taken from it.
  for (const char* unsupported : {"a/b/c", "@scope", "../pkg", "pkg/*"}) {
    const Json entry = check_type_entries(project.root(), unsupported, {"pkg"});
    const Json expected = {{"reference", unsupported}, {"status", "UNSUPPORTED_REFERENCE"}};
    EXPECT_TRUE(core::equal(entry, expected)) << entry.dump();
  }
}

// The version is passed on only as a text of at most 64 bytes with permitted characters; a caret
// or a space makes it null. It is not checked for the form of a version, as the empty text passes
// unchanged.
TEST(InstalledTypeEntries, InstalledVersionRule) {
  const std::vector<std::pair<Json, Json>> cases = {
      {"1.2.3-beta.1+build.7", "1.2.3-beta.1+build.7"},
      {"", ""},
      {std::string(64, '1'), std::string(64, '1')},
      {std::string(65, '1'), nullptr},
      {"^1.2.3", nullptr},
      {"1.0.0 ", nullptr},
      {1, nullptr},
      {nullptr, nullptr},
  };
  for (const auto& [version, expected] : cases) {
    NodeProject project;
    project.package("pkg", {{"version", version}});
    Json entry = check_type_entries(project.root(), "pkg", {"pkg"});
    EXPECT_EQ(entry["installed_version"], expected) << version.dump();
  }
}

TEST(InstalledTypeEntries, ExportKeysAreTheListableAmongTheFirst32) {
  Json exports = Json::object();
  // The zero padding makes byte order equal to number order. Unpadded, "./k10" would sort before
  // "./k2" and the count of the first 32 keys would come out differently.
  for (int i = 0; i < 40; ++i) exports["./k" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = "./x.js";
  // In byte order "./k 0" sorts before "./k00" and "./k00x..." right after "./k00": both are among the
  // first 32 keys, neither is listable, and their places are not refilled.
  exports["./k 0"] = "./x.js";
  exports["./k00" + std::string(116, 'x')] = "./x.js";  // 121 bytes
  exports["./k01" + std::string(115, 'x')] = "./x.js";  // 120 bytes: listed
  NodeProject project;
  project.package("pkg", {{"exports", exports}});
  Json entry = check_type_entries(project.root(), "pkg", {"pkg"});

  std::vector<std::string> expected;
  // Counts the keys that are skipped as well, which is what keeps their places from being
  // refilled. The three added keys push ./k02 to place 6, so ./k28 holds place 32.
  std::size_t taken = 0;
  for (const auto& [key, value] : exports.items()) {
    if (taken++ == 32) break;
    if (key != "./k 0" && key.size() <= 120) expected.push_back(key);
  }
  // 32 places less the two that cannot be listed. Stopping here guards the test's own arithmetic
  // before the answer is compared with it.
  ASSERT_EQ(expected.size(), 30u);
  EXPECT_EQ(entry["export_keys"], Json(expected));
  EXPECT_EQ(entry["export_keys"].back(), "./k28");       // the 33rd key, ./k29, does not move up
  EXPECT_EQ(entry["status"], "NO_REVIEWED_TYPE_ENTRY");  // "./k.." keys are subpath keys, no "."
}

TEST(InstalledTypeEntries, MetadataSizeAndSyntax) {
  // Trailing spaces are valid JSON, so only the size changes. The size must be at least the 22
  // bytes of the text, or the unsigned subtraction wraps around.
  auto padded = [](std::size_t size) {
    std::string text = R"({"types":"index.d.ts"})";
    text.append(size - text.size(), ' ');
    return text;
  };
  struct Case {
    std::string metadata;
    const char* status;
  };
  // Both limits are inclusive: 100,000 bytes and 128 nested arrays are still read, one more of
  // either makes the package unavailable. A trailing comma is refused, so package.json is read as
  // strict JSON.
  const std::vector<Case> cases = {
      {padded(100'000), "TYPE_ENTRY_PRESENT"},
      {padded(100'001), "DIRECT_INSTALLED_PACKAGE_UNAVAILABLE"},
      {"{\"types\": \"index.d.ts\",}", "DIRECT_INSTALLED_PACKAGE_UNAVAILABLE"},
      {"", "DIRECT_INSTALLED_PACKAGE_UNAVAILABLE"},
      {std::string(128, '[') + std::string(128, ']'), "TYPE_ENTRY_PRESENT"},  // no fields: index.d.ts
      {std::string(129, '[') + std::string(129, ']'), "DIRECT_INSTALLED_PACKAGE_UNAVAILABLE"},
      // A repeated key keeps its last value, as Node reads it.
      {R"({"types":"gone.d.ts","types":"index.d.ts"})", "TYPE_ENTRY_PRESENT"},
  };
  for (const auto& c : cases) {
    NodeProject project;
    project.folder().write("node_modules/pkg/package.json", c.metadata);
    // The declaration file exists in each case, so the status depends on the metadata alone. With
    // the repeated key, taking the first value would look for gone.d.ts and report it missing.
    project.file("node_modules/pkg/index.d.ts");
    Json entry = check_type_entries(project.root(), "pkg", {"pkg"});
    EXPECT_EQ(entry["status"], c.status) << c.metadata.size();
    // The hash covers the file as stored, including the padding spaces.
    if (entry.contains("metadata_hash")) {
      EXPECT_EQ(entry["metadata_hash"], core::sha256_label(c.metadata));
    }
  }
}

TEST(InstalledTypeEntries, LinkedPackagesAreNotExamined) {
  const Json metadata = {{"types", "index.d.ts"}};
  {
    // node_modules itself is a link to a store outside the project.
    fixture::Folder store;
    // The store holds a complete package with its declaration file, so the link is the only reason
    // for the refusal.
    store.write("pkg/package.json", metadata.dump());
    store.write("pkg/index.d.ts");
    NodeProject project;
    // The link takes the place of the folder itself, so nothing may be written under node_modules
    // in this project beforehand.
    stdfs::create_directory_symlink(store.path(), project.folder().file("node_modules"));
    EXPECT_EQ(check_type_entries(project.root(), "pkg", {"pkg"})["status"],
              "DIRECT_INSTALLED_PACKAGE_UNAVAILABLE");
  }
  {
    // The package folder is a link to a folder inside the project, as pnpm lays packages out.
    NodeProject project;
    project.folder().write("node_modules/.pnpm/pkg/package.json", metadata.dump());
    project.file("node_modules/.pnpm/pkg/index.d.ts");
    // A target inside the project makes no difference: the package folder must be a real folder.
    stdfs::create_directory_symlink(project.folder().file("node_modules/.pnpm/pkg"),
                                    project.folder().file("node_modules/pkg"));
    EXPECT_EQ(check_type_entries(project.root(), "pkg", {"pkg"})["status"],
              "DIRECT_INSTALLED_PACKAGE_UNAVAILABLE");
  }
  {
    // package.json is a link: unexamined. A linked declaration file is not present.
    NodeProject project;
    project.folder().write("elsewhere.json", metadata.dump());
    // No file is written into this package folder, so it has to be created before the link can be
    // placed in it.
    stdfs::create_directories(project.folder().file("node_modules/pkg"));
    stdfs::create_symlink(project.folder().file("elsewhere.json"),
                          project.folder().file("node_modules/pkg/package.json"));
    EXPECT_EQ(check_type_entries(project.root(), "pkg", {"pkg"})["status"],
              "DIRECT_INSTALLED_PACKAGE_UNAVAILABLE");

    // Here package.json is a regular file and is read, which leaves the linked declaration file as
    // the only difference from an ordinary package.
    project.package("other", metadata);
    project.file("real.d.ts");
    stdfs::create_symlink(project.folder().file("real.d.ts"),
                          project.folder().file("node_modules/other/index.d.ts"));
    Json entry = check_type_entries(project.root(), "other", {"other"});
    // The metadata names index.d.ts, so the link counts as a declared file that is missing, not as
    // a package without declarations.
    EXPECT_EQ(entry["status"], "DECLARED_TYPE_FILE_MISSING");
    EXPECT_FALSE(type_file_present(project.root(), "other", "index.d.ts"));
  }
}

TEST(InstalledTypeEntries, TypeFilePresence) {
  NodeProject project;
  project.file("node_modules/pkg/dist/index.d.ts");
  // A folder with the name of a declaration file: the name alone must not count as presence.
  stdfs::create_directories(project.folder().file("node_modules/pkg/folder.d.ts"));
  // One leading "./" is accepted, a second one or a dot part further in is not, so this check is
  // stricter than is_safe_relative_path. "../pkg/dist/index.d.ts" leads back to a file that exists
  // and is still refused, because the path is judged as written.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"dist/index.d.ts", true},         {"./dist/index.d.ts", true},  {"././dist/index.d.ts", false},
      {"dist/./index.d.ts", false},      {"dist/missing.d.ts", false}, {"folder.d.ts", false},
      {"../pkg/dist/index.d.ts", false}, {"/dist/index.d.ts", false},
  };
  for (const auto& [path, present] : cases) {
    EXPECT_EQ(type_file_present(project.root(), "pkg", path), present) << path;
  }
}

}  // namespace
}  // namespace kovra::runtime
