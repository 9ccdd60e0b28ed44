/*
 * Exercises the probe search at three levels: the path rule alone, single calls given as source
 * text, and whole projects written to a temporary folder. The call table runs under both grammars,
 * because a .js and a .ts file with the same call must give the same paths. The project tests then
 * check what the table cannot: which files are searched, how their results are merged, and the
 * order and hashes in the report.
 */
#include "runtime/kinds/runtime_web.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using core::Json;
using Paths = std::set<std::string>;

// The long paths test the upper bound: "/api/" is 5 bytes, so 507 more make 512, which passes, and
// 508 make 513, which does not. "/api" lacks the final slash and is a byte short.
TEST(WebProbePaths, AcceptedPathForm) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/api/", true},
      {"/api/items", true},
      {"/api/v1/user_list-2", true},
      {"/apix", false},
      {"/api", false},
      {"/api/items?x=1", false},
      {"/api/items.json", false},
      {"/API/items", false},
      {"/api/a%20b", false},
      {"/api/it ems", false},
      {"/api/" + std::string(507, 'a'), true},
      {"/api/" + std::string(508, 'a'), false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_probe_api_path(path), expected) << path;
}

// `expected` is a sorted set, so the order of calls in the source and repeated calls do not show
// in it. An empty set means the call must be refused.
struct CallCase {
  const char* name;
  const char* source;
  Paths expected;
};

TEST(WebProbePaths, CallTable) {
  const std::vector<CallCase> cases = {
      {"fetch with one literal", "fetch('/api/items')", {"/api/items"}},
      {"double quotes", "fetch(\"/api/items\")", {"/api/items"}},
      {"fetch with headers only", "fetch('/api/items', { headers: { a: 'b' } })", {"/api/items"}},
      {"fetch with POST", "fetch('/api/items', { method: 'POST' })", {}},
      {"fetch with GET and a body", "fetch('/api/items', { method: 'GET', body: '{}' })", {}},
      {"lower-case get", "fetch('/api/items', { method: 'get' })", {}},
      {"any call with an explicit GET", "http.request('/api/a', { method: \"GET\" })", {"/api/a"}},
      {"other call without options", "axios.get('/api/a')", {}},
      {"member fetch without options", "window.fetch('/api/a')", {}},
      {"quoted keys count by their text",
       "load('/api/a', { 'method': 'GET', \"cache\": 'no-store' })",
       {"/api/a"}},
      {"a quoted body key rejects", "fetch('/api/a', { \"body\": x })", {}},
      {"two method pairs", "load('/api/a', { method: 'GET', method: 'GET' })", {}},
      {"options in a variable", "fetch('/api/a', options)", {}},
      {"a spread in the options", "fetch('/api/a', { ...options })", {}},
      {"a shorthand member", "fetch('/api/a', { method })", {}},
      {"three arguments", "fetch('/api/a', {}, 1)", {}},
      {"template string", "fetch(`/api/a`)", {}},
      {"concatenation", "fetch('/api/' + id)", {}},
      {"not under /api/", "fetch('/health')", {}},
      {"nested in callbacks and arguments",
       "useEffect(() => { fetch('/api/b').then(() => fetch('/api/a')); }, []); log(fetch('/api/c'))",
       {"/api/a", "/api/b", "/api/c"}},
      {"repeated paths once", "fetch('/api/a'); fetch('/api/a')", {"/api/a"}},
      {"a broken file is still walked", "fetch('/api/a'); function (", {"/api/a"}},
  };
  // The trace adds the row's name to a failure, which would otherwise show the same line for all
  // rows.
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_api_get_paths(c.source, true), c.expected);
    EXPECT_EQ(find_api_get_paths(c.source, false), c.expected);
  }
  // TypeScript syntax needs the TypeScript grammar.
  const char* typed =
      "async function load(): Promise<Item[]> { return (await fetch('/api/items')).json() as Item[]; }";
  // The return type and the `as` cast are not JavaScript, so this source is tried with the
  // TypeScript grammar alone.
  EXPECT_EQ(find_api_get_paths(typed, false), Paths{"/api/items"});
}

// Some files here have a near miss for a name: "src/test.ts" is searched because no whole folder
// or file name equals "test", and "src/Tests" because the comparison is case-sensitive.
// "src/none.js" is searched as well, but its path is an argument of console.log without options,
// so it gives no entry.
TEST(WebProbes, ProjectSearch) {
  fixture::Folder dir;
  const std::string app = "fetch('/api/items'); fetch('/api/user')";
  dir.write("src/app.ts", app);
  const std::string shared = "export const load = () => fetch(\"/api/items\")";
  dir.write("src/shared.mjs", shared);
  dir.write("src/none.js", "console.log('/api/none')");
  dir.write("src/test.ts", "fetch('/api/test-named-file')");
  dir.write("src/Tests/x.ts", "fetch('/api/capital-tests')");
  // The first four are left out as tests, by file name or by folder, and the last four by their
  // extension. They share one path that appears nowhere else, so a single file let through would
  // show up in the results.
  for (const char* skipped : {"src/app.test.ts", "tests/api.js", "src/__tests__/x.ts", "e2e/login.spec.js",
                              "src/app.tsx", "src/app.jsx", "src/a.mts", "src/a.cts"})
    dir.write(skipped, "fetch('/api/skipped')");
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);
  auto probes = find_runtime_web_probes(*project);
  ASSERT_TRUE(probes) << probes.error();

  EXPECT_EQ((*probes)["scope"],
            "Literal default fetch GET or explicit GET calls; dynamic paths and mutations are not probed");
  // "/api/items" is read by two files but listed once; the array is in byte order, not in order of
  // discovery.
  EXPECT_EQ((*probes)["api_paths"],
            Json::array({"/api/capital-tests", "/api/items", "/api/test-named-file", "/api/user"}));
  std::vector<std::string> files;
  for (const Json& file : (*probes)["files"]) files.push_back(file["path"].get<std::string>());
  // Capital letters sort before small ones in byte order, which puts "src/Tests/x.ts" ahead of
  // "src/app.ts".
  EXPECT_EQ(files,
            (std::vector<std::string>{"src/Tests/x.ts", "src/app.ts", "src/shared.mjs", "src/test.ts"}));
  // Index 1 is "src/app.ts" in the order checked above. The hash is computed from the same string
  // that was written, so it must cover the file's exact bytes.
  EXPECT_EQ((*probes)["files"][1], (Json{{"api_paths", {"/api/items", "/api/user"}},
                                         {"content_hash", core::sha256_label(app)},
                                         {"path", "src/app.ts"}}));
  EXPECT_EQ((*probes)["files"][2]["api_paths"], Json::array({"/api/items"}));
}

// A project with nothing to probe is a success, and both members are empty arrays, not null or
// absent, so a reader can loop over them without a check.
TEST(WebProbes, EmptyProject) {
  fixture::Folder dir;
  auto project = open_project_root(dir.path());
  ASSERT_TRUE(project);
  auto probes = find_runtime_web_probes(*project);
  ASSERT_TRUE(probes) << probes.error();
  EXPECT_EQ((*probes)["api_paths"], Json::array());
  EXPECT_EQ((*probes)["files"], Json::array());
}

}  // namespace
}  // namespace kovra::runtime
