#include "runtime/process/surroundings_words.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kovra::runtime::process {
namespace {

namespace folders = platform::folders;

// A part of a walk that could not be examined stops the step as one another user may change would,
// and its refusal names the place, says why the check could not look (a folder it may pass through
// but not list, an entry whose status it could not read, more entries than one check examines, no
// file descriptor left, a chain of too many links) and what to do, wherever the walk was: in the
// project, in a folder a link of it leads to, or below a folder the tools read on their own.
TEST(SurroundingsWords, APartTheWalkCouldNotExamineIsNamedWithWhyAndWhatToDo) {
  struct Row {
    SurroundingsFinding finding;
    std::string words;
  };
  const auto failed = [](const char* place, int error) {
    return Refusing(std::unexpected(folders::FolderLookFailure{place, error}));
  };
  const std::vector<Row> rows = {
      {{.at = FoundAt::kTreeEntry,
        .place = "/home/somchai/app/secret",
        .entry_kind = TreeEntryKind::kFolder,
        .found = failed("/home/somchai/app/secret", EACCES),
        .remedy = Remedy::kLetYourselfInOrMoveOut,
        .mend = "/home/somchai/app/secret"},
       "โฟลเดอร์ \"/home/somchai/app/secret\" ในโปรเจกต์ เปิดดูรายการข้างในไม่ได้ (ไม่มีสิทธิ์อ่านหรือเข้าไป)"
       " แต่เครื่องมือยังอาจเข้าถึงไฟล์ในนั้นได้ตามชื่อ ซึ่งการตรวจมองไม่เห็นว่าใครเปลี่ยนได้ จึงไม่เริ่ม npm:"
       " ให้เพิ่มสิทธิ์อ่านและเข้าไปให้คุณด้วยคำสั่ง chmod u+rx \"/home/somchai/app/secret\""
       " (หรือให้ผู้ดูแลเครื่องทำ หากไม่ใช่ของคุณ) หรือย้าย \"/home/somchai/app/secret\" ออกจากโปรเจกต์"
       " แล้วสั่งอีกครั้ง"},
      {{.at = FoundAt::kTreeEntry,
        .place = "/home/somchai/app/drop/a.js",
        .entry_kind = TreeEntryKind::kFile,
        .found = failed("/home/somchai/app/drop/a.js", EPERM),
        .remedy = Remedy::kLetYourselfInOrMoveOut,
        .mend = "/home/somchai/app/drop"},
       "ไฟล์ \"/home/somchai/app/drop/a.js\" ในโปรเจกต์ อ่านสถานะไม่ได้ (ไม่มีสิทธิ์เข้าไปดู)"
       " การตรวจจึงบอกไม่ได้ว่าใครเปลี่ยนได้ จึงไม่เริ่ม npm:"
       " ให้เพิ่มสิทธิ์อ่านและเข้าไปให้คุณด้วยคำสั่ง chmod u+rx \"/home/somchai/app/drop\""
       " (หรือให้ผู้ดูแลเครื่องทำ หากไม่ใช่ของคุณ) หรือย้าย \"/home/somchai/app/drop\" ออกจากโปรเจกต์"
       " แล้วสั่งอีกครั้ง"},
      {{.at = FoundAt::kTreeEntry,
        .place = "/home/somchai/app/node_modules/.cache",
        .entry_kind = TreeEntryKind::kFolder,
        .found = failed("/home/somchai/app/node_modules/.cache", E2BIG),
        .remedy = Remedy::kFewerEntries},
       "ตรวจ \"/home/somchai/app/node_modules/.cache\" ในโปรเจกต์ ไม่ครบ เพราะสิ่งที่ต้องตรวจ"
       " (โปรเจกต์และสิ่งที่ลิงก์ในนั้นพาไป) มีไฟล์และโฟลเดอร์เกินกว่าที่ตรวจได้ในครั้งเดียว"
       " ผู้ใช้อื่นอาจเปลี่ยนส่วนที่ไม่ได้ตรวจโดยไม่มีใครเห็น จึงไม่เริ่ม npm:"
       " ให้ลบสิ่งที่เครื่องมือไม่ใช้ออก (เช่น ผลลัพธ์การ build เก่า หรือ node_modules ที่ไม่ใช้แล้ว)"
       " หรือเปิดโฟลเดอร์ย่อยเป็นโปรเจกต์ แล้วสั่งอีกครั้ง"},
      {{.at = FoundAt::kTreeEntry,
        .place = "/home/somchai/app/src",
        .entry_kind = TreeEntryKind::kFolder,
        .found = failed("/home/somchai/app/src", EMFILE),
        .remedy = Remedy::kFreeDescriptors},
       "ตรวจ \"/home/somchai/app/src\" ในโปรเจกต์ ไม่ได้ เพราะระบบไม่มี file descriptor เหลือให้เปิด จึงไม่เริ่ม npm:"
       " ให้ปิดโปรแกรมที่ไม่ใช้ หรือเพิ่มขีดจำกัดจำนวนไฟล์ที่เปิดได้ (ulimit -n) แล้วสั่งอีกครั้ง"},
      {{.at = FoundAt::kTreeEntry,
        .place = "/home/somchai/app/node_modules/a",
        .entry_kind = TreeEntryKind::kLink,
        .found = failed("/home/somchai/app/node_modules/a", ELOOP),
        .remedy = Remedy::kShortenLinkChain,
        .mend = "/home/somchai/app/node_modules/a"},
       "ลิงก์ \"/home/somchai/app/node_modules/a\" ในโปรเจกต์ ต่อกันเกิน 40 ชั้นหรือวนกัน"
       " การตรวจจึงบอกไม่ได้ว่าพาไปที่ใด จึงไม่เริ่ม npm: ให้ลบลิงก์ \"/home/somchai/app/node_modules/a\""
       " หรือให้ลิงก์ไปที่ปลายทางโดยตรง แล้วสั่งอีกครั้ง"},
      {{.at = FoundAt::kLinkedFolderEntry,
        .place = "/home/somchai/app/src/shared",
        .target = "/srv/shared",
        .entry = "/srv/shared/private",
        .entry_kind = TreeEntryKind::kFolder,
        .found = failed("/srv/shared/private", EACCES),
        .remedy = Remedy::kLetYourselfIn,
        .mend = "/srv/shared/private"},
       "โฟลเดอร์ \"/srv/shared/private\" ในโฟลเดอร์ \"/srv/shared\" ที่ลิงก์ \"/home/somchai/app/src/shared\" พาไป"
       " เปิดดูรายการข้างในไม่ได้ (ไม่มีสิทธิ์อ่านหรือเข้าไป) แต่เครื่องมือยังอาจเข้าถึงไฟล์ในนั้นได้ตามชื่อ"
       " ซึ่งการตรวจมองไม่เห็นว่าใครเปลี่ยนได้ จึงไม่เริ่ม npm:"
       " ให้เพิ่มสิทธิ์อ่านและเข้าไปให้คุณด้วยคำสั่ง chmod u+rx \"/srv/shared/private\""
       " (หรือให้ผู้ดูแลเครื่องทำ หากไม่ใช่ของคุณ) แล้วสั่งอีกครั้ง"},
      {{.at = FoundAt::kToolTreeEntry,
        .place = "/home/somchai/.node_modules",
        .entry = "/home/somchai/.node_modules/lib",
        .entry_kind = TreeEntryKind::kFolder,
        .reading = ToolReading::kNodeModules,
        .found = failed("/home/somchai/.node_modules/lib", ENAMETOOLONG)},
       "ตรวจสิทธิ์ของโฟลเดอร์ \"/home/somchai/.node_modules/lib\" อยู่ใต้โฟลเดอร์ \"/home/somchai/.node_modules\""
       " ที่ node โหลดโมดูลเองเมื่อหาในโปรเจกต์ไม่พบ ไม่ได้ (ชื่อยาวเกินไป) จึงไม่เริ่ม npm"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    EXPECT_EQ(refusal_text(row.finding, "npm"), row.words);
  }
}

// What the tools read on their own around the project is named with what they do with it: a folder
// of settings they read and cannot be listed, a file of one that is a link into a folder anyone may
// write, and an entry of a folder of modules another user owns, each with the remedy whose it is
// calls for.
TEST(SurroundingsWords, WhatTheToolsReadOnTheirOwnIsNamedWithWhatTheyDoThere) {
  struct Row {
    SurroundingsFinding finding;
    std::string words;
  };
  const folders::FolderOpenness everyone{.who = folders::OpenTo::kEveryone, .sticky = true};
  const folders::FolderOpenness theirs{.who = folders::OpenTo::kAnotherOwner, .name = "somchai"};
  const std::vector<Row> rows = {
      {{.at = FoundAt::kToolFolder,
        .place = "/home/malee/.config/pnpm",
        .target = "/home/malee/.config/pnpm",
        .reading = ToolReading::kPnpmSettings,
        .found = std::unexpected(folders::FolderLookFailure{"/home/malee/.config/pnpm", EACCES}),
        .remedy = Remedy::kLetYourselfIn,
        .mend = "/home/malee/.config/pnpm"},
       "โฟลเดอร์ \"/home/malee/.config/pnpm\" ซึ่งตรวจสิทธิ์ของโฟลเดอร์ \"/home/malee/.config/pnpm\" ไม่ได้"
       " (ไม่มีสิทธิ์เข้าไปดู) เป็นโฟลเดอร์ที่ pnpm อ่านการตั้งค่าของผู้ใช้เอง"
       " ผู้ใช้อื่นอาจเปลี่ยนสิ่งที่อยู่ในนั้นโดยไม่มีใครเห็น จึงไม่เริ่ม pnpm:"
       " ให้เพิ่มสิทธิ์อ่านและเข้าไปให้คุณด้วยคำสั่ง chmod u+rx \"/home/malee/.config/pnpm\""
       " (หรือให้ผู้ดูแลเครื่องทำ หากไม่ใช่ของคุณ) แล้วสั่งอีกครั้ง"},
      {{.at = FoundAt::kToolFile,
        .place = "/home/malee/.cargo",
        .target = "/tmp/shared/config.toml",
        .entry = "/home/malee/.cargo/config.toml",
        .reading = ToolReading::kCargoHomeSettings,
        .found = folders::OpenFolder{"/tmp", everyone, {}},
        .remedy = Remedy::kReplaceLink,
        .mend = "/home/malee/.cargo/config.toml"},
       "ลิงก์ \"/home/malee/.cargo/config.toml\" ไปที่ \"/tmp/shared/config.toml\" ซึ่งอยู่ใต้โฟลเดอร์ \"/tmp\""
       " ที่ให้ผู้ใช้ทุกคนเขียนได้ (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้) ในโฟลเดอร์ที่"
       " cargo อ่านการตั้งค่าเองจาก CARGO_HOME (config.toml ตั้งโปรแกรมที่ cargo รันแทน rustc ได้)"
       " ผู้ใช้อื่นเปลี่ยนสิ่งที่เครื่องมือทำได้ทุกเมื่อ จึงไม่เริ่ม pnpm:"
       " ให้ลบลิงก์ \"/home/malee/.cargo/config.toml\" (วางไฟล์ของคุณเองไว้แทนถ้ายังต้องใช้) แล้วสั่งอีกครั้ง"},
      {{.at = FoundAt::kToolTreeEntry,
        .place = "/home/malee/.local/lib",
        .entry = "/home/malee/.local/lib/python3.11/site-packages/evil.pth",
        .entry_kind = TreeEntryKind::kFile,
        .reading = ToolReading::kPythonUserSite,
        .found = folders::OpenFolder{"/home/malee/.local/lib/python3.11/site-packages/evil.pth", theirs, {}},
        .remedy = Remedy::kRemoveOrOwnIt,
        .mend = "/home/malee/.local/lib/python3.11/site-packages/evil.pth"},
       "ไฟล์ \"/home/malee/.local/lib/python3.11/site-packages/evil.pth\" เป็นของผู้ใช้ \"somchai\""
       " อยู่ใต้โฟลเดอร์ \"/home/malee/.local/lib\" ที่ python3 นำเข้าโมดูลและรันไฟล์ .pth เองเมื่อ Run โปรเจกต์ Python"
       " ผู้ใช้อื่นเปลี่ยนสิ่งที่เครื่องมือทำได้ทุกเมื่อ จึงไม่เริ่ม pnpm:"
       " ให้ผู้ดูแลเครื่องลบ \"/home/malee/.local/lib/python3.11/site-packages/evil.pth\" หรือเปลี่ยนเจ้าของเป็นคุณ"
       " แล้วสั่งอีกครั้ง"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    EXPECT_EQ(refusal_text(row.finding, "pnpm"), row.words);
  }
}

// A place deeper than a path a program can use names is named by the way the tools reach it from the
// project folder through its links, a relative path the remedy names too, with where it starts and
// that it is used from there; where no way is short enough, the place is shown by its first and last
// names and the remedy names the first folder on the way, to be moved or removed. Either stays a few
// lines.
TEST(SurroundingsWords, APlaceTooDeepForAPathIsNamedByAWayTheUserCanUse) {
  struct Row {
    SurroundingsFinding finding;
    std::string words;
  };
  const folders::FolderOpenness theirs{.who = folders::OpenTo::kAnotherOwner, .name = "nobody"};
  std::string deep = "/home/somchai/app/vendor";
  for (int level = 0; level < 3000; ++level) deep += "/d";
  deep += "/evil.sh";
  std::string shown_deep = "/home/somchai/app/vendor";
  for (int level = 0; level < 36; ++level) shown_deep += "/d";
  shown_deep += "/…";
  for (int level = 0; level < 44; ++level) shown_deep += "/d";
  shown_deep += "/evil.sh";
  const std::vector<Row> rows = {
      {{.at = FoundAt::kTreeEntry,
        .place = "x/y/evil.sh",
        .entry_kind = TreeEntryKind::kFile,
        .found = folders::OpenFolder{"x/y/evil.sh", theirs, {}},
        .remedy = Remedy::kChangeOwner,
        .mend = "x/y/evil.sh",
        .from = "/home/somchai/app"},
       "ไฟล์ \"x/y/evil.sh\" ในโปรเจกต์ เป็นของผู้ใช้ \"nobody\" ซึ่งผู้ใช้อื่นเปลี่ยนเนื้อหาได้ทุกเมื่อ จึงไม่เริ่ม npm:"
       " ให้ผู้ดูแลเครื่องเปลี่ยนเจ้าของ \"x/y/evil.sh\" เป็นคุณ แล้วสั่งอีกครั้ง"
       " (ทางที่ไม่ขึ้นต้นด้วย / นับจากโฟลเดอร์โปรเจกต์ \"/home/somchai/app\" ผ่านลิงก์ในโปรเจกต์"
       " เพราะตำแหน่งจริงยาวเกินกว่าที่คำสั่งจะใช้ได้: ให้ cd ไปที่โฟลเดอร์นั้นก่อนสั่ง)"},
      {{.at = FoundAt::kTreeEntry,
        .place = deep,
        .entry_kind = TreeEntryKind::kFile,
        .found = folders::OpenFolder{deep, theirs, {}},
        .remedy = Remedy::kMoveOutTooDeep,
        .mend = "/home/somchai/app/vendor"},
       "ไฟล์ \"" + shown_deep +
           "\" ในโปรเจกต์ เป็นของผู้ใช้ \"nobody\" ซึ่งผู้ใช้อื่นเปลี่ยนเนื้อหาได้ทุกเมื่อ จึงไม่เริ่ม npm:"
           " ทางไปถึงที่นั่นยาวเกินกว่าที่คำสั่งใดจะใช้ได้ (เกิน PATH_MAX) และไม่มีลิงก์ที่พาไปได้สั้นกว่า"
           " ให้ย้าย \"/home/somchai/app/vendor\" ไปไว้ที่อื่นหรือลบทิ้ง (mv และ rm -rf ทำได้ทุกความลึก)"
           " แล้วสั่งอีกครั้ง"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    const std::string words = refusal_text(row.finding, "npm");
    EXPECT_EQ(words, row.words);
    EXPECT_LT(words.size(), 1024u);
  }
}

}  // namespace
}  // namespace kovra::runtime::process
