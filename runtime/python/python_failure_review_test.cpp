/*
 * Checks the review from traceback text to finished JSON, without running Python. Apart from the
 * path table, the tests build a small project in a folder, write a made-up traceback that names
 * its files, and compare the records that come back. The expected excerpts, line numbers and
 * enclosing names depend on the exact lines of kApp, so a change to that text moves them.
 */
#include "runtime/python/python_failure_review.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

using core::Json;
using namespace std::string_literals;

// A small Flask-like project: app.py imports a model, configures an upload folder and fails in a
// function; a test module asserts.
constexpr std::string_view kApp =
    "from models.user import User\n"
    "app.config['UPLOAD_FOLDER'] = 'uploads'\n"
    "\n"
    "def handler():\n"
    "    return foo\n"
    "\n"
    "class Service:\n"
    "    def run(self):\n"
    "        return {}['a']\n";

// folder has to be declared before space: members are initialized in that order, and the
// initializer of space calls open(), which writes into folder.
struct Project {
  fixture::Folder folder;
  ProjectSpace space;

  Project() : space(open()) {}

  // The files are written before the root is opened. tests/test_app.py is there for the assertion
  // case and notes.txt as a project file that a traceback must not match.
  ProjectSpace open() {
    folder.write("app.py", std::string(kApp));
    folder.write("models/user.py", "class User:\n    pass\n");
    folder.write("tests/test_app.py",
                 "import unittest\n\nclass T(unittest.TestCase):\n    def test_x(self):\n"
                 "        self.assertEqual(1, 2)\n");
    folder.write("notes.txt", "x\n");
    return *open_project_root(folder.path());
  }

  // Gives a frame line as Python prints it, with the absolute path of the folder, so the review
  // has to strip the root before it can find the file.
  std::string frame(std::string_view path, int line, std::string_view function = "handler") const {
    return "  File \"" + folder.path() + "/" + std::string(path) + "\", line " + std::to_string(line) +
           ", in " + std::string(function) + "\n";
  }

  // Returns a null Json both for an error and for a review without findings. Callers therefore
  // assert is_object() before they index into it.
  Json review(std::string_view output, bool truncated = false) const {
    auto result = review_python_failure(space, output, truncated);
    // gtest evaluates the streamed message only when the expectation fails, so error() is not
    // called on a result that holds a value.
    EXPECT_TRUE(result.has_value()) << result.error();
    return result && *result ? **result : Json();
  }
};

TEST(PythonFailureReview, NameErrorInAProjectFileGivesTheWholeReview) {
  Project p;
  const std::string output = "Traceback (most recent call last):\n" + p.frame("app.py", 5) +
                             "    return foo\n"
                             "NameError: name 'foo' is not defined\n";
  // Passes true because the default is false, which shows that the flag reaches the result
  // unchanged.
  const Json review = p.review(output, true);
  ASSERT_TRUE(review.is_object());
  EXPECT_EQ(review["authority"], "KOVRA_PYTHON_FAILURE_REVIEW");
  EXPECT_EQ(review["output_truncated"], true);
  EXPECT_EQ(review["provider_attempts"], 0);
  ASSERT_EQ(review["diagnostics"].size(), 1u);
  const Json& d = review["diagnostics"][0];
  EXPECT_EQ(d["code"], "PYTHON_NAME_UNRESOLVED");
  EXPECT_EQ(d["identifier"], "foo");
  EXPECT_EQ(d["message"], "name 'foo' is not defined");
  EXPECT_EQ(d["source_in_snapshot"], true);
  ASSERT_EQ(d["frames"].size(), 1u);
  EXPECT_EQ(d["frames"][0]["path"], "app.py");
  EXPECT_EQ(d["frames"][0]["line"], 5);
  EXPECT_EQ(d["frames"][0]["function"], "handler");
  EXPECT_TRUE(d["frames"][0]["content_hash"].get<std::string>().starts_with("sha256:"));

  // The direct import joins the context files; its own imports are not followed.
  EXPECT_EQ(review["repair_context_files"], Json::array({"app.py", "models/user.py"}));
  EXPECT_EQ(review["related_imports"],
            Json::parse(R"([{"from":"app.py","kind":"DIRECT_MODULE_IMPORT","permission":"READ_ONLY",
                            "to":"models/user.py"}])"));
  // The hashes follow the order of the context files, so the second one belongs to the imported
  // module.
  ASSERT_EQ(review["source_hashes"].size(), 2u);
  EXPECT_EQ(review["source_hashes"][1]["path"], "models/user.py");

  // Two context files but one record: models/user.py was added by the import and no frame points
  // into it.
  ASSERT_EQ(review["source_context"].size(), 1u);
  const Json& context = review["source_context"][0];
  EXPECT_EQ(context["excerpt"], "\ndef handler():\n    return foo\n\nclass Service:");
  EXPECT_EQ(context["enclosing"], Json::array({"handler"}));
  EXPECT_EQ(context["permission"], "READ_ONLY");

  ASSERT_EQ(review["configuration_evidence"].size(), 1u);
  EXPECT_EQ(review["configuration_evidence"][0]["line"], 2);
  EXPECT_EQ(review["configuration_evidence"][0]["excerpt"], "app.config['UPLOAD_FOLDER'] = 'uploads'");
  EXPECT_EQ(review["root_cause_groups"],
            Json::array({{{"code", "PYTHON_NAME_UNRESOLVED"},
                          {"guidance", python_failure_guidance("PYTHON_NAME_UNRESOLVED")}}}));
}

