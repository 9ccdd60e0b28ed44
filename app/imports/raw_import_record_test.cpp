/*
 * Tests the record check with one valid commit record and with copies of it that are each broken
 * in one way. The helpers compute real hashes, so the base record passes each check and a refusal
 * can be traced to the member that a case replaced.
 */
#include "app/imports/raw_import_record.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"

namespace kovra::app {
namespace {

const std::string kProjectId = "project-" + std::string(64, 'c');
const std::string kRequestId = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// The checked code only hashes this text and does not parse it.
const std::string kRaw = "{\"format\": \"KOVRA-DRAFT-1\"}";

// The hash is derived from the content, so entries built here pass the content check.
core::Json file(const std::string& path, const std::string& content) {
  return {{"content", content}, {"content_hash", core::sha256_label(content)}, {"relative_path", path}};
}

// A commit record bound to the request above, with the files a.py and b/c.md.
core::Json bound_record() {
  // Spelled out by hand and not built with raw_import_manifest, so a change in that function's
  // format makes the valid record fail.
  const std::string manifest =
      "a.py:" + core::sha256_label("x = 1\n") + "\nb/c.md:" + core::sha256_label("ข้อ");
  return {{"authority", "SERVER_RAW_IMPORT"},
          {"schema_version", 1},
          {"command", "COMMIT_AUTHORIZED"},
          {"project_id", kProjectId},
          {"request_id", kRequestId},
          {"raw_hash", core::sha256_label(kRaw)},
          {"provider_attempts", 0},
          {"files", {file("a.py", "x = 1\n"), file("b/c.md", "ข้อ")}},
          {"manifest_hash", core::sha256_label(manifest)}};
}

TEST(RawImportRecord, ABoundRecordGivesItsFilesAsNewFilesInOrder) {
  auto plan =
      check_raw_import_authority(bound_record(), kProjectId, kRequestId, kRaw, kRawImportCommitAuthorized);
  // An assertion and not an expectation: the lines below read the plan and need it to exist.
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[1].relative_path, "b/c.md");
  // Without an original hash the file counts as new.
  EXPECT_FALSE((*plan)[0].original_content_hash.has_value());
  // Two files: exactly one line feed, none after the last line.
  EXPECT_EQ(raw_import_manifest(*plan),
            "a.py:" + core::sha256_label("x = 1\n") + "\nb/c.md:" + core::sha256_label("ข้อ"));
}

TEST(RawImportRecord, EachBrokenBindingIsRefusedWithItsMessage) {
  // The same manifest text as in the valid record; one case below adds a line feed to it.
  const std::string two_lines =
      "a.py:" + core::sha256_label("x = 1\n") + "\nb/c.md:" + core::sha256_label("ข้อ");
  // Only the hex digits are raised and the prefix stays lower case, so the label differs from the
  // right one in letter case alone.
  const std::string upper = "sha256:" + [] {
    std::string hex = core::sha256_hex("x = 1\n");
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }();
  // Each case holds the top-level members to replace and the message of the first check that must
  // then fail.
  const struct {
    const char* name;
    core::Json changes;
    std::string_view message;
  } cases[] = {
      {"schema version 1.0", {{"schema_version", 1.0}}, kRecordBindingMismatch},
      {"a provider attempt", {{"provider_attempts", 1}}, kRecordBindingMismatch},
      {"the prepare command in a commit", {{"command", "PREPARED"}}, kRecordBindingMismatch},
      {"raw hash of other text", {{"raw_hash", core::sha256_label(kRaw + " ")}}, kRecordBindingMismatch},
      {"another project", {{"project_id", "project-x"}}, kRecordBindingMismatch},
      {"no files", {{"files", core::Json::object()}}, kRecordFilesMissing},
      {"a file without a path",
       {{"files", {{{"content", "x"}, {"content_hash", core::sha256_label("x")}}}}},
       kRecordPathMissing},
      {"upper-case hash",
       {{"files", {{{"content", "x = 1\n"}, {"content_hash", upper}, {"relative_path", "a.py"}}}}},
       kRecordHashMismatch},
      {"manifest with a final line feed",
       {{"manifest_hash", core::sha256_label(two_lines + "\n")}},
       kRecordManifestMismatch},
      {"manifest of the other order",
       {{"manifest_hash", core::sha256_label("b/c.md:" + core::sha256_label("ข้อ") +
                                             "\na.py:" + core::sha256_label("x = 1\n"))}},
       kRecordManifestMismatch},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so changes do not add up.
    core::Json record = bound_record();
    // Members are replaced whole. A case that changes "files" keeps the manifest hash of the
    // original two files, which would fail as well; the expected message shows that the file
    // checks come first. For the entry without a path, that is the missing path and not the
    // manifest.
    for (const auto& [key, value] : c.changes.items()) record[key] = value;
    EXPECT_EQ(
        check_raw_import_authority(record, kProjectId, kRequestId, kRaw, kRawImportCommitAuthorized).error(),
        c.message)
        << c.name;
  }
}

}  // namespace
}  // namespace kovra::app
