// Evidence files on disk and buffers from the page: their types, the bytes that must match, the limits
// of one file and of one list, and the read again before a request.
#include "runtime/evidence/evidence_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::runtime::evidence {
namespace {

namespace fs = std::filesystem;
using runtime::testing::TempProject;

// Checks how evidence is accepted or refused, for paths on disk and for buffers handed over as
// bytes. The larger tests run a table: each row goes through read_evidence_files or
// check_chat_buffers, and either the resulting item or the exact refusal text is compared. Later
// tests pass accepted items on to check_evidence_limits, which merges two lists, and to
// check_project_evidence, which reads files again. The fixture gives each disk test its own
// temporary project; the buffer tests need no disk. Some messages are spelled out here instead of
// shared, so a change of wording must be made in both places.
constexpr std::string_view kFileNotPlain = "Evidence ต้องเป็นไฟล์จริงที่ไม่มี hardlink/junction";
// A file or buffer over its limit is named, with its size, the limit and what to do.
std::string too_large(std::string_view refusal, std::string_view name, std::string_view size,
                      std::string_view limit) {
  // Sizes arrive as grouped text such as 100,001. The limit is printed twice, once as the rule
  // broken and once in the advice.
  return std::string(refusal) + ": " + std::string(name) + " มี " + std::string(size) + " bytes เกินเพดาน " +
         std::string(limit) + " bytes · เลือกไฟล์ที่ไม่เกิน " + std::string(limit) +
         " bytes หรือแบ่งเนื้อหาเป็นไฟล์ที่เล็กลง";
}
constexpr std::string_view kFileTooLarge = "Evidence เกินขนาด ไม่มีเนื้อหาถูกตัด";
// A folder among the files is named by its path, and the user is told what to do.
std::string folder_refusal(const std::string& path) {
  // The wording speaks for the whole list, so a lone folder and a folder between two images get
  // the same text.
  return path +
         " เป็นโฟลเดอร์ แนบได้เฉพาะไฟล์ จึงยังไม่ได้แนบไฟล์ใดในรายการนี้ · "
         "เอาโฟลเดอร์ออกจากรายการ หรือเลือกไฟล์ในโฟลเดอร์นั้นแทน";
}

// The signature takes 8 bytes, so png(8) is the signature alone and a smaller size would cut it.
// Above 8, another size or fill gives other content, which the merge and clash cases depend on.
std::string png(std::size_t size, char fill = 'p') {
  std::string out = "\x89PNG\r\n\x1a\n";
  out.resize(size, fill);
  return out;
}
// Both forms are 10 bytes long and differ only in the last two, so a refusal of the open one rests
// on the missing FF D9 end marker.
std::string jpeg(bool closed) { return std::string("\xFF\xD8\xFF\xE0jfif") + (closed ? "\xFF\xD9" : "xx"); }

class EvidenceFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return project_.path(name).string(); }
  // Returns the absolute path, so a call can stand directly in a list of paths to attach.
  std::string write(const std::string& name, const std::string& bytes) const {
    project_.write(name, bytes);
    return path(name);
  }
  TempProject project_;
};