// An import is read only where a line starts: "from" later on the same line is no second import.
TEST(PythonFailureReview, ImportsOnlyAtALineStart) {
  Project p;
  p.folder.write("app.py", "from models.user import from tests.test_app import T\n" +
                               std::string(kApp).substr(std::string(kApp).find('\n') + 1));
  const std::string output = "Traceback (most recent call last):\n" + p.frame("app.py", 5) +
                             "NameError: name 'foo' is not defined\n";
  EXPECT_EQ(p.review(output)["related_imports"],
            Json::parse(R"([{"from":"app.py","kind":"DIRECT_MODULE_IMPORT","permission":"READ_ONLY",
                            "to":"models/user.py"}])"));
}

TEST(PythonFailureReview, DiagnosticsByTracebackAndException) {
  Project p;
  const std::string app5 = p.frame("app.py", 5);
  const std::string run9 = p.frame("app.py", 9, "run");
  // A path that is not under the project folder and so cannot be in the scan.
  const std::string stdlib = "  File \"/usr/lib/python3/json/decoder.py\", line 3, in decode\n";
  struct Case {
    const char* name;
    std::string output;
    // An empty list stands for no review at all, not for a review with an empty list of
    // diagnostics.
    std::vector<std::string> codes;  // of the diagnostics, in order
  };
  // The frame outside the project carries the name of a project file, so matching by file name
  // alone would fail that case. The case that reuses frames also mixes a "\r\n" ending with a last
  // line that has no line break.
  const Case cases[] = {
      {"only library frames", "Traceback (most recent call last):\n" + stdlib + "ValueError: bad\n", {}},
      {"an exception line before any frame", "KeyError: 'a'\n", {}},
      {"a frame outside the project",
       "Traceback (x):\n  File \"/tmp/elsewhere/app.py\", line 5\nKeyError: 1\n",
       {}},
      {"a project file that is not Python",
       "Traceback (x):\n" + p.frame("notes.txt", 1) + "KeyError: 1\n",
       {}},
      {"the same exception twice, then another",
       "Traceback (x):\n" + app5 + "NameError: name 'foo' is not defined\nTraceback (x):\n" + app5 +
           "NameError: name 'foo' is not defined\nTraceback (x):\n" + run9 + "KeyError: 'a'\n",
       {"PYTHON_NAME_UNRESOLVED", "PYTHON_RUNTIME_EXCEPTION"}},
      {"an exception after frames without a new traceback reuses them",
       "Traceback (x):\n" + run9 +
           "KeyError: 'a'\r\nDuring handling...\nModuleNotFoundError: No module named 'x'",
       {"PYTHON_RUNTIME_EXCEPTION", "PYTHON_IMPORT_FAILED"}},
      {"a test assertion",
       "Traceback (x):\n" + p.frame("tests/test_app.py", 5, "test_x") + "AssertionError: 1 != 2\n",
       {"PYTHON_TEST_ASSERTION_FAILED"}},
      {"a new traceback drops the old frames",
       "Traceback (x):\n" + app5 + "Traceback (y):\nKeyError: 1\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = review_python_failure(p.space, c.output, false);
    ASSERT_TRUE(result.has_value()) << result.error();
    // The continue is needed because the code below dereferences the optional, which is empty
    // here.
    if (c.codes.empty()) {
      EXPECT_FALSE(result->has_value());
      continue;
    }
    ASSERT_TRUE(result->has_value());
    std::vector<std::string> codes;
    for (const Json& d : (**result)["diagnostics"]) codes.push_back(d["code"]);
    // Diagnostics keep the order of the output: in the case that reuses frames, the runtime code
    // comes before the import code, although the groups list them the other way round.
    EXPECT_EQ(codes, c.codes);
    // One group per code, in code order.
    std::vector<std::string> sorted = c.codes;
    // Sorting is enough to get the expected groups because no case lists a code twice.
    std::ranges::sort(sorted);
    std::vector<std::string> groups;
    for (const Json& g : (**result)["root_cause_groups"]) groups.push_back(g["code"]);
    EXPECT_EQ(groups, sorted);
  }
}

TEST(PythonFailureReview, KeyErrorHasNoIdentifierAndTheEnclosingClassAndMethod) {
  Project p;
  const Json review = p.review("Traceback (x):\n" + p.frame("app.py", 9, "run") + "KeyError: 'a'\n");
  ASSERT_TRUE(review.is_object());
  EXPECT_TRUE(review["diagnostics"][0]["identifier"].is_null());
  const Json& context = review["source_context"][0];
  EXPECT_EQ(context["enclosing"], Json::array({"Service", "run"}));
  // The last line: the two lines before it and itself.
  EXPECT_EQ(context["excerpt"], "class Service:\n    def run(self):\n        return {}['a']");
}

TEST(PythonFailureReview, FramesFilesAndMessagesKeepTheirBounds) {
  Project p;
  for (int i = 0; i < 10; ++i) p.folder.write("pkg/m" + std::to_string(i) + ".py", "x = 1\n");
  // Opened again so that the space is made from the folder with the ten new modules in it.
  p.space = *open_project_root(p.folder.path());
  std::string output = "Traceback (x):\n";
  for (int i = 0; i < 10; ++i) output += p.frame("pkg/m" + std::to_string(i) + ".py", 1, "f");
  for (int i = 0; i < 5; ++i) output += p.frame("app.py", 100 + i);
  output += "  File \"" + p.folder.path() + "/app.py\", line 99999999999999999999999\n";
  output += "RuntimeError: " + std::string(500, 'm') + "\n";
  const Json review = p.review(output);
  ASSERT_TRUE(review.is_object());
  const Json& frames = review["diagnostics"][0]["frames"];
  ASSERT_EQ(frames.size(), 12u);
  EXPECT_EQ(frames[0]["path"], "pkg/m0.py");
  EXPECT_EQ(frames[11]["path"], "app.py");
  EXPECT_EQ(frames[11]["line"], 101);
  // 500 characters go in and 400 come out.
  EXPECT_EQ(review["diagnostics"][0]["message"], std::string(400, 'm'));
  // The first eight in byte order, the module app.py imports among them: app.py, models/user.py,
  // pkg/m0..m5.
  const Json& files = review["repair_context_files"];
  // Before the imports are added, the first eight paths are app.py and pkg/m0 to pkg/m6.
  // models/user.py sorts between them and pushes pkg/m6 out.
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(files[0], "app.py");
  EXPECT_EQ(files[1], "models/user.py");
  EXPECT_EQ(files[7], "pkg/m5.py");
  EXPECT_EQ(review["source_hashes"].size(), 8u);
  // Lines past the end of app.py give no excerpt; line 1 of pkg/m0..m5 does.
  EXPECT_EQ(review["source_context"].size(), 6u);
}

TEST(PythonFailureReview, SixteenDiagnosticsAtMostAndAWindowsStyleRoot) {
  Project p;
  std::string output;
  // The number in the message makes each exception distinct. With equal messages the twenty would
  // shrink to one diagnostic and the cap would not be reached.
  for (int i = 0; i < 20; ++i) {
    output += "Traceback (x):\n" + p.frame("app.py", 5) + "ValueError: case " + std::to_string(i) + "\n";
  }
  Json review = p.review(output);
  ASSERT_TRUE(review.is_object());
  EXPECT_EQ(review["diagnostics"].size(), 16u);

  // A traceback path written with "\" and a "\\?\" prefix still names the project file.
  std::string windows = "\\\\?\\" + p.folder.path() + "\\app.py";
  // With the folder "/tmp/p", the path turns into "//?//tmp/p/app.py", loses the four prefix
  // characters and then the root, and ends as "app.py".
  review = p.review("Traceback (x):\n  File \"" + windows + "\", line 5, in handler\nNameError: x\n");
  ASSERT_TRUE(review.is_object());
  EXPECT_EQ(review["diagnostics"][0]["frames"][0]["path"], "app.py");
}

// Works on text alone and needs no project. The doubled prefix takes two rounds of stripping, a
// path made of nothing but prefixes ends up empty, and "UNC" stays because it is not part of the
// prefix.
TEST(PythonFailureReview, NormalizedPaths) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(C:\work\app.py)", "C:/work/app.py"},
      {R"(\\?\C:\work\app.py)", "C:/work/app.py"},
      {R"(\\?\\\?\C:\a)", "C:/a"},
      {R"(\\?\UNC\server\share\a.py)", "UNC/server/share/a.py"},
      {R"(\\?\\\?\)", ""},
      {"/home/u/app.py", "/home/u/app.py"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_review_path(in), out) << in;
}

