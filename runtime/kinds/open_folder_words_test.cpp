#include "runtime/kinds/open_folder_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::runtime {
namespace {

using platform::folders::FolderOpenness;
using platform::folders::OpenTo;

// The words of why others may change a folder name what grants the write: the owner, everyone, a
// group with the other accounts that hold it (the first five, then how many more), or a user or
// group that the folder's ACL names. The words the panel showed before stay as they were.
TEST(OpenFolderWords, NameWhatGrantsTheWrite) {
  struct Row {
    FolderOpenness why;
    std::string words;
  };
  const std::vector<Row> rows = {
      {{.who = OpenTo::kAnotherOwner, .name = "nobody"}, "เป็นของผู้ใช้ \"nobody\""},
      {{.who = OpenTo::kEveryone, .sticky = true}, "ให้ผู้ใช้ทุกคนเขียนได้ (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้)"},
      {{.who = OpenTo::kEveryone}, "ให้ผู้ใช้ทุกคนเขียนได้"},
      {{.who = OpenTo::kGroup, .name = "users"}, "ให้ผู้ใช้ในกลุ่ม \"users\" เขียนได้"},
      {{.who = OpenTo::kUser, .name = "somchai", .by_acl = true}, "มี ACL ที่ให้ผู้ใช้ \"somchai\" เขียนได้"},
      {{.who = OpenTo::kGroup, .name = "devs", .by_acl = true}, "มี ACL ที่ให้ผู้ใช้ในกลุ่ม \"devs\" เขียนได้"},
      {{.who = OpenTo::kGroup, .name = "nogroup", .holders = {"sync", "_apt"}},
       "ให้ผู้ใช้ในกลุ่ม \"nogroup\" เขียนได้ (ผู้ใช้อื่นในกลุ่มนี้: \"sync\", \"_apt\")"},
      {{.who = OpenTo::kGroup,
        .name = "domain users",
        .by_acl = true,
        .holders = {"a", "b", "c", "d", "e", "f", "g"}},
       "มี ACL ที่ให้ผู้ใช้ในกลุ่ม \"domain users\" เขียนได้"
       " (ผู้ใช้อื่นในกลุ่มนี้: \"a\", \"b\", \"c\", \"d\", \"e\" และอีก 2 คน)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    EXPECT_EQ(why_others_may_change_text(row.why), row.words);
  }
}

}  // namespace
}  // namespace kovra::runtime
