#include "runtime/process/open_folder_words.hpp"

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kovra::runtime::process {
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
// The other accounts that hold the group: " (ผู้ใช้อื่นในกลุ่มนี้: "a", "b" และอีก N คน)".
constexpr std::string_view kOtherHolders = " (ผู้ใช้อื่นในกลุ่มนี้: ";
constexpr std::string_view kAndMore = " และอีก ";
constexpr std::string_view kPeople = " คน";
constexpr std::string_view kOtherHoldersEnd = ")";
constexpr std::size_t kHoldersNamed = 5;  // more would bury the sentence's point

std::string in_quotes(std::string_view name) { return sentence({"\"", name, "\""}); }

std::string holders_text(const std::vector<std::string>& holders) {
  if (holders.empty()) return {};
  std::string out(kOtherHolders);
  for (std::size_t i = 0; i < holders.size() && i < kHoldersNamed; ++i) {
    if (i > 0) out += ", ";
    out += in_quotes(holders[i]);
  }
  if (holders.size() > kHoldersNamed)
    out += sentence({kAndMore, std::to_string(holders.size() - kHoldersNamed), kPeople});
  return out + std::string(kOtherHoldersEnd);
}

}  // namespace

std::string sentence(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

std::string why_others_may_change_text(const folders::FolderOpenness& why) {
  switch (why.who) {
    case folders::OpenTo::kAnotherOwner:
      return sentence({kOwnedBy, in_quotes(why.name)});
    case folders::OpenTo::kEveryone:
      return why.sticky ? sentence({kWritableByEveryone, kEvenSticky}) : std::string(kWritableByEveryone);
    case folders::OpenTo::kGroup:
      return sentence({why.by_acl ? kAclGrants : "", kWritableByGroup, in_quotes(why.name), kMayWrite,
                       holders_text(why.holders)});
    case folders::OpenTo::kUser:
      break;
  }
  return sentence({kAclGrants, kWritableByUser, in_quotes(why.name), kMayWrite});
}

}  // namespace kovra::runtime::process
