/*
 * Runs the build review on small web projects written to a temporary folder and checks the JSON it
 * returns. The project fixture writes its files first and then opens the folder. A test that adds
 * or rewrites files opens it again before it asks for a review. Most inputs are hand-written
 * compiler lines, so each rule is driven by known text, and the last test feeds in the output of a
 * real compiler run. Expected results have three forms: an error message, a success without a
 * review, or a review object, so tests check the outer result and then the optional before reading
 * members.
 */
#include "runtime/node/typescript_build_review.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using core::Json;

// A Vite-style TypeScript project in web/: main.ts assigns a string to a number, calls add with one
// argument too many and names an undeclared identifier.
struct WebProject {
  fixture::Folder folder;
  // Empty until open() runs, because the space can only be made once the folder exists; review()
  // dereferences it and so needs that call first.
  std::optional<ProjectSpace> space;

  WebProject() {
    // The name with a space is not a valid package name, so it is an entry the dependency reader
    // has to pass over.
    folder.write("web/package.json", R"({"name":"web","private":true,"scripts":{"build":"tsc --noEmit"},)"
                                     R"("devDependencies":{"typescript":"5.4.5","bad name":"1"}})");
    folder.write("web/tsconfig.json",
                 R"({"compilerOptions":{"strict":true,"noEmit":true},"include":["src"]})");
    folder.write("web/src/math.ts", "export function add(a: number): number {\n  return a + 1;\n}\n");
    folder.write("web/src/main.ts",
                 "import { add } from './math';\n\nconst n: number = 'x';\nconst m = add(1, 2);\n"
                 "console.log(n, m, missingName);\n");
    open();
  }
  void open() { space = *open_project_root(folder.path()); }

  // The manifest path is fixed, so compiler paths such as src/main.ts are read relative to web/
  // and come back as web/src/main.ts.
  std::expected<std::optional<Json>, std::string> review(std::string_view output, bool truncated = false) {
    return review_typescript_build(*space, "web/package.json", output, truncated);
  }
};

constexpr std::string_view kCompilerOutput =
    "src/main.ts(3,7): error TS2322: Type 'string' is not assignable to type 'number'.\n"
    "src/main.ts(4,18): error TS2554: Expected 1 arguments, but got 2.\n"
    "src/main.ts(5,19): error TS2304: Cannot find name 'missingName'.\n";

TEST(TypeScriptBuildReview, ATypeErrorAndAWrongCallGiveTheFullReview) {
  WebProject p;
  // The truncation flag is set although the text is short, which shows that the review reports the
  // caller's flag and does not work it out from the output.
  auto result = p.review(kCompilerOutput, true);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  const Json& review = **result;
  EXPECT_EQ(review.size(), 13u);
  EXPECT_EQ(review["authority"], "KOVRA_TYPESCRIPT_BUILD_REVIEW");
  EXPECT_EQ(review["manifest"], "web/package.json");
  EXPECT_EQ(review["output_truncated"], true);
  ASSERT_EQ(review["compiler_diagnostics"].size(), 3u);
  EXPECT_EQ(review["compiler_diagnostics"][0]["path"], "web/src/main.ts");
  // The calls review followed the import into math.ts.
  ASSERT_EQ(review["related"]["diagnostics"].size(), 1u);
  EXPECT_EQ(review["related"]["diagnostics"][0]["callee_path"], "web/src/math.ts");
  EXPECT_EQ(review["related"]["related_source"][0]["function"], "add");
  // The failing file, the file it imports, then the configuration files.
  std::vector<std::string> files;
  for (const Json& path : review["repair_context_files"]) files.push_back(path);
  // Stops the test here if the list is short, since the next checks index its first entries.
  ASSERT_GE(files.size(), 3u);
  EXPECT_EQ(files[0], "web/src/main.ts");
  EXPECT_EQ(files[1], "web/src/math.ts");
  EXPECT_NE(std::ranges::find(files, "web/package.json"), files.end());
  // Each file offered for repair has a hash, so the two lists must stay equal in length.
  EXPECT_EQ(review["source_hashes"].size(), files.size());
  EXPECT_EQ(review["configuration_review"]["rust_consumers"], Json::array());
  // Three diagnostics give one group: the assignment error and the argument count error form none,
  // and the unknown name does.
  ASSERT_EQ(review["root_cause_groups"].size(), 1u);
  EXPECT_EQ(review["root_cause_groups"][0]["code"], "SOURCE_IDENTIFIER_UNRESOLVED");
  EXPECT_EQ(review["root_cause_groups"][0]["identifier"], "missingName");
  EXPECT_EQ(review["root_cause_groups"][0]["repair_files"], Json::array({"web/src/main.ts"}));
  EXPECT_EQ(review["omitted"], Json::array());
  EXPECT_LE(core::canonical(review).size(), kBuildReviewMaxBytes);
}

