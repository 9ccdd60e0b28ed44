#include "runtime/process/standard_native.hpp"
#include "runtime/kinds/tool_lookup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/python/python_environment.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using core::Json;
using fixture::Folder;
using fixture::ScopedEnv;

struct FileSpec {
  std::string path;
  std::string content;
};

ProjectSpace open(const Folder& folder) {
  auto project = open_project_root(folder.path());
  if (!project) ADD_FAILURE() << project.error();
  return *project;
}

// Tool lookups read CARGO_HOME, HOME and PATH; each test points them at its own folders so the
// machine's real toolchains never decide a result.
class StandardFactsTest : public ::testing::Test {
 protected:
  Folder machine_;
  Folder project_;
  ScopedEnv cargo_{"CARGO_HOME", std::nullopt};
  ScopedEnv home_{"HOME", std::nullopt};
  ScopedEnv path_{"PATH", machine_.file("bin")};

  void write_all(const std::vector<FileSpec>& files) {
    for (const FileSpec& file : files) project_.write(file.path, file.content);
  }
};

Json file_fact(const std::string& path, const std::string& content, const std::string& language, bool valid,
               Json entries = Json::array()) {
  return Json{{"content_hash", core::sha256_label(content)},
              {"entries", std::move(entries)},
              {"language", language},
              {"path", path},
              {"syntax_valid", valid}};
}

TEST_F(StandardFactsTest, DescribesEverySourceConfigurationAndTools) {
  machine_.tool("bin/g++");
  machine_.tool("bin/python3");
  const std::string app =
      "package com.example;\npublic class App { public static void main(String[] args) {} }\n";
  const std::string odd_package =
      "package com.example . app;\npublic class Odd { public static void main(String[] a) {} }\n";
  const std::string broken_java = "class Broken {\n";
  const std::string header = "int helper();\n";
  const std::string two_mains = "int main() { return 0; }\nint main(int, char**) { return 1; }\n";
  const std::string broken_cpp = "int main( {\n";
  const std::string tool = "def main():\n    pass\n";
  const std::string stub = "x: int\n";
  const std::string configuration = "{\"language\": \"cpp\", \"entry\": \"main.cpp\"}";
  write_all({{"App.java", app},
             {"Broken.java", broken_java},
             {"Odd.java", odd_package},
             {"broken.cpp", broken_cpp},
             {"include/Util.H", header},
             {"index.html", "<p>hi</p>\n"},
             {"kovra.project.json", configuration},
             {"legacy.c", "int main(void) { return 0; }\n"},
             {"main.cpp", two_mains},
             {"notes/kovra.project.json", "{"},
             {"scripts/tool.py", tool},
             {"scripts/types.PYI", stub}});

  auto facts = collect_standard_facts(open(project_));
  ASSERT_TRUE(facts) << facts.error();

  const Json expected_files = Json::array({
      file_fact("App.java", app, "java", true, Json::array({"com.example.App"})),
      file_fact("Broken.java", broken_java, "java", false),
      // A package name the main-class finder cannot read leaves no entries and no failure.
      file_fact("Odd.java", odd_package, "java", true),
      file_fact("broken.cpp", broken_cpp, "cpp", false),
      file_fact("include/Util.H", header, "cpp", true),
      file_fact("main.cpp", two_mains, "cpp", true, Json::array({"main", "main"})),
      // A Python function named main is not an entry: any module can be run.
      file_fact("scripts/tool.py", tool, "python", true),
      file_fact("scripts/types.PYI", stub, "python", true),
  });
  const Json expected = {
      {"configuration",
       {{"content_hash", core::sha256_label(configuration)},
        {"parse_error", false},
        {"path", "kovra.project.json"},
        {"value", {{"entry", "main.cpp"}, {"language", "cpp"}}}}},
      {"files", expected_files},
      {"python_environment", nullptr},
      {"schema_version", 1},
      {"tools", {{"clang++", false}, {"g++", true}, {"java", false}, {"javac", false}, {"python", true}}},
  };
  EXPECT_EQ(*facts, expected);
  // Members leave in byte order of their keys, which the hashes of the facts depend on.
  EXPECT_EQ(facts->dump().substr(0, 18), "{\"configuration\":{");
}

