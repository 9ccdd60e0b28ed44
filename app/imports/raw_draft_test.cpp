#include "app/imports/raw_draft.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/hash.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app {
namespace {

using runtime::testing::TempProject;

runtime::ProjectSpace opened(const TempProject& project) {
  auto space = runtime::open_project_root(project.root().string());
  if (!space) throw std::runtime_error(space.error());
  return *space;
}

TEST(RawDraft, PrintsTheIndentedLayoutWithMembersInByteOrderAndRawUtf8) {
  TempProject project;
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

TEST(RawDraftReader, AcceptsPlainUtf8UpToTheLimitAndRefusesEverythingElse) {
  TempProject dir;
  const auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.outside() / name, std::ios::binary) << bytes;
    return (dir.outside() / name).string();
  };
  const std::string bom = put("bom.txt", "\xEF\xBB\xBF{}");
  EXPECT_EQ(*read_raw_plan_file(bom), "\xEF\xBB\xBF{}");
  EXPECT_EQ(read_raw_plan_file(put("limit.txt", std::string(1'000'000, 'a')))->size(), 1'000'000u);

  std::filesystem::create_symlink(bom, dir.outside() / "link.txt");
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
  EXPECT_FALSE(read_raw_plan_file((dir.outside() / "missing.txt").string()).error().empty());
}

}  // namespace
}  // namespace kovra::app
