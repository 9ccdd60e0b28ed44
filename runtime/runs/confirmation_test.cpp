/*
 * Builds commands by hand and compares the complete confirmation text, so spacing, line breaks and
 * escapes all count.
 */
#include "runtime/runs/confirmation.hpp"

#include <gtest/gtest.h>

#include "runtime/process/executor.hpp"

namespace kovra::runtime::runs {
namespace {

// The fixed working folder is why the expected texts below share one beginning.
process::RunCommand command(std::string program, std::vector<std::string> arguments) {
  process::RunCommand c;
  c.program = std::move(program);
  c.arguments = std::move(arguments);
  c.working_dir = "/home/user/project";
  return c;
}

TEST(OperationConfirmation, NamesTheFolderAndEveryProgramWithQuotedArguments) {
  process::RunCommand build = command("/usr/bin/npm", {"run", "build"});
  // The second argument contains a space and must stay inside one pair of quotes, or it would read
  // as two.
  build.companions.push_back(command("/usr/bin/node", {"server.js", "--port 3000"}));
  // Without arguments the line still ends in the space written after the program name.
  build.companions.push_back(command("/usr/bin/true", {}));
  EXPECT_EQ(describe_operation(build),
            "/home/user/project\n\n"
            "/usr/bin/npm \"run\" \"build\"\n"
            "/usr/bin/node \"server.js\" \"--port 3000\"\n"
            "/usr/bin/true ");
}

TEST(OperationConfirmation, EscapesWhatWouldNotShowAsItself) {
  struct Case {
    std::string argument;
    std::string shown;
  };
  for (const Case& c : {
           // The explicit length 7 keeps the bytes after the NUL, where a plain literal would stop
           // at "nul". In the Thai word only the vowel mark U+0E34 is shown by number; the
           // consonants around it stay as they are.
           Case{"it's \"x\" \\ y", R"("it's \"x\" \\ y")"}, Case{"a\tb\r\nc", R"("a\tb\r\nc")"},
           Case{std::string("nul\0end", 7), R"("nul\0end")"}, Case{"\x1b[31m", R"("\u{1b}[31m")"},
           Case{"\xc2\xa0", R"("\u{a0}")"},        // no-break space
           Case{"\xe2\x80\x8b", R"("\u{200b}")"},  // zero-width space (format)
           Case{"\xe0\xb8\x81\xe0\xb8\xb4\xe0\xb8\x99", "\"\xe0\xb8\x81\\u{e34}\xe0\xb8\x99\""},  // กิน
           Case{"caf\x65\xcc\x81", R"("cafe\u{301}")"},  // combining acute
           Case{"\xff", "\"\xef\xbf\xbd\""},             // not UTF-8
       }) {
    EXPECT_EQ(describe_operation(command("/bin/echo", {c.argument})),
              "/home/user/project\n\n/bin/echo " + c.shown)
        << c.shown;
  }
}

TEST(OperationConfirmation, TheBuiltInSiteShowsOnlyItsFolder) {
  // The arguments must not appear: the program path selects the short text before a command line
  // is built.
  process::RunCommand site = command(std::string(process::kStaticSiteProgram), {"--secret-looking", "x"});
  EXPECT_EQ(describe_operation(site), "เปิดเว็บ HTML\n/home/user/project");
}

}  // namespace
}  // namespace kovra::runtime::runs
