// Standard projects derived from real folders: the facts collector and the scan describe the folder,
// and the project file parser and the operation builder work from what they report.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/kinds/operation.hpp"
#include "runtime/kinds/standard_project.hpp"
#include "runtime/process/standard_native.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using core::Json;
using std::nullopt;
using DiskPaths = std::vector<std::string>;

Operation disk_op(std::string tool, DiskPaths arguments, std::string manifest, DiskPaths required) {
  return Operation{std::move(tool), std::move(arguments), std::move(manifest), std::move(required)};
}

// ---- From real project folders ------------------------------------------------------------------

// The whole road on disk: the facts collector and the scan describe a real folder, and the project
// and its operations are derived from what they report. Tool lookups read CARGO_HOME, HOME and PATH;
// they point at an empty folder so the machine's toolchains never matter.
class StandardProjectOnDisk : public ::testing::Test {
 protected:
  // Declared before path_, whose initialiser asks this folder for its "bin" path: members are
  // initialised in the order of their declaration. Destruction runs the other way, so the
  // environment members go before the folder does.
  fixture::Folder machine_;
  fixture::Folder project_;
  fixture::ScopedEnv cargo_{"CARGO_HOME", std::nullopt};
  fixture::ScopedEnv home_{"HOME", std::nullopt};
  fixture::ScopedEnv path_{"PATH", machine_.file("bin")};

  // Each call opens the root and collects anew, so facts kept from an earlier call describe the
  // folder as it was then; the checks on stale facts rest on this. A failed collection is reported
  // and yields an empty value.
  Json facts() {
    auto space = open_project_root(project_.path());
    EXPECT_TRUE(space.has_value()) << space.error();
    auto collected = collect_standard_facts(*space);
    EXPECT_TRUE(collected.has_value()) << collected.error();
    return collected.value_or(Json());
  }
  std::vector<FileHash> current_files() {
    auto space = open_project_root(project_.path());
    EXPECT_TRUE(space.has_value()) << space.error();
    auto snapshot = scan_project_space(*space);
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error();
    return snapshot ? snapshot->manifest : std::vector<FileHash>{};
  }
  // Scans the folder now and judges the given facts against that scan. Passing facts() gives a
  // matching pair, passing a value from before an edit a mismatch. The result has two layers to
  // check: a refusal with its text, then an optional that may hold no project.
  std::expected<std::optional<StandardProject>, std::string> parse(const Json& facts) {
    const auto files = current_files();
    return parse_project_file(files, facts);
  }
  // Builds the operation as a value and reads it back through the operation reader, so both sides
  // are exercised. If reading fails, a default Operation is returned and the comparison with the
  // expected one fails as well.
  Operation operation(const StandardProject& project, std::string_view action) {
    auto read = operation_from_value(build_standard_operation(project, action));
    EXPECT_TRUE(read.has_value()) << read.error();
    return read.value_or(Operation{});
  }
};

TEST_F(StandardProjectOnDisk, PythonProjectOperationsFollowTheFilesAndRefuseStaleFacts) {
  project_.write("main.py", "print('hi')\n");
  project_.write("requirements.txt", "requests==2.31\n");
  project_.write("kovra.project.json", R"({"version": 1, "language": "python", "entry": "main.py"})");
  project_.write("tests/test_main.py", "import unittest\n");
  const Json before = facts();
  auto parsed = parse(before);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_TRUE(parsed->has_value());
  // The sources come first in sorted order, then the project file and "requirements.txt". A fully
  // sorted list would differ, with "kovra.project.json" in front.
  const DiskPaths required = {"main.py", "tests/test_main.py", "kovra.project.json", "requirements.txt"};
  // With a project file present it is the manifest, even though "requirements.txt" is there too.
  EXPECT_EQ(operation(**parsed, "run"),
            disk_op("python-run", {"main.py", "$USER_ARGUMENTS"}, "kovra.project.json", required));
  EXPECT_EQ(operation(**parsed, "test"), disk_op("python-test", {"tests"}, "kovra.project.json", required));
  EXPECT_EQ(operation(**parsed, "build"), disk_op("python-build", {}, "kovra.project.json", required));

  // A changed source: the old facts are refused; fresh facts give the same operation, which holds
  // paths only.
  project_.write("main.py", "print('changed')\n");
  // The scan now sees a new "main.py" while the facts still describe the old one.
  auto stale = parse(before);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), kSourceObservationsMismatch);
  auto fresh = parse(facts());
  ASSERT_TRUE(fresh.has_value() && fresh->has_value()) << fresh.error();
  EXPECT_EQ(operation(**fresh, "run"), operation(**parsed, "run"));

  // A changed project file is refused against the facts taken before it, and an unreadable one
  // against any facts.
  const Json with_old_config = facts();
  project_.write("kovra.project.json", R"({"version": 1, "language": "python"})");
  auto edited = parse(with_old_config);
  ASSERT_FALSE(edited.has_value());
  EXPECT_EQ(edited.error(), kProjectFileMismatch);
  // An unfinished JSON object. The facts for this parse are collected after the write, so the
  // refusal is due to the content and not to stale facts.
  project_.write("kovra.project.json", "{");
  auto broken = parse(facts());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), kProjectFileMismatch);
}

