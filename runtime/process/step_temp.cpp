/*
 * Asks the platform layer for the private temporary folder of steps and, when that fails, builds
 * one Thai sentence saying why nothing was started. The failed request yields only an errno, so
 * the location is asked for separately and both are turned into words. The sentence runs in a
 * fixed order: what was not made, the cause, what did not start, why no shared folder is used, and
 * what to set.
 */
#include "runtime/process/step_temp.hpp"

#include <cerrno>

#include "platform/folders/folders.hpp"
#include "platform/folders/step_temp.hpp"
#include "runtime/kinds/open_folder_words.hpp"

namespace kovra::runtime::process {
namespace {

namespace folders = platform::folders;

// The path goes between this piece and kTempNotMadeEnd; kTempNotMadeNowhere is the complete clause
// for when no path is known.
constexpr std::string_view kTempNotMade = "ทำโฟลเดอร์ชั่วคราวส่วนตัวของขั้นตอนที่ ";
constexpr std::string_view kTempNotMadeNowhere = "ทำโฟลเดอร์ชั่วคราวส่วนตัวของขั้นตอนไม่ได้";
constexpr std::string_view kTempNotMadeEnd = " ไม่ได้";
// Why, by errno.
constexpr std::string_view kTempNoCacheFolder =
    " เพราะไม่รู้ตำแหน่งโฟลเดอร์ cache ของผู้ใช้ (ไม่ได้ตั้ง XDG_CACHE_HOME และ HOME)";
constexpr std::string_view kTempBecauseFolder = " เพราะโฟลเดอร์ ";
constexpr std::string_view kTempAboveIt = " ซึ่งอยู่เหนือโฟลเดอร์นั้น";
constexpr std::string_view kTempNotYourFolder =
    " เพราะสิ่งที่อยู่ในที่นั้นไม่ใช่โฟลเดอร์จริงของคุณ (เป็นลิงก์ ไฟล์ หรือโฟลเดอร์ของผู้ใช้อื่น)";
constexpr std::string_view kTempNotStarted = " จึงไม่เริ่ม ";
// Tools keep code there, so a shared folder never stands in for it.
constexpr std::string_view kTempNoShared =
    " (เครื่องมือเก็บโค้ดไว้ในโฟลเดอร์ชั่วคราวด้วยชื่อที่ใครก็เดาได้"
    " จึงไม่ใช้โฟลเดอร์ที่ผู้ใช้อื่นเขียนได้ เช่น /tmp แทน)";
constexpr std::string_view kTempSetCacheHome =
    ": ให้ตั้ง XDG_CACHE_HOME ไปที่โฟลเดอร์ของคุณเองที่ไม่มีโฟลเดอร์ชั้นบนซึ่งผู้ใช้อื่นเปลี่ยนได้ แล้วเปิด Kovra ใหม่";

// The order of the tests matters: an empty location decides before any errno does, and only EPERM
// goes on to a look at the folders above.
std::string why_temp_not_made(const std::string& location, int error) {
  if (location.empty()) return std::string(kTempNoCacheFolder);
  if (error != EPERM) return sentence({" (", unexamined_reason(error), ")"});
  auto open = folders::nearest_folder_others_may_change(location, folders::FromWhere::kAbove);
  // A look that failed and a look that found no such folder both fall through to the text about
  // the place itself.
  if (open && *open)
    return sentence({kTempBecauseFolder, shown_path((*open)->folder), kTempAboveIt, " ",
                     why_others_may_change_text((*open)->why)});
  return std::string(kTempNotYourFolder);
}

}  // namespace

std::string step_temp_refusal(const std::string& location, int error, std::string_view what) {
  const std::string head = location.empty() ? std::string(kTempNotMadeNowhere)
                                            : sentence({kTempNotMade, shown_path(location), kTempNotMadeEnd});
  return sentence(
      {head, why_temp_not_made(location, error), kTempNotStarted, what, kTempNoShared, kTempSetCacheHome});
}

std::expected<std::string, std::string> step_temp_folder_for(std::string_view what) {
  auto folder = folders::step_temp_folder();
  if (folder) return folder->string();
  // An unknown location becomes an empty string, which step_temp_refusal reads as no cache folder.
  auto location = folders::step_temp_folder_location();
  return std::unexpected(
      step_temp_refusal(location ? location->string() : std::string(), folder.error(), what));
}

}  // namespace kovra::runtime::process
