/*
 * Runs read_compiler_diagnostics over made-up compiler output and review_build_sources over a
 * fixture folder. The diagnostics tests pass the output, a path prefix and a snapshot of project
 * paths, and check which lines count, their order, their fields and the caps. The last test opens
 * a folder as a project and carries one byte total through two calls.
 */
#include "runtime/node/compiler_diagnostics.hpp"

#include <gtest/gtest.h>

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using core::Json;

TEST(CompilerDiagnostics, ErrorLinesBecomeDiagnostics) {
  const std::vector<std::string> snapshot = {"web/src/App.tsx", "web/tsconfig.json"};
  // Five lines carry an error code, but the one with a drive letter and the one that climbs out
  // with ../ give no diagnostic and are not counted as dropped either.
  const std::string output =
      "> tsc -b\n"
      "  src/App.tsx(12,5): error TS2322: Type 'string' is not assignable to type 'number'.\n"
      "error TS2688: Cannot find type definition file for 'node'.\n"
      "C:\\work\\src\\main.ts(1,1): error TS1005: ';' expected.\n"
      "../shared/x.ts(3,4): error TS2304: Cannot find name 'x'.\n"
      "src/gone.ts(123456789012345678901,2): error TS2345: Argument.\n";
  const CompilerDiagnostics read = read_compiler_diagnostics(output, "web/", snapshot);
  ASSERT_EQ(read.diagnostics.size(), 3u);
  // In the snapshot first: the configuration line stays ahead of the source line.
  EXPECT_EQ(read.diagnostics[0], Json::parse(R"({"code":"TS2688","field":"compilerOptions.types",
      "path":"web/tsconfig.json","position_kind":"CONFIGURATION","source_in_snapshot":true})"));
  EXPECT_EQ(read.diagnostics[1],
            Json::parse(R"({"code":"TS2322","column":5,"line":12,"path":"web/src/App.tsx",
      "reported_path":"src/App.tsx","source_in_snapshot":true})"));
  // Reported although the snapshot lacks it: the path is still joined to the web/ prefix, and the
  // record comes after those found in the snapshot.
  EXPECT_EQ(read.diagnostics[2]["path"], "web/src/gone.ts");
  // 21 digits do not fit in 64 bits, so the line becomes null while the column is kept.
  EXPECT_TRUE(read.diagnostics[2]["line"].is_null());
  EXPECT_EQ(read.diagnostics[2]["column"], 2);
  EXPECT_EQ(read.diagnostics[2]["source_in_snapshot"], false);
  EXPECT_EQ(read.dropped, 0u);
  EXPECT_EQ(read.related_paths, (std::vector<std::string>{"web/tsconfig.json", "web/src/App.tsx"}));
}

// An error line is one whose start the pattern matches: text after a match on the same line is
// never read as a line of its own, however much it looks like one.
TEST(CompilerDiagnostics, OnlyAtALineStart) {
  struct Case {
    std::string output;
    std::vector<std::string> codes;
  };
  // Leading spaces are allowed before an error, a leading word is not.
  const Case cases[] = {
      {"src/a.ts(1,1): error TS1005: src/b.ts(2,2): error TS2304: y\n", {"TS1005"}},
      {"error TS2688: error TS5023: x\n", {"TS2688"}},
      {"src/a.ts(1,1): error TS1005: x\n  src/b.ts(2,2): error TS2304: y\n", {"TS1005", "TS2304"}},
      {"error TS2688: x\nerror TS5023: y", {"TS2688", "TS5023"}},
      {"see error TS2688: x\n", {}},
  };
  for (const Case& c : cases) {
    const CompilerDiagnostics read = read_compiler_diagnostics(c.output, "", {"src/a.ts", "src/b.ts"});
    std::vector<std::string> codes;
    for (const Json& diagnostic : read.diagnostics) codes.push_back(diagnostic["code"]);
    EXPECT_EQ(codes, c.codes) << c.output;
  }
}

