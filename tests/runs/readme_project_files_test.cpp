// The project files the README shows are the ones the application accepts: each example is read out
// of README.md, laid into a project arranged as the README describes, read by the same project-file
// parser the run planner uses, and then built, tested and run with the machine's own toolchains
// through start_runtime, so the README and the product cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/process/standard_native.hpp"
#include "tests/runs/run_page.hpp"

namespace kovra::app {
namespace {

using core::Json;

// The fenced ```json blocks of the README's "## Project files" section, each under the line that
// names its language ("Python:", "C++:", "Java:"), in the order they stand.
std::vector<std::pair<std::string, std::string>> readme_project_files() {
  std::ifstream in(std::string(KOVRA_SOURCE_DIR) + "/README.md");
  std::vector<std::pair<std::string, std::string>> blocks;
  bool in_section = false;
  std::string line, label, block;
  enum { kText, kFenceNext, kInBlock } state = kText;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      in_section = line == "## Project files";
      state = kText;
      continue;
    }
    if (!in_section) continue;
    if (state == kInBlock) {
      if (line == "```") {
        blocks.emplace_back(label, block);
        state = kText;
      } else {
        block += line + "\n";
      }
    } else if (state == kFenceNext) {
      state = line == "```json" ? kInBlock : kText;
      block.clear();
    } else if (line == "Python:" || line == "C++:" || line == "Java:") {
      label = line;
      state = kFenceNext;
    }
  }
  return blocks;
}

// A project laid out as the README describes it for one language; what its Test says when its checks
// pass and what its Run prints; and the function the test checks, as a slip breaks it, with what the
// Test then says.
struct Layout {
  std::string label;
  std::map<std::string, std::string> files;
  std::string run_output;
  std::string test_passed;
  std::string function_path;
  std::string broken_function;
  std::string test_failed;
};

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      // The script in the root and a module of a package beside it, which the script and a test
      // both import the same way.
      {"Python:",
       {{"app.py",
         "from greetings.words import salutation\n\n\n"
         "def greeting(name):\n    return salutation() + \", \" + name + \"!\"\n\n\n"
         "if __name__ == \"__main__\":\n    print(greeting(\"Kovra\"))\n"},
        {"greetings/__init__.py", ""},
        {"greetings/words.py", "def salutation():\n    return \"Hello\"\n"},
        {"tests/__init__.py", ""},
        {"tests/test_app.py",
         "import unittest\n\nfrom app import greeting\n\n\n"
         "class GreetingTest(unittest.TestCase):\n"
         "    def test_greets_by_name(self):\n"
         "        self.assertEqual(greeting(\"Kovra\"), \"Hello, Kovra!\")\n"},
        {"tests/test_words.py",
         "import unittest\n\nfrom greetings.words import salutation\n\n\n"
         "class WordsTest(unittest.TestCase):\n"
         "    def test_salutes(self):\n"
         "        self.assertEqual(salutation(), \"Hello\")\n"}},
       "Hello, Kovra!\n",
       "Kovra unittest cases: 2",
       "greetings/words.py",
       "def salutation():\n    return \"Hi\"\n",
       "FAILED (failures=2)"},
      {"C++:",
       {{"include/greeting.hpp",
         "#pragma once\n#include <string>\nstd::string greeting(const std::string& name);\n"},
        {"src/greeting.cpp",
         "#include \"greeting.hpp\"\n"
         "std::string greeting(const std::string& name) { return \"Hello, \" + name + \"!\"; }\n"},
        {"src/main.cpp",
         "#include <iostream>\n#include \"greeting.hpp\"\n"
         "int main() { std::cout << greeting(\"Kovra\") << \"\\n\"; }\n"},
        {"tests/test_main.cpp",
         "#include <iostream>\n#include \"greeting.hpp\"\n"
         "int main() {\n"
         "  if (greeting(\"Kovra\") == \"Hello, Kovra!\") {\n"
         "    std::cout << \"greeting passed\\n\";\n"
         "    return 0;\n"
         "  }\n"
         "  std::cout << \"greeting failed\\n\";\n"
         "  return 1;\n"
         "}\n"}},
       "Hello, Kovra!\n",
       "greeting passed\n",
       "src/greeting.cpp",
       "#include \"greeting.hpp\"\n"
       "std::string greeting(const std::string& name) { return \"Hello, \" + name; }\n",
       "greeting failed\n"},
      {"Java:",
       {{"src/app/Greeting.java",
         "package app;\n\npublic final class Greeting {\n"
         "    public static String of(String name) { return \"Hello, \" + name + \"!\"; }\n}\n"},
        {"src/app/Main.java",
         "package app;\n\npublic final class Main {\n"
         "    public static void main(String[] args) { System.out.println(Greeting.of(\"Kovra\")); }\n}\n"},
        {"tests/app/MainTest.java",
         "package app;\n\npublic final class MainTest {\n"
         "    public static void main(String[] args) {\n"
         "        if (!Greeting.of(\"Kovra\").equals(\"Hello, Kovra!\")) throw new "
         "AssertionError(\"greeting\");\n"
         "        System.out.println(\"MainTest passed\");\n    }\n}\n"}},
       "Hello, Kovra!\n",
       "MainTest passed\n",
       "src/app/Greeting.java",
       "package app;\n\npublic final class Greeting {\n"
       "    public static String of(String name) { return \"Hello, \" + name; }\n}\n",
       "java.lang.AssertionError: greeting"},
  };
  return all;
}