TEST(TypeScriptBuildReview, OutcomesByOutput) {
  WebProject p;
  std::string exactly = std::string(kCompilerOutput);
  // Pads with spaces up to the bound, so the compiler lines stay intact and the length alone
  // decides. The next row adds one space to reach 128,001 bytes and turns the same text into an
  // error.
  exactly += std::string(kBuildReviewOutputMax - exactly.size(), ' ');
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> error;
    // The member count tells the two review shapes apart: 13 for a full review, 9 when a compiler
    // error was recognised but its path leads to no file that can be reviewed. The Vite row has no
    // compiler error line and still gets the full shape.
    std::optional<std::size_t> members;  // nullopt: no review
  };
  const Case cases[] = {
      {"no error line", "vite v5 building for production...\n", std::nullopt, std::nullopt},
      {"exactly 128,000 bytes", exactly, std::nullopt, 13},
      {"one byte more", exactly + " ", std::string(kBuildOutputTooLarge), std::nullopt},
      {"only a file outside the project", "../lib/x.ts(1,1): error TS2322: x\n", std::nullopt, 9},
      {"Vite's tsconfig failure", "[vite:esbuild] failed to load tsconfig: ENOENT ./tsconfig.node.json\n",
       std::nullopt, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = p.review(c.output);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    // An assertion, because the dereference below is only valid when the review is present.
    ASSERT_EQ(result->has_value(), c.members.has_value());
    if (c.members) {
      EXPECT_EQ((*result)->size(), *c.members);
    }
  }
}

TEST(TypeScriptBuildReview, RootCauseGroupsInRuleOrder) {
  WebProject p;
  p.folder.write("web/src/forms.ts", "interface FormData {\n  extra: string;\n}\n");
  p.open();
  // The first two lines name no source file, so their groups must come from the message text.
  // Three lines lead to four codes, so one diagnostic can take part in more than one group.
  const std::string output =
      "[vite:esbuild] tsconfig ENOENT\n"
      "error TS2688: Cannot find type definition file for 'node'.\n"
      "src/forms.ts(1,11): error TS2740: Type lacks asyncDispose\n";
  auto result = p.review(output);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  std::vector<std::string> codes;
  for (const Json& group : (**result)["root_cause_groups"]) codes.push_back(group["code"]);
  // Compared as a vector, so a change in the order of the rules fails here even if the same codes
  // are found.
  EXPECT_EQ(codes, (std::vector<std::string>{"REFERENCED_CONFIG_MISSING", "TYPE_DEPENDENCY_OR_CONFIG",
                                             "LIBRARY_DECLARATION_LIB_MISMATCH", "GLOBAL_FORMDATA_MERGE"}));
  EXPECT_EQ((**result)["root_cause_groups"][0]["repair_files"],
            Json::array({"web/tsconfig.json", "web/package.json"}));
  // The Node message adds the "node" type reference.
  bool node = false;
  for (const Json& entry : (**result)["installed_type_entries"]) node = node || entry["reference"] == "node";
  EXPECT_TRUE(node);
}

// A type reference and an unknown identifier are read only where a line starts: a second one later
// on the same line is not another entry.
TEST(TypeScriptBuildReview, ReferencesAndIdentifiersOnlyAtALineStart) {
  WebProject p;
  p.folder.write("web/src/main.ts",
                 "/// <reference types=\"first\" /> /// <reference types=\"second\" />\n"
                 "/// <reference types=\"third\" />\nconsole.log(missingName);\n");
  p.open();
  // The two literals join without a line break between them, so both errors sit on one output line
  // and only missingName is expected.
  const std::string output =
      "src/main.ts(4,13): error TS2304: Cannot find name 'missingName'. "
      "src/main.ts(4,13): error TS2304: Cannot find name 'otherName'.\n";
  auto result = p.review(output);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  std::vector<std::string> references;
  for (const Json& entry : (**result)["installed_type_entries"]) references.push_back(entry["reference"]);
  EXPECT_EQ(references, (std::vector<std::string>{"first", "third"}));
  std::vector<std::string> identifiers;
  for (const Json& group : (**result)["root_cause_groups"]) {
    if (group["code"] == "SOURCE_IDENTIFIER_UNRESOLVED") identifiers.push_back(group["identifier"]);
  }
  EXPECT_EQ(identifiers, std::vector<std::string>{"missingName"});
}