TEST(CompilerDiagnostics, ThirtyTwoKeptAndEightRelatedPaths) {
  std::vector<std::string> snapshot;
  std::string output;
  // The missing files come first in the output, so the checks below show that sorting happens
  // before the cap. f0 to f9 take places 0 to 9, gone0 follows at 10, and 40 lines less 32 kept
  // leave 8 dropped.
  for (int i = 0; i < 30; ++i) output += "gone" + std::to_string(i) + ".ts(1,1): error TS1: x\n";
  for (int i = 0; i < 10; ++i) {
    snapshot.push_back("f" + std::to_string(i) + ".ts");
    output += "f" + std::to_string(i) + ".ts(1,1): error TS2: x\n";
  }
  const CompilerDiagnostics read = read_compiler_diagnostics(output, "", snapshot);
  ASSERT_EQ(read.diagnostics.size(), 32u);
  EXPECT_EQ(read.dropped, 8u);
  EXPECT_EQ(read.diagnostics[0]["path"], "f0.ts");
  EXPECT_EQ(read.diagnostics[10]["path"], "gone0.ts");
  EXPECT_EQ(read.related_paths.size(), 8u);
  EXPECT_EQ(read.related_paths.back(), "f7.ts");
}

// The long runs would exhaust the stack of a matcher that recurses once per character, and some
// bytes are not valid UTF-8. What is found matters less than returning within the cap.
TEST(CompilerDiagnostics, HostileOutputNeverCrashes) {
  const std::string cases[] = {
      std::string(128'000, 'a') + ".ts(1,1): error TS1: x",
      "\xff\xfe src/a.ts(1,\xc3): error TS1:\n error TS\n(" + std::string(100'000, '('),
      std::string(64'000, '\n') + "error TS9:",
  };
  for (const std::string& output : cases) {
    const CompilerDiagnostics read = read_compiler_diagnostics(output, "", {});
    EXPECT_LE(read.diagnostics.size(), 32u);
  }
}

TEST(CompilerDiagnostics, SourcesPastTheBudgetAreNamedNotCut) {
  fixture::Folder folder;
  folder.write("a.ts", std::string(150'000, 'a'));
  folder.write("b.ts", std::string(60'000, 'b'));
  folder.write("c.ts", std::string(10'000, 'c'));
  const auto project = open_project_root(folder.path());
  ASSERT_TRUE(project.has_value());
  // One total serves both calls: 150,000 is kept, 210,000 passes the 200,000 budget, and c.ts
  // brings it to 220,000. c.ts is left out although a.ts and c.ts alone would need just 160,000.
  std::uint64_t total = 0;
  auto reviewed = review_build_sources(*project, {"a.ts", "b.ts"}, total);
  ASSERT_TRUE(reviewed.has_value()) << reviewed.error();
  auto more = review_build_sources(*project, {"c.ts"}, total);
  ASSERT_TRUE(more.has_value()) << more.error();
  ASSERT_EQ(reviewed->kept.size(), 1u);
  EXPECT_EQ(reviewed->kept[0].path, "a.ts");
  EXPECT_EQ(reviewed->kept[0].content.size(), 150'000u);
  EXPECT_TRUE(reviewed->kept[0].content_hash.starts_with("sha256:"));
  EXPECT_EQ(reviewed->omitted,
            std::vector<Json>{Json::parse(R"({"path":"b.ts","reason":"SOURCE_REVIEW_BYTE_BUDGET"})")});
  EXPECT_TRUE(more->kept.empty());
  EXPECT_EQ(more->omitted.size(), 1u);
  EXPECT_EQ(total, 220'000u);

  std::uint64_t fresh = 0;
  // A file that cannot be read is an error of the whole call, not an omitted entry.
  auto missing = review_build_sources(*project, {"missing.ts"}, fresh);
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace kovra::runtime
