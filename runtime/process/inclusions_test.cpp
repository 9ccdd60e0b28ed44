#include "runtime/process/inclusions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::runtime {
namespace {

using namespace std::string_literals;

// A text and what is kept of it.
struct Case {
  std::string text;
  std::string kept;
};

void expect_kept(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(without_inclusions(c.text), c.kept) << c.text;
}

TEST(Inclusions, EveryLineThatReadsAnotherFileIsLeftOut) {
  expect_kept({
      {"#include <cstdio>\nint a;\n", "\nint a;\n"},
      {"  #  include \"local.h\" \\\n  continued\nint b;", "\n\nint b;"},
      {"%:include <digraph.h>\r\nint c;\r\n", "\r\nint c;\r\n"},
      {"#include_next <next.h>\n#import <objc.h>\n#embed \"data.bin\"\n", "\n\n\n"},
      {"#define include 1\n// #include <no.h>\nint include_me;\n",
       "#define include 1\n// #include <no.h>\nint include_me;\n"},
      {"#includes\n", "#includes\n"},
  });
}

// The directive as the preprocessor reads it: after line splicing (blanks may stand between the
// backslash and the line break) and with each comment a blank, a comment that spans lines included,
// before the "#" or inside the directive.
TEST(Inclusions, DirectivesAreFoundAfterSplicingAndComments) {
  expect_kept({
      {"#/**/include \"/etc/hostname\"\nint a;\n", "\nint a;\n"},
      {"#inc\\\nlude \"/etc/hostname\"\nint a;\n", "\n\nint a;\n"},
      {"#inc\\  \r\nlude \"/etc/hostname\"\nint a;\n", "\r\n\nint a;\n"},
      {"/* a note\n */ #include \"/etc/hostname\"\nint a;\n", "/* a note\n */\nint a;\n"},
      {"# /* a\n */ include \"/etc/hostname\"\nint a;\n", "\n\nint a;\n"},
      {"#include \"/etc/hostname\" /* starts\nint hidden;\n*/ int tail;\nint a;\n", "\n\n\nint a;\n"},
      {"#include </*>\nint a; /* */\n", "\nint a; /* */\n"},
      {"int x;\r#include \"/etc/hostname\"\rint a;\r", "int x;\r\rint a;\r"},
      {"#\\u0069nclude \"/etc/hostname\"\nint a;\n", "\nint a;\n"},
      {"#pragma GCC dependency \"/etc/hostname\"\n#pragma once\n", "\n#pragma once\n"},
      {"#pragma GCC /**/ dependency <x>\n#pragma GCC poison y\n", "\n#pragma GCC poison y\n"},
  });
}

// A byte order mark at the start of the text and a NUL anywhere on the line are passed over as
// the compilers pass over them: the directive after them still opens its file. A mark further on is
// a stray character that keeps its line from being a directive, and a NUL inside a name splits it.
TEST(Inclusions, AByteOrderMarkAndNulsAreReadAsTheCompilersReadThem) {
  expect_kept({
      {"\xEF\xBB\xBF#include \"/etc/hostname\"\nint a;\n", "\xEF\xBB\xBF\nint a;\n"},
      {"\xEF\xBB\xBF  %:include <x>\r\nint a;\n", "\xEF\xBB\xBF\r\nint a;\n"},
      {"\0#include \"/etc/hostname\"\nint a;\n"s, "\nint a;\n"},
      {"#\0include \"/etc/hostname\"\nint a;\n"s, "\nint a;\n"},
      {"#pragma\0GCC dependency \"/etc/hostname\"\n#pragma once\n"s, "\n#pragma once\n"},
      {"#pragma GCC\0dependency \"/etc/hostname\"\n"s, "\n"},
      {"#inc\\\0\nlude \"/etc/hostname\"\nint a;\n"s, "\n\nint a;\n"},
      {"int a;\n\xEF\xBB\xBF#include \"x\"\n", "int a;\n\xEF\xBB\xBF#include \"x\"\n"},
      {"#inc\0lude \"x\"\n"s, "#inc\0lude \"x\"\n"s},
  });
}

// A literal is no comment and no line start, and a comment no directive; what lies inside either is
// kept, except lines that would open a file if a compiler read code there, which lose their text up
// to the end of the comment or string and nothing after it.
TEST(Inclusions, LiteralsAndCommentsAreReadAsTheCompilerReadsThem) {
  expect_kept({
      {"auto s = \"/*\";\n#include \"x\"\nint a; // */\n", "auto s = \"/*\";\n\nint a; // */\n"},
      {"char c = '\"'; int n = 1'000'000; char d = '/'; /* x */\n#include \"x\"\n",
       "char c = '\"'; int n = 1'000'000; char d = '/'; /* x */\n\n"},
      {"auto r = R\"a(/*)\")a\";\n#include \"x\"\n", "auto r = R\"a(/*)\")a\";\n\n"},
      {"// note \\\n#include \"x\"\nint a;\n", "// note \\\n#include \"x\"\nint a;\n"},
      {"int x; /* a\n */ #include \"x\"\n", "int x; /* a\n */ #include \"x\"\n"},
      {"auto s = R\"(\n#define KEPT 1\n)\";\n", "auto s = R\"(\n#define KEPT 1\n)\";\n"},
      {"auto s = R\"(\n#include \"x\"\n)\";\nint a;\n", "auto s = R\"(\n\n)\";\nint a;\n"},
      {"/*\n#include \"old.h\" */\nint main() {}\n", "/*\n*/\nint main() {}\n"},
      {"auto s = R\"(\n#include \"x\"\n", "auto s = R\"(\n\n"},
      {"auto s = R\"no good(\n#include \"x\"\n", "auto s = R\"no good(\n\n"},
  });
}

}  // namespace
}  // namespace kovra::runtime