TEST(TypeScriptBuildReview, DeclaredDependencyNames) {
  Json package = {{"dependencies", Json::object()}, {"devDependencies", {{"b", "1"}, {"a b", "1"}}}};
  // Counting from 1000 keeps the names at four digits, so byte order equals number order. The 128
  // accepted names are p1000 to p1127.
  for (int i = 0; i < 150; ++i) package["dependencies"]["p" + std::to_string(1000 + i)] = "1";
  const std::set<std::string> names = declared_dependency_names(package);
  EXPECT_EQ(names.size(), 128u);
  EXPECT_TRUE(names.contains("p1000"));
  // The name b is valid, but the limit is already used up by "dependencies", which is read first.
  EXPECT_FALSE(names.contains("b"));
  EXPECT_EQ(declared_dependency_names(Json{{"devDependencies", {{"a b", "1"}, {"@s/x", "1"}}}}),
            (std::set<std::string>{"@s/x"}));
  EXPECT_TRUE(declared_dependency_names(Json("not an object")).empty());
}

// A failing file in a folder whose name is `depth` bytes long, calling eight imported functions with
// large declarations with one argument too many, 40 times; the compiler reports each call.
struct LongPaths {
  WebProject p;
  std::string output;

  // The depth sets how much each repeated path costs. At 225 a path to main.ts takes 241 bytes and
  // is repeated in many entries, while the folder name stays under the usual 255-byte limit for
  // one name.
  explicit LongPaths(std::size_t depth) {
    const std::string folder = "src/" + std::string(depth, 'd');
    std::string main;
    for (int i = 0; i < 8; ++i) {
      const std::string n = std::to_string(i);
      main += "import { f" + n + " } from './m" + n + "';\n";
      p.folder.write("web/" + folder + "/m" + n + ".ts",
                     "export function f" + n + "(a: number) {\n" + std::string(1'400, ' ') + "\n}\n");
    }
    for (int i = 0; i < 40; ++i) {
      main += "f" + std::to_string(i % 8) + "(1, 2);\n";
      output += folder + "/main.ts(" + std::to_string(9 + i) +
                ",1): error TS2554: Expected 1 arguments, but got 2.\n";
    }
    p.folder.write("web/" + folder + "/main.ts", main);
    p.open();
  }
};

TEST(TypeScriptBuildReview, AnOversizedReviewDropsTheCallsContextThenFails) {
  // Long enough to exceed the budget with the calls context, short enough to fit without it. The
  // links and declaration texts go, the calls diagnostics stay, and one omitted entry records the
  // cut.
  LongPaths shortened(40);
  auto result = shortened.p.review(shortened.output);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  const Json& review = **result;
  EXPECT_EQ(review["related"]["links"], Json::array());
  EXPECT_EQ(review["related"]["related_source"], Json::array());
  EXPECT_FALSE(review["related"]["diagnostics"].empty());
  EXPECT_EQ(review["omitted"], Json::parse(R"([{"reason":"REPORT_BYTE_BUDGET"}])"));
  EXPECT_LE(core::canonical(review).size(), kBuildReviewMaxBytes);

  // Here the paths alone keep the review over the budget after the context is dropped, so the
  // result is an error and not a further shortened review.
  LongPaths too_long(225);
  result = too_long.p.review(too_long.output);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kBuildReviewTooLarge);
}

// The same project through the real compiler the front end installs, when it is there.
TEST(TypeScriptBuildReview, RealCompilerOutputIsReviewed) {
  const std::string tsc = std::string(KOVRA_UI_NODE_MODULES) + "/typescript/bin/tsc";
  if (!std::filesystem::exists(tsc) || !std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "no tsc";
  WebProject p;
  // Running inside web/ makes the reported paths relative to the manifest's folder, and turning
  // pretty output off gives the one-line form used above. Standard error is merged so a failed
  // start is visible in the assertion message.
  const std::string command =
      "cd '" + p.folder.file("web") + "' && /usr/bin/node '" + tsc + "' -p . --pretty false 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  // The compiler's exit status is not used; this text check proves that it ran and saw the wrong
  // call. A pipe that could not be opened leaves the output empty and fails here too.
  ASSERT_NE(output.find("error TS2554"), std::string::npos) << output;
  auto result = p.review(output);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value()) << output;
  const Json& review = **result;
  EXPECT_GE(review["compiler_diagnostics"].size(), 3u);
  EXPECT_EQ(review["related"]["diagnostics"].size(), 1u);
  EXPECT_EQ(review["root_cause_groups"][0]["identifier"], "missingName");
}

}  // namespace
}  // namespace kovra::runtime
