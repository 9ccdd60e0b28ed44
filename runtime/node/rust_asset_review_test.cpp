/*
 * Runs the review over small projects written to a fixture folder and compares the entries it
 * lists. The table test gives one Rust source per case and checks the matches, their order and the
 * members that are the same for each entry. The second test checks that the file ending decides
 * which files are searched.
 */
#include "runtime/node/rust_asset_review.hpp"

#include <gtest/gtest.h>

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using core::Json;

// Flattens each entry to "path operation literal relative_to", so that a case can state its result
// as plain lines. The permission and the hash are left out and checked separately.
std::vector<std::string> listed(const Json& consumers) {
  std::vector<std::string> out;
  for (const Json& c : consumers) {
    out.push_back(c["path"].get<std::string>() + " " + c["operation"].get<std::string>() + " " +
                  c["literal"].get<std::string>() + " " + c["relative_to"].get<std::string>());
  }
  return out;
}

TEST(RustAssetReview, LiteralPathsOfIncludeStrAndServeDir) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<std::string> found;
  };
  // Each source is written as src/main.rs. The last case expects nothing: a variable, r"dist" and
  // concat! put something other than a quote after the bracket, and a line break inside a literal
  // stops the match.
  const Case cases[] = {
      {"include_str! beside the source",
       "const PAGE: &str = include_str!(\"../ui/dist/index.html\");\n",
       {"src/main.rs include_str! ../ui/dist/index.html RUST_SOURCE_FILE"}},
      {"ServeDir::new from the working folder",
       "let s = tower_http::services::ServeDir::new('dist');\n",
       {"src/main.rs ServeDir::new dist PROCESS_WORKING_DIRECTORY"}},
      {"space and line breaks before the quote",
       "ServeDir::new \n (\n  \"static\")",
       {"src/main.rs ServeDir::new static PROCESS_WORKING_DIRECTORY"}},
      {"two calls on one line, in order",
       "include_str!(\"a.txt\"); ServeDir::new(\"b\");",
       {"src/main.rs include_str! a.txt RUST_SOURCE_FILE",
        "src/main.rs ServeDir::new b PROCESS_WORKING_DIRECTORY"}},
      {"a call in a comment",
       "// include_str!(\"old.html\")\n",
       {"src/main.rs include_str! old.html RUST_SOURCE_FILE"}},
      {"a variable, a raw string, concat! or a broken literal",
       "ServeDir::new(dir); ServeDir::new(r\"dist\"); include_str!(concat!(\"a\", \"b\")); "
       "include_str!(\"a\nb\");",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Folder folder;
    folder.write("src/main.rs", c.source);
    folder.write("ui/dist/index.html", "<p>x</p>");
    const auto project = open_project_root(folder.path());
    ASSERT_TRUE(project.has_value());
    auto consumers = review_rust_asset_paths(*project);
    ASSERT_TRUE(consumers.has_value()) << consumers.error();
    // Comparing whole vectors also fixes the order of the matches and rules out extra ones.
    EXPECT_EQ(listed(*consumers), c.found);
    for (const Json& entry : *consumers) {
      EXPECT_EQ(entry["permission"], "READ_ONLY");
      EXPECT_TRUE(entry["content_hash"].get<std::string>().starts_with("sha256:"));
    }
  }
}

TEST(RustAssetReview, AProjectWithoutRustSourcesGivesAnEmptyList) {
  fixture::Folder folder;
  folder.write("index.html", "<script>include_str!(\"x\")</script>");
  // Holds ".rs" inside its name but does not end with it, so it must be passed over.
  folder.write("notes.rs.txt", "include_str!(\"x\")");
  auto consumers = review_rust_asset_paths(*open_project_root(folder.path()));
  ASSERT_TRUE(consumers.has_value()) << consumers.error();
  EXPECT_EQ(*consumers, Json::array());
}

}  // namespace
}  // namespace kovra::runtime