TEST(ReadmeProjectFiles, TheReadmeShowsOneProjectFileForEachLanguageInOrder) {
  const auto blocks = readme_project_files();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].first, "Python:");
  EXPECT_EQ(blocks[1].first, "C++:");
  EXPECT_EQ(blocks[2].first, "Java:");
}

class ReadmeProjectRuns : public testing::FixtureProjectTest,
                          public ::testing::WithParamInterface<std::size_t> {
 protected:
  const Layout& layout() const { return layouts()[GetParam()]; }

  // Lays the project out with the README's project file; the record the run planner's parser makes of
  // it, once it has checked that the parser accepts the file as it stands in the README.
  std::optional<runtime::StandardProject> lay_out() {
    std::string project_file;
    for (const auto& [label, text] : readme_project_files())
      if (label == layout().label) project_file = text;
    EXPECT_FALSE(project_file.empty()) << "README has no " << layout().label << " project file";
    project_.write("kovra.project.json", project_file);
    for (const auto& [path, content] : layout().files) project_.write(path, content);

    auto space = runtime::open_project_root(project_.root().string());
    EXPECT_TRUE(space.has_value()) << space.error();
    if (!space) return std::nullopt;
    auto facts = runtime::collect_standard_facts(*space);
    auto catalogue = runtime::scan_project_space(*space);
    EXPECT_TRUE(facts.has_value() && catalogue.has_value());
    if (!facts || !catalogue) return std::nullopt;
    auto parsed = runtime::parse_project_file(catalogue->manifest, *facts);
    EXPECT_TRUE(parsed.has_value()) << layout().label << " " << parsed.error();
    if (!parsed || !parsed->has_value()) return std::nullopt;
    EXPECT_EQ((*parsed)->manifest, "kovra.project.json");
    EXPECT_TRUE((*parsed)->entry.has_value());
    EXPECT_TRUE((*parsed)->test_entry.has_value());
    page_ = std::make_unique<testing::RunPage>(service_.origin(), store_root_);
    page_->open_project(project_.root());
    return std::move(**parsed);
  }

  // One step of the project as the service plans it from the record, through start_runtime; its
  // reply, with its standard output and error joined as `said`.
  Json step(const runtime::StandardProject& project, const std::string& action, std::string& said) {
    ++channel_;
    grant(Json::array({runtime::build_standard_operation(project, action)}));
    auto [ok, reply] =
        page_->call(channel_, "start_runtime", page_->start_args(core::new_uuid_v4(), action, {}, channel_));
    EXPECT_TRUE(ok) << layout().label << " " << action << ": " << reply;
    said = page_->output(channel_, "stdout") + page_->output(channel_, "stderr");
    return reply;
  }

  std::uint64_t channel_ = 0;
};

TEST_P(ReadmeProjectRuns, TheExampleIsAcceptedAndItsProjectBuildsTestsAndRuns) {
  const std::optional<runtime::StandardProject> project = lay_out();
  ASSERT_TRUE(project.has_value());
  std::string said;
  for (const std::string action : {"build", "test", "run"}) {
    const Json reply = step(*project, action, said);
    EXPECT_EQ(reply["status"], "COMPLETED") << layout().label << " " << action;
    EXPECT_EQ(reply["exitCode"], 0) << layout().label << " " << action << ":\n" << said;
    // The test program itself ran: what it prints is the Test's output.
    if (action == "test") {
      EXPECT_NE(said.find(layout().test_passed), std::string::npos) << said;
    }
  }
  EXPECT_EQ(page_->output(channel_, "stdout"), layout().run_output) << layout().label;
}

// A slip in the function the test checks still builds, and the Test that runs the test main fails
// with the test's own words and its exit status, whatever the language.
TEST_P(ReadmeProjectRuns, AFunctionTheTestCatchesFailsTheTest) {
  const std::optional<runtime::StandardProject> project = lay_out();
  ASSERT_TRUE(project.has_value());
  project_.write(layout().function_path, layout().broken_function);
  std::string said;
  const Json built = step(*project, "build", said);
  EXPECT_EQ(built["exitCode"], 0) << said;
  const Json tested = step(*project, "test", said);
  EXPECT_EQ(tested["status"], "COMPLETED") << tested;
  EXPECT_EQ(tested["exitCode"], 1) << said;
  EXPECT_NE(said.find(layout().test_failed), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(EachLanguage, ReadmeProjectRuns, ::testing::Values(0u, 1u, 2u));

}  // namespace
}  // namespace kovra::app
