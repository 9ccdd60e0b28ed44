// A small Cargo package (the copy of a health check supports single Cargo packages): a library with
// its unit test, in a throw-away folder, and the continuation record an honest service sends for it
// (Build, then Test, with the machine's cargo, offline).
#pragma once
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "runtime/files/testdata/temp_project.hpp"

namespace kovra::app::testing {

inline constexpr std::string_view kLibPath = "src/lib.rs";
inline constexpr std::string_view kLibTest =
    "\n#[cfg(test)]\nmod tests {\n    #[test]\n    fn adds() {\n        assert_eq!(super::add(2, 3), 5);\n   "
    " }\n}\n";

inline std::string lib_source(std::string_view body) {
  return "pub fn add(a: i32, b: i32) -> i32 {\n    " + std::string(body) + "\n}\n" + std::string(kLibTest);
}
inline const std::string kLib = lib_source("a + b");
inline const std::string kBrokenLib = lib_source("a - b");
inline const std::string kFixedLib = lib_source("b + a");

inline void write_health_project(const runtime::testing::TempProject& project) {
  project.write("Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  project.write(std::string(kLibPath), kLib);
}

inline core::Json cargo_operation(std::vector<std::string> arguments) {
  return core::Json{{"tool", "cargo"},
                    {"arguments", std::move(arguments)},
                    {"manifest", "Cargo.toml"},
                    {"required_paths", {"Cargo.toml"}}};
}

// {"continuation_condition", "health_steps": [build, test]}: the build compiles the tests too, so
// the test step only runs them.
inline core::Json build_then_test() {
  return core::Json{
      {"continuation_condition", {{"status", "COMPLETED"}, {"exit_code", 0}}},
      {"health_steps",
       core::Json::array(
           {core::Json{{"action", "build"},
                       {"operations", {cargo_operation({"test", "--no-run", "--offline"})}}},
            core::Json{{"action", "test"}, {"operations", {cargo_operation({"test", "--offline"})}}}})}};
}

}  // namespace kovra::app::testing