TEST_F(StandardFactsTest, NullWithoutAnyStandardSource) {
  const std::vector<std::vector<FileSpec>> cases = {
      {},
      {{"index.html", "<h1>x</h1>\n"}, {"style.css", "p { color: red; }\n"}},
      {{"Cargo.toml", "[package]\nname = \"x\"\n"}, {"src/main.rs", "fn main() {}\n"}},
      {{"package.json", "{\"name\": \"x\"}"}, {"src/app.ts", "export const x = 1;\n"}},
      {{"kovra.project.json", "{\"language\": \"python\"}"}, {"requirements.txt", "flask\n"}},
      {{"main.c", "int main(void) { return 0; }\n"}, {"README.md", "# x\n"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Folder folder;
    for (const FileSpec& file : cases[i]) folder.write(file.path, file.content);
    auto facts = collect_standard_facts(open(folder));
    ASSERT_TRUE(facts) << i << ": " << facts.error();
    EXPECT_TRUE(facts->is_null()) << i << ": " << facts->dump();
  }
}

TEST_F(StandardFactsTest, ProjectFileThatIsNotJsonIsAFact) {
  struct Case {
    std::vector<FileSpec> files;
    Json configuration;  // without content_hash and path
  };
  const Json not_json = {{"parse_error", true}, {"value", nullptr}};
  const std::vector<Case> cases = {
      {{{"kovra.project.json", "{"}}, not_json},
      {{{"kovra.project.json", ""}}, not_json},
      {{{"kovra.project.json", "{\"a\": 1, \"a\": 2}"}}, not_json},
      {{{"kovra.project.json", "\xEF\xBB\xBF{}"}}, not_json},
      {{{"kovra.project.json", "{} {}"}}, not_json},
      {{{"kovra.project.json", "[1, \"two\"]"}}, {{"parse_error", false}, {"value", {1, "two"}}}},
      {{{"kovra.project.json", " null "}}, {{"parse_error", false}, {"value", nullptr}}},
      // Only the project root's file is the project file.
      {{{"sub/kovra.project.json", "{}"}}, nullptr},
      {{{"Kovra.Project.json", "{}"}}, nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Folder folder;
    folder.write("main.py", "print('hi')\n");
    for (const FileSpec& file : cases[i].files) folder.write(file.path, file.content);
    auto facts = collect_standard_facts(open(folder));
    ASSERT_TRUE(facts) << i << ": " << facts.error();
    Json expected = cases[i].configuration;
    if (!expected.is_null()) {
      expected["content_hash"] = core::sha256_label(cases[i].files[0].content);
      expected["path"] = "kovra.project.json";
    }
    EXPECT_EQ((*facts)["configuration"], expected) << i;
  }
}

TEST_F(StandardFactsTest, AtMost128SourcesWhereverTheOthersSort) {
  for (const std::size_t count : {std::size_t{127}, std::size_t{128}, std::size_t{129}}) {
    Folder folder;
    // Other files before, among and after the sources never count towards the bound.
    folder.write("0-notes.txt", "notes\n");
    folder.write("index.html", "<p>x</p>\n");
    folder.write("zz/readme.md", "# x\n");
    folder.write("kovra.project.json", "{}");
    for (std::size_t i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "src/m%03zu.%s", i, i % 2 ? "py" : "hpp");
      folder.write(name, i % 2 ? "x = 1\n" : "int f();\n");
      if (i % 40 == 0) folder.write(std::string(name) + ".txt", "between\n");
    }
    auto facts = collect_standard_facts(open(folder));
    if (count <= kStandardSourcesMax) {
      ASSERT_TRUE(facts) << count << ": " << facts.error();
      EXPECT_EQ((*facts)["files"].size(), count);
      EXPECT_EQ((*facts)["files"].back()["path"], count == 128 ? "src/m127.py" : "src/m126.hpp");
    } else {
      ASSERT_FALSE(facts) << count;
      EXPECT_EQ(facts.error(), too_many_standard_sources(129));
      EXPECT_NE(facts.error().find(" · พบ 129 ไฟล์ · "), std::string::npos) << facts.error();
      EXPECT_TRUE(facts.error().starts_with("โปรเจกต์มาตรฐานเกิน 128 source files · ")) << facts.error();
    }
  }
}

// The sources the catalogue cannot hold are the project's all the same: each is described from its
// own bytes, in byte order among the others, and counts towards the limit. Entries a command may not
// name (a link, a name with ":"), and what the walk passes over, are none of them.
TEST_F(StandardFactsTest, SourcesTheCatalogueCannotHoldAreDescribedFromTheirBytes) {
  const std::string main_class =
      "package app;\npublic class Main { public static void main(String[] a) { gen.Tables.size(); } }\n";
  // A generated class past the 1.5 MB the check may be sent, most of it one comment.
  const std::string tables = "package gen;\n/*" + std::string(1'600'000, '*') +
                             "*/\npublic final class Tables {\n  public static int size() { return 1; }\n"
                             "  public static void main(String[] a) {}\n}\n";
  // Past the parser's 2 MB: described, never parsed.
  const std::string huge = "# generated\n" + std::string(2'200'000, '#') + "\nx = 1\n";
  const std::string latin1 =
      "// Volker Gr\xe4"
      "bsch\nint main() { return 0; }\n";
  const std::string formatting = "def title(text):\n    return text.title(\n";
  write_all({{"src/app/Main.java", main_class},
             {"src/gen/Tables.java", tables},
             {"py/huge_pb2.py", huge},
             {"legacy.cpp", latin1},
             {"src/aux/formatting.py", formatting},
             {"src/aux/deep/con.py", "x = 1\n"},
             {"lib/aux.py", "x = 2\n"},
             {"a:b.py", "x = 3\n"},
             {"venv/pyvenv.cfg", "home = /usr/bin\n"},
             {"venv/lib/site.py", "x = 4\n"},
             {"node_modules/x/y.py", "x = 5\n"}});
  std::filesystem::create_symlink(machine_.write("elsewhere.py", "x = 6\n"), project_.file("linked.py"));
  std::filesystem::create_directory_symlink(project_.file("src/aux"), project_.file("aux_link"));

  auto facts = collect_standard_facts(open(project_));
  ASSERT_TRUE(facts) << facts.error();
  // Each one the catalogue cannot hold says that it was not sent.
  const auto unsent = [](Json fact) {
    fact["sent"] = false;
    return fact;
  };
  const Json expected = Json::array({
      unsent(file_fact("legacy.cpp", latin1, "cpp", false, Json::array({"main"}))),
      unsent(file_fact("lib/aux.py", "x = 2\n", "python", true)),
      unsent(file_fact("py/huge_pb2.py", huge, "python", false)),
      file_fact("src/app/Main.java", main_class, "java", true, Json::array({"app.Main"})),
      unsent(file_fact("src/aux/deep/con.py", "x = 1\n", "python", true)),
      unsent(file_fact("src/aux/formatting.py", formatting, "python", false)),
      unsent(file_fact("src/gen/Tables.java", tables, "java", true, Json::array({"gen.Tables"}))),
  });
  EXPECT_EQ((*facts)["files"], expected);
}

// The limit counts what Build names: a source the catalogue cannot hold is one of the 128.
TEST_F(StandardFactsTest, TheLimitCountsTheSourcesTheCheckCouldNotBeSent) {
  for (int i = 0; i < 127; ++i) project_.write("lib/m" + std::to_string(i) + ".py", "x = 1\n");
  project_.write("main.py", "print('hi')\n");
  project_.write("gen/big_pb2.py", "x = '" + std::string(1'600'000, 'a') + "'\n");
  auto facts = collect_standard_facts(open(project_));
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error(), too_many_standard_sources(129));
}

// A source the grammar refuses has the mains a Linux build of it links: its text after the compiler's
// own preprocessor, with its #include lines left out, decides which branch and which macro counts.
// The machine's own compiler, as a Build finds it.
TEST(StandardFacts, AGrammarRefusedSourceHasTheMainsItsBuildLinks) {
  // Valid C++ the grammar refuses (a directive between a call's arguments), before each case.
  const std::string refused =
      "static void report(const char* a) { (void)a; }\nstatic void banner() {\n  report(\n"
      "#if defined(_WIN32)\n    \"windows\"\n#else\n    \"posix\"\n#endif\n  );\n}\n";
  struct Case {
    const char* label;
    std::string text;
    std::size_t mains;
  };
  const std::vector<Case> cases = {
      {"a main per platform",
       "#ifdef _WIN32\n#include <windows.h>\nint WINAPI WinMain(HINSTANCE a, HINSTANCE b, LPSTR c, int d) "
       "{ return 0; }\n#else\nint main() { return 0; }\n#endif\n",
       1},
      {"a test main for a flag the build does not set",
       "#ifdef UNIT_TEST\nint main() { return run_tests(); }\n#endif\nint main() { return 0; }\n", 1},
      {"#if (0)", "#if (0)\nint main() { return 1; }\n#endif\nint main() { return 0; }\n", 1},
      {"#if false", "#if false\nint main() { return 1; }\n#endif\nint main() { return 0; }\n", 1},
      {"a linkage block", "extern \"C\" {\nint main() { return 0; }\n}\n", 1},
      {"signed", "signed main() { return 0; }\n", 1},
      {"a parenthesised name", "int (main)() { return 0; }\n", 1},
      {"a macro", "#define ENTRY_POINT int main() { return 0; }\nENTRY_POINT\n", 1},
      // What a header would define is never read: only the file's own text counts.
      {"a flag only a header sets",
       "#include \"config.h\"\n#ifdef WITH_DEMO\nint main() { return 0; }\n#endif\n", 0},
      {"two mains the build links", "int main() { return 0; }\nint main(int, char**) { return 1; }\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Folder folder;
    folder.write("config.h", "#define WITH_DEMO 1\n");
    folder.write("app.cpp", refused + c.text);
    auto facts = collect_standard_facts(open(folder));
    ASSERT_TRUE(facts) << facts.error();
    ASSERT_EQ((*facts)["files"].size(), 2u);
    const Json& app = (*facts)["files"][0];
    EXPECT_EQ(app["syntax_valid"], false);
    EXPECT_EQ(app["entries"].size(), c.mains) << app.dump();
  }
}

// The preprocessor runs once per version of a grammar-refused source, not at every collection. The
// stand-in compiler can leave no trace of its starts (its file access may be confined to reading its
// own places), so it tells them by its output: it gives a main only while a marker is there. A
// collection after the marker is gone that still counts the main recalls the first reading, and the
// next version of the source is read anew.
TEST_F(StandardFactsTest, ASourcesPreprocessedMainsAreReadOncePerVersion) {
  const std::string marker = machine_.write("gives-a-main");
  const std::string compiler = machine_.write(
      "bin/g++", "#!/bin/sh\n[ -e '" + marker + "' ] && echo 'int main() { return 0; }'\nexit 0\n");
  ASSERT_EQ(::chmod(compiler.c_str(), 0755), 0);
  project_.write("app.cpp", "int main( {\n");
  const ProjectSpace project = open(project_);
  const auto entries = [&] {
    auto facts = collect_standard_facts(project);
    EXPECT_TRUE(facts) << facts.error();
    return facts ? (*facts)["files"][0]["entries"] : Json();
  };
  EXPECT_EQ(entries(), Json::array({"main"}));
  std::filesystem::remove(marker);
  for (int collection = 0; collection < 2; ++collection) EXPECT_EQ(entries(), Json::array({"main"}));
  project_.write("app.cpp", "int main( {\n// changed\n");
  EXPECT_EQ(entries(), Json::array());
}

// A reading that gave no text (the compiler failed, wrote without end, or still ran at the deadline)
// is remembered like one that did: a later collection, as each check of the same press makes, reads
// the source's text again without starting the compiler. The stand-in misbehaves while its marker is
// there and gives two mains once it is gone, so a second start would show in the count; it answers
// the question for its own programs at once.
TEST_F(StandardFactsTest, AReadingThatGaveNoTextIsRememberedPerVersionToo) {
  const std::string sleep = std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
  struct Case {
    const char* label;
    std::string ending;
  };
  const std::vector<Case> cases = {
      {"fails", "exit 1"},
      {"writes without end", "while :; do echo 'int x;'; done"},
      {"runs past the deadline", "exec " + sleep + " 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string marker = machine_.write(std::string(c.label) + ".on");
    const std::string compiler = machine_.write(
        "bin/g++", "#!/bin/sh\ncase \"$*\" in *-print-prog-name*) exit 0;; esac\nif [ -e '" + marker +
                       "' ]; then\n" + c.ending +
                       "\nfi\necho 'int main() { return 0; }'\necho 'int main() { return 1; }'\n");
    ASSERT_EQ(::chmod(compiler.c_str(), 0755), 0);
    Folder project;
    project.write("app.cpp", "int main() {\n  return 0;\n}\nvoid broken( {\n");
    const ProjectSpace space = open(project);
    for (int collection = 0; collection < 2; ++collection) {
      auto facts = collect_standard_facts(space);
      ASSERT_TRUE(facts) << facts.error();
      EXPECT_EQ((*facts)["files"][0]["entries"], Json::array({"main"})) << "collection " << collection;
      std::filesystem::remove(marker);
    }
  }
}

TEST_F(StandardFactsTest, FailedScanEndsTheCollectionWithItsMessage) {
  // More files than the catalogue takes: the scan's own message comes back unchanged.
  project_.write("main.py", "print('hi')\n");
  for (std::size_t i = 0; i < kCatalogueMaxFiles; ++i)
    project_.write("data/f" + std::to_string(i) + ".txt", "x");
  const ProjectSpace project = open(project_);
  const auto scan = scan_project_space(project);
  ASSERT_FALSE(scan);
  auto facts = collect_standard_facts(project);
  ASSERT_FALSE(facts);
  EXPECT_EQ(facts.error(), scan.error());
  EXPECT_EQ(facts.error(), "รายชื่อไฟล์เกินสัญญา API 2048 ไฟล์ ไม่มีรายชื่อถูกตัด");
}

TEST_F(StandardFactsTest, EmbedsThePythonEnvironmentStateAsRead) {
  write_all({{"requirements.txt", "flask==3.0\n"}, {"app.py", "import flask\n"}});
  const ProjectSpace project = open(project_);
  auto facts = collect_standard_facts(project);
  ASSERT_TRUE(facts) << facts.error();
  const auto environment = read_python_environment(project);
  ASSERT_TRUE(environment) << environment.error();
  ASSERT_TRUE(environment->is_object());
  EXPECT_EQ((*facts)["python_environment"], *environment);
  EXPECT_EQ((*facts)["python_environment"]["ready"], false);
}

TEST_F(StandardFactsTest, LauncherAndToolsComeFromOutsideTheProject) {
  struct Case {
    const char* label;
    std::vector<std::string> machine;  // programs in the machine's bin folder
    std::vector<std::string> project;  // programs in a project folder placed first on PATH
    std::string launcher;              // file name of the launcher, "" when none
    Json tools;
  };
  const Json none = {
      {"clang++", false}, {"g++", false}, {"java", false}, {"javac", false}, {"python", false}};
  const std::vector<Case> cases = {
      {"all",
       {"python3", "python", "g++", "clang++", "javac", "java"},
       {},
       "python3",
       {{"clang++", true}, {"g++", true}, {"java", true}, {"javac", true}, {"python", true}}},
      {"python only",
       {"python", "clang++"},
       {},
       "python",
       {{"clang++", true}, {"g++", false}, {"java", false}, {"javac", false}, {"python", true}}},
      {"nothing", {}, {}, "", none},
      // There is no "py" launcher on Linux; a program of that name is not an interpreter we know.
      {"py only", {"py"}, {}, "", none},
      {"suffixed names", {"g++.exe", "python3.exe", "java.exe"}, {}, "", none},
      {"project first on PATH",
       {"python"},
       {"python3", "g++", "javac"},
       "python",
       {{"clang++", false}, {"g++", false}, {"java", false}, {"javac", false}, {"python", true}}},
      {"project only", {}, {"python3", "python", "g++", "clang++", "java", "javac"}, "", none},
  };
  for (const Case& c : cases) {
    Folder machine;
    Folder project;
    project.write("main.py", "print('hi')\n");
    for (const std::string& name : c.machine) machine.tool("bin/" + name);
    for (const std::string& name : c.project) project.tool("tools/" + name);
    ScopedEnv path("PATH", project.file("tools") + ":" + machine.file("bin"));
    const ProjectSpace space = open(project);

    const auto launcher = find_python_launcher(space.captured_root);
    if (c.launcher.empty()) {
      ASSERT_FALSE(launcher) << c.label;
      EXPECT_EQ(launcher.error(), "ไม่พบ Python3 หรือ python ใน PATH") << c.label;
    } else {
      ASSERT_TRUE(launcher) << c.label << ": " << launcher.error();
      EXPECT_EQ(*launcher, (PythonLauncher{machine.file("bin/" + c.launcher), {}})) << c.label;
    }
    auto facts = collect_standard_facts(space);
    ASSERT_TRUE(facts) << c.label << ": " << facts.error();
    EXPECT_EQ((*facts)["tools"], c.tools) << c.label;
  }
}

// The first executable `name` in the folders the tool lookup searches, in its order ($CARGO_HOME/bin,
// ~/.cargo/bin, then PATH), as written there; empty when there is none.
std::string first_on_search_path(const std::string& name) {
  std::vector<std::string> folders;
  if (const char* cargo = std::getenv("CARGO_HOME")) folders.push_back(std::string(cargo) + "/bin");
  if (const char* home = std::getenv("HOME")) folders.push_back(std::string(home) + "/.cargo/bin");
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t colon = std::min(path.find(':', start), path.size());
    folders.push_back(path.substr(start, colon - start));
    start = colon + 1;
  }
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/" + name;
    if (folder.starts_with('/') && std::filesystem::is_regular_file(candidate) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

TEST(StandardFacts, FindsTheMachinesPython) {
  // The real interpreter of this machine, as the commands will start it: whatever the first python3
  // (else python) on the search path is (Debian's link to python3.11, a version manager's shim), its
  // real path, started under the name it was found by when that is a link.
  Folder project;
  std::string found = first_on_search_path("python3");
  if (found.empty()) found = first_on_search_path("python");
  ASSERT_FALSE(found.empty()) << "no python3 or python on this machine's PATH";
  const std::string real = std::filesystem::canonical(found).string();
  auto launcher = find_python_launcher(project.path());
  ASSERT_TRUE(launcher) << launcher.error();
  EXPECT_TRUE(launcher->arguments.empty());
  EXPECT_EQ(launcher->program, real);
  EXPECT_EQ(launcher->name, real == found ? std::string() : found);
}

}  // namespace
}  // namespace kovra::runtime
