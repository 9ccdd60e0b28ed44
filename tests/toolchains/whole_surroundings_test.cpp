// What a refusal of the check around a step shows, and the places the check judges whole, through the
// real step runner with the machine's own npm (offline): another user's files are made by a child that
// drops to that account, ACLs with libacl; what another user could have placed leaves a marker when it
// runs, and never runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders/access_test_support.hpp"
#include "tests/toolchains/step_run_support.hpp"
#include "tests/toolchains/surroundings_support.hpp"

// A namespace of its own: the toolchain tests are compiled together, and their helpers' names meet.
namespace kovra::runtime::runs::whole_surroundings {
namespace {

namespace fs = std::filesystem;
using namespace toolchain_testing;
using namespace surroundings_testing;

const Json kBuild = Json::array({npm_step({"run", "build"})});
const std::string kNodeBuild = R"({"build": "node scripts/build.js"})";
const std::string kLibOut = "require('fs').writeFileSync('@OUT@', 'ran');\n";

bool no_control_byte(const std::string& text) {
  return std::ranges::none_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// A name can hold any byte but "/" and NUL, and a refusal shows it whole, but never a control
// character as itself: another user's file whose name holds a newline and an ESC stops the step, and
// the refusal names it on one line, with "\n" and "\x1b" where the name holds them and no raw
// control byte at all, press after press.
TEST(WholeSurroundings, ARefusalShowsTheControlCharactersOfANameEscaped) {
  OfflineNpm npm;
  SurroundedProject project;
  project.put_inside({{"package.json", manifest_with(kNodeBuild)}, {"scripts/build.js", kLibOut}});
  const std::string made =
      made_by_another_user(project.root + "/scripts/evil\n\x1b[2Jname.js", project.filled(kLibOut));
  if (!made.empty()) GTEST_SKIP() << made;
  const std::string shown = "\"" + project.root + "/scripts/evil\\n\\x1b[2Jname.js\"";
  const std::string refusal = "ไฟล์ " + shown +
                              " ในโปรเจกต์ เป็นของผู้ใช้ \"nobody\" ซึ่งผู้ใช้อื่นเปลี่ยนเนื้อหาได้ทุกเมื่อ จึงไม่เริ่ม npm:"
                              " ให้ผู้ดูแลเครื่องเปลี่ยนเจ้าของ " +
                              shown + " เป็นคุณ แล้วสั่งอีกครั้ง";
  for (const char* press : {"first press", "second press"}) {
    SCOPED_TRACE(press);
    auto refused = project.build(kBuild);
    ASSERT_FALSE(refused.has_value()) << refused->dump();
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_TRUE(no_control_byte(refused.error())) << refused.error();
    EXPECT_FALSE(project.outside_ran());
  }
}

}  // namespace
}  // namespace kovra::runtime::runs::whole_surroundings
