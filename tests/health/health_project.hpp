// A small Python project with a Cargo manifest beside it (the copy supports single Cargo packages):
// a module, its unittest case and the project file, in a throw-away folder, and the continuation
// record an honest service sends for it (Build, then Test, as this desktop plans them).
#pragma once
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "runtime/files/testdata/temp_project.hpp"
#include "tests/runs/run_page.hpp"

namespace kovra::app::testing {

inline constexpr std::string_view kCalc = "def add(a, b):\n    return a + b\n";
inline constexpr std::string_view kBrokenCalc = "def add(a, b):\n    return a - b\n";
inline constexpr std::string_view kFixedCalc = "def add(a, b):\n    return b + a\n";

inline void write_health_project(const runtime::testing::TempProject& project) {
  project.write("Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  project.write("kovra.project.json", R"({"version": 1, "language": "python", "entry": "main.py"})");
  project.write("main.py", "from calc import add\nprint(add(2, 3))\n");
  project.write("calc.py", std::string(kCalc));
  project.write("tests/__init__.py", "# tests of calc\n");
  project.write("tests/test_calc.py",
                "import unittest\nfrom calc import add\n\n\nclass AddTest(unittest.TestCase):\n"
                "    def test_add(self):\n        self.assertEqual(add(2, 3), 5)\n");
}

// {"continuation_condition", "health_steps": [build, test]} for the project as it is now.
inline core::Json build_then_test(const std::filesystem::path& root) {
  return core::Json{
      {"continuation_condition", {{"status", "COMPLETED"}, {"exit_code", 0}}},
      {"health_steps",
       core::Json::array(
           {core::Json{{"action", "build"}, {"operations", {standard_operation(root, "build")}}},
            core::Json{{"action", "test"}, {"operations", {standard_operation(root, "test")}}}})}};
}

}  // namespace kovra::app::testing
