#include "runtime/kinds/open_folder_words.hpp"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace kovra::runtime {
namespace {

namespace folders = platform::folders;

constexpr std::string_view kOwnedBy = "เป็นของผู้ใช้ ";
constexpr std::string_view kWritableByEveryone = "ให้ผู้ใช้ทุกคนเขียนได้";
constexpr std::string_view kEvenSticky = " (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้)";
constexpr std::string_view kWritableByGroup = "ให้ผู้ใช้ในกลุ่ม ";
constexpr std::string_view kMayWrite = " เขียนได้";
// A named entry of the folder's access ACL grants the write: "มี ACL ที่ให้ผู้ใช้ "U" เขียนได้", or
// the same for the users of a group.
constexpr std::string_view kAclGrants = "มี ACL ที่";
constexpr std::string_view kWritableByUser = "ให้ผู้ใช้ ";
// The folder's default ACL grants the write of what is made in it later.
constexpr std::string_view kDefaultAclGrants = "มี default ACL ที่";
constexpr std::string_view kEveryoneWord = "ให้ผู้ใช้ทุกคน";
constexpr std::string_view kMayWriteLater = " เขียนสิ่งที่สร้างในนั้นภายหลังได้";
// The other accounts that hold the group: " (ผู้ใช้อื่นในกลุ่มนี้: "a", "b" และอีก N คน)".
constexpr std::string_view kOtherHolders = " (ผู้ใช้อื่นในกลุ่มนี้: ";
constexpr std::string_view kAndMore = " และอีก ";
constexpr std::string_view kPeople = " คน";
constexpr std::string_view kOtherHoldersEnd = ")";
constexpr std::size_t kHoldersNamed = 5;  // more would bury the sentence's point
// No holder is listed, but the account database may not list every account.
constexpr std::string_view kAccountsUnlisted =
    " (บัญชีผู้ใช้ของเครื่องนี้มาจาก directory service ซึ่งอาจไม่ได้แสดงทุกบัญชี"
    " จึงนับว่ากลุ่มนี้อาจมีผู้ใช้อื่น)";

// A path too long for any program to use (PATH_MAX or longer) is shown by about this many bytes of its
// beginning and of its end, elided between: the whole would be kilobytes that no one can use.
constexpr std::size_t kShownEnds = 96;

// Where the part found lies.
constexpr std::string_view kWhich = " ซึ่ง";
constexpr std::string_view kWhichLiesBelow = " ซึ่งอยู่ใต้โฟลเดอร์ ";
constexpr std::string_view kThat = " ที่";
constexpr std::string_view kThroughLink = " ซึ่งไปถึงผ่านลิงก์ ";
constexpr std::string_view kInFolder = " ในโฟลเดอร์ ";
constexpr std::string_view kBelowFolder = " ใต้โฟลเดอร์ ";
constexpr std::string_view kWhichUnreadable = " ซึ่งตรวจสิทธิ์ของโฟลเดอร์ ";
constexpr std::string_view kUnreadableEnd = " ไม่ได้";

// An account's or a group's name, quoted.
std::string in_quotes(std::string_view name) { return sentence({"\"", shown_name(name), "\""}); }

constexpr char kHexDigits[] = "0123456789abcdef";

// The escape of one control character: its C form where it has a short one, else its number.
void append_escape(std::string& out, unsigned code) {
  switch (code) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (code < 0x80) {
    out += "\\x";
  } else {
    out += "\\u00";
  }
  out += kHexDigits[(code >> 4) & 0xF];
  out += kHexDigits[code & 0xF];
}

std::string holders_text(const folders::FolderOpenness& why) {
  const std::vector<std::string>& holders = why.holders;
  if (holders.empty()) return why.accounts_unlisted ? std::string(kAccountsUnlisted) : std::string();
  std::string out(kOtherHolders);
  for (std::size_t i = 0; i < holders.size() && i < kHoldersNamed; ++i) {
    if (i > 0) out += ", ";
    out += in_quotes(holders[i]);
  }
  if (holders.size() > kHoldersNamed)
    out += sentence({kAndMore, std::to_string(holders.size() - kHoldersNamed), kPeople});
  return out + std::string(kOtherHoldersEnd);
}

std::string default_acl_text(const folders::FolderOpenness& why) {
  switch (why.who) {
    case folders::OpenTo::kEveryone:
      // No space after "ทุกคน" as after a quoted name.
      return sentence({kDefaultAclGrants, kEveryoneWord, kMayWriteLater.substr(1)});
    case folders::OpenTo::kGroup:
      return sentence(
          {kDefaultAclGrants, kWritableByGroup, in_quotes(why.name), kMayWriteLater, holders_text(why)});
    default:
      return sentence({kDefaultAclGrants, kWritableByUser, in_quotes(why.name), kMayWriteLater});
  }
}

}  // namespace

