/*
 * Tables of path texts and expected answers for the four rules, with no files involved. Most rows
 * come in near pairs, one just inside a rule and one just outside, so a change to a rule shows up
 * as a named row. Each loop prints the text it was checking when a row fails.
 */
#include "runtime/kinds/standard_paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace kovra::runtime {
namespace {

TEST(StandardPaths, LanguageForPath) {
  // In "v1.cpp/README" the text after the last "." is "cpp/README", which is no extension.
  // "src/py" has no ".", so the whole text is looked up and fails, while "py" alone matches.
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"src/main.cpp", "cpp"},
      {"include/util.H", "cpp"},
      {"lib.HPP", "cpp"},
      {"a.cc", "cpp"},
      {"a.hh", "cpp"},
      {"a.cxx", "cpp"},
      {"a.hxx", "cpp"},
      {"app.py", "python"},
      {"stub.pyi", "python"},
      {"src/Main.JAVA", "java"},
      {"src/Main.java", "java"},
      // The last "." of the whole path decides, not the file name's.
      {"v1.2/main.cpp", "cpp"},
      {"v1.cpp/README", std::nullopt},
      // A path without any "." is looked up whole.
      {"py", "python"},
      {"src/py", std::nullopt},
      {"README", std::nullopt},
      {"notes.txt", std::nullopt},
      {"main.c", std::nullopt},
      {"main.", std::nullopt},
      {"", std::nullopt},
      {"archive.java.bak", std::nullopt},
      {"x.cppp", std::nullopt},
  };
  for (const auto& [path, language] : cases) EXPECT_EQ(language_for_path(path), language) << path;
}

TEST(StandardPaths, TestPaths) {
  // "test_" and "Test.java" are the shortest names that match. "src/tests/util.py" is no test,
  // since the folder counts only at the top level and the file name has no test form; "tests"
  // without the slash is no folder path.
  const std::pair<std::string, bool> cases[] = {
      {"tests/", true},         {"tests/x.cpp", true},        {"test_math.py", true},
      {"pkg/test_io.py", true}, {"FooTest.java", true},       {"src/com/x/FooTest.java", true},
      {"Test.java", true},      {"TestUtils.java", true},     {"Testing.py", false},
      {"mytest_x.py", false},   {"src/tests/util.py", false}, {"test", false},
      {"tests", false},         {"Tests/x.cpp", false},       {"Test_math.py", false},
      {"FooTest.JAVA", false},  {"footest.java", false},      {"test_", true},
      {"a/test", false},
  };
  for (const auto& [path, test] : cases) EXPECT_EQ(is_test_path(path), test) << path;
}

TEST(StandardPaths, SafeSourcePaths) {
  // The row with a NUL gives its length, 10, because a string built from the bare literal would
  // stop at "src/a" and be accepted. "src/target" shows that the last part is checked like the
  // folders, and "Target/a.cpp" that the comparison is case-sensitive. "src/...py" passes because
  // just the exact parts "." and ".." are refused.
  const std::pair<std::string, bool> cases[] = {
      {"src/main.cpp", true},
      {"Target/a.cpp", true},
      {"src/.hidden.py", true},
      {"src/a-b@c.py", true},
      {"src/...py", true},
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {"", false},
      {"/src/a.cpp", false},
      {"src//a.cpp", false},
      {"src/", false},
      {"./a.cpp", false},
      {"src/./a.cpp", false},
      {"src/../a.cpp", false},
      {"..", false},
      {"c:a.cpp", false},
      {"C:/src/a.cpp", false},
      {"src\\a.cpp", false},
      {std::string("src/a\0.cpp", 10), false},
      {"-rf/a.cpp", false},
      {"src/-a.cpp", false},
      {"@scope/a.py", false},
      {"src/@a.py", false},
      {"node_modules/a.js", false},
      {"src/node_modules/a.js", false},
      {"target/a.cpp", false},
      {"src/target", false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(is_safe_source_path(path), safe) << path;
}

TEST(StandardPaths, JavaClassNames) {
  // Digits may follow but not begin a part, so "a.x²" passes and "a.1b" does not. Dots at either
  // end or in a row leave an empty part, which is no identifier. The last row ends in a byte that
  // is not valid UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"Main", true},
      {"com.example.App", true},
      {"$Gen_1", true},
      {"_", true},
      {"straße.Größe", true},
      {"a.x²", true},
      {"1Main", false},
      {"com..App", false},
      {".Main", false},
      {"Main.", false},
      {"", false},
      {".", false},
      {"a-b", false},
      {"a b", false},
      {"a.1b", false},
      {"Main\xff", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_java_class_name(text), valid) << text;
}

}  // namespace
}  // namespace kovra::runtime
