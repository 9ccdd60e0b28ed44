// What the runtime self-test of "--runtime-smoke" needs outside the program: a small Rust project
// (std only, so cargo builds it offline) whose program behaves as the self-test's runs expect, and
// the service's answers for its runs. The service grants cargo build, cargo test and cargo run for
// the three actions, keeps the default run decisions, and approves a run's page once the desktop
// sees one: the address the program printed, else the first loopback listener the run owns.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

// The project's input file, the one the self-test's input pick resolves to, and its text.
inline constexpr std::string_view kRuntimeSelfTestInputName = "input-ไทย.txt";
inline constexpr std::string_view kRuntimeSelfTestInputText = "ไทย input 👩🏽‍💻";

enum class RuntimeSelfTestCase {
  kSuccess,       // builds; its tests report "1 passed"
  kCompileError,  // its build fails with error[E0596]
};

// "success" or "compile-error"; nullopt for any other name.
std::optional<RuntimeSelfTestCase> runtime_self_test_case(std::string_view name);

// Writes the project (Cargo.toml, src/main.rs and the input file) into `root`. No lock file: the
// first build writes the one of the installed cargo's own format (a mutable path of every run).
std::expected<void, std::string> write_runtime_self_test_project(const std::filesystem::path& root,
                                                                 RuntimeSelfTestCase which);

// The runtime and authority routes of the self-test's runs.
void serve_runtime_self_test(FixtureService& service);

}  // namespace kovra::fixture
