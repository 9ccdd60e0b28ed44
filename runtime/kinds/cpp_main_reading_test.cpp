/*
 * Checks count_cpp_mains against small C++ texts with known answers and against very long ones.
 * The sample kGrammarRefused links the first two tests: one proves that parse_standard_source
 * yields nothing for it, the other that the token reading still finds its single main. The table
 * then sets real definitions beside lookalikes in comments, strings, macros, inner scopes and
 * untaken conditional branches. The last test repeats unfinished fragments to over a megabyte.
 */
#include "runtime/kinds/cpp_main_reading.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/scan/standard_languages.hpp"

namespace kovra::runtime {
namespace {

// Valid C++ that the grammar refuses: a conditional directive between a call's string arguments and
// a string continued with a backslash at the end of a line, as a public library's test program
// holds them, around a main whose parameters span the line.
const std::string kGrammarRefused =
    "#include <cstdio>\n"
    "static void report(const char* a, const char* b) { std::puts(a); std::puts(b); }\n"
    "static void banner() {\n"
    "  report(\"checks\",\n"
    "#if defined(_WIN32)\n"
    "         \"windows\"\n"
    "#else\n"
    "         \"posix\"\n"
    "#endif\n"
    "  );\n"
    "}\n"
    "static const char* kUsage = \"usage: test [options]\\n\\\n"
    "  --all   every check\\n\";\n"
    "int main( int argc, const char ** argv )\n"
    "{\n"
    "  banner();\n"
    "  return argc > 1 && argv[1][0] == '-' ? 1 : (std::puts(kUsage), 0);\n"
    "}\n";

// Guards the premise of the table's first case: if the grammar came to accept this sample, that
// case would no longer show a main found where parsing fails.
TEST(CppMainReading, GrammarRefusesTheLibraryShapes) {
  EXPECT_FALSE(parse_standard_source("cpp", kGrammarRefused).has_value());
}

TEST(CppMainReading, CountsTopLevelMainDefinitions) {
  struct Case {
    std::string label;
    std::string text;
    std::size_t mains;
  };
  // Several texts only balance when the reading is right. In "one per platform" both branches open
  // a brace but one closes, so reading both would leave the depth at one. In the character literal
  // case, taking '{' for a real brace would put main at depth one and give 0. In "a parenthesised
  // name" the second line ends in ";", so only the first counts.
  const std::vector<Case> cases{
      {"the library's test program", kGrammarRefused, 1},
      {"plain", "int main() { return 0; }\n", 1},
      {"trailing return type", "auto main() -> int {\n  return 0;\n}\n", 1},
      {"function try block", "int main(int, char**) try { return 0; } catch (...) { return 1; }\n", 1},
      {"noexcept", "int main() noexcept { return 0; }\n", 1},
      {"two definitions", "int main() { return 0; }\nint\nmain(int argc, char** argv) { return argc; }\n", 2},
      {"declaration only", "int main();\nint main(int, char**);\n", 0},
      {"in comments", "// int main() { }\n/* int main() {\n} */\nint f();\n", 0},
      {"line comment spliced onto the next line", "// note \\\nint main() { return 0; }\n", 0},
      {"in strings", "const char* a = \"int main() {\";\nconst char* b = R\"x(int main() { })x\";\n", 0},
      {"string spliced across lines", "const char* a = \"x\\\nint main() { }\";\n", 0},
      {"in a macro", "#define ENTRY int main() { return run(); }\nint run();\n", 0},
      {"in a class", "struct App {\n  int main() { return 0; }\n};\n", 0},
      {"in a namespace", "namespace tool {\nint main() { return 0; }\n}\n", 0},
      {"called, not defined", "int run() { return main(); }\nint x = main(), y;\n", 0},
      {"other return type", "void main() { }\n", 0},
      {"one per platform counts once",
       "#ifdef _WIN32\nint main() {\n#else\nint main(int argc, char** argv) {\n#endif\n  return 0;\n}\n", 1},
      {"under #if 0", "#if 0\nint main() { return 0; }\n#endif\nint f() { return 1; }\n", 0},
      {"under #if 0 with a comment", "#if 0 /* old */\nint main() { return 0; }\n#endif\n", 0},
      {"after #if 0", "#if 0\nint f() {\n#else\nint main() {\n#endif\n  return 0;\n}\n", 1},
      {"digit separators and character literals",
       "const long n = 1'000'000;\nconst char q = '\\'';\nconst char b = '{';\nint main() { return 0; }\n",
       1},
      {"directive with an apostrophe", "#error don't build this\nint main() { return 0; }\n", 1},
      {"windows line ends", "const char* a = \"x\\\r\ny\";\r\nint main()\r\n{\r\n  return 0;\r\n}\r\n", 1},
      {"under #if (0)", "#if (0)\nint main() { return 1; }\n#endif\nint main() { return 0; }\n", 1},
      {"under #if false", "#if false\nint main() { return 1; }\n#endif\nint main() { return 0; }\n", 1},
      {"in a linkage block", "extern \"C\" {\nint main(void) { return 0; }\n}\n", 1},
      {"signed", "signed main() { return 0; }\n", 1},
      {"signed int", "signed int main(int argc, char** argv) { return argc; }\n", 1},
      {"a parenthesised name", "int (main)() { return 0; }\nint ((main))(int, char**);\n", 1},
      {"passed to a call", "int run(int (*)());\nint x = run((main));\n", 0},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; the loop goes on to the remaining cases.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(count_cpp_mains(c.text), c.mains);
  }
}

// Texts that once took the reading a time growing with the square of their length (a minute for
// 1.4 MB): each is read in one pass now, and none holds a definition.
TEST(CppMainReading, ReadsEveryTextInOnePass) {
  // Appends whole pieces until the text reaches 1,400,000 bytes, so it may overshoot: the 15-byte
  // "int main(int a," gives 93,334 copies, 1,400,010 bytes. The piece must not be empty, or the
  // loop would never end.
  const auto repeated = [](std::string_view piece) {
    std::string text;
    while (text.size() < 1'400'000) text += piece;
    return text;
  };
  // No parameter list is ever closed, so searching for the end afresh from each of the 140,000
  // mains would run to the end of the text every time.
  EXPECT_EQ(count_cpp_mains(repeated("int main(]")), 0u);
  // Each R" starts a raw string whose delimiter never reaches an opening parenthesis.
  EXPECT_EQ(count_cpp_mains(repeated("R\"R\"")), 0u);
  EXPECT_EQ(count_cpp_mains(repeated("int main(int a,")), 0u);
  // Linkage blocks nest ever deeper and none closes.
  EXPECT_EQ(count_cpp_mains(repeated("extern \"C\" {")), 0u);
}

}  // namespace
}  // namespace kovra::runtime
