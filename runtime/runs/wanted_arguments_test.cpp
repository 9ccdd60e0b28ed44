/*
 * Runs wanted_arguments_sign over a table of program outputs and compares the line it hands back
 * with the expected one, or with nothing. The Java cases build their output with java_trace and
 * have their source looked up by java_source, which reads the fixed kJavaSources map instead of a
 * project on disk. The line numbers in those frames must agree with the map's texts: Main.java:5
 * is the line with args[0], Own.java:6 the one with stock[0]. A second test checks that the result
 * is valid UTF-8 and bounded in length.
 */
#include "runtime/runs/wanted_arguments.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kovra::runtime::runs {
namespace {

using Sign = std::optional<std::string>;

// The Java sources the cases' stack traces point into, by class.
const std::map<std::string, std::string, std::less<>> kJavaSources = {
    {"app.Main",
     "package app;\n\npublic class Main {\n  public static void main(String[] args) {\n"
     "    System.out.println(args[0].length());\n  }\n}\n"},
    {"app.Own",
     "package app;\n\npublic class Own {\n  public static void main(String[] args) {\n"
     "    int[] stock = new int[0];\n    System.out.println(stock[0]);\n  }\n}\n"},
    {"app.Old",
     "package app;\n\npublic class Old {\n  public static void main(final String argv[]) {\n"
     "    String path = argv [0];\n  }\n}\n"},
};

// Looks the source up by class name alone and ignores the file name. A class that is not in the
// map, such as lib.Tool, gives nothing, which plays a project that does not hold the source.
std::optional<std::string> java_source(std::string_view binary, std::string_view /*file*/) {
  // The map's std::less<> comparator is what lets find take a string_view; with the default one
  // this would not compile, since a string_view does not turn into a std::string implicitly.
  const auto found = kJavaSources.find(binary);
  return found == kJavaSources.end() ? std::nullopt : std::optional<std::string>(found->second);
}

// The index is fixed at 0 and the caller picks the array length and the frames, topmost first,
// each with its own tab and newline. The case with length "3" thus differs from the one that
// counts for app.Main in that number alone.
std::string java_trace(const std::string& length, const std::string& frames) {
  return "Exception in thread \"main\" java.lang.ArrayIndexOutOfBoundsException: Index 0 out of bounds for "
         "length " +
         length + "\n" + frames;
}

// What programs started without their arguments end their output with, as they print it, beside
// failures whose last word is another error, however a line before it looks.
TEST(WantedArgumentsSign, IsReadFromTheComplaintTheProgramEndedWith) {
  // For Java the sign is the exception's own line, not the source line that indexes the array, as
  // it is for Python. It is spelled out without the newline java_trace adds.
  const std::string java_sign =
      "Exception in thread \"main\" java.lang.ArrayIndexOutOfBoundsException: Index 0 out of bounds for "
      "length 0";
  // The cases down to app.Old expect a line, the later ones nothing. Several are near twins with
  // one thing changed, such as print(nums[0]) against print(argv[1]).
  const struct {
    const char* name;
    std::string output;
    Sign sign;
  } cases[] = {
      {"argparse", "usage: a.py [-h] file\na.py: error: the following arguments are required: file\n",
       "a.py: error: the following arguments are required: file"},
      {"a C++ program's own usage line before its exit 1", "Usage: wc <file>\r\n", "Usage: wc <file>"},
      {"a usage line with its options beneath",
       "Usage: ./report [options] FILE\n  -v  say more\n  -h  this help\n", "Usage: ./report [options] FILE"},
      {"a usage alone on its line, its forms beneath", "Usage:\n  convert.py <in> <out>\n", "Usage:"},
      {"a Rust panic whose message is the usage, as rustc 1.73 and later print it",
       "\nthread 'main' panicked at src/main.rs:1:44:\nusage: wc FILE\nnote: run with `RUST_BACKTRACE=1` "
       "environment variable to display a backtrace\n",
       "usage: wc FILE"},
      {"the same panic as earlier rustc prints it",
       "thread 'main' panicked at 'usage: wc FILE', src/main.rs:1:44\nnote: run with `RUST_BACKTRACE=1` "
       "environment variable to display a backtrace\n",
       "thread 'main' panicked at 'usage: wc FILE', src/main.rs:1:44"},
      {"clap, its usage last before the hint",
       "error: the following required arguments were not provided:\n  <FILE>\n\nUsage: wc <FILE>\n\n"
       "For more information, try '--help'.\n",
       "Usage: wc <FILE>"},
      {"click",
       "Usage: cli.py [OPTIONS] NAME\nTry 'cli.py --help' for help.\n\nError: Missing argument 'NAME'.\n",
       "Error: Missing argument 'NAME'."},
      {"commander", "error: missing required argument 'file'\n", "error: missing required argument 'file'"},
      {"Python's sys.argv[1], as Python 3.11 marks it",
       "reading\nTraceback (most recent call last):\n  File \"/p/b.py\", line 3, in <module>\n"
       "    path = sys.argv[1]\n           ~~~~~~~~^^^\nIndexError: list index out of range\n",
       "path = sys.argv[1]"},
      {"Python's argv[1] of `from sys import argv`",
       "Traceback (most recent call last):\n  File \"/p/b.py\", line 3, in <module>\n    print(argv[1])\n"
       "IndexError: list index out of range\n",
       "print(argv[1])"},
      {"Java's args[0] of main", java_trace("0", "\tat app.Main.main(Main.java:5)\n"), java_sign},
      {"Java's argv [0] of an old-style main", java_trace("0", "\tat app.Old.main(Old.java:5)\n"), java_sign},

      {"a report's usage line, then a real error",
       "Usage: cpu 42%\nTraceback (most recent call last):\n  File \"/p/top.py\", line 4, in <module>\n"
       "    print(total / count)\n          ~~~~~~^~~~~~~\nZeroDivisionError: division by zero\n",
       std::nullopt},
      {"a genuine usage line long before the failure",
       "usage: app.py FILE\nrow\nrow\nTraceback (most recent call last):\nNameError: name 'oops' is not "
       "defined\n",
       std::nullopt},
      {"a report's usage line as the last word", "loaded 3 tables\nUsage: cpu 42%\n", std::nullopt},
      {"a report's figure", "Usage: memory 3.5 of 8\n", std::nullopt},
      {"a word that only begins like one", "usages: 3\nsegmentation fault\n", std::nullopt},
      {"Java's own empty array indexed in main", java_trace("0", "\tat app.Own.main(Own.java:6)\n"),
       std::nullopt},
      {"Java's empty array indexed deeper than main",
       java_trace("0", "\tat app.Stock.first(Stock.java:9)\n\tat app.Main.main(Main.java:5)\n"),
       std::nullopt},
      {"Java's index past a longer array", java_trace("3", "\tat app.Main.main(Main.java:5)\n"),
       std::nullopt},
      {"Java's main whose source the project does not hold",
       java_trace("0", "\tat lib.Tool.main(Tool.java:5)\n"), std::nullopt},
      {"Python's index past another list",
       "Traceback (most recent call last):\n  File \"/p/c.py\", line 3, in <module>\n    print(nums[0])\n"
       "          ~~~~^^^\nIndexError: list index out of range\n",
       std::nullopt},
      {"Python's index of a name that only ends in argv",
       "Traceback (most recent call last):\n  File \"/p/c.py\", line 3, in <module>\n    print(myargv[0])\n"
       "IndexError: list index out of range\n",
       std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader is passed for the Java cases that expect nothing too, so they are turned down for
    // their frame, length or source and not for want of a reader.
    EXPECT_EQ(wanted_arguments_sign(c.output, java_source), c.sign);
  }
  // Without a way to look at the source, no Java exception is read as a sign.
  EXPECT_EQ(wanted_arguments_sign(java_trace("0", "\tat app.Main.main(Main.java:5)\n")), std::nullopt);
}

// The sign is text the panel shows: a line that is not UTF-8 is mended, a long one cut.
TEST(WantedArgumentsSign, IsUtf8TextOfBoundedLength) {
  // The byte E9 would begin a three-byte UTF-8 sequence, but a space follows it, so that one byte
  // becomes U+FFFD (EF BF BD) and the rest of the line stays.
  EXPECT_EQ(wanted_arguments_sign("usage: caf\xe9 FILE\n"), Sign("usage: caf\xef\xbf\xbd FILE"));
  // 14 bytes and 300 letters make 314, well over the limit of 160. All of it is ASCII, so the cut
  // can fall at exactly 160.
  const Sign long_sign = wanted_arguments_sign("usage: app.py " + std::string(300, 'x') + "\n");
  // Stops the test when there is no sign, because the next line dereferences the optional.
  ASSERT_TRUE(long_sign.has_value());
  EXPECT_EQ(long_sign->size(), kWantedArgumentsSignBytes);
}

}  // namespace
}  // namespace kovra::runtime::runs
