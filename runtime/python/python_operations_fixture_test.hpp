// The Python project the planner tests share: requirements, a test folder and an interpreter file
// where the venv keeps it, with the standard project record and facts made by hand.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/python/python_environment.hpp"
#include "runtime/python/python_executor.hpp"
#include "runtime/python/python_operations.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {

using core::Json;
using process::Action;
using std::nullopt;
using Strings = std::vector<std::string>;

inline const std::string kRequirements = "requests==2.31\n";
inline const Strings kRequired = {"main.py", "tests/test_main.py", "util.py", "requirements.txt"};

// A Python project with requirements, a test folder and an interpreter file where the venv keeps
// it. The standard project record and the facts are made by hand, as the planner receives them;
// each test changes one thing.
class PythonOperations : public ::testing::Test {
 protected:
  PythonOperations() {
    project_.write("main.py", "print('hi')\n");
    project_.write("util.py", "X = 1\n");
    project_.write("tests/test_main.py", "import unittest\n");
    project_.write("requirements.txt", kRequirements);
    project_.write(std::string(kPythonInterpreterPath), "stand-in interpreter");
    standard_ = StandardProject{"python",    "main.py", {"main.py", "tests/test_main.py", "util.py"},
                                {"util.py"}, kRequired, "main.py",
                                "tests"};
    facts_ = Json{{"supported", true},
                  {"manifest", "requirements.txt"},
                  {"content_hash", core::sha256_label(kRequirements)},
                  {"ready", true}};
  }

  ProjectSpace space() const {
    auto opened = open_project_root(project_.path());
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return opened.value_or(ProjectSpace{});
  }

  Operation standard_operation(std::string_view action) const {
    auto read = operation_from_value(build_standard_operation(standard_, action));
    EXPECT_TRUE(read.has_value()) << read.error();
    return read.value_or(Operation{});
  }

  std::expected<process::RunCommand, std::string> plan(Action action, const Operation& operation,
                                                       const Strings& app_arguments = {},
                                                       const std::optional<std::string>& input = nullopt) {
    return plan_python_operation(space(), action, app_arguments, input, operation, standard_, facts_);
  }

  std::expected<process::RunCommand, std::string> plan(Action action) {
    return plan(action, standard_operation(process::action_text(action)));
  }

  // The arguments every executor command has after the launcher's own.
  Strings fixed(std::string_view mode) const {
    return {"-I",
            "-B",
            "-X",
            "utf8",
            "-c",
            build_executor_program(),
            std::string(mode),
            project_.path(),
            compute_project_binding(project_.path()),
            core::sha256_label(kRequirements)};
  }

  static Strings join(Strings head, const Strings& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }

  fixture::Folder project_;
  StandardProject standard_;
  Json facts_;
};

}  // namespace kovra::runtime
