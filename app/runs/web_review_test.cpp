// The findings text of a web check that did not pass, on a real project folder: its lines in order,
// the entry files of the snapshot and the bounds on diagnostics.
#include "app/runs/web_review.hpp"

#include <gtest/gtest.h>

#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app {
namespace {

using core::Json;

TEST(WebReviewFindings, TellsEachDiagnosticWithItsExcerptAndTheEntryFiles) {
  runtime::testing::TempProject project;
  project.write("src/main.rs", "fn main() {}\n");
  project.write("src/lib.rs", "pub fn helper() {}\n");
  project.write("index.html", "<p>x</p>\n");
  auto space = runtime::open_project_root(project.root().string());
  ASSERT_TRUE(space.has_value()) << space.error();

  Json diagnostics = Json::array({Json::object(),
                                  {{"path", "/api/items"},
                                   {"code", "API_DOWN"},
                                   {"message", "ตอบ 500"},
                                   {"http_status", 500},
                                   {"content_type", "text/plain"}},
                                  {{"path", "/b"}, {"code", "MISSING"}}});
  for (int i = 0; i < 12; ++i) diagnostics.push_back({{"path", "/more"}, {"code", "X"}});
  Json check = {{"status", "FAILED"}, {"diagnostics", diagnostics}, {"message", "the service's own words"}};
  const std::map<std::string, std::string> excerpts = {{"http://127.0.0.1:1/api/items", "boom"},
                                                       {"http://127.0.0.1:1/b", ""}};
  add_findings(check, *space, excerpts);

  std::string expected = std::string(kFindingsHeading) + "\n" + std::string(kFindingsEntryFiles) +
                         "src/main.rs\n" + std::string(kFindingsScope) + "\n" +
                         "GET /: WEB_CHECK_INCOMPLETE · HTTP null\n" +
                         "GET /api/items: ตอบ 500 · HTTP 500\nContent-Type: text/plain\nboom\n" +
                         "GET /b: MISSING · HTTP null\n";
  for (int i = 0; i < 9; ++i) expected += "GET /more: X · HTTP null\n";  // 12 diagnostics in all
  EXPECT_EQ(check["message"], expected);
  EXPECT_EQ(check["source_candidates"], Json::array({"src/main.rs"}));
  EXPECT_FALSE(check.contains("frontend_status"));  // no Node project here
}

}  // namespace
}  // namespace kovra::app
