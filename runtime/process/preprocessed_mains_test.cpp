#include "runtime/process/preprocessed_mains.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

TEST(PreprocessedMains, EveryLineThatReadsAnotherFileIsLeftOut) {
  struct Case {
    std::string text;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"#include <cstdio>\nint a;\n", "\nint a;\n"},
      {"  #  include \"local.h\" \\\n  continued\nint b;", "\n\nint b;"},
      {"%:include <digraph.h>\r\nint c;\r\n", "\nint c;\r\n"},
      {"#include_next <next.h>\n#import <objc.h>\n#embed \"data.bin\"\n", "\n\n\n"},
      {"#define include 1\n// #include <no.h>\nint include_me;\n",
       "#define include 1\n// #include <no.h>\nint include_me;\n"},
      {"#includes\n", "#includes\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(without_inclusions(c.text), c.kept) << c.text;
}

class WithTheMachinesCompiler : public ::testing::Test {
 protected:
  void SetUp() override {
    compiler_ = find_cpp_preprocessor(project_.path() + "/captured", project_.path());
    if (!compiler_) GTEST_SKIP() << "no g++ or clang++ on this machine";
  }
  fixture::Folder project_;
  std::optional<CppPreprocessor> compiler_;
};

TEST_F(WithTheMachinesCompiler, PreprocessesAsALinuxBuildWithoutReadingAnotherFile) {
  project_.write("config.h", "#define WITH_MAIN 1\n");
  const auto text = preprocess_cpp(
      "#include \"config.h\"\n#include <vector>\n#ifdef WITH_MAIN\nint with_main;\n#endif\n"
      "#if defined(__linux__) && __cplusplus >= 201703L\nint linux_cpp17;\n#endif\n",
      *compiler_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("with_main"), std::string::npos) << *text;
  EXPECT_NE(text->find("int linux_cpp17;"), std::string::npos) << *text;
}

// A text whose macros expand without end is cut short at the output cap; its own text is read then.
TEST_F(WithTheMachinesCompiler, AMacroThatNeverStopsExpandingIsCutShort) {
  std::string bomb = "#define A0 x x\n";
  for (int i = 1; i <= 40; ++i)
    bomb +=
        "#define A" + std::to_string(i) + " A" + std::to_string(i - 1) + " A" + std::to_string(i - 1) + "\n";
  bomb += "A40\nint main() { return 0; }\n";
  EXPECT_FALSE(preprocess_cpp(bomb, *compiler_).has_value());
  EXPECT_EQ(cpp_mains_as_compiled(bomb, compiler_), 1u);
}

// The texts that once kept a facts collection busy for a minute pass through the preprocessor and
// the reading in one go.
TEST_F(WithTheMachinesCompiler, LongTextsOfUnclosedListsAndQuotesEndInOnePass) {
  for (std::string_view piece : {std::string_view("int main(]\n"), std::string_view("R\"R\"\n")}) {
    std::string text;
    while (text.size() < 1'400'000) text += piece;
    EXPECT_EQ(cpp_mains_as_compiled(text, compiler_), 0u) << piece;
  }
}

TEST(PreprocessedMains, WithoutACompilerTheTextItselfIsRead) {
  EXPECT_EQ(cpp_mains_as_compiled("#ifdef _WIN32\nint main() {}\n#endif\n", std::nullopt), 1u);
}

}  // namespace
}  // namespace kovra::runtime
