/*
 * Checks the draft's exact printed form, its size limit and its list of left-out entries, then the
 * reader's limits and refusals. Projects are built on disk and opened through the real scan, so
 * the export tests depend on the scan's rules too. The reader tests use single files outside the
 * project folder.
 */
#include "app/imports/raw_draft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/hash.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app {
namespace {

using runtime::testing::TempProject;

// Throws with the message when the root cannot be opened, so the test fails there and an empty
// result is not dereferenced.
runtime::ProjectSpace opened(const TempProject& project) {
  auto space = runtime::open_project_root(project.root().string());
  if (!space) throw std::runtime_error(space.error());
  return *space;
}

TEST(RawDraft, PrintsTheIndentedLayoutWithMembersInByteOrderAndRawUtf8) {
  TempProject project;
  // Mixes characters that JSON must escape (line feed, quote, tab, backslash) with Thai text and a
  // slash that must come out unchanged.
  const std::string content = "a\n\"\t\\ ไทย /";
  project.write("a.py", content);
  auto draft = build_raw_export(opened(project));
  ASSERT_TRUE(draft.has_value()) << draft.error();
  EXPECT_EQ(draft->files, 1u);
  EXPECT_EQ(draft->text,
            "{\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"content\": \"a\\n\\\"\\t\\\\ ไทย /\",\n"
            "      \"content_hash\": \"" +
                core::sha256_label(content) +
                "\",\n"
                "      \"relative_path\": \"a.py\"\n"
                "    }\n"
                "  ],\n"
                "  \"format\": \"KOVRA-DRAFT-1\"\n"
                "}");
}

TEST(RawDraft, AnEmptyProjectOrADraftOverTheLimitIsRefusedAndNothingIsCut) {
  TempProject empty;
  EXPECT_EQ(build_raw_export(opened(empty)).error(), kDraftNoFiles);

  // Escapes count: 600,000 line feeds print as 1,200,000 bytes.
  TempProject large;
  large.write("big.md", std::string(600'000, '\n'));
  EXPECT_EQ(build_raw_export(opened(large)).error(), kDraftTooLarge);
}

// The draft carries the project's text files; everything else of the project the scan lists as left
// out is named beside it with why, in the scan's order, so that "8 files" is not read as the project.
TEST(RawDraft, NamesWhatItLeavesOutAndWhy) {
  TempProject project;
  project.write("src/app.py", "print(1)\n");
  // The explicit length of 16 keeps the zero bytes, at the first of which a plain literal would
  // end.
  project.write("docs/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // The literal is split after `\x7f` because the E that follows is a hex digit and would be taken
  // into the escape.
  project.write("bin/tool", std::string("\x7f"
                                        "ELF\x02\x01\x01\0\0\0",
                                        10));
  project.write("big.txt", std::string(1'500'001, 'a'));
  // The link's target is itself in the draft, yet the link is still reported as left out.
  std::filesystem::create_symlink("src/app.py", project.path("app-link.py"));
  auto draft = build_raw_export(opened(project));
  ASSERT_TRUE(draft.has_value()) << draft.error();
  EXPECT_EQ(draft->files, 1u);
  std::vector<LeftOutEntry> left_out = draft->left_out;
  // Sorted by path so that the comparison does not depend on the order in which the scan meets the
  // entries.
  std::sort(left_out.begin(), left_out.end(),
            [](const LeftOutEntry& a, const LeftOutEntry& b) { return a.path < b.path; });
  EXPECT_EQ(left_out, (std::vector<LeftOutEntry>{{"app-link.py", kLeftOutLink, false},
                                                 {"big.txt", kLeftOutTooLarge, false},
                                                 {"bin/tool", kLeftOutNotText, false},
                                                 {"docs/logo.png", kLeftOutNotText, false}}));

  TempProject plain;
  plain.write("a.py", "x = 1\n");
  auto whole = build_raw_export(opened(plain));
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_TRUE(whole->left_out.empty());
}

TEST(RawDraftReader, AcceptsPlainUtf8UpToTheLimitAndRefusesEverythingElse) {
  TempProject dir;
  // Writes in binary mode, so the bytes on disk are the ones given, and returns the path for the
  // reader.
  const auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.outside() / name, std::ios::binary) << bytes;
    return (dir.outside() / name).string();
  };
  const std::string bom = put("bom.txt", "\xEF\xBB\xBF{}");
  // A byte order mark is valid UTF-8 and is kept in the returned text, not stripped.
  EXPECT_EQ(*read_raw_plan_file(bom), "\xEF\xBB\xBF{}");
  // Exactly the limit is accepted; the table below has the same file with one byte more.
  EXPECT_EQ(read_raw_plan_file(put("limit.txt", std::string(1'000'000, 'a')))->size(), 1'000'000u);

  std::filesystem::create_symlink(bom, dir.outside() / "link.txt");
  // The link points to a file accepted above, so it is refused for being a link and not for its
  // content. The UTF-16 sample fails at its first byte, 0xFF, which cannot occur in UTF-8.
  const struct {
    std::string path;
    std::string_view message;
  } refused[] = {
      {put("over.txt", std::string(1'000'001, 'a')), kDraftFileTooLarge},
      {put("utf16.txt", std::string("\xFF\xFE{\0}\0", 6)), kDraftNotUtf8},
      {(dir.outside() / "link.txt").string(), kDraftPlainFileOnly},
      {dir.root().string(), kDraftPlainFileOnly},
  };
  for (const auto& c : refused) EXPECT_EQ(read_raw_plan_file(c.path).error(), c.message) << c.path;
  // The text is the system's own and can vary, so the test asks only that there is one.
  EXPECT_FALSE(read_raw_plan_file((dir.outside() / "missing.txt").string()).error().empty());
}

}  // namespace
}  // namespace kovra::app
