#include "runtime/process/open_folder_words.hpp"

#include <initializer_list>
#include <string_view>

namespace kovra::runtime::process {
namespace {

namespace folders = platform::folders;

constexpr std::string_view kOwnedBy = "เป็นของผู้ใช้ ";
constexpr std::string_view kWritableByEveryone = "ให้ผู้ใช้ทุกคนเขียนได้";
constexpr std::string_view kEvenSticky = " (แม้มี sticky bit ทุกคนก็ยังเพิ่มไฟล์ในนั้นได้)";
constexpr std::string_view kWritableByGroup = "ให้ผู้ใช้ในกลุ่ม ";
constexpr std::string_view kWritableByGroupEnd = " เขียนได้";
constexpr std::string_view kWritableByOthers = "ให้ผู้ใช้อื่นเขียนได้";

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

}  // namespace

std::string why_others_may_change_text(const folders::FolderOpenness& why) {
  switch (why.who) {
    case folders::OpenTo::kAnotherOwner:
      return joined({kOwnedBy, "\"", why.name, "\""});
    case folders::OpenTo::kEveryone:
      return why.sticky ? joined({kWritableByEveryone, kEvenSticky}) : std::string(kWritableByEveryone);
    case folders::OpenTo::kGroup:
      return joined({kWritableByGroup, "\"", why.name, "\"", kWritableByGroupEnd});
    case folders::OpenTo::kUser:
      break;
  }
  return std::string(kWritableByOthers);
}

}  // namespace kovra::runtime::process
