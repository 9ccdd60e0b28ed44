#include "runtime/process/preprocessed_mains.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process/file_confinement.hpp"
#include "runtime/kinds/cpp_main_reading.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/process/compiler_places.hpp"
#include "runtime/process/environment.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using namespace std::string_literals;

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

// However a text spells its way to another file (a comment or a line splice inside the directive, a
// universal character name, a line break the old Mac way, a file query, a dependency pragma a macro
// builds, a byte order mark before the first line, a NUL before or inside the directive), the file
// is never read: the outside file defines the macro that lets the text's main through, and the
// missing one would fail the preprocessing, so that the text itself were read.
TEST_F(WithTheMachinesCompiler, NoSpellingReadsAFileOutsideTheText) {
  fixture::Folder outside;
  const std::string defines = "\"" + outside.write("defines.h", "#define FROM_OUTSIDE 1\n") + "\"";
  const std::string missing = "\"" + outside.file("missing.h") + "\"";
  const std::vector<std::string> ways = {
      "#/**/include " + defines,
      "#inc\\\nlude " + defines,
      "/* a note\n */ # /* and\n */ include " + defines,
      "%:include " + defines,
      "#\\u0069nclude " + defines,
      "int a;\r#include " + defines + "\r",
      "#if __has_include(" + defines + ")\n#define FROM_OUTSIDE 1\n#endif",
      "#define CAT(a, b) a##b\n#if CAT(__has_, include)(" + defines + ")\n#define FROM_OUTSIDE 1\n#endif",
      "#pragma GCC dependency " + missing,
      "#define STR(x) #x\n#define DEPEND(f) _Pragma(STR(GCC dependency f))\nDEPEND(" + missing + ")",
      "\xEF\xBB\xBF#include " + defines,
      "\0#include "s + defines,
      "#\0include "s + defines,
      "#pragma\0GCC dependency "s + missing,
  };
  for (const std::string& way : ways) {
    const std::string text = way + "\n#ifdef FROM_OUTSIDE\nint main() { return 0; }\n#endif\n";
    EXPECT_EQ(cpp_mains_as_compiled(text, compiler_), 0u) << way;
  }
}

// A directive that names a FIFO, which no one writes, cannot hold the reading until its deadline:
// the text is preprocessed without it.
TEST_F(WithTheMachinesCompiler, ADirectiveNamingAFifoDoesNotHoldTheReading) {
  fixture::Folder outside;
  const std::string fifo = outside.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> ways = {
      "\xEF\xBB\xBF#include \"" + fifo + "\"",
      "\0#include \""s + fifo + "\"",
      "#\0include \""s + fifo + "\"",
      "#pragma\0GCC dependency \""s + fifo + "\"",
  };
  for (const std::string& way : ways) {
    const auto text = preprocess_cpp(way + "\nint main() { return 0; }\n", *compiler_);
    ASSERT_TRUE(text.has_value()) << way << ": " << static_cast<int>(text.error());
    EXPECT_EQ(count_cpp_mains(*text), 1u) << way;
  }
}

// Where the kernel can confine it, each compiler on the machine preprocesses a text that names no
// file, and can open no file outside its own places even from a directive left in the text: a file
// that would put a main into the reading fails the preprocessing, and a FIFO fails it at once rather
// than at the deadline.
TEST(PreprocessedMains, TheCompilerOpensNoFileButItsOwn) {
  if (!platform::process::file_confinement_available())
    GTEST_SKIP() << "this kernel cannot confine file access";
  fixture::Folder project;
  fixture::Folder outside;
  const std::string defines = outside.write("defines.h", "int main() { return 0; }\n");
  const std::string fifo = outside.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::size_t tried = 0;
  for (const char* name : {"g++", "clang++"}) {
    auto found = find_tool(project.path() + "/captured", name);
    if (!found) continue;
    ++tried;
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    const CppPreprocessor compiler{
        found->path, found->name, project.path(), give_up_at,
        compiler_places(found->path, found->name, process::build_child_environment(name).value(),
                        give_up_at)};
    const auto plain = run_cpp_preprocessor("#define ENTRY main\nint ENTRY() { return 0; }\n", compiler);
    ASSERT_TRUE(plain.has_value()) << name << ": " << static_cast<int>(plain.error());
    EXPECT_EQ(count_cpp_mains(*plain), 1u) << name;
    for (const std::string& named : {defines, fifo}) {
      const auto read = run_cpp_preprocessor("#include \"" + named + "\"\n", compiler);
      ASSERT_FALSE(read.has_value()) << name << " read " << named << ": " << *read;
      EXPECT_EQ(read.error(), PreprocessFailure::Failed) << name << " " << named;
    }
  }
  if (tried == 0) GTEST_SKIP() << "no g++ or clang++ on this machine";
}

// The preprocessor's memory is capped: a text whose macro multiplies its tokens into gigabytes fails
// at the cap, long before the deadline, and its own text is read; a 2 MB table (larger than the
// largest a user reported) preprocesses well under it.
TEST_F(WithTheMachinesCompiler, MemoryIsCappedBelowAMacrosGrowthAndAboveALargeTable) {
  compiler_->give_up_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const std::string other_platform_main = "#ifdef _WIN32\nint main() { return 0; }\n#endif\n";
  std::string bomb = "#define KEEP(x) x\n#define A0 1 + 1\n";
  for (int i = 1; i <= 22; ++i)
    bomb += "#define A" + std::to_string(i) + " A" + std::to_string(i - 1) + " + A" + std::to_string(i - 1) +
            "\n";
  bomb += "#if KEEP(A22)\n#endif\n" + other_platform_main;
  const auto grown = preprocess_cpp(bomb, *compiler_, std::chrono::minutes(2));
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(grown.error(), PreprocessFailure::Failed);
  EXPECT_EQ(cpp_mains_as_compiled(bomb, compiler_), 1u);

  std::string table = other_platform_main + "static const unsigned table[] = {\n";
  while (table.size() < (2u << 20))
    table += "  4294967295, 1234567890, 42, 7, 100000, 65535, 31337, 8, 0, 1,\n";
  table += "};\n";
  const auto read = preprocess_cpp(table, *compiler_, std::chrono::minutes(2));
  ASSERT_TRUE(read.has_value()) << static_cast<int>(read.error());
  EXPECT_EQ(count_cpp_mains(*read), 0u);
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
