#include "runtime/process/surroundings_words.hpp"

#include <sys/stat.h>

#include <initializer_list>

#include "core/utf8.hpp"
#include "runtime/process/open_folder_words.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;
namespace folders = platform::folders;

constexpr std::string_view kNotStarted = " จึงไม่เริ่ม ";
constexpr std::string_view kFolderWord = "โฟลเดอร์ ";
constexpr std::string_view kUnreadable = "ตรวจสิทธิ์ของโฟลเดอร์ ";
constexpr std::string_view kUnreadableEnd = " ไม่ได้";
constexpr std::string_view kWhichUnreadable = " ซึ่งตรวจสิทธิ์ของโฟลเดอร์ ";
// The place is itself what others may change: " ซึ่ง" + why; else it lies below that folder.
constexpr std::string_view kWhich = " ซึ่ง";
constexpr std::string_view kWhichLiesBelow = " ซึ่งอยู่ใต้โฟลเดอร์ ";
constexpr std::string_view kThat = " ที่";

// A folder above the project.
constexpr std::string_view kAboveProject = " เหนือโปรเจกต์";
constexpr std::string_view kOthersMayPlaceAbove =
    " ซึ่งผู้ใช้อื่นวางไฟล์ที่เครื่องมืออ่านจากโฟลเดอร์ชั้นบนไว้ในนั้นได้ทุกเมื่อ"
    " (เช่น node_modules, .npmrc, Cargo.toml, rust-toolchain.toml)";
constexpr std::string_view kMoveTheProject =
    ": ให้ย้ายโปรเจกต์ไปไว้ในโฟลเดอร์ของคุณเอง (เช่น ใต้โฟลเดอร์ home) แล้วเปิดโปรเจกต์จากที่นั่น";

// The project folder itself.
constexpr std::string_view kProjectFolder = "โฟลเดอร์โปรเจกต์ ";
constexpr std::string_view kOthersMayPlaceInside =
    " ซึ่งผู้ใช้อื่นวางหรือเปลี่ยนไฟล์ที่เครื่องมืออ่านและรันไว้ในนั้นได้ทุกเมื่อ"
    " (เช่น node_modules/.bin, package.json, Cargo.toml, .cargo/config.toml)";
constexpr std::string_view kCopyTheProject =
    ": ให้คัดลอกโปรเจกต์ไปไว้ในโฟลเดอร์ของคุณเอง (เช่น ใต้โฟลเดอร์ home) แล้วเปิดโปรเจกต์จากที่นั่น";
// Taking the write of others away makes the project the user's own again; after a recursive
// "chmod 777" its subfolders are open too, hence -R.
constexpr std::string_view kCloseTheProject = ": ให้ปิดสิทธิ์เขียนของผู้อื่นด้วยคำสั่ง chmod -R go-w ";
constexpr std::string_view kThenAgain = " แล้วสั่งอีกครั้ง";

// An entry of the project's own tree.
constexpr std::string_view kInProject = " ในโปรเจกต์";
constexpr std::string_view kFileWord = "ไฟล์ ";
constexpr std::string_view kOthersMayPlaceModules = " ซึ่งผู้ใช้อื่นวางหรือเปลี่ยนโปรแกรมและโมดูลที่ ";
constexpr std::string_view kUsesInThere = " ใช้ไว้ในนั้นได้ทุกเมื่อ";
constexpr std::string_view kOthersMayChangeFile = " ซึ่งผู้ใช้อื่นเปลี่ยนเนื้อหาได้ทุกเมื่อ";
// Another user's link leads wherever they chose, and a chain through it changes when they replace it.
constexpr std::string_view kTheyChooseWhere = " ซึ่งผู้ใช้นั้นเป็นผู้กำหนดว่าลิงก์นี้พาไปที่ใด";
constexpr std::string_view kOwnerMustChange = ": ให้ผู้ดูแลเครื่องเปลี่ยนเจ้าของ ";
constexpr std::string_view kOwnerMustChangeEnd = " เป็นคุณ หรือลบออกแล้วติดตั้งแพ็กเกจใหม่";
constexpr std::string_view kOwnerMustChangeThen = " เป็นคุณ แล้วสั่งอีกครั้ง";
constexpr std::string_view kRemakeTheLink = ": ให้ลบลิงก์นี้แล้วสร้างใหม่ด้วยบัญชีของคุณ แล้วสั่งอีกครั้ง";
// A default ACL is not taken away by chmod: it stays on the folder and goes on to what is made in it.
constexpr std::string_view kRemoveTheAcl = ": ให้ลบ ACL ที่ให้ผู้อื่นเขียนด้วยคำสั่ง setfacl -R -b ";

