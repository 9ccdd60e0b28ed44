#include "runtime/process/surroundings_words.hpp"

#include <cerrno>
#include <initializer_list>

#include "runtime/kinds/open_folder_words.hpp"

namespace kovra::runtime::process {
namespace {

namespace fs = std::filesystem;

// The project's real path could not be found.
constexpr std::string_view kNoRealPath = "หาตำแหน่งจริงของโปรเจกต์ ";
constexpr std::string_view kNoRealPathEnd = " ไม่ได้ จึงไม่เริ่ม ";

constexpr std::string_view kNotStarted = " จึงไม่เริ่ม ";
constexpr std::string_view kFolderWord = "โฟลเดอร์ ";
constexpr std::string_view kUnreadable = "ตรวจสิทธิ์ของโฟลเดอร์ ";
constexpr std::string_view kUnreadableEnd = " ไม่ได้";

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
constexpr std::string_view kAdminClosesAll = ": ให้ผู้ดูแลเครื่องปิดสิทธิ์เขียนของผู้อื่นด้วยคำสั่ง chmod -R go-w ";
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
// What the link leads to holds an entry others may change: " ซึ่งมีไฟล์ "E" ที่<why>".
constexpr std::string_view kWhichHolds = " ซึ่งมี";
constexpr std::string_view kThat = " ที่";
// Another user's entry there is theirs until the administrator gives it to the user; a copy in the
// project is the user's own.
constexpr std::string_view kOrCopyIn = " เป็นคุณ หรือคัดลอก ";
constexpr std::string_view kOrCopyInMid = " มาไว้ในโปรเจกต์แทนลิงก์ ";

// What the step's environment names.
constexpr std::string_view kPathHolds = "PATH มีโฟลเดอร์ ";
constexpr std::string_view kPointsTo = " ชี้ไปที่ ";
// " ผู้ใช้อื่นวางโปรแกรมที่ขั้นตอนนี้เรียกตามชื่อ (เช่น node, vite) ไว้ในนั้นได้ทุกเมื่อ", the examples
// fitting the tool; where a part of the way could not be examined, others may have done so unseen.
constexpr std::string_view kOthersMayPlacePrograms = " ผู้ใช้อื่นวางโปรแกรมที่ขั้นตอนนี้เรียกตามชื่อ";
constexpr std::string_view kOthersMayHavePlacedPrograms = " ผู้ใช้อื่นอาจวางโปรแกรมที่ขั้นตอนนี้เรียกตามชื่อ";
constexpr std::string_view kForExample = " (เช่น ";
constexpr std::string_view kForExampleEnd = ")";
constexpr std::string_view kInThereAnyTime = " ไว้ในนั้นได้ทุกเมื่อ";
constexpr std::string_view kInThereUnseen = " ไว้ในนั้นโดยไม่มีใครเห็น";
constexpr std::string_view kOthersMayHaveChanged = " ผู้ใช้อื่นอาจเปลี่ยนสิ่งที่อยู่ในนั้นโดยไม่มีใครเห็น";
constexpr std::string_view kOthersMayPlaceToolchain =
    " ผู้ใช้อื่นวางหรือเปลี่ยนโปรแกรมและการตั้งค่าที่ cargo และ rustup ใช้ไว้ในนั้นได้ทุกเมื่อ";
constexpr std::string_view kOthersMayPlaceSettings =
    " ผู้ใช้อื่นวางการตั้งค่าที่เครื่องมืออ่านจากโฟลเดอร์ home (เช่น .npmrc, .cargo/config.toml) ไว้ในนั้นได้ทุกเมื่อ";
constexpr std::string_view kTakeOutOfPath = ": ให้เอา ";
constexpr std::string_view kTakeOutOfPathEnd = " ออกจาก PATH แล้วเปิด Kovra ใหม่";
constexpr std::string_view kSetVariable = ": ให้ตั้ง ";
constexpr std::string_view kSetVariableEnd = " ไปที่โฟลเดอร์ของคุณเอง แล้วเปิด Kovra ใหม่";
// A toolchain home left to its default: "ไม่ได้ตั้ง CARGO_HOME เครื่องมือจึงใช้ "~/.cargo"".
constexpr std::string_view kNotSet = "ไม่ได้ตั้ง ";
constexpr std::string_view kToolsUse = " เครื่องมือจึงใช้ ";
constexpr std::string_view kToOwnFolder = " ไปที่โฟลเดอร์ของคุณเอง";
constexpr std::string_view kOrMakeItYours = " หรือให้ ";
constexpr std::string_view kOrMakeItYoursEnd = " เป็นโฟลเดอร์จริงของคุณเอง (ไม่ใช่ลิงก์ไปที่อื่น)";
constexpr std::string_view kThenRestart = " แล้วเปิด Kovra ใหม่";
// A link entry of a PATH folder.
constexpr std::string_view kWhichHoldsLink = " ซึ่งมีลิงก์ ";
constexpr std::string_view kOthersMayChangeLinkedProgram = " ผู้ใช้อื่นเปลี่ยนโปรแกรมที่ลิงก์นี้พาไปได้ทุกเมื่อ";
constexpr std::string_view kRemoveLinkOrPath = ": ให้ลบลิงก์ ";
constexpr std::string_view kRemoveLinkOrPathMid = " (หรือให้ผู้ดูแลเครื่องลบ) หรือเอา ";
// A file of a PATH folder.
constexpr std::string_view kWhichHoldsFile = " ซึ่งมีไฟล์ ";
constexpr std::string_view kRemoveFileOrPath = ": ให้ลบ ";
// A program of a PATH folder that is the user's own or root's, open by its mode or ACL.
constexpr std::string_view kCloseProgram = ": ให้ปิดสิทธิ์เขียนของผู้อื่นด้วยคำสั่ง chmod go-w ";
constexpr std::string_view kAdminClosesProgram = ": ให้ผู้ดูแลเครื่องปิดสิทธิ์เขียนของผู้อื่นด้วยคำสั่ง chmod go-w ";
constexpr std::string_view kOrTakeOutOfPath = " หรือเอา ";

// The program the step starts.
constexpr std::string_view kProgramWord = "โปรแกรม ";
constexpr std::string_view kThatTheStepStarts = " ที่ขั้นตอนนี้เริ่ม";
constexpr std::string_view kOthersMayChangeProgram = " ผู้ใช้อื่นเปลี่ยนโปรแกรมนี้ได้ทุกเมื่อ";
constexpr std::string_view kInstallInOwnFolder = ": ให้ติดตั้ง ";
constexpr std::string_view kInstallInOwnFolderEnd = " ไว้ในโฟลเดอร์ที่มีแต่คุณและ root เปลี่ยนได้ แล้วเปิด Kovra ใหม่";

// A folder the tools read from on their own, and what they do there, after " ที่" (kThat): a phrase
// that opens with a tool's name keeps a space before it, as the other sentences do.
constexpr std::string_view kToolFolderIs = " เป็นโฟลเดอร์ที่";
constexpr std::string_view kInToolFolder = " ในโฟลเดอร์ที่";
constexpr std::string_view kBelowToolFolder = " อยู่ใต้โฟลเดอร์ ";
constexpr std::string_view kReadsSettingsAbove =
    "เครื่องมืออ่านเองเพราะอยู่เหนือโปรเจกต์ (เช่น .npmrc, package.json, Cargo.toml, rust-toolchain.toml)";
constexpr std::string_view kReadsCargoSettingsAbove =
    " cargo อ่านการตั้งค่าเองเพราะอยู่เหนือโปรเจกต์ (config.toml ตั้งโปรแกรมที่ cargo รันแทน rustc ได้)";
constexpr std::string_view kReadsHomeSettings =
    "เครื่องมืออ่านการตั้งค่าเองจากโฟลเดอร์ home (เช่น .npmrc ตั้ง shell ที่ npm ใช้รันสคริปต์ได้)";
constexpr std::string_view kReadsCargoHome =
    " cargo อ่านการตั้งค่าเองจาก CARGO_HOME (config.toml ตั้งโปรแกรมที่ cargo รันแทน rustc ได้)";
constexpr std::string_view kReadsRustupHome =
    " rustup อ่านการตั้งค่าเองจาก RUSTUP_HOME (settings.toml เลือก toolchain ที่จะรัน)";
constexpr std::string_view kReadsPnpmSettings = " pnpm อ่านการตั้งค่าของผู้ใช้เอง";
constexpr std::string_view kRunsCargoPrograms =
    " cargo หาคำสั่งย่อย (cargo-*) เอง และ rustup วางตัวแทนของ cargo และ rustc ไว้";
constexpr std::string_view kRunsToolchain = " rustc และ cargo ของ toolchain ที่ติดตั้งไว้รันและโหลดเอง";
constexpr std::string_view kLoadsNodeModules = " node โหลดโมดูลเองเมื่อหาในโปรเจกต์ไม่พบ";
constexpr std::string_view kImportsUserSite = " python3 นำเข้าโมดูลและรันไฟล์ .pth เองเมื่อ Run โปรเจกต์ Python";
constexpr std::string_view kKeepsStepTemp =
    "เครื่องมือของขั้นตอนเก็บไฟล์ชั่วคราวและ cache ไว้เอง (TMPDIR เช่น โค้ดที่ jest แปลงไว้)";
constexpr std::string_view kReadsGitSettings =
    " git อ่านการตั้งค่าของผู้ใช้เอง (config ตั้งโปรแกรมที่ git รันได้ เช่น core.fsmonitor)";
constexpr std::string_view kReadsNpmGlobalSettings =
    " npm อ่านการตั้งค่าส่วนกลางเอง (npmrc ตั้ง shell ที่ npm ใช้รันสคริปต์ได้)";
constexpr std::string_view kReadsGitSystemSettings =
    " git ที่ติดตั้งไว้ใน prefix นี้อ่านการตั้งค่าของระบบเอง (gitconfig ตั้งโปรแกรมที่ git รันได้)";
constexpr std::string_view kOthersMayPlaceThere = " ผู้ใช้อื่นวางหรือเปลี่ยนไฟล์ในนั้นได้ทุกเมื่อ";
constexpr std::string_view kOthersMayChangeWhatToolsDo = " ผู้ใช้อื่นเปลี่ยนสิ่งที่เครื่องมือทำได้ทุกเมื่อ";
// Its remedies, by what grants the write and whose the part is.
constexpr std::string_view kAdminRemoves = ": ให้ผู้ดูแลเครื่องลบ ";
constexpr std::string_view kAdminRemovesEnd = " หรือเปลี่ยนเจ้าของเป็นคุณ แล้วสั่งอีกครั้ง";
constexpr std::string_view kCloseIt = ": ให้ปิดสิทธิ์เขียนของผู้อื่นด้วยคำสั่ง chmod go-w ";
constexpr std::string_view kAdminClosesIt = ": ให้ผู้ดูแลเครื่องปิดสิทธิ์เขียนของผู้อื่นด้วยคำสั่ง chmod go-w ";
constexpr std::string_view kRemoveItsAcl = ": ให้ลบ ACL ที่ให้ผู้อื่นเขียนด้วยคำสั่ง setfacl -b ";
constexpr std::string_view kRemoveLink = ": ให้ลบลิงก์ ";
constexpr std::string_view kRemoveLinkEnd = " (วางไฟล์ของคุณเองไว้แทนถ้ายังต้องใช้) แล้วสั่งอีกครั้ง";

// A part of a walked tree that could not be examined, by why; the walk stops at it rather than pass
// it over, as the tools may reach what lies there.
constexpr std::string_view kCannotList =
    " เปิดดูรายการข้างในไม่ได้ (ไม่มีสิทธิ์อ่านหรือเข้าไป)"
    " แต่เครื่องมือยังอาจเข้าถึงไฟล์ในนั้นได้ตามชื่อ ซึ่งการตรวจมองไม่เห็นว่าใครเปลี่ยนได้";
constexpr std::string_view kCannotReadStatus = " อ่านสถานะไม่ได้ (ไม่มีสิทธิ์เข้าไปดู) การตรวจจึงบอกไม่ได้ว่าใครเปลี่ยนได้";
constexpr std::string_view kExamine = "ตรวจ ";
constexpr std::string_view kTooManyEntries =
    " ไม่ครบ เพราะสิ่งที่ต้องตรวจ (โปรเจกต์และสิ่งที่ลิงก์ในนั้นพาไป) มีไฟล์และโฟลเดอร์เกินกว่าที่ตรวจได้ในครั้งเดียว"
    " ผู้ใช้อื่นอาจเปลี่ยนส่วนที่ไม่ได้ตรวจโดยไม่มีใครเห็น";
constexpr std::string_view kNoDescriptors = " ไม่ได้ เพราะระบบไม่มี file descriptor เหลือให้เปิด";
constexpr std::string_view kLinkChainTooLong = " ต่อกันเกิน 40 ชั้นหรือวนกัน การตรวจจึงบอกไม่ได้ว่าพาไปที่ใด";
constexpr std::string_view kUnreadableOf = "ตรวจสิทธิ์ของ";
constexpr std::string_view kReasonOpen = " (";
constexpr std::string_view kReasonClose = ")";
// " ในโฟลเดอร์ "T" ที่ลิงก์ "L" พาไป": where an entry of a linked folder lies.
constexpr std::string_view kInLinkedFolder = " ในโฟลเดอร์ ";
constexpr std::string_view kThatLink = " ที่ลิงก์ ";
constexpr std::string_view kLeadsThere = " พาไป";
// Their remedies.
constexpr std::string_view kLetYourselfIn = ": ให้เพิ่มสิทธิ์อ่านและเข้าไปให้คุณด้วยคำสั่ง chmod u+rx ";
constexpr std::string_view kLetYourselfInEnd = " (หรือให้ผู้ดูแลเครื่องทำ หากไม่ใช่ของคุณ)";
constexpr std::string_view kOrMoveOut = " หรือย้าย ";
constexpr std::string_view kOrMoveOutEnd = " ออกจากโปรเจกต์";
constexpr std::string_view kFreeDescriptors =
    ": ให้ปิดโปรแกรมที่ไม่ใช้ หรือเพิ่มขีดจำกัดจำนวนไฟล์ที่เปิดได้ (ulimit -n) แล้วสั่งอีกครั้ง";
constexpr std::string_view kFewerEntries =
    ": ให้ลบสิ่งที่เครื่องมือไม่ใช้ออก (เช่น ผลลัพธ์การ build เก่า หรือ node_modules ที่ไม่ใช้แล้ว)"
    " หรือเปิดโฟลเดอร์ย่อยเป็นโปรเจกต์ แล้วสั่งอีกครั้ง";
constexpr std::string_view kShortenChain = " หรือให้ลิงก์ไปที่ปลายทางโดยตรง แล้วสั่งอีกครั้ง";

// A place deeper than any path a program can use names.
constexpr std::string_view kMoveOutTooDeep =
    ": ทางไปถึงที่นั่นยาวเกินกว่าที่คำสั่งใดจะใช้ได้ (เกิน PATH_MAX) และไม่มีลิงก์ที่พาไปได้สั้นกว่า ให้ย้าย ";
constexpr std::string_view kMoveOutTooDeepEnd = " ไปไว้ที่อื่นหรือลบทิ้ง (mv และ rm -rf ทำได้ทุกความลึก) แล้วสั่งอีกครั้ง";
// Named by the way the tools reach it from the project folder, through the project's links.
constexpr std::string_view kFromProject = " (ทางที่ไม่ขึ้นต้นด้วย / นับจากโฟลเดอร์โปรเจกต์ ";
constexpr std::string_view kFromProjectEnd =
    " ผ่านลิงก์ในโปรเจกต์ เพราะตำแหน่งจริงยาวเกินกว่าที่คำสั่งจะใช้ได้: ให้ cd ไปที่โฟลเดอร์นั้นก่อนสั่ง)";

// Where a folder the environment names really lies, when a link on its way (or the folder itself)
// leads elsewhere: " (ตำแหน่งจริง "R")"; else nothing.
constexpr std::string_view kRealLocation = " (ตำแหน่งจริง ";
constexpr std::string_view kRealLocationEnd = ")";
std::string real_location(const fs::path& written, const fs::path& real) {
  const auto normal = [](const fs::path& path) {
    fs::path out = path.lexically_normal();
    return out.has_filename() || out == out.root_path() ? out : out.parent_path();
  };
  if (normal(written) == normal(real)) return {};
  return sentence({kRealLocation, shown_path(real), kRealLocationEnd});
}

// What others could place where a folder of the environment lies, by the variable that names it.
std::string others_may_place(std::string_view variable, bool examined, std::string_view examples) {
  if (variable != "PATH") {
    if (!examined) return std::string(kOthersMayHaveChanged);
    return std::string(variable == "HOME" ? kOthersMayPlaceSettings : kOthersMayPlaceToolchain);
  }
  std::string out(examined ? kOthersMayPlacePrograms : kOthersMayHavePlacedPrograms);
  if (!examples.empty()) out += sentence({kForExample, examples, kForExampleEnd});
  return out + std::string(examined ? kInThereAnyTime : kInThereUnseen);
}

std::string_view entry_word(TreeEntryKind kind) {
  return kind == TreeEntryKind::kFolder ? kFolderWord : kind == TreeEntryKind::kLink ? kLinkWord : kFileWord;
}

// What the tools do with a place they read on their own.
std::string_view reading_text(ToolReading reading) {
  switch (reading) {
    case ToolReading::kNone:
      break;
    case ToolReading::kSettingsAbove:
      return kReadsSettingsAbove;
    case ToolReading::kCargoSettingsAbove:
      return kReadsCargoSettingsAbove;
    case ToolReading::kHomeSettings:
      return kReadsHomeSettings;
    case ToolReading::kCargoHomeSettings:
      return kReadsCargoHome;
    case ToolReading::kRustupHomeSettings:
      return kReadsRustupHome;
    case ToolReading::kPnpmSettings:
      return kReadsPnpmSettings;
    case ToolReading::kCargoPrograms:
      return kRunsCargoPrograms;
    case ToolReading::kToolchain:
      return kRunsToolchain;
    case ToolReading::kNodeModules:
      return kLoadsNodeModules;
    case ToolReading::kPythonUserSite:
      return kImportsUserSite;
    case ToolReading::kStepTemp:
      return kKeepsStepTemp;
    case ToolReading::kGitSettings:
      return kReadsGitSettings;
    case ToolReading::kNpmGlobalSettings:
      return kReadsNpmGlobalSettings;
    case ToolReading::kGitSystemSettings:
      return kReadsGitSystemSettings;
  }
  return {};
}

// The programs a step of `tool` (of the family `family`) calls by name, as examples for a refusal
// of a folder of PATH; empty when none is known.
std::string_view programs_called_by_name(std::string_view tool, ToolFamily family) {
  const auto one_of = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
      if (tool == name) return true;
    return false;
  };
  if (family == ToolFamily::kCargo || one_of({"cargo", "rustc", "rustup", "trunk"}))
    return "cargo, rustc, cc";
  if (family == ToolFamily::kNode || one_of({"npm", "npx", "pnpm", "yarn", "node", "vite", "vitest", "tsc"}))
    return "node, vite";
  if (one_of({"g++", "clang++", "gcc", "c++"})) return "g++, as, ld";
  if (one_of({"javac", "java"})) return "javac, java";
  if (one_of({"python3", "python"})) return "python3, pip";
  return {};
}

// What to do, as the end of the sentence (": ..."); nothing for kNone.
std::string remedy_text(const SurroundingsFinding& finding, std::string_view tool) {
  const std::string mend = shown_path(finding.mend);
  switch (finding.remedy) {
    case Remedy::kNone:
      return {};
    case Remedy::kMoveProject:
      return std::string(kMoveTheProject);
    case Remedy::kCopyProject:
      return std::string(kCopyTheProject);
    case Remedy::kCloseAll:
      return sentence({kCloseTheProject, mend, kThenAgain});
    case Remedy::kAdminCloseAll:
      return sentence({kAdminClosesAll, mend, kThenAgain});
    case Remedy::kRemoveAllAcls:
      return sentence({kRemoveTheAcl, mend, kThenAgain});
    case Remedy::kChangeOwner:
      return sentence({kOwnerMustChange, mend, kOwnerMustChangeThen});
    case Remedy::kChangeOwnerOrReinstall:
      return sentence({kOwnerMustChange, mend, kOwnerMustChangeEnd});
    case Remedy::kChangeOwnerOrCopyIn:
      return sentence({kOwnerMustChange, mend, kOrCopyIn, shown_path(finding.target), kOrCopyInMid,
                       shown_path(finding.place), kThenAgain});
    case Remedy::kRemakeLink:
      return std::string(kRemakeTheLink);
    case Remedy::kInstallOrLinkAgain:
      return std::string(kInstallOrLinkAgain);
    case Remedy::kTakeOutOfPath:
      return sentence({kTakeOutOfPath, shown_path(finding.place), kTakeOutOfPathEnd});
    case Remedy::kRemoveLinkOrPath:
      return sentence({kRemoveLinkOrPath, shown_path(finding.entry), kRemoveLinkOrPathMid,
                       shown_path(finding.place), kTakeOutOfPathEnd});
    case Remedy::kRemoveFileOrPath:
      return sentence({kRemoveFileOrPath, shown_path(finding.entry), kRemoveLinkOrPathMid,
                       shown_path(finding.place), kTakeOutOfPathEnd});
    case Remedy::kCloseProgramOrPath:
    case Remedy::kAdminCloseProgramOrPath:
      return sentence({finding.remedy == Remedy::kCloseProgramOrPath ? kCloseProgram : kAdminClosesProgram,
                       shown_path(finding.entry), kOrTakeOutOfPath, shown_path(finding.place),
                       kTakeOutOfPathEnd});
    case Remedy::kSetVariable:
      return sentence({kSetVariable, finding.variable, kSetVariableEnd});
    case Remedy::kSetVariableOrOwnFolder:
      return sentence({kSetVariable, finding.variable, kToOwnFolder, kOrMakeItYours,
                       shown_path(finding.place), kOrMakeItYoursEnd, kThenRestart});
    case Remedy::kInstallProgram:
      return sentence({kInstallInOwnFolder, tool, kInstallInOwnFolderEnd});
    case Remedy::kRemoveOrOwnIt:
      return sentence({kAdminRemoves, mend, kAdminRemovesEnd});
    case Remedy::kCloseIt:
      return sentence({kCloseIt, mend, kThenAgain});
    case Remedy::kAdminCloseIt:
      return sentence({kAdminClosesIt, mend, kThenAgain});
    case Remedy::kRemoveItsAcl:
      return sentence({kRemoveItsAcl, mend, kThenAgain});
    case Remedy::kReplaceLink:
      return sentence({kRemoveLink, mend, kRemoveLinkEnd});
    case Remedy::kLetYourselfIn:
      return sentence({kLetYourselfIn, mend, kLetYourselfInEnd, kThenAgain});
    case Remedy::kLetYourselfInOrMoveOut:
      return sentence({kLetYourselfIn, mend, kLetYourselfInEnd, kOrMoveOut, mend, kOrMoveOutEnd, kThenAgain});
    case Remedy::kFreeDescriptors:
      return std::string(kFreeDescriptors);
    case Remedy::kFewerEntries:
      return std::string(kFewerEntries);
    case Remedy::kShortenLinkChain:
      return sentence({kRemoveLink, mend, kShortenChain});
    case Remedy::kMoveOutTooDeep:
      return sentence({kMoveOutTooDeep, mend, kMoveOutTooDeepEnd});
  }
  return {};
}

// Where an entry of a walked tree lies, after its name: in the project, above it, in the folder a
// link leads to, or below a folder the tools read from.
std::string where_entry_lies(const SurroundingsFinding& finding) {
  switch (finding.at) {
    case FoundAt::kTreeEntry:
      return std::string(kInProject);
    case FoundAt::kModulesAboveEntry:
      return std::string(kAboveProject);
    case FoundAt::kLinkedFolderEntry:
      return sentence(
          {kInLinkedFolder, shown_path(finding.target), kThatLink, shown_path(finding.place), kLeadsThere});
    case FoundAt::kToolTreeEntry:
      return sentence({kBelowToolFolder, shown_path(finding.place), kThat, reading_text(finding.reading)});
    default:
      return {};
  }
}

// An entry of a walked tree that could not be examined (`found` holds it and errno), by why.
std::string unexamined_entry_text(const SurroundingsFinding& finding,
                                  const platform::folders::FolderLookFailure& failure,
                                  std::string_view tool) {
  const std::string name = shown_path(failure.folder);
  const std::string where = where_entry_lies(finding);
  switch (failure.error) {
    case EACCES:
    case EPERM:
      if (finding.entry_kind == TreeEntryKind::kFolder)
        return sentence({kFolderWord, name, where, kCannotList, kNotStarted, tool});
      return sentence({entry_word(finding.entry_kind), name, where, kCannotReadStatus, kNotStarted, tool});
    case E2BIG:
      return sentence({kExamine, name, where, kTooManyEntries, kNotStarted, tool});
    case EMFILE:
    case ENFILE:
      return sentence({kExamine, name, where, kNoDescriptors, kNotStarted, tool});
    case ELOOP:
      return sentence({kLinkWord, name, where, kLinkChainTooLong, kNotStarted, tool});
    default:
      return sentence({kUnreadableOf, entry_word(finding.entry_kind), name, where, kUnreadableEnd,
                       kReasonOpen, unexamined_reason(failure.error), kReasonClose, kNotStarted, tool});
  }
}

std::string project_folder_text(const SurroundingsFinding& finding, std::string_view tool) {
  const Refusing& found = finding.found;
  if (!found)
    return sentence({kUnreadable, shown_path(found.error().folder), kUnreadableEnd, kNotStarted, tool});
  if (finding.at == FoundAt::kFolderAbove)
    return sentence({kFolderWord, shown_path(found->folder), kAboveProject,
                     why_others_may_change_text(found->why), kOthersMayPlaceAbove, kNotStarted, tool});
  return sentence({kProjectFolder, shown_path(finding.place), " ", why_others_may_change_text(found->why),
                   kOthersMayPlaceInside, kNotStarted, tool});
}

// An entry of a walked tree that others may change: of the project, of a node_modules above it, of a
// folder a link leads to, or below a folder the tools read from.
std::string tree_entry_text(const SurroundingsFinding& finding, std::string_view tool) {
  const Refusing& found = finding.found;
  if (!found) return unexamined_entry_text(finding, found.error(), tool);
  const TreeEntryKind kind = finding.entry_kind;
  const std::string why = why_others_may_change_text(found->why);
  switch (finding.at) {
    case FoundAt::kTreeEntry: {
      std::string out = sentence({entry_word(kind), shown_path(finding.place), kInProject, " ", why});
      if (kind == TreeEntryKind::kFolder) out += sentence({kOthersMayPlaceModules, tool, kUsesInThere});
      const std::string_view what = kind == TreeEntryKind::kFolder ? std::string_view()
                                    : kind == TreeEntryKind::kLink ? kTheyChooseWhere
                                                                   : kOthersMayChangeFile;
      return out + sentence({what, kNotStarted, tool});
    }
    case FoundAt::kModulesAboveEntry:
      return sentence({entry_word(kind), shown_path(finding.place), kAboveProject, why, kOthersMayPlaceAbove,
                       kNotStarted, tool});
    case FoundAt::kLinkedFolderEntry:
      return sentence({kLinkWord, shown_path(finding.place), kLeadsTo, shown_path(finding.target),
                       kWhichHolds, entry_word(kind), shown_path(found->folder), kThat, why,
                       kOthersMayChangeThroughLink, kNotStarted, tool});
    default:
      return sentence({entry_word(kind), shown_path(found->folder), " ", why, where_entry_lies(finding),
                       kOthersMayChangeWhatToolsDo, kNotStarted, tool});
  }
}

// A folder of the environment (PATH's, a variable's, a toolchain home left to its default).
std::string environment_text(const SurroundingsFinding& finding, std::string_view tool, ToolFamily family) {
  const Refusing& found = finding.found;
  if (finding.at == FoundAt::kDefaultHome)
    return sentence({kNotSet, finding.variable, kToolsUse, shown_path(finding.place),
                     real_location(finding.place, finding.target), place_clause(finding.target, found),
                     others_may_place(finding.variable, found.has_value(), {}), kNotStarted, tool});
  const bool path = finding.at == FoundAt::kPathFolder;
  const std::string_view variable = path ? std::string_view("PATH") : std::string_view(finding.variable);
  std::string out = path ? sentence({kPathHolds, shown_path(finding.place)})
                         : sentence({variable, kPointsTo, shown_path(finding.place)});
  out += real_location(finding.place, finding.target);
  out += place_clause(finding.target, found);
  out += others_may_place(variable, found.has_value(), path ? programs_called_by_name(tool, family) : "");
  return out + sentence({kNotStarted, tool});
}

// A folder the tools read from on their own, or a file or link directly in it.
std::string tool_place_text(const SurroundingsFinding& finding, std::string_view tool) {
  const Refusing& found = finding.found;
  const std::string_view reading = reading_text(finding.reading);
  if (finding.at == FoundAt::kToolFolder)
    return sentence({kFolderWord, shown_path(finding.place), real_location(finding.place, finding.target),
                     place_clause(finding.target, found), kToolFolderIs, reading,
                     found ? kOthersMayPlaceThere : kOthersMayHaveChanged, kNotStarted, tool});
  const bool link = finding.target != finding.entry;
  return sentence({link ? kLinkWord : kFileWord, shown_path(finding.entry),
                   link ? sentence({kLeadsTo, shown_path(finding.target)}) : std::string(),
                   place_clause(finding.target, found), kInToolFolder, reading,
                   found ? kOthersMayChangeWhatToolsDo : std::string_view(), kNotStarted, tool});
}

// What the sentence says before the remedy, by where the finding was made.
std::string finding_text(const SurroundingsFinding& finding, std::string_view tool, ToolFamily family) {
  const Refusing& found = finding.found;
  switch (finding.at) {
    case FoundAt::kNoRealPath:
      return sentence({kNoRealPath, shown_path(finding.place), kNoRealPathEnd, tool});
    case FoundAt::kProjectFolder:
    case FoundAt::kFolderAbove:
      return project_folder_text(finding, tool);
    case FoundAt::kTreeEntry:
    case FoundAt::kModulesAboveEntry:
    case FoundAt::kToolTreeEntry:
      return tree_entry_text(finding, tool);
    case FoundAt::kLinkedFolderEntry:
      if (!found && found.error().folder == finding.target)
        return sentence({kLinkWord, shown_path(finding.place), kLeadsTo, shown_path(finding.target),
                         place_clause(finding.target, found), kNotStarted, tool});
      return tree_entry_text(finding, tool);
    case FoundAt::kLink:
      return sentence({kLinkWord, shown_path(finding.place), kLeadsTo, shown_path(finding.target),
                       place_clause(finding.target, found), found ? kOthersMayChangeThroughLink : "",
                       kNotStarted, tool});
    case FoundAt::kPathFolder:
    case FoundAt::kVariableFolder:
    case FoundAt::kDefaultHome:
      return environment_text(finding, tool, family);
    case FoundAt::kPathLink:
      return sentence({kPathHolds, shown_path(finding.place), kWhichHoldsLink, shown_path(finding.entry),
                       kLeadsTo, shown_path(finding.target), place_clause(finding.target, found),
                       kOthersMayChangeLinkedProgram, kNotStarted, tool});
    case FoundAt::kPathFile:
      return sentence({kPathHolds, shown_path(finding.place), kWhichHoldsFile, shown_path(finding.entry),
                       place_clause(finding.entry, found),
                       found ? kOthersMayChangeProgram : std::string_view(), kNotStarted, tool});
    case FoundAt::kProgram:
      return sentence(
          {kProgramWord, shown_path(finding.place), kThatTheStepStarts,
           finding.place == finding.target ? std::string() : sentence({kLeadsTo, shown_path(finding.target)}),
           place_clause(finding.target, found), found ? kOthersMayChangeProgram : std::string_view(),
           kNotStarted, tool});
    case FoundAt::kToolFolder:
    case FoundAt::kToolFile:
      return tool_place_text(finding, tool);
  }
  return {};
}

}  // namespace

std::string refusal_text(const SurroundingsFinding& finding, std::string_view tool, ToolFamily family) {
  std::string out = finding_text(finding, tool, family) + remedy_text(finding, tool);
  if (!finding.from.empty()) out += sentence({kFromProject, shown_path(finding.from), kFromProjectEnd});
  return out;
}

}  // namespace kovra::runtime::process