TEST_F(StandardProjectOnDisk, NativeProjectsTakeTheMainsTheFactsObserve) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    Operation run;
    Operation test;
  };
  // "README.md" is missing from the expected paths because it is no source, while the header is
  // listed. In the Java case AppTest lies in the same folder as App and is still taken as the test
  // main, so the folder is not what tells them apart.
  const std::vector<Case> cases = {
      {"cpp",
       {{"main.cpp", "#include \"util.h\"\nint main() { return helper(); }\n"},
        {"util.h", "int helper();\n"},
        {"util.cpp", "int helper() { return 0; }\n"},
        {"tests/test_util.cpp", "int main() { return 0; }\n"},
        {"README.md", "# demo\n"}},
       disk_op("cpp-run", {"main.cpp", "$USER_ARGUMENTS"}, "main.cpp",
               {"main.cpp", "tests/test_util.cpp", "util.cpp", "util.h"}),
       disk_op("cpp-test", {"tests/test_util.cpp"}, "main.cpp",
               {"main.cpp", "tests/test_util.cpp", "util.cpp", "util.h"})},
      {"java",
       {{"src/com/example/App.java",
         "package com.example;\npublic class App {\n  public static void main(String[] args) {}\n}\n"},
        {"src/com/example/AppTest.java",
         "package com.example;\npublic class AppTest {\n  public static void main(String[] args) {}\n}\n"},
        {"src/com/example/Greeter.java", "package com.example;\nclass Greeter {}\n"}},
       disk_op("java-run", {"com.example.App", "$USER_ARGUMENTS"}, "src/com/example/App.java",
               {"src/com/example/App.java", "src/com/example/AppTest.java", "src/com/example/Greeter.java"}),
       disk_op("java-test", {"com.example.AppTest"}, "src/com/example/App.java",
               {"src/com/example/App.java", "src/com/example/AppTest.java", "src/com/example/Greeter.java"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A folder per case keeps one case's files out of the next one's scan.
    fixture::Folder folder;
    for (const auto& [path, content] : c.files) folder.write(path, content);
    // Collector and scan read through the same opened root with no write in between, so the facts
    // and the file list agree.
    auto space = open_project_root(folder.path());
    ASSERT_TRUE(space.has_value()) << space.error();
    auto collected = collect_standard_facts(*space);
    ASSERT_TRUE(collected.has_value()) << collected.error();
    auto snapshot = scan_project_space(*space);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    auto parsed = parse_project_file(snapshot->manifest, *collected);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_TRUE(parsed->has_value());
    EXPECT_EQ(operation(**parsed, "run"), c.run);
    EXPECT_EQ(operation(**parsed, "test"), c.test);
  }
}

TEST_F(StandardProjectOnDisk, SecondJavaMainRefusesTheProjectEvenWhenDeclared) {
  project_.write("App.java", "public class App { public static void main(String[] a) {} }\n");
  project_.write("Tool.java", "public class Tool { public static void main(String[] a) {} }\n");
  // The declared entry names one of the two classes, but it does not settle the choice: the
  // refusal still names both.
  project_.write("kovra.project.json", R"({"version": 1, "language": "java", "entry": "App"})");
  auto parsed = parse(facts());
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(),
            std::string(kSeveralMains) + " · application main อยู่ใน App (App.java), Tool (Tool.java)");
}

// Valid C++ that the grammar refuses (a directive between a call's string arguments, a string
// continued with a backslash), around a main whose parameters span the line: a library's test program.
constexpr std::string_view kRefusedByGrammar =
    "#include <cstdio>\n"
    "static void report(const char* a, const char* b) { std::puts(a); std::puts(b); }\n"
    "static const char* kUsage = \"usage: test [options]\\n\\\n"
    "  --all   every check\\n\";\n"
    "int main( int argc, const char ** argv )\n"
    "{\n"
    "  report(\"checks\",\n"
    "#if defined(_WIN32)\n"
    "         \"windows\"\n"
    "#else\n"
    "         \"posix\"\n"
    "#endif\n"
    "  );\n"
    "  return argc > 1 ? 1 : (std::puts(kUsage), argv[0][0] == 0);\n"
    "}\n";

// Every main is seen, also in a source the grammar refuses: it becomes the entry, or, beside another,
// the project is refused with the files (Java: the classes) that hold one, before anything is linked.
TEST_F(StandardProjectOnDisk, EveryMainIsSeenAndTooManyAreNamed) {
  // A row either has a refusal text or describes the project that is taken. The defaults let a row
  // leave out trailing fields, and in a taken project a field left out is still compared: no test
  // entry, no support sources.
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    std::string refusal;  // empty: the project is taken
    std::optional<std::string> entry = nullopt;
    std::optional<std::string> test_entry = nullopt;
    DiskPaths support = {};
  };
  const std::string int_main = "int main() { return 0; }\n";
  // Ends with the brace that closes the class, so each row supplies the package line and the class
  // opening in front of it.
  const std::string java_main = "  public static void main(String[] args) {}\n}\n";
  // "test.cpp" at the root counts as an application main in spite of its name, so that row has two
  // of them. In the Java row the single application main is fine; the two test mains are the
  // cause, and they are listed by class with their files.
  const std::vector<Case> cases = {
      {"only main in a source the grammar refuses",
       {{"tool.cpp", std::string(kRefusedByGrammar)}, {"util.cpp", "int helper() { return 0; }\n"}},
       "",
       "tool.cpp",
       nullopt,
       {"util.cpp"}},
      {"test main in a source the grammar refuses",
       {{"main.cpp", int_main}, {"tests/check.cpp", std::string(kRefusedByGrammar)}},
       "",
       "main.cpp",
       "tests/check.cpp"},
      {"test program at the root beside the application",
       {{"main.cpp", int_main}, {"test.cpp", std::string(kRefusedByGrammar)}, {"util.cpp", "int f();\n"}},
       std::string(kSeveralMains) + " · application main อยู่ใน main.cpp, test.cpp"},
      {"java test classes that each hold a main",
       {{"src/app/Main.java", "package app;\npublic class Main {\n" + java_main},
        {"tests/app/ATest.java", "package app;\npublic class ATest {\n" + java_main},
        {"tests/app/BTest.java", "package app;\npublic class BTest {\n" + java_main}},
       std::string(kSeveralMains) +
           " · test main อยู่ใน app.ATest (tests/app/ATest.java), app.BTest (tests/app/BTest.java)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fixture::Folder folder;
    for (const auto& [path, content] : c.files) folder.write(path, content);
    auto space = open_project_root(folder.path());
    ASSERT_TRUE(space.has_value()) << space.error();
    auto collected = collect_standard_facts(*space);
    ASSERT_TRUE(collected.has_value()) << collected.error();
    auto snapshot = scan_project_space(*space);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    auto parsed = parse_project_file(snapshot->manifest, *collected);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.refusal);
      // A refused case has no project to look at, so the remaining checks are skipped.
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_TRUE(parsed->has_value());
    EXPECT_EQ((*parsed)->entry, c.entry);
    EXPECT_EQ((*parsed)->test_entry, c.test_entry);
    // In the first row "util.cpp" holds no main and becomes a support source; in the second both
    // files hold a main, so the list is empty.
    EXPECT_EQ((*parsed)->support_sources, c.support);
  }
}

}  // namespace
}  // namespace kovra::runtime
