/*
 * Builds the Thai sentences shown when an argument is refused. The functions decide nothing and
 * keep no state: the caller has already found the reason and picks the function for it, and each
 * returns a new string joined from fixed text and the names given. Names that can come from the
 * arguments or the project's files go through in_quotes, which bounds their length, while tool and
 * manager names are put in as they are.
 */
#include "runtime/kinds/argument_refusals.hpp"

#include <cstddef>

namespace kovra::runtime::argument_refusals {
namespace {

// A string and a string_view cannot be joined with "+" before C++26, so views are copied into
// strings first.
std::string owned(std::string_view view) { return std::string(view); }

}  // namespace

std::string in_quotes(std::string_view name) {
  constexpr std::size_t kMost = 64;
  if (name.size() <= kMost) return "\"" + owned(name) + "\"";
  // name[end] is the first byte left out, and it exists because the name is longer than kMost.
  // While it is a UTF-8 continuation byte the cut would split a character, so it moves back to
  // that character's first byte. A Thai letter takes three bytes: one starting at byte 63 moves
  // the cut from 64 to 63 and is dropped whole.
  std::size_t end = kMost;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return "\"" + owned(name.substr(0, end)) + "…\"";
}

// `tool` is neither quoted nor cut, so pass a tool's own name here and not text from the
// arguments; the same holds for the functions below.
std::string unknown_option(std::string_view option, std::string_view tool) {
  return "ตัวเลือก " + in_quotes(option) + " ของ " + owned(tool) + " ไม่อยู่ในรายการที่รับได้";
}

std::string code_option(std::string_view option, std::string_view tool) {
  return "ตัวเลือก " + in_quotes(option) + " ของ " + owned(tool) + " ส่งโค้ดหรือคำสั่งให้รัน";
}

std::string unknown_command(std::string_view name, std::string_view tool) {
  return "คำสั่ง " + in_quotes(name) + " ของ " + owned(tool) + " ไม่อยู่ในรายการที่รับได้";
}

std::string unknown_program(std::string_view program, std::string_view tool) {
  return "โปรแกรม " + in_quotes(program) + " ที่ " + owned(tool) + " จะรันไม่อยู่ในรายการที่รับได้";
}

std::string unknown_key(std::string_view key, std::string_view where) {
  return "ค่า " + in_quotes(key) + " ของ " + owned(where) + " ไม่อยู่ในรายการที่รับได้";
}

std::string placeholder_value(std::string_view option, std::string_view tool) {
  return "ค่าของตัวเลือก " + in_quotes(option) + " ของ " + owned(tool) + " เป็น $USER_ARGUMENTS";
}

std::string operand_in_options(std::string_view operand) {
  return "ตัวเลือกที่ส่งต่อให้ node มี " + in_quotes(operand) + " ที่ไม่ใช่ตัวเลือก";
}

std::string fetch_option(std::string_view option, std::string_view tool) {
  return "ตัวเลือก " + in_quotes(option) + " ของ " + owned(tool) + " ให้ดึงแพ็กเกจมาติดตั้งแล้วรัน";
}

std::string place_outside(const NamedPlace& place) {
  // An operand has no option to name, so the sentence without one is used.
  if (place.option.empty())
    return "ตำแหน่ง " + in_quotes(place.path) + " ที่ส่งให้ " + place.tool + " อยู่นอกโปรเจกต์";
  return "ตำแหน่ง " + in_quotes(place.path) + " ของตัวเลือก " + in_quotes(place.option) + " ของ " + place.tool +
         " อยู่นอกโปรเจกต์";
}

std::string module_not_held(const NamedModule& module) {
  // An empty option marks a program that a runner starts, which is looked up in node_modules/.bin
  // alone.
  if (module.option.empty()) {
    return "โปรแกรม " + in_quotes(module.name) + " ที่ " + module.tool +
           " จะรันไม่มีใน node_modules/.bin ของโปรเจกต์ (ไม่ดาวน์โหลดมารัน)";
  }
  // The ending follows what was looked for, a program or a package. For "tsx/register" the
  // sentence shows the name as written and then the package "tsx", which is what has to be
  // installed.
  const std::string held =
      module.program ? "node_modules/.bin ของโปรเจกต์ไม่มีโปรแกรม " : "node_modules ของโปรเจกต์ไม่มีแพ็กเกจ ";
  return "โมดูล " + in_quotes(module.name) + " ของตัวเลือก " + in_quotes(module.option) + " ของ " + module.tool +
         " ไม่ใช่ path ในโปรเจกต์ และ " + held + in_quotes(module.package);
}

std::string script_not_read(std::string_view manager, std::string_view script, std::string_view word) {
  return "สคริปต์ " + in_quotes(script) + " ใน package.json ไม่ใช่คำสั่งเดียวของเครื่องมือในรายการ จึงส่ง " +
         in_quotes(word) + " ที่ " + owned(manager) + " ส่งต่อให้สคริปต์นี้ไม่ได้";
}

std::string script_missing(std::string_view manager, std::string_view script, std::string_view word) {
  return "package.json ไม่มีสคริปต์ " + in_quotes(script) + " ที่ " + owned(manager) + " จะส่ง " + in_quotes(word) +
         " ต่อให้";
}

// All four texts are views of the same type, so the compiler cannot notice swapped arguments; the
// order is manager, script, option, word.
std::string script_of_other_packages(std::string_view manager, std::string_view script,
                                     std::string_view option, std::string_view word) {
  return "ตัวเลือก " + in_quotes(option) + " ของ " + owned(manager) + " ให้ส่ง " + in_quotes(word) +
         " ต่อให้สคริปต์ " + in_quotes(script) + " ของแพ็กเกจอื่น ซึ่งอ่านตามกฎของเครื่องมือไม่ได้";
}

std::string program_of_other_packages(std::string_view option, std::string_view tool,
                                      std::string_view program) {
  return "ตัวเลือก " + in_quotes(option) + " ของ " + owned(tool) + " ให้รันโปรแกรม " + in_quotes(program) +
         " ของแพ็กเกจอื่นแทนโปรแกรมใน node_modules/.bin ของโปรเจกต์";
}

std::string manifest_not_read(std::string_view manager) {
  return "อ่าน package.json ไม่ได้ จึงไม่รู้ว่า " + owned(manager) + " จะรันสคริปต์ใด";
}

std::string pnpm_workspace_outside(std::string_view option) {
  return "ตัวเลือก " + in_quotes(option) +
         " ของ pnpm ใช้ workspace ที่ไม่อยู่ในโปรเจกต์ (ไม่มี pnpm-workspace.yaml ในโฟลเดอร์ของโปรเจกต์)";
}

std::string workspace_missing(std::string_view name) {
  return "ไม่พบ workspace " + in_quotes(name) + " ของ yarn ในโปรเจกต์";
}

std::string workspace_pattern_outside(std::string_view pattern) {
  return "workspaces " + in_quotes(pattern) + " ของ yarn อยู่นอกโปรเจกต์หรืออ่านไม่ได้";
}

std::string no_workspaces() { return "package.json ไม่มี workspaces ของ yarn ในโปรเจกต์"; }

}  // namespace kovra::runtime::argument_refusals
