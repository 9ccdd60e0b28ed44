#include "runtime/kinds/open_folder_words.hpp"

#include <gtest/gtest.h>
#include <limits.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kovra::runtime {
namespace {

using platform::folders::FolderOpenness;
using platform::folders::OpenTo;

// The words of why others may change a folder name what grants the write: the owner, everyone, a
// group with the other accounts that hold it (the first five, then how many more; where the account
// database may not list them all, that), a user or group that the folder's ACL names, or its default
// ACL, which grants the write of what is made in it later. The words the panel showed before stay as
// they were.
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
      {{.who = OpenTo::kUser, .name = "somchai", .by_acl = true, .default_acl = true},
       "มี default ACL ที่ให้ผู้ใช้ \"somchai\" เขียนสิ่งที่สร้างในนั้นภายหลังได้"},
      {{.who = OpenTo::kEveryone, .default_acl = true}, "มี default ACL ที่ให้ผู้ใช้ทุกคนเขียนสิ่งที่สร้างในนั้นภายหลังได้"},
      {{.who = OpenTo::kGroup, .name = "devs", .default_acl = true, .holders = {"somchai"}},
       "มี default ACL ที่ให้ผู้ใช้ในกลุ่ม \"devs\" เขียนสิ่งที่สร้างในนั้นภายหลังได้ (ผู้ใช้อื่นในกลุ่มนี้: \"somchai\")"},
      {{.who = OpenTo::kAnotherOwner, .name = "evil\x1b[2J\nroot"}, "เป็นของผู้ใช้ \"evil\\x1b[2J\\nroot\""},
      {{.who = OpenTo::kGroup, .name = "devs", .holders = {"a\tb"}},
       "ให้ผู้ใช้ในกลุ่ม \"devs\" เขียนได้ (ผู้ใช้อื่นในกลุ่มนี้: \"a\\tb\")"},
      {{.who = OpenTo::kGroup, .name = "staff", .accounts_unlisted = true},
       "ให้ผู้ใช้ในกลุ่ม \"staff\" เขียนได้ (บัญชีผู้ใช้ของเครื่องนี้มาจาก directory service"
       " ซึ่งอาจไม่ได้แสดงทุกบัญชี จึงนับว่ากลุ่มนี้อาจมีผู้ใช้อื่น)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    EXPECT_EQ(why_others_may_change_text(row.why), row.words);
  }
}

// A name from the file system or the account database is shown whole, but no control character in it
// reaches the screen as itself: a newline would break the refusal into lines that look like the
// program's own, and ESC, DEL or a C1 control could drive the terminal or log that shows it. Each is
// shown as a visible escape; bytes that are not UTF-8 show as U+FFFD, and every other character as
// it is.
TEST(OpenFolderWords, NamesShowControlCharactersEscaped) {
  struct Row {
    std::string name;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"/home/somchai/โปรเจกต์/app.js", "\"/home/somchai/โปรเจกต์/app.js\""},
      {"/p/evil\n\x1b[31mname.js", "\"/p/evil\\n\\x1b[31mname.js\""},
      {"/p/a\tb\rc\x7f", "\"/p/a\\tb\\rc\\x7f\""},
      {"/p/soh\x01"
       "end",
       "\"/p/soh\\x01end\""},
      {"/p/csi\xc2\x9b"
       "31m",
       "\"/p/csi\\u009b31m\""},
      {"/p/latin\xc2\xa0space", "\"/p/latin\xc2\xa0space\""},
      {"/p/not-utf8\xff\x1b", "\"/p/not-utf8\xef\xbf\xbd\\x1b\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    EXPECT_EQ(shown_path(row.name), row.shown);
  }
}

