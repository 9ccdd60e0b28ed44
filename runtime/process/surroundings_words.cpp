#include "runtime/process/surroundings_words.hpp"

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
constexpr std::string_view kThat = " ที่";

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
// The program the step starts.
constexpr std::string_view kProgramWord = "โปรแกรม ";
constexpr std::string_view kThatTheStepStarts = " ที่ขั้นตอนนี้เริ่ม";
constexpr std::string_view kOthersMayChangeProgram = " ผู้ใช้อื่นเปลี่ยนโปรแกรมนี้ได้ทุกเมื่อ";
constexpr std::string_view kInstallInOwnFolder = ": ให้ติดตั้ง ";
constexpr std::string_view kInstallInOwnFolderEnd = " ไว้ในโฟลเดอร์ที่มีแต่คุณและ root เปลี่ยนได้ แล้วเปิด Kovra ใหม่";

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
  switch (finding.remedy) {
    case Remedy::kNone:
      return {};
    case Remedy::kMoveProject:
      return std::string(kMoveTheProject);
    case Remedy::kCopyProject:
      return std::string(kCopyTheProject);
    case Remedy::kCloseProject:
      return sentence({kCloseTheProject, shown_path(finding.project), kThenAgain});
    case Remedy::kRemoveProjectAcl:
      return sentence({kRemoveTheAcl, shown_path(finding.project), kThenAgain});
    case Remedy::kChangeOwner:
      return sentence({kOwnerMustChange, shown_path(finding.place), kOwnerMustChangeThen});
    case Remedy::kChangeOwnerOrReinstall:
      return sentence({kOwnerMustChange, shown_path(finding.place), kOwnerMustChangeEnd});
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
    case Remedy::kSetVariable:
      return sentence({kSetVariable, finding.variable, kSetVariableEnd});
    case Remedy::kSetVariableOrOwnFolder:
      return sentence({kSetVariable, finding.variable, kToOwnFolder, kOrMakeItYours,
                       shown_path(finding.place), kOrMakeItYoursEnd, kThenRestart});
    case Remedy::kInstallProgram:
      return sentence({kInstallInOwnFolder, tool, kInstallInOwnFolderEnd});
  }
  return {};
}

// What the sentence says before the remedy, by where the finding was made.
std::string finding_text(const SurroundingsFinding& finding, std::string_view tool, ToolFamily family) {
  const Refusing& found = finding.found;
  switch (finding.at) {
    case FoundAt::kNoRealPath:
      return sentence({kNoRealPath, shown_path(finding.place), kNoRealPathEnd, tool});
    case FoundAt::kProjectFolder:
    case FoundAt::kFolderAbove:
      if (!found)
        return sentence({kUnreadable, shown_path(found.error().folder), kUnreadableEnd, kNotStarted, tool});
      if (finding.at == FoundAt::kFolderAbove)
        return sentence({kFolderWord, shown_path(found->folder), kAboveProject,
                         why_others_may_change_text(found->why), kOthersMayPlaceAbove, kNotStarted, tool});
      return sentence({kProjectFolder, shown_path(finding.place), " ", why_others_may_change_text(found->why),
                       kOthersMayPlaceInside, kNotStarted, tool});
    case FoundAt::kTreeEntry: {
      if (!found)
        return sentence(
            {kUnreadable, shown_path(found.error().folder), kInProject, kUnreadableEnd, kNotStarted, tool});
      const TreeEntryKind kind = finding.entry_kind;
      std::string out = sentence({entry_word(kind), shown_path(finding.place), kInProject, " ",
                                  why_others_may_change_text(found->why)});
      if (kind == TreeEntryKind::kFolder) out += sentence({kOthersMayPlaceModules, tool, kUsesInThere});
      const std::string_view what = kind == TreeEntryKind::kFolder ? std::string_view()
                                    : kind == TreeEntryKind::kLink ? kTheyChooseWhere
                                                                   : kOthersMayChangeFile;
      return out + sentence({what, kNotStarted, tool});
    }
    case FoundAt::kModulesAboveEntry:
      if (!found)
        return sentence({kUnreadable, shown_path(found.error().folder), kUnreadableEnd, kNotStarted, tool});
      return sentence({entry_word(finding.entry_kind), shown_path(finding.place), kAboveProject,
                       why_others_may_change_text(found->why), kOthersMayPlaceAbove, kNotStarted, tool});
    case FoundAt::kLink:
      return sentence({kLinkWord, shown_path(finding.place), kLeadsTo, shown_path(finding.target),
                       place_clause(finding.target, found), found ? kOthersMayChangeThroughLink : "",
                       kNotStarted, tool});
    case FoundAt::kLinkedFolderEntry: {
      const std::string head =
          sentence({kLinkWord, shown_path(finding.place), kLeadsTo, shown_path(finding.target)});
      if (!found) return sentence({head, place_clause(finding.target, found), kNotStarted, tool});
      return sentence({head, kWhichHolds, shown_path(found->folder), kThat,
                       why_others_may_change_text(found->why), kOthersMayChangeThroughLink, kNotStarted,
                       tool});
    }
    case FoundAt::kPathFolder:
    case FoundAt::kVariableFolder: {
      const bool path = finding.at == FoundAt::kPathFolder;
      const std::string_view variable = path ? std::string_view("PATH") : std::string_view(finding.variable);
      std::string out = path ? sentence({kPathHolds, shown_path(finding.place)})
                             : sentence({variable, kPointsTo, shown_path(finding.place)});
      out += real_location(finding.place, finding.target);
      out += place_clause(finding.target, found);
      out += others_may_place(variable, found.has_value(), path ? programs_called_by_name(tool, family) : "");
      return out + sentence({kNotStarted, tool});
    }
    case FoundAt::kDefaultHome:
      return sentence({kNotSet, finding.variable, kToolsUse, shown_path(finding.place),
                       real_location(finding.place, finding.target), place_clause(finding.target, found),
                       others_may_place(finding.variable, found.has_value(), {}), kNotStarted, tool});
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
  }
  return {};
}

}  // namespace

std::string refusal_text(const SurroundingsFinding& finding, std::string_view tool, ToolFamily family) {
  return finding_text(finding, tool, family) + remedy_text(finding, tool);
}

}  // namespace kovra::runtime::process