// A link of the project's own node_modules.
constexpr std::string_view kLinkWord = "ลิงก์ ";
constexpr std::string_view kLeadsTo = " ไปที่ ";
constexpr std::string_view kOthersMayChangeThroughLink = " ผู้ใช้อื่นเปลี่ยนโค้ดที่ลิงก์นี้พาไปได้ทุกเมื่อ";
constexpr std::string_view kInstallOrLinkAgain =
    ": ให้ติดตั้งแพ็กเกจนั้นไว้ในโปรเจกต์ หรือย้ายไปไว้ในโฟลเดอร์ของคุณเองแล้วลิงก์ใหม่";
// What the link leads to holds a place others may change.
constexpr std::string_view kWhichHolds = " ซึ่งมี ";
// The way passes through another user's link, or a link in a folder others may change.
constexpr std::string_view kWhichPassesLink = " ซึ่งผ่านลิงก์ ";

// What the step's environment names.
constexpr std::string_view kPathHolds = "PATH มีโฟลเดอร์ ";
constexpr std::string_view kPointsTo = " ชี้ไปที่ ";
constexpr std::string_view kOthersMayPlacePrograms =
    " ผู้ใช้อื่นวางโปรแกรมที่ขั้นตอนนี้เรียกตามชื่อ (เช่น node, vite) ไว้ในนั้นได้ทุกเมื่อ";
constexpr std::string_view kOthersMayPlaceToolchain =
    " ผู้ใช้อื่นวางหรือเปลี่ยนโปรแกรมและการตั้งค่าที่ cargo และ rustup ใช้ไว้ในนั้นได้ทุกเมื่อ";
constexpr std::string_view kOthersMayPlaceSettings =
    " ผู้ใช้อื่นวางการตั้งค่าที่เครื่องมืออ่านจากโฟลเดอร์ home (เช่น .npmrc, .cargo/config.toml) ไว้ในนั้นได้ทุกเมื่อ";
constexpr std::string_view kTakeOutOfPath = ": ให้เอา ";
constexpr std::string_view kTakeOutOfPathEnd = " ออกจาก PATH แล้วเปิด Kovra ใหม่";
constexpr std::string_view kSetVariable = ": ให้ตั้ง ";
constexpr std::string_view kSetVariableEnd = " ไปที่โฟลเดอร์ของคุณเอง แล้วเปิด Kovra ใหม่";

bool another_owner(const Refusing& found) {
  return found && found->why.who == folders::OpenTo::kAnotherOwner;
}