// One file at a time: the type by name, the bytes against the type, the reader's refusals.
TEST_F(EvidenceFiles, EachFileIsTypedByNameAndCheckedByItsBytes) {
  // The name has a supported extension, so the refusal must come from the entry being a folder.
  fs::create_directory(project_.path("dir.txt"));
  write("real.txt", "ข้อความ");
  // The target is a valid text file inside the project, so only the link itself can cause the
  // refusal.
  fs::create_symlink(project_.path("real.txt"), project_.path("link.txt"));
  // Opening a FIFO for reading without O_NONBLOCK waits for a writer, so this case would hang on a
  // blocking open.
  ASSERT_EQ(::mkfifo(path("pipe.txt").c_str(), 0600), 0);
  write("shared.md", "# เอกสาร");
  // Both names now stand for one regular file with a link count of 2, and that count is all that
  // sets it apart from a plain file.
  fs::create_hard_link(project_.path("shared.md"), project_.path("other.md"));

  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: made above
    std::string expected;              // a MIME type when accepted, else the message
  };
  // The size rows sit on both sides of each edge: 100,000 bytes of text pass and 100,001 do not,
  // 750,000 bytes of image pass and 750,001 do not. A name without a dot can still count as text,
  // as "md" does and "makefile" does not. The blank file ends in U+3000, a space outside ASCII,
  // and the lone E9 byte starts a UTF-8 sequence that is never completed. Strings holding NUL
  // bytes need an explicit length, or they would end at the first one.
  const std::vector<Case> cases = {
      {"NOTES.MD", "# หัวข้อ\n", "text/plain"},
      {"md", "text", "text/plain"},
      {"makefile", "all:\n", "แนบ makefile ไม่ได้: " + std::string(kMsgUnsupportedFile)},
      {"archive.zip", "PK\x03\x04", "แนบ archive.zip ไม่ได้: " + std::string(kMsgUnsupportedFile)},
      {"empty.txt", "", std::string(kMsgFileNotText)},
      {"blank.txt", " \n\t\xE3\x80\x80", std::string(kMsgFileNotText)},
      {"latin1.txt", "caf\xE9", std::string(kMsgFileNotUtf8)},
      {"binary.txt", std::string("ab\0cd", 5), std::string(kMsgFileNotText)},
      {"exact.txt", std::string(100'000, 'a'), "text/plain"},
      {"over.txt", std::string(100'001, 'a'), too_large(kFileTooLarge, "over.txt", "100,001", "100,000")},
      {"empty.png", "", std::string(kMsgImageMismatch)},
      {"shot.png", png(750'000), "image/png"},
      {"huge.png", png(750'001), too_large(kFileTooLarge, "huge.png", "750,001", "750,000")},
      {"photo.jpg", jpeg(true), "image/jpeg"},
      {"open.jpeg", jpeg(false), std::string(kMsgImageMismatch)},
      {"pic.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"fake.png", "GIF89a....", std::string(kMsgImageMismatch)},
      {"brief.pdf", "%PDF-1.7\n", "application/pdf"},
      {"not.pdf", "%PDF", std::string(kMsgDocumentMismatch)},
      {"letter.doc", "{\\rtf1 hello}", "application/msword"},
      {"old.doc", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "application/msword"},
      {"report.docx", "PK\x03\x04rest",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"sheet.ods", "not a zip", std::string(kMsgDocumentMismatch)},
      {"dir.txt", std::nullopt, folder_refusal(path("dir.txt"))},
      {"link.txt", std::nullopt, std::string(kFileNotPlain)},
      {"pipe.txt", std::nullopt, std::string(kFileNotPlain)},
      {"other.md", std::nullopt, std::string(kFileNotPlain)},
  };
  for (const Case& c : cases) {
    if (c.bytes) write(c.name, *c.bytes);
    auto read = read_evidence_files({path(c.name)});
    // One expected field serves both outcomes: a wrong acceptance fails on the MIME comparison and
    // a wrong refusal on the message, because no message equals a MIME type.
    if (read) {
      ASSERT_EQ(read->size(), 1u) << c.name;
      const EvidenceItem& item = read->front();
      EXPECT_EQ(item.mime_type, c.expected) << c.name;
      EXPECT_EQ(item.path, c.name);
      EXPECT_EQ(item.content_hash, core::sha256_label(*c.bytes));
      EXPECT_EQ(item.bytes, c.bytes->size());
      EXPECT_FALSE(item.buffered);
      ASSERT_TRUE(item.source.has_value());
      // The item keeps the folder that directly holds the file, here the project root.
      EXPECT_EQ(item.source->folder.root, project_.root().string());
      EXPECT_EQ(item.preview_url.has_value(), is_image(item)) << c.name;
    } else {
      EXPECT_EQ(read.error(), c.expected) << c.name;
    }
  }
  // An image's preview is its whole content as a data address.
  auto shot = read_evidence_files({write("tiny.png", png(8))});
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(*shot->front().preview_url, "data:image/png;base64," + core::base64_encode(png(8)));
}

TEST_F(EvidenceFiles, AnUnreadableFileIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  write("secret.txt", "x");
  // The entry is still a regular file, so the failed open gets the "cannot read" text and not the
  // one for links and pipes.
  fs::permissions(project_.path("secret.txt"), fs::perms::none);
  EXPECT_EQ(read_evidence_files({path("secret.txt")}).error(), "Evidence อ่าน/ล็อกไม่ได้");
}

// A batch of paths: the path rules, then the limits of one list; any refusal returns nothing.
TEST_F(EvidenceFiles, ABatchIsTakenWholeOrNotAtAll) {
  const std::string text = write("a.md", "one");
  const std::string pdf = write("doc.pdf", "%PDF-1.4 a");
  // All four images hold the same bytes under different names and still count as separate items,
  // so equal content alone does not merge them.
  for (int i = 0; i < 4; ++i) write("img" + std::to_string(i) + ".png", png(100));
  // Three of these add up to 750,000 bytes, which a single image may have, yet they are refused,
  // so the raw sum alone does not decide. In base64 each rounds up to 333,336 characters,
  // 1,000,008 together, against 1,000,000 for one image of 750,000 bytes; three of 249,999 bytes
  // give 999,996.
  for (int i = 0; i < 3; ++i)
    write("big" + std::to_string(i) + ".png", png(250'000, static_cast<char>('a' + i)));
  for (int i = 0; i < 3; ++i)
    write("fit" + std::to_string(i) + ".png", png(249'999, static_cast<char>('a' + i)));
  // Needs a file system that tells case apart, or it would overwrite doc.pdf. The bytes are equal,
  // so the pair becomes one item; sub/doc.PDF below has other bytes and clashes, although it lies
  // in another folder.
  write("DOC.PDF", "%PDF-1.4 a");
  write("sub/doc.PDF", "%PDF-1.4 b");
  fs::create_directory(project_.path("docs"));

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string refusal;  // empty: accepted
    std::size_t items = 0;
  };
  // The accepted rows reach one text beside three images; a second text, a PDF beside a text, or a
  // fourth image breaks the totals. Bad entries also stand after good ones, to show that the good
  // ones are not returned.
  const std::vector<Case> cases = {
      {"nothing", {}, std::string(kMsgNoFiles)},
      {"third relative", {path("img0.png"), path("img1.png"), "img2.png"}, std::string(kMsgPathNotAbsolute)},
      {"the top folder", {"/"}, std::string(kMsgPathNoFolder)},
      {"a name of dots", {project_.root().string() + "/.."}, std::string(kMsgPathBadName)},
      {"not UTF-8", {project_.root().string() + "/bad\xFF.txt"}, std::string(kMsgPathBadName)},
      {"missing folder", {project_.root().string() + "/none/a.txt"}, "เปิดโฟลเดอร์โปรเจกต์ไม่ได้"},
      {"same file twice", {text, text}, "", 1},
      {"two texts", {text, write("b.rs", "fn x(){}")}, std::string(kMsgTotals)},
      {"a text and a PDF", {text, pdf}, std::string(kMsgTotals)},
      {"four images",
       {path("img0.png"), path("img1.png"), path("img2.png"), path("img3.png")},
       std::string(kMsgTotals)},
      {"three of 250,000 bytes",
       {path("big0.png"), path("big1.png"), path("big2.png")},
       std::string(kMsgTotals)},
      {"three of 249,999 bytes", {path("fit0.png"), path("fit1.png"), path("fit2.png")}, "", 3},
      {"a text and three images", {text, path("img0.png"), path("img1.png"), path("img2.png")}, "", 4},
      {"same PDF, other case", {pdf, path("DOC.PDF")}, "", 1},
      {"other PDF, same name", {pdf, path("sub/doc.PDF")}, std::string(kMsgDuplicateName)},
      {"a folder among images",
       {path("img0.png"), path("docs"), path("img1.png")},
       folder_refusal(path("docs"))},
  };
  for (const Case& c : cases) {
    auto read = read_evidence_files(c.paths);
    if (c.refusal.empty()) {
      // The streamed part runs only when the assertion fails, so error() is not called on a result
      // that holds a value.
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
      EXPECT_EQ(read->size(), c.items) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error(), c.refusal) << c.name;
    }
  }
}

TEST(EvidenceBuffers, NamesSizesAndContentOfBuffers) {
  // 251 letters and the 4 of ".txt" make 255 bytes, the longest name accepted; the row with one
  // more "n" has 256.
  const std::string name255 = std::string(251, 'n') + ".txt";
  struct Case {
    std::string name;
    std::string data;
    std::string refusal;  // empty: accepted
  };
  // Backslash and colon are refused although Linux allows them in names. C2 85 is the control
  // character U+0085 in UTF-8, so control characters beyond ASCII count too. An empty buffer gets
  // the size message even as text, where an empty text file on disk is reported as not text.
  const std::vector<Case> cases = {
      {"notes.md", "# ok", ""},
      {name255, "ok", ""},
      {"n" + name255, "ok", std::string(kMsgBufferNameUnsafe)},
      {"", "ok", std::string(kMsgBufferNameUnsafe)},
      {".hidden.txt", "ok", std::string(kMsgBufferNameUnsafe)},
      {"a/b.txt", "ok", std::string(kMsgBufferNameUnsafe)},
      {"a\\b.txt", "ok", std::string(kMsgBufferNameUnsafe)},
      {"c:b.txt", "ok", std::string(kMsgBufferNameUnsafe)},
      {"tab\there.txt", "ok", std::string(kMsgBufferNameUnsafe)},
      {"c1\xC2\x85.txt", "ok", std::string(kMsgBufferNameUnsafe)},
      {"del\x7F.txt", "ok", std::string(kMsgBufferNameUnsafe)},
      {"tool.exe", "MZ", "แนบ tool.exe ไม่ได้: " + std::string(kMsgUnsupportedBuffer)},
      {"empty.png", "", std::string(kMsgBufferSize)},
      {"empty.txt", "", std::string(kMsgBufferSize)},
      {"over.txt", std::string(100'001, 'a'), too_large(kMsgBufferSize, "over.txt", "100,001", "100,000")},
      {"over.png", png(750'001), too_large(kMsgBufferSize, "over.png", "750,001", "750,000")},
      {"latin1.txt", "caf\xE9", std::string(kMsgBufferNotUtf8)},
      {"blank.txt", " \r\n", std::string(kMsgBufferNotText)},
      {"nul.txt", std::string("a\0", 2), std::string(kMsgBufferNotText)},
      {"fake.png", "not an image", std::string(kMsgImageMismatch)},
      {"fake.pdf", "not a pdf", std::string(kMsgDocumentMismatch)},
  };
  for (const Case& c : cases) {
    // One buffer per call keeps the limits of a list out of these rows.
    auto checked = check_chat_buffers({Buffer{c.name, c.data}});
    if (c.refusal.empty()) {
      ASSERT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
      const EvidenceItem& item = checked->front();
      EXPECT_EQ(item.path, c.name);
      EXPECT_TRUE(item.buffered);
      EXPECT_FALSE(item.source.has_value());
    } else {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), c.refusal) << c.name;
    }
  }
  EXPECT_EQ(check_chat_buffers({}).error(), kMsgNoBuffers);
  EXPECT_EQ(check_chat_buffers({Buffer{"a.md", "x"}, Buffer{"b.md", "y"}}).error(), kMsgTotals);
}

TEST(EvidenceLimits, MergeKeepsExistingItemsFirstAndRefusesAClashWithoutChange) {
  auto existing = *check_chat_buffers({Buffer{"Shot.png", png(10)}, Buffer{"a.md", "x"}});
  // Same bytes and the same name apart from case: the new item is dropped and the earlier spelling
  // stays.
  auto same = *check_chat_buffers({Buffer{"shot.PNG", png(10)}});
  auto merged = check_evidence_limits(existing, same);
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_EQ(merged->front().path, "Shot.png");

  // One byte more makes it different content under a name already taken, which is a clash and not
  // a repeat.
  auto other = *check_chat_buffers({Buffer{"SHOT.png", png(11)}});
  EXPECT_EQ(check_evidence_limits(existing, other).error(), kMsgDuplicateName);
  // Merging into the same list after the refusal shows that it was left intact; the new image
  // lands at index 2, behind both existing items.
  auto image = *check_chat_buffers({Buffer{"b.png", png(12)}});
  merged = check_evidence_limits(existing, image);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ((*merged)[2].path, "b.png");
}

TEST_F(EvidenceFiles, AFileIsReadAgainBeforeARequestAndABufferIsNot) {
  auto items = *read_evidence_files({write("notes.md", "เดิม")});
  auto buffers = *check_chat_buffers({Buffer{"pasted.png", png(20)}});
  items.push_back(buffers.front());
  EXPECT_TRUE(check_project_evidence(items, std::nullopt).has_value());

  write("notes.md", "แก้แล้ว");
  EXPECT_EQ(check_project_evidence(items, std::nullopt).error(), kMsgChangedSinceAttached);
  // The content has changed as well, but the size refusal is the one reported; the same holds for
  // the broken UTF-8 below.
  write("notes.md", std::string(100'001, 'a'));
  EXPECT_EQ(check_project_evidence(items, std::nullopt).error(),
            too_large(kFileTooLarge, "notes.md", "100,001", "100,000"));
  write("notes.md", "caf\xE9");
  EXPECT_EQ(check_project_evidence(items, std::nullopt).error(), kMsgFileNotUtf8);

  // The folder itself replaced by another one of the same name.
  write("notes.md", "เดิม");
  // Writing the first text back makes the item valid again, so the comparison is by content and
  // not by the time of the write.
  EXPECT_TRUE(check_project_evidence(items, std::nullopt).has_value());
  // Moving the old folder, not deleting it, keeps its inode in use, so the new folder cannot be
  // given the same one. Path and file content match again, which leaves only the folder's identity
  // to tell them apart.
  fs::rename(project_.root(), project_.outside() / "moved");
  fs::create_directory(project_.root());
  write("notes.md", "เดิม");
  EXPECT_EQ(check_project_evidence(items, std::nullopt).error(), "Project root ถูกแทนที่");
  // A buffer has no folder behind it, so the replaced root does not matter to it.
  EXPECT_TRUE(check_project_evidence(buffers, std::nullopt).has_value());
}

TEST(EvidenceFilesPure, MimeTableAndPageView) {
  EXPECT_EQ(evidence_mime_type("Main.RS"), "text/plain");
  EXPECT_EQ(evidence_mime_type("x.JPEG"), "image/jpeg");
  EXPECT_EQ(evidence_mime_type("x.pptx"),
            "application/vnd.openxmlformats-officedocument.presentationml.presentation");
  EXPECT_FALSE(evidence_mime_type("x.gif").has_value());
  // The bytes are a valid PNG start, but each signature check answers false for a type of the
  // other family.
  EXPECT_FALSE(document_signature_matches("image/png", png(8)));
  EXPECT_FALSE(image_signature_matches("application/pdf", "%PDF-1"));

  auto item = check_chat_buffers({Buffer{"a.md", "x"}})->front();
  // Comparing the whole dump fixes the key order too, and shows that an item without a preview
  // carries null instead of leaving the key out.
  EXPECT_EQ(evidence_item_json(item).dump(), R"({"path":"a.md","contentHash":")" + core::sha256_label("x") +
                                                 R"(","mimeType":"text/plain","bytes":1,"previewUrl":null})");
}

}  // namespace
}  // namespace kovra::runtime::evidence
