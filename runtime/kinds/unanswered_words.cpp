/*
 * Builds the Thai refusal shown when a tool is not started because a place did not answer.
 * unanswered_refusal asks for the mount holding the place and hands path, mount and type to
 * unanswered_text, which picks one of three forms: no place, a place without a known mount, or a
 * place with its mount and an example unmount command. The text is joined from the constant pieces
 * below, which carry their own spaces and brackets.
 */
#include "runtime/kinds/unanswered_words.hpp"

#include "platform/folders/place_reads.hpp"
#include "runtime/kinds/open_folder_words.hpp"

namespace kovra::runtime {
namespace {

constexpr std::string_view kDoesNotAnswer = " ไม่ตอบภายใน ";
constexpr std::string_view kSeconds = " วินาที";
// " (อยู่บน mount "M" ชนิด fuse.sshfs)"
constexpr std::string_view kOnMount = " (อยู่บน mount ";
constexpr std::string_view kOfType = " ชนิด ";
constexpr std::string_view kOnMountEnd = ")";
constexpr std::string_view kLikelyCause =
    " ซึ่งมักเป็น mount ของ sshfs, rclone หรือ NFS ที่ขาดการเชื่อมต่อ หรือโปรแกรมที่ดูแล mount นั้นหยุดทำงาน"
    " การตรวจจึงบอกไม่ได้ว่าใครเปลี่ยนสิ่งที่อยู่ในนั้นได้";
constexpr std::string_view kTooManyWaiting =
    "การตรวจก่อนหน้านี้หลายครั้งยังรอที่ที่ไม่ตอบค้างอยู่ (เช่น mount ของ sshfs, rclone หรือ NFS ที่ขาดการเชื่อมต่อ)";
constexpr std::string_view kNotStarted = " จึงไม่เริ่ม ";
// What to do: unmount it (FUSE mounts by their user, others by the administrator), or keep the steps
// from reaching it.
constexpr std::string_view kUnmount = ": ให้ unmount ";
constexpr std::string_view kUnmountThere = ": ให้ unmount ที่นั่น";
constexpr std::string_view kForExample = " (เช่น ";
constexpr std::string_view kFuseUnmount = "fusermount -u ";
constexpr std::string_view kAdminUnmount = "sudo umount -l ";
constexpr std::string_view kForExampleEnd = ")";
constexpr std::string_view kOrMoveOff =
    " หรือย้ายโปรเจกต์ออกจากที่นั่น (ถ้าไปถึงที่นั่นทางลิงก์หรือ PATH ให้ลบลิงก์นั้น หรือเอาออกจาก PATH"
    " แล้วเปิด Kovra ใหม่) แล้วสั่งอีกครั้ง";

}  // namespace

std::string unanswered_text(const std::filesystem::path& place, const std::filesystem::path& mount,
                            std::string_view mount_type, std::string_view tool) {
  // An empty place decides alone: the mount and its type are not looked at, and the text speaks of
  // earlier checks still waiting.
  if (place.empty()) return sentence({kTooManyWaiting, kNotStarted, tool, kUnmountThere, kOrMoveOff});
  const std::string seconds = std::to_string(platform::folders::kNoAnswerAfter.count());
  std::string out = sentence({shown_path(place), kDoesNotAnswer, seconds, kSeconds});
  if (mount.empty()) return out + sentence({kLikelyCause, kNotStarted, tool, kUnmountThere, kOrMoveOff});
  const std::string shown_mount = shown_path(mount);
  // "fuse" and "fuse.sshfs" get fusermount -u, which the mounting user can run; "nfs4" gets sudo
  // umount -l. The dot in the prefix keeps "fuseblk" out of the first group.
  const bool fuse = mount_type == "fuse" || mount_type.starts_with("fuse.");
  return out + sentence({kOnMount, shown_mount, kOfType, shown_name(mount_type), kOnMountEnd, kLikelyCause,
                         kNotStarted, tool, kUnmount, shown_mount, kForExample,
                         fuse ? kFuseUnmount : kAdminUnmount, shown_mount, kForExampleEnd, kOrMoveOff});
}

std::string unanswered_refusal(const std::filesystem::path& place, std::string_view tool) {
  std::filesystem::path mount;
  std::string type;
  if (!place.empty()) {
    // The root file system is no mount a user could take away.
    if (auto holding = platform::folders::mount_holding(place.native()); holding && holding->point != "/") {
      mount = holding->point;
      type = holding->type;
    }
  }
  return unanswered_text(place, mount, type, tool);
}

}  // namespace kovra::runtime
