#include "runtime/runs/wanted_arguments.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime::runs {
namespace {

using Sign = std::optional<std::string>;

// What programs started without their arguments leave at the end of their output, as they print it,
// beside failures that only look alike.
TEST(WantedArgumentsSign, IsReadFromTheEndOfWhatTheProgramSaid) {
  const struct {
    const char* name;
    std::string output;
    Sign sign;
  } cases[] = {
      {"argparse", "usage: a.py [-h] file\na.py: error: the following arguments are required: file\n",
       "usage: a.py [-h] file"},
      {"a C program's own usage line", "Usage: wc <file>\r\n", "Usage: wc <file>"},
      {"a Rust panic whose message is the usage, as rustc 1.73 and later print it",
       "\nthread 'main' panicked at src/main.rs:1:44:\nusage: wc FILE\nnote: run with `RUST_BACKTRACE=1` "
       "environment variable to display a backtrace\n",
       "usage: wc FILE"},
      {"the same panic as earlier rustc prints it",
       "thread 'main' panicked at 'usage: wc FILE', src/main.rs:1:44\n",
       "thread 'main' panicked at 'usage: wc FILE', src/main.rs:1:44"},
      {"clap", "error: the following required arguments were not provided:\n  <FILE>\n\nUsage: wc <FILE>\n",
       "error: the following required arguments were not provided:"},
      {"click",
       "Usage: cli.py [OPTIONS] NAME\nTry 'cli.py --help' for help.\n\nError: Missing argument 'NAME'.\n",
       "Usage: cli.py [OPTIONS] NAME"},
      {"commander", "error: missing required argument 'file'\n", "error: missing required argument 'file'"},
      {"Java's args[0] of main",
       "Exception in thread \"main\" java.lang.ArrayIndexOutOfBoundsException: Index 0 out of bounds for "
       "length 0\n\tat app.Main.main(Main.java:5)\n",
       "Exception in thread \"main\" java.lang.ArrayIndexOutOfBoundsException: Index 0 out of bounds for "
       "length 0"},
      {"Java's empty array indexed deeper than main",
       "Exception in thread \"main\" java.lang.ArrayIndexOutOfBoundsException: Index 0 out of bounds for "
       "length 0\n\tat app.Stock.first(Stock.java:9)\n\tat app.Main.main(Main.java:5)\n",
       std::nullopt},
      {"Java's index past a longer array",
       "Exception in thread \"main\" java.lang.ArrayIndexOutOfBoundsException: Index 3 out of bounds for "
       "length 3\n\tat app.Main.main(Main.java:5)\n",
       std::nullopt},
      {"Python's sys.argv[1], as Python 3.11 marks it",
       "reading\nTraceback (most recent call last):\n  File \"/p/b.py\", line 3, in <module>\n"
       "    path = sys.argv[1]\n           ~~~~~~~~^^^\nIndexError: list index out of range\n",
       "path = sys.argv[1]"},
      {"Python's index past another list",
       "Traceback (most recent call last):\n  File \"/p/c.py\", line 3, in <module>\n    print(nums[0])\n"
       "          ~~~~^^^\nIndexError: list index out of range\n",
       std::nullopt},
      {"a usage line long before the failure",
       "usage: 42%\n" + std::string("row\n") +
           "row\nrow\nrow\nrow\nrow\nrow\nrow\n"
           "Traceback (most recent call last):\nNameError: name 'oops' is not defined\n",
       std::nullopt},
      {"a word that only begins like one", "usages: 3\nsegmentation fault\n", std::nullopt},
      {"a program's own report of its usage", "loaded 3 tables\nUsage: 42% of the quota\n", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wanted_arguments_sign(c.output), c.sign);
  }
}

// The sign is text the service may be sent: a line that is not UTF-8 is mended, a long one cut.
TEST(WantedArgumentsSign, IsUtf8TextOfBoundedLength) {
  EXPECT_EQ(wanted_arguments_sign("usage: caf\xe9 FILE\n"), Sign("usage: caf\xef\xbf\xbd FILE"));
  const Sign long_sign = wanted_arguments_sign("usage: " + std::string(300, 'x') + "\n");
  ASSERT_TRUE(long_sign.has_value());
  EXPECT_EQ(long_sign->size(), kWantedArgumentsSignBytes);
}

}  // namespace
}  // namespace kovra::runtime::runs