// A path too long for any program to use (PATH_MAX or longer: a folder 3,000 levels deep, folders of
// 250-character names) is shown by its first and last whole names, elided between, so a text that
// names it stays short; a path a program can use, however long, is shown whole.
TEST(OpenFolderWords, APathNoProgramCanUseIsShownByItsFirstAndLastNames) {
  const auto repeated = [](const std::string& part, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += part;
    return out;
  };
  const std::string usable = "/srv/" + std::string(PATH_MAX - 6, 'u');
  struct Row {
    std::string spelling;
    std::string path;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"the longest path a program can use", usable, "\"" + usable + "\""},
      {"3,000 levels deep", "/home/somchai/app/vendor" + repeated("/d", 3000) + "/evil.sh",
       "\"/home/somchai/app/vendor" + repeated("/d", 36) + "/…" + repeated("/d", 44) + "/evil.sh\""},
      {"folders of 250-character names",
       "/root/app/build" + repeated("/" + std::string(250, 'n'), 17) + "/evil.sh",
       "\"/root/app/build/…/evil.sh\""},
      {"a last name longer than the end shown",
       "/root/app" + repeated("/" + std::string(250, 'n'), 17) + "/" + std::string(200, 'z'),
       "\"/root/app/…/" + std::string(200, 'z') + "\""},
      {"a control character in an end shown", "/p/a\x1b" + repeated("/d", 3000) + "/evil\n.sh",
       "\"/p/a\\x1b" + repeated("/d", 45) + "/…" + repeated("/d", 43) + "/evil\\n.sh\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spelling);
    EXPECT_EQ(shown_path(row.path), row.shown);
  }
}

// Where the part found lies, after the place a sentence names: the place itself, a folder above it,
// a link on the way to it (another user's link, or the folder the link lies in or one above that), or
// a part that could not be examined, with why.
TEST(OpenFolderWords, PlaceClauseSaysWhereThePartFoundLies) {
  using platform::folders::FolderLookFailure;
  using platform::folders::OpenFolder;
  const FolderOpenness everyone{.who = OpenTo::kEveryone};
  const FolderOpenness theirs{.who = OpenTo::kAnotherOwner, .name = "somchai"};
  struct Row {
    Refusing found;
    std::string words;
  };
  const std::vector<Row> rows = {
      {OpenFolder{"/opt/tool", everyone, {}}, " ซึ่งให้ผู้ใช้ทุกคนเขียนได้"},
      {OpenFolder{"/opt", everyone, {}}, " ซึ่งอยู่ใต้โฟลเดอร์ \"/opt\" ที่ให้ผู้ใช้ทุกคนเขียนได้"},
      {OpenFolder{"/bin/tool", theirs, "/bin/tool"}, " ซึ่งไปถึงผ่านลิงก์ \"/bin/tool\" ที่เป็นของผู้ใช้ \"somchai\""},
      {OpenFolder{"/bin", everyone, "/bin/tool"},
       " ซึ่งไปถึงผ่านลิงก์ \"/bin/tool\" ในโฟลเดอร์ \"/bin\" ที่ให้ผู้ใช้ทุกคนเขียนได้"},
      {OpenFolder{"/shared", everyone, "/shared/bin/tool"},
       " ซึ่งไปถึงผ่านลิงก์ \"/shared/bin/tool\" ใต้โฟลเดอร์ \"/shared\" ที่ให้ผู้ใช้ทุกคนเขียนได้"},
      {std::unexpected(FolderLookFailure{"/home/somchai", EACCES}),
       " ซึ่งตรวจสิทธิ์ของโฟลเดอร์ \"/home/somchai\" ไม่ได้ (ไม่มีสิทธิ์เข้าไปดู)"},
      {std::unexpected(FolderLookFailure{"/opt/file", ENOTDIR}),
       " ซึ่งตรวจสิทธิ์ของโฟลเดอร์ \"/opt/file\" ไม่ได้ (ส่วนหนึ่งของทางเป็นไฟล์ ไม่ใช่โฟลเดอร์)"},
      {std::unexpected(FolderLookFailure{"/opt/loop", ELOOP}),
       " ซึ่งตรวจสิทธิ์ของโฟลเดอร์ \"/opt/loop\" ไม่ได้ (ลิงก์วนกันหรือต่อกันเกิน 40 ชั้น)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    EXPECT_EQ(place_clause("/opt/tool", row.found), row.words);
  }
}

}  // namespace
}  // namespace kovra::runtime