// What follows a place that is, or lies below, the folder found: where, and why others may change
// it; or which folder's access could not be read. `real` is the place's real path.
std::string place_clause(const fs::path& real, const Refusing& found) {
  if (!found) return sentence({kWhichUnreadable, shown_path(found.error().folder), kUnreadableEnd});
  const std::string why = why_others_may_change_text(found->why);
  if (found->folder == real) return sentence({kWhich, why});
  struct stat st {};
  if (::lstat(found->folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return sentence({kWhichPassesLink, shown_path(found->folder), kThat, why});
  return sentence({kWhichLiesBelow, shown_path(found->folder), kThat, why});
}

std::string_view entry_word(TreeEntryKind kind) {
  return kind == TreeEntryKind::kFolder ? kFolderWord : kind == TreeEntryKind::kLink ? kLinkWord : kFileWord;
}

// How to take the write of others away from the project: a default ACL needs setfacl, a mode or an
// access ACL (whose mask chmod sets) chmod.
std::string close_remedy(const folders::FolderOpenness& why, const fs::path& project) {
  if (why.default_acl) return sentence({kRemoveTheAcl, shown_path(project), kThenAgain});
  return sentence({kCloseTheProject, shown_path(project), kThenAgain});
}

}  // namespace

std::string shown_path(const fs::path& path) { return "\"" + core::utf8_decode_lossy(path.string()) + "\""; }

std::string project_refusal(const fs::path& real_root, const Refusing& found, std::string_view tool) {
  if (!found)
    return sentence(
        {kUnreadable, shown_path(found.error().folder), kUnreadableEnd, kNotStarted, tool, kMoveTheProject});
  const std::string why = why_others_may_change_text(found->why);
  if (found->folder != real_root)
    return sentence({kFolderWord, shown_path(found->folder), kAboveProject, why, kOthersMayPlaceAbove,
                     kNotStarted, tool, kMoveTheProject});
  const std::string root = shown_path(real_root);
  if (another_owner(found))
    return sentence(
        {kProjectFolder, root, " ", why, kOthersMayPlaceInside, kNotStarted, tool, kCopyTheProject});
  return sentence({kProjectFolder, root, " ", why, kOthersMayPlaceInside, kNotStarted, tool,
                   close_remedy(found->why, real_root)});
}

std::string tree_entry_refusal(const Refusing& found, TreeEntryKind kind, bool in_modules,
                               const fs::path& project, std::string_view tool) {
  if (!found)
    return sentence(
        {kUnreadable, shown_path(found.error().folder), kInProject, kUnreadableEnd, kNotStarted, tool});
  const std::string place = shown_path(found->folder);
  const std::string_view what = kind == TreeEntryKind::kFolder ? std::string_view()
                                : kind == TreeEntryKind::kLink ? kTheyChooseWhere
                                                               : kOthersMayChangeFile;
  std::string head =
      sentence({entry_word(kind), place, kInProject, " ", why_others_may_change_text(found->why)});
  if (kind == TreeEntryKind::kFolder) head += sentence({kOthersMayPlaceModules, tool, kUsesInThere});
  head += sentence({what, kNotStarted, tool});
  if (!another_owner(found)) return head + close_remedy(found->why, project);
  if (kind == TreeEntryKind::kLink) return sentence({head, kRemakeTheLink});
  return sentence({head, kOwnerMustChange, place, in_modules ? kOwnerMustChangeEnd : kOwnerMustChangeThen});
}

std::string above_entry_refusal(const Refusing& found, TreeEntryKind kind, std::string_view tool) {
  if (!found)
    return sentence(
        {kUnreadable, shown_path(found.error().folder), kUnreadableEnd, kNotStarted, tool, kMoveTheProject});
  return sentence({entry_word(kind), shown_path(found->folder), kAboveProject,
                   why_others_may_change_text(found->why), kOthersMayPlaceAbove, kNotStarted, tool,
                   kMoveTheProject});
}

std::string link_refusal(const fs::path& link, const fs::path& target, const Refusing& found,
                         std::string_view tool) {
  const std::string head =
      sentence({kLinkWord, shown_path(link), kLeadsTo, shown_path(target), place_clause(target, found)});
  if (!found) return sentence({head, kNotStarted, tool, kInstallOrLinkAgain});
  return sentence({head, kOthersMayChangeThroughLink, kNotStarted, tool, kInstallOrLinkAgain});
}

std::string link_holds_refusal(const fs::path& link, const fs::path& target, const Refusing& found,
                               std::string_view tool) {
  std::string head = sentence({kLinkWord, shown_path(link), kLeadsTo, shown_path(target)});
  if (!found) return sentence({head, place_clause(target, found), kNotStarted, tool, kInstallOrLinkAgain});
  return sentence({head, kWhichHolds, shown_path(found->folder), kThat,
                   why_others_may_change_text(found->why), kOthersMayChangeThroughLink, kNotStarted, tool,
                   kInstallOrLinkAgain});
}

std::string environment_refusal(std::string_view variable, const fs::path& value, const fs::path& real,
                                const Refusing& found, std::string_view tool) {
  const std::string shown = shown_path(value);
  const bool path = variable == "PATH";
  std::string out = path ? sentence({kPathHolds, shown}) : sentence({variable, kPointsTo, shown});
  out += place_clause(real, found);
  if (found) {
    out += path                 ? kOthersMayPlacePrograms
           : variable == "HOME" ? kOthersMayPlaceSettings
                                : kOthersMayPlaceToolchain;
  }
  out += sentence({kNotStarted, tool});
  if (path) return out + sentence({kTakeOutOfPath, shown, kTakeOutOfPathEnd});
  return out + sentence({kSetVariable, variable, kSetVariableEnd});
}

}  // namespace kovra::runtime::process
