#include "runtime/runs/confirmation.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <filesystem>

#include "core/utf8.hpp"
#include "runtime/process/executor.hpp"
#include "runtime/python/python_operations.hpp"

namespace kovra::runtime::runs {
namespace {

// Characters that do not show as themselves: controls, format characters, surrogates, private use,
// unassigned code points and every separator but the plain space.
bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case U'"':
      out += "\\\"";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\0':
      out += "\\0";
      return;
    default:
      break;
  }
  // A combining mark would join the quote or the character before it; it is shown by its number.
  if (!is_printable(c) || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
    out += buffer;
    return;
  }
  core::append_utf8(out, c);
}

std::string quoted(const std::string& argument) {
  const std::string text = core::utf8_decode_lossy(argument);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    // The text is valid UTF-8 after the lossy decoding.
    UChar32 c = 0;
    U8_NEXT_UNSAFE(reinterpret_cast<const std::uint8_t*>(text.data()), i, c);
    append_escaped(out, static_cast<char32_t>(c));
  }
  out += '"';
  return out;
}

std::string command_line(const process::RunCommand& command) {
  std::string line = core::utf8_decode_lossy(command.program) + " ";
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    if (i > 0) line += ' ';
    line += quoted(command.arguments[i]);
  }
  return line;
}

}  // namespace

std::string describe_operation(const process::RunCommand& command) {
  if (auto python = describe_python_operation(command)) return *python;
  const std::string folder = core::utf8_decode_lossy(command.working_dir);
  if (std::filesystem::path(command.program) == std::filesystem::path(process::kStaticSiteProgram)) {
    return "เปิดเว็บ HTML\n" + folder;
  }
  std::string text = folder + "\n\n" + command_line(command);
  for (const process::RunCommand& companion : command.companions) text += "\n" + command_line(companion);
  return text;
}

}  // namespace kovra::runtime::runs
