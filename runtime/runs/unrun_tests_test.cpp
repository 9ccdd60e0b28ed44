/*
 * Checks the reading of a Python Test that ran none of its tests, from the smallest part to the
 * whole. Printed output alone gives a sign, source text alone tells whether a test is written for
 * pytest, and the last test joins both over a small project that is written to a folder and
 * scanned. Near misses stand beside the matches, so a pattern made looser fails here.
 */
#include "runtime/runs/unrun_tests.hpp"

#include <gtest/gtest.h>

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime::runs {
namespace {

using core::Json;
using TestsSign = std::optional<UnrunTestsSign>;

// What a Test printed, as Python 3.11's unittest prints it under the Test's scripts.
TEST(UnrunTests, AreReadFromWhatTheTestPrinted) {
  // The last two cases are near misses: "cases: 10" has no 0 right after the space, and
  // 'pytestify' has neither a quote nor a dot after "pytest". In the second case the quoted raise
  // line is passed over, because the message must begin its line. In the third a count of 2 does
  // not matter, since the missing module is looked for first.
  const struct {
    const char* name;
    std::string output;
    TestsSign sign;
  } cases[] = {
      {"no test found", "Kovra unittest cases: 0\n", UnrunTestsSign{kTestsNoneFound, ""}},
      {"a start folder without __init__.py",
       "Traceback (most recent call last):\n  File \"<string>\", line 1, in <module>\n"
       "  File \"/usr/lib/python3.11/unittest/loader.py\", line 304, in discover\n"
       "    raise ImportError('Start directory is not importable: %r' % start_dir)\n"
       "ImportError: Start directory is not importable: '/home/u/dates/tests'\n",
       UnrunTestsSign{kTestsStartNotImportable, "/home/u/dates/tests"}},
      {"test modules that import pytest",
       "Kovra unittest cases: 2\ntest_parse (unittest.loader._FailedTest.test_parse) ... ERROR\n"
       "ImportError: Failed to import test module: test_parse\nTraceback (most recent call last):\n"
       "  File \"/home/u/dates/tests/test_parse.py\", line 1, in <module>\n    import pytest\n"
       "ModuleNotFoundError: No module named 'pytest'\n",
       UnrunTestsSign{kTestsWrittenForPytest, ""}},
      {"tests that ran and failed",
       "Kovra unittest cases: 3\ntest_a (tests.test_a.A.test_a) ... FAIL\nAssertionError: 1 != 2\n",
       std::nullopt},
      {"ten cases", "Kovra unittest cases: 10\n", std::nullopt},
      {"another module a test could not import", "ModuleNotFoundError: No module named 'pytestify'\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unrun_tests_sign(c.output), c.sign);
  }
}

TEST(UnrunTests, TestsWrittenForPytestImportItOrDefineTestFunctions) {
  // The import alone is enough; no test function is needed.
  EXPECT_TRUE(written_for_pytest("import pytest\n\n\nclass TestParse:\n    pass\n"));
  EXPECT_TRUE(written_for_pytest("from pytest import raises\n"));
  // No pytest import here: a test function at the start of a line is enough.
  EXPECT_TRUE(written_for_pytest("from dates import parse\n\ndef test_parse():\n    assert parse('x')\n"));
  // The same function name indented in a class is a unittest method and does not count.
  EXPECT_FALSE(written_for_pytest(
      "import unittest\n\nclass ParseTest(unittest.TestCase):\n    def test_parse(self):\n        pass\n"));
  // The word in a comment is no import, which must open its line.
  EXPECT_FALSE(written_for_pytest("# run with pytest if you like\nimport unittest\n"));
}

// The reading names the start folder and the test sources there written for pytest.
TEST(UnrunTests, NameTheStartFolderAndTheTestsWrittenForPytest) {
  fixture::Folder folder;
  folder.write("dates/__init__.py", "");
  folder.write("tests/test_parse.py", "import pytest\n\ndef test_parse():\n    pass\n");
  folder.write("tests/test_plain.py", "import unittest\n");
  // This subfolder has no __init__.py, yet its file is named: sources are chosen by the path's
  // beginning and the file name alone.
  folder.write("tests/helpers/test_zone.py", "def test_zone():\n    pass\n");
  // Written for pytest as well, but outside tests/, so it must not be named or counted.
  folder.write("test_outside.py", "def test_outside():\n    pass\n");
  const ProjectSpace project = *open_project_root(folder.path());
  const CatalogSnapshot scan = *scan_project_space(project);

  // The folder is given as an absolute path, as unittest prints it; the project root is cut off
  // and "tests" remains.
  const Json not_importable = *unrun_tests(
      project, scan, "ImportError: Start directory is not importable: '" + project.root + "/tests'\n");
  // The files come in scan order, helpers before test_parse.py. test_plain.py is read but left
  // out, as it neither imports pytest nor defines a test function.
  EXPECT_EQ(not_importable, Json({{"kind", "start_not_importable"},
                                  {"folder", "tests"},
                                  {"pytest_files", {"tests/helpers/test_zone.py", "tests/test_parse.py"}},
                                  {"pytest_file_count", 2}}));
  // This output names no folder, so it is worked out from the project's Python files.
  EXPECT_EQ((*unrun_tests(project, scan, "Kovra unittest cases: 0\n"))["folder"], "tests");
  // Four cases were found, so there is no sign and no reading, whatever the sources look like.
  EXPECT_EQ(unrun_tests(project, scan, "Kovra unittest cases: 4\nOK\n"), std::nullopt);
}

}  // namespace
}  // namespace kovra::runtime::runs