TEST(PythonFailureReview, HostileOutputNeverCrashesAndKeepsTheBounds) {
  Project p;
  const std::string frame = p.frame("app.py", 5);
  // The inputs cover bytes that are not UTF-8, very long lines, an unclosed file name, long runs
  // of line ends and null bytes. The s suffix matters for the last one: without it the text would
  // end at its first null byte.
  const std::string cases[] = {
      std::string("Traceback (x):\n") + frame + "NameError: \xff\xfe name 'foo' is not defined \xc3\n",
      std::string(200'000, 'F'),
      "Traceback (x):\n  File \"" + std::string(150'000, '"') + "\n",
      "Traceback (x):\n  File \"" + p.folder.path() + "/app.py, line 5\nNameError\n",  // unterminated name
      "Traceback (x):\n" + frame + "KeyError: " + std::string(130'000, 'k'),
      std::string(64'000, '\n') + std::string(64'000, '\r'),
      "\0\0Traceback (\0\n"s + frame + "OSError: \0x\n"s,
  };
  for (const std::string& output : cases) {
    auto result = review_python_failure(p.space, output, true);
    ASSERT_TRUE(result.has_value()) << result.error();
    // Both outcomes are accepted here. The long run of "F", for one, has no frame and gives no
    // review.
    if (!*result) continue;
    const Json& review = **result;
    for (const Json& d : review["diagnostics"]) {
      // size() counts bytes while the message is cut by characters, and a UTF-8 character takes up
      // to four bytes, so the limit is 1600.
      EXPECT_LE(d["message"].get<std::string>().size(), 400u * 4);
      EXPECT_LE(d["frames"].size(), 12u);
    }
    // Text from the damaged input ends up in the messages, so turning the review into its
    // canonical form is tested as well.
    EXPECT_NO_THROW((void)core::canonical(review));
  }
}

}  // namespace
}  // namespace kovra::runtime
