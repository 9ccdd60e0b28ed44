// The project files the README shows are the ones the application accepts: each example is read out
// of README.md, laid into a project arranged as the README describes, read by the same project-file
// parser the run planner uses, and then built, tested and run with the machine's own toolchains
// through start_runtime, so the README and the product cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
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

// A project laid out as the README describes it for one language, and what its Run prints.
struct Layout {
  std::string label;
  std::map<std::string, std::string> files;
  std::string run_output;
};

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> all = {
      {"Python:",
       {{"src/app.py",
         "def greeting(name):\n    return \"Hello, \" + name + \"!\"\n\n\n"
         "if __name__ == \"__main__\":\n    print(greeting(\"Kovra\"))\n"},
        {"tests/__init__.py", ""},
        {"tests/test_app.py",
         "import unittest\n\nfrom src.app import greeting\n\n\n"
         "class GreetingTest(unittest.TestCase):\n"
         "    def test_greets_by_name(self):\n"
         "        self.assertEqual(greeting(\"Kovra\"), \"Hello, Kovra!\")\n"}},
       "Hello, Kovra!\n"},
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
         "#include \"greeting.hpp\"\n"
         "int main() { return greeting(\"Kovra\") == \"Hello, Kovra!\" ? 0 : 1; }\n"}},
       "Hello, Kovra!\n"},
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
       "Hello, Kovra!\n"},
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
                          public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ReadmeProjectRuns, TheExampleIsAcceptedAndItsProjectBuildsTestsAndRuns) {
  const Layout& layout = layouts()[GetParam()];
  std::string project_file;
  for (const auto& [label, text] : readme_project_files())
    if (label == layout.label) project_file = text;
  ASSERT_FALSE(project_file.empty()) << "README has no " << layout.label << " project file";

  project_.write("kovra.project.json", project_file);
  for (const auto& [path, content] : layout.files) project_.write(path, content);

  // The parser the run planner uses accepts the file as it stands in the README.
  auto space = runtime::open_project_root(project_.root().string());
  ASSERT_TRUE(space.has_value()) << space.error();
  auto facts = runtime::collect_standard_facts(*space);
  ASSERT_TRUE(facts.has_value()) << facts.error();
  auto catalogue = runtime::scan_project_space(*space);
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error();
  auto parsed = runtime::parse_project_file(catalogue->manifest, *facts);
  ASSERT_TRUE(parsed.has_value()) << layout.label << " " << parsed.error();
  ASSERT_TRUE(parsed->has_value()) << layout.label << " is not a standard project";
  EXPECT_EQ((*parsed)->manifest, "kovra.project.json");
  ASSERT_TRUE((*parsed)->entry.has_value());
  ASSERT_TRUE((*parsed)->test_entry.has_value());

  // Build, Test and Run of the project as the service plans them from that record.
  page_ = std::make_unique<testing::RunPage>(service_.origin(), store_root_);
  page_->open_project(project_.root());
  std::uint64_t channel = 0;
  for (const std::string action : {"build", "test", "run"}) {
    ++channel;
    grant(Json::array({runtime::build_standard_operation(**parsed, action)}));
    const std::string run_id = core::new_uuid_v4();
    auto [ok, reply] = page_->call(channel, "start_runtime", page_->start_args(run_id, action, {}, channel));
    ASSERT_TRUE(ok) << layout.label << " " << action << ": " << reply;
    EXPECT_EQ(reply["status"], "COMPLETED") << layout.label << " " << action;
    EXPECT_EQ(reply["exitCode"], 0) << layout.label << " " << action << ":\n"
                                    << page_->output(channel, "stdout") << page_->output(channel, "stderr");
  }
  EXPECT_EQ(page_->output(channel, "stdout"), layout.run_output) << layout.label;
}

INSTANTIATE_TEST_SUITE_P(EachLanguage, ReadmeProjectRuns, ::testing::Values(0u, 1u, 2u));

}  // namespace
}  // namespace kovra::app
