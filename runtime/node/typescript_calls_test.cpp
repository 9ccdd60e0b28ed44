/*
 * Checks the report that review_typescript_calls builds from source texts held in memory: links
 * from calls to imported functions, diagnostics for argument counts, the text of related
 * declarations, and what was omitted. Simple cases go through `review`, which pairs one caller,
 * src/main.ts, with one callee, src/util.ts. Tests that need other paths, more files or several
 * targets call the function directly. The tests share no state, so their order does not matter.
 */
#include "runtime/node/typescript_calls.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime {
namespace {

using core::Json;

// The hash is a fixed, well-formed label, not a digest of `content`: every file gets the same one.
// A test can therefore check only that it is carried through to "content_hash", not that it is
// computed.
ReviewSourceFile file(std::string path, std::string content) {
  return {std::move(path), std::move(content), "sha256:" + std::string(64, 'a')};
}

// Only src/main.ts is a target; src/util.ts is there to be found through the caller's './util'
// import, so a caller that imports another path finds no callee here.
Json review(std::string caller, std::string callee, std::size_t budget = 12'000) {
  return review_typescript_calls(
      {file("src/main.ts", std::move(caller)), file("src/util.ts", std::move(callee))}, {"src/main.ts"},
      budget);
}

TEST(TypeScriptCalls, AnEmptyTargetListGivesEmptyLists) {
  // A source file is supplied but not targeted, so even its exported function must leave no trace
  // in the four lists.
  const Json report = review_typescript_calls({file("a.ts", "export function f(a) {}")}, {}, 12'000);
  EXPECT_EQ(report["authority"], "KOVRA_TYPESCRIPT_REVIEW_AGENT");
  EXPECT_EQ(report["policy"], "DIRECT_NAMED_IMPORT_CALLS_V1");
  EXPECT_EQ(report["provider_attempts"], 0);
  for (const char* key : {"links", "diagnostics", "related_source", "omitted"})
    EXPECT_EQ(report[key], Json::array());
}

TEST(TypeScriptCalls, ACallWithTheWrongArgumentCountGivesALinkAndADiagnostic) {
  const Json report = review("import { add } from './util';\n\nconst x = add(1, 2);\n",
                             "export function add(a: number): number { return a; }\n");
  ASSERT_EQ(report["links"].size(), 1u);
  EXPECT_EQ(report["links"][0], Json::parse(R"({"argument_count":2,"call":"add","callee_path":"src/util.ts",
      "caller_path":"src/main.ts","line":3,"local_name":"add","parameters":["a: number"],"permission":"READ_ONLY"})"));
  ASSERT_EQ(report["diagnostics"].size(), 1u);
  EXPECT_EQ(report["diagnostics"][0]["expected_arguments"], 1);
  EXPECT_EQ(report["diagnostics"][0]["actual_arguments"], 2);
  EXPECT_EQ(report["diagnostics"][0]["code"], "TS_CALL_ARGUMENT_COUNT_MISMATCH");
  ASSERT_EQ(report["related_source"].size(), 1u);
  // The callee's source ends in a newline and this text does not: the declaration alone is quoted,
  // not the whole file.
  EXPECT_EQ(report["related_source"][0]["content"], "export function add(a: number): number { return a; }");
  EXPECT_EQ(report["related_source"][0]["content_hash"], "sha256:" + std::string(64, 'a'));
}

TEST(TypeScriptCalls, CasesWithoutADiagnostic) {
  // `links` and `diagnostics` are expected counts. One link with no diagnostic means the call was
  // matched to its function but its argument count raised no complaint; no link means the call was
  // not matched at all.
  struct Case {
    const char* name;
    std::string caller;
    std::string callee;
    std::size_t links;
    std::size_t diagnostics;
  };
  const std::string imports = "import { f } from './util';\n";
  // f(1, 2) against a single plain parameter is a mismatch, so a row that uses this call and
  // expects 0 diagnostics shows the effect of the feature it names. In the shadowing row the outer
  // f(1, 2) gets no link either, although it stands outside g.
  const Case cases[] = {
      {"a spread argument", imports + "f(...xs);", "export function f(a) {}", 1, 0},
      {"an optional parameter", imports + "f(1, 2);", "export function f(a?: number) {}", 1, 0},
      {"a default parameter", imports + "f(1, 2);", "export function f(a = 1) {}", 1, 0},
      {"a rest parameter", imports + "f(1, 2);", "export function f(...a) {}", 1, 0},
      {"no parameters, one argument", imports + "f(1);", "export function f() {}", 1, 1},
      {"overloads", imports + "f(1, 2);",
       "export function f(a: number): void;\nexport function f(a: string): void;\nexport function f(a) {}", 0,
       0},
      {"a default export", imports + "f(1, 2);", "export default function f(a) {}", 0, 0},
      {"an arrow constant", imports + "f(1, 2);", "export const f = (a) => a;", 0, 0},
      {"a shadowing parameter", imports + "function g(f) { return f(1, 2); }\nf(1, 2);",
       "export function f(a) {}", 0, 0},
      {"a comment counts as an argument", imports + "f(1 /* two */);", "export function f(a) {}", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json report = review(c.caller, c.callee);
    EXPECT_EQ(report["links"].size(), c.links);
    EXPECT_EQ(report["diagnostics"].size(), c.diagnostics);
  }
}

TEST(TypeScriptCalls, OmissionsForSyntaxAmbiguityAndBudget) {
  // The unclosed call makes the whole caller unparsable, so the omission names the file and
  // carries no symbol.
  Json report = review("import { f } from './util';\nf(1;\n", "export function f(a) {}");
  EXPECT_EQ(report["omitted"], Json::parse(R"([{"path":"src/main.ts","reason":"SOURCE_SYNTAX_INVALID"}])"));

  // './dir' fits both src/dir.ts and src/dir/index.ts, and both are supplied, so neither is
  // picked. The one import is called twice, and two omissions are expected.
  report = review_typescript_calls(
      {file("src/main.ts", "import { f } from './dir';\nf(1);\nf(2);\n"),
       file("src/dir.ts", "export function f(a) {}"), file("src/dir/index.ts", "export function f(a) {}")},
      {"src/main.ts"}, 12'000);
  EXPECT_EQ(report["omitted"].size(), 2u) << report["omitted"].dump();
  EXPECT_EQ(report["omitted"][0]["reason"], "RELATED_IMPORT_UNAVAILABLE_OR_AMBIGUOUS");
  EXPECT_EQ(report["omitted"][0]["symbol"], "f");

  // Two texts of 5,000 bytes fit the 12,000 budget (976 bytes left); a third of 500 bytes does not.
  const std::string body(5'000 - 23, ' ');
  // Each wrapper, such as "export function a(x) {" plus "}", is 23 bytes, hence the 23 taken off
  // each filler to reach exactly 5,000 or 500.
  std::vector<ReviewSourceFile> files = {
      file("src/main.ts",
           "import { a } from './a';\nimport { b } from './b';\nimport { c } from './c';\na(1); b(1); "
           "c(1);\n"),
      file("src/a.ts", "export function a(x) {" + body + "}"),
      file("src/b.ts", "export function b(x) {" + body + "}"),
      file("src/c.ts", "export function c(x) {" + std::string(500 - 23, ' ') + "}")};
  report = review_typescript_calls(files, {"src/main.ts"}, 12'000);
  ASSERT_EQ(report["related_source"].size(), 2u);
  EXPECT_EQ(report["omitted"],
            Json::parse(R"([{"path":"src/c.ts","reason":"REVIEW_CONTEXT_BUDGET","symbol":"c"}])"));
  // 16,096 is the budget of 12,000 plus 4,096, the same allowance that a budget of 0 leaves in the
  // last test.
  EXPECT_LE(core::canonical(report).size(), 16'096u);
}

TEST(TypeScriptCalls, ACalleeThatIsAlsoAFailingFileGivesNoRelatedSource) {
  // Both files are targets. The call is still linked and diagnosed, but the callee's text is
  // neither repeated as related source nor noted as an omission.
  const Json report = review_typescript_calls({file("src/main.ts", "import { f } from './util';\nf(1, 2);\n"),
                                               file("src/util.ts", "export function f(a) {}")},
                                              {"src/main.ts", "src/util.ts"}, 12'000);
  EXPECT_EQ(report["links"].size(), 1u);
  EXPECT_EQ(report["diagnostics"].size(), 1u);
  EXPECT_EQ(report["related_source"], Json::array());
  EXPECT_EQ(report["omitted"], Json::array());
}

TEST(TypeScriptCalls, ALargeReportLosesItsLastLinksFirst) {
  std::string caller = "import { f } from './util';\n";
  // Even turns pass one argument and odd turns two, so 20 of the 40 calls are mismatches.
  for (int i = 0; i < 40; ++i) caller += "f(" + std::string(i % 2 == 0 ? "1" : "1, 2") + ");\n";
  // The parameter text is 1 + 90 + 8 = 99 bytes and is repeated in each link, so 40 links would
  // carry 3,960 bytes of it before their other fields: enough to push the report past 4,096.
  const std::string params = "a" + std::string(90, 'x') + ": number";
  const Json report = review(caller, "export function f(" + params + ") {}", 0);
  // A budget of 0 allows 4,096 bytes: the links give way before the diagnostics.
  EXPECT_LE(core::canonical(report).size(), 4'096u);
  EXPECT_EQ(report["links"], Json::array());
  // Only some diagnostics must survive; how many fit is left open.
  EXPECT_FALSE(report["diagnostics"].empty());
  EXPECT_EQ(report["omitted"].size(), 1u);  // the declaration's text did not fit a budget of 0
}

}  // namespace
}  // namespace kovra::runtime