std::string sentence(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

std::string why_others_may_change_text(const folders::FolderOpenness& why) {
  if (why.default_acl && why.who != folders::OpenTo::kAnotherOwner) return default_acl_text(why);
  switch (why.who) {
    case folders::OpenTo::kAnotherOwner:
      return sentence({kOwnedBy, in_quotes(why.name)});
    case folders::OpenTo::kEveryone:
      return why.sticky ? sentence({kWritableByEveryone, kEvenSticky}) : std::string(kWritableByEveryone);
    case folders::OpenTo::kGroup:
      return sentence({why.by_acl ? kAclGrants : "", kWritableByGroup, in_quotes(why.name), kMayWrite,
                       holders_text(why)});
    case folders::OpenTo::kUser:
      break;
  }
  return sentence({kAclGrants, kWritableByUser, in_quotes(why.name), kMayWrite});
}

std::string shown_name(std::string_view name) {
  const std::string text = core::utf8_decode_lossy(name);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      append_escape(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls (CSI among them), in their two-byte form: the decoded text
      // is valid UTF-8, so the byte after 0xC2 is a continuation byte.
      append_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string shown_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() < PATH_MAX) return "\"" + shown_name(text) + "\"";
  // No program can use it: its first and last whole names, about kShownEnds bytes of each.
  std::size_t head = text.rfind('/', kShownEnds);
  if (head == std::string::npos || head == 0) head = std::min(text.find('/', 1), kShownEnds * 3);
  std::size_t tail = text.find('/', text.size() - kShownEnds);
  if (tail == std::string::npos) tail = text.rfind('/');
  if (tail == std::string::npos || tail <= head) tail = std::max(head, text.size() - kShownEnds);
  return "\"" + shown_name(text.substr(0, head)) + "/…" + shown_name(text.substr(tail)) + "\"";
}

std::string unexamined_reason(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "ไม่มีสิทธิ์เข้าไปดู";
    case ENOTDIR:
      return "ส่วนหนึ่งของทางเป็นไฟล์ ไม่ใช่โฟลเดอร์";
    case ELOOP:
      return "ลิงก์วนกันหรือต่อกันเกิน 40 ชั้น";
    case ENAMETOOLONG:
      return "ชื่อยาวเกินไป";
    case ETIMEDOUT:
      // A read that did not answer within seconds (platform/folders/place_reads.hpp).
      return "ไม่ตอบภายในเวลาที่กำหนด เช่น mount ที่ขาดการเชื่อมต่อ";
    default:
      return "ระบบตอบข้อผิดพลาด " + std::to_string(error);
  }
}

std::string place_clause(const std::filesystem::path& real, const Refusing& found) {
  if (!found)
    return sentence({kWhichUnreadable, shown_path(found.error().folder), kUnreadableEnd, " (",
                     unexamined_reason(found.error().error), ")"});
  const std::string why = why_others_may_change_text(found->why);
  if (!found->link.empty()) {
    const std::string link = shown_path(found->link);
    if (found->folder == found->link) return sentence({kThroughLink, link, kThat, why});
    const std::string_view where = found->folder == found->link.parent_path() ? kInFolder : kBelowFolder;
    return sentence({kThroughLink, link, where, shown_path(found->folder), kThat, why});
  }
  if (found->folder == real) return sentence({kWhich, why});
  return sentence({kWhichLiesBelow, shown_path(found->folder), kThat, why});
}

}  // namespace kovra::runtime
