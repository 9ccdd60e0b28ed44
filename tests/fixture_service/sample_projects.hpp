// Small projects of the kinds a newcomer tries with the full-turn scenario, each built, tested and
// run by the machine's own toolchain without the network: Python (a greeting program that then
// prints a tick twice a second until it is stopped, with a unittest), Node (npm scripts that build,
// test and start a greeting, no dependency; and the same in TypeScript, built by tsc), Rust (a std-only Cargo
// package as `cargo new` lays it out, only src/: library with its unit test, and program) and a static HTML
// site (a page and its stylesheet in css/). The Rust package and the site each hold a single folder, the
// shape in which a folder dialog is tempted to open that folder instead of the project.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::fixture {

using SampleFiles = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kSamplePythonApp =
    "# Kovra demo: greets, then prints a tick twice a second until it is stopped.\n"
    "import time\n"
    "\n"
    "\n"
    "def greeting(name):\n"
    "    return \"hello \" + name\n"
    "\n"
    "\n"
    "def main():\n"
    "    print(greeting(\"Kovra\"), flush=True)\n"
    "    while True:\n"
    "        print(\"tick\", flush=True)\n"
    "        time.sleep(0.5)\n"
    "\n"
    "\n"
    "if __name__ == \"__main__\":\n"
    "    main()\n";

// Laid out as README's "Project files" tells: the script in the project root, where it and the tests
// import the project's modules alike.
inline SampleFiles sample_python_project() {
  return {{"kovra.project.json", R"({"version": 1, "language": "python", "entry": "app.py"})"
                                 "\n"},
          {"app.py", std::string(kSamplePythonApp)},
          {"tests/__init__.py", ""},
          {"tests/test_app.py",
           "import unittest\n"
           "\n"
           "from app import greeting\n"
           "\n"
           "\n"
           "class GreetingTest(unittest.TestCase):\n"
           "    def test_greets_by_name(self):\n"
           "        self.assertEqual(greeting(\"Kovra\"), \"hello Kovra\")\n"}};
}

inline SampleFiles sample_node_project() {
  return {{"package.json",
           "{\n"
           "  \"name\": \"kovra-node-demo\",\n"
           "  \"version\": \"1.0.0\",\n"
           "  \"private\": true,\n"
           "  \"scripts\": {\n"
           "    \"build\": \"node build.js\",\n"
           "    \"test\": \"node tests/greeting.test.js\",\n"
           "    \"start\": \"node src/main.js\"\n"
           "  }\n"
           "}\n"},
          {"build.js",
           "const fs = require(\"fs\");\n"
           "fs.mkdirSync(\"dist\", { recursive: true });\n"
           "fs.copyFileSync(\"src/greeting.js\", \"dist/greeting.js\");\n"
           "console.log(\"built dist/greeting.js\");\n"},
          {"tests/greeting.test.js",
           "const assert = require(\"assert\");\n"
           "const greeting = require(\"../src/greeting\");\n"
           "assert.strictEqual(greeting(\"Kovra\"), \"hello Kovra\");\n"
           "console.log(\"greeting test passed\");\n"},
          {"src/greeting.js", "module.exports = (name) => \"hello \" + name;\n"},
          {"src/main.js",
           "const greeting = require(\"./greeting\");\n"
           "console.log(greeting(\"Node\"));\n"}};
}

// A Node project in TypeScript whose Build is tsc (src/ compiled to dist/), its Test and Run the
// compiled greeting. tsc itself is not among these files: it must be installed in the project's
// node_modules, as npm installs it, before the project is built.
inline SampleFiles sample_typescript_project() {
  return {{"package.json",
           "{\n"
           "  \"name\": \"kovra-typescript-demo\",\n"
           "  \"version\": \"1.0.0\",\n"
           "  \"private\": true,\n"
           "  \"scripts\": {\n"
           "    \"build\": \"tsc\",\n"
           "    \"test\": \"node dist/greeting.test.js\",\n"
           "    \"start\": \"node dist/index.js\"\n"
           "  }\n"
           "}\n"},
          {"tsconfig.json",
           "{\n"
           "  \"compilerOptions\": {\n"
           "    \"target\": \"ES2020\",\n"
           "    \"module\": \"commonjs\",\n"
           "    \"rootDir\": \"src\",\n"
           "    \"outDir\": \"dist\",\n"
           "    \"strict\": true,\n"
           "    \"types\": []\n"
           "  },\n"
           "  \"include\": [\"src\"]\n"
           "}\n"},
          {"src/greeting.ts",
           "export function greeting(name: string): string {\n  return \"hello \" + name;\n}\n"},
          {"src/greeting.test.ts",
           "import { greeting } from \"./greeting\";\n"
           "\n"
           "if (greeting(\"Kovra\") !== \"hello Kovra\") throw new Error(\"greeting failed\");\n"
           "console.log(\"greeting test passed\");\n"},
          {"src/index.ts",
           "import { greeting } from \"./greeting\";\n\nconsole.log(greeting(\"TypeScript\"));\n"}};
}

inline SampleFiles sample_rust_project() {
  return {{"Cargo.toml",
           "[package]\n"
           "name = \"kovra_rust_demo\"\n"
           "version = \"0.1.0\"\n"
           "edition = \"2021\"\n"
           "\n"
           "[dependencies]\n"},
          {"src/lib.rs",
           "pub fn greeting(name: &str) -> String {\n"
           "    format!(\"hello {}\", name)\n"
           "}\n"
           "\n"
           "#[cfg(test)]\n"
           "mod tests {\n"
           "    #[test]\n"
           "    fn greets_by_name() {\n"
           "        assert_eq!(super::greeting(\"Kovra\"), \"hello Kovra\");\n"
           "    }\n"
           "}\n"},
          {"src/main.rs",
           "fn main() {\n"
           "    println!(\"{}\", kovra_rust_demo::greeting(\"Rust\"));\n"
           "}\n"}};
}

// A library crate laid out as small published crates often are (rust-fnv among them): the manifest's
// `[lib]` table names its one source, `lib.rs` at the root beside Cargo.toml, and there is no src/.
// An FNV-1a hash with its unit tests.
inline SampleFiles sample_root_library_crate() {
  return {{"Cargo.toml",
           "[package]\n"
           "name = \"kovra_fnv\"\n"
           "version = \"1.0.7\"\n"
           "edition = \"2015\"\n"
           "\n"
           "[lib]\n"
           "name = \"kovra_fnv\"\n"
           "path = \"lib.rs\"\n"},
          {"lib.rs",
           "//! FNV-1a, 64 bits.\n"
           "\n"
           "pub fn fnv1a(bytes: &[u8]) -> u64 {\n"
           "    let mut hash: u64 = 0xcbf29ce484222325;\n"
           "    for byte in bytes {\n"
           "        hash ^= u64::from(*byte);\n"
           "        hash = hash.wrapping_mul(0x100000001b3);\n"
           "    }\n"
           "    hash\n"
           "}\n"
           "\n"
           "#[cfg(test)]\n"
           "mod tests {\n"
           "    #[test]\n"
           "    fn empty_input_gives_the_offset_basis() {\n"
           "        assert_eq!(super::fnv1a(b\"\"), 0xcbf29ce484222325);\n"
           "    }\n"
           "\n"
           "    #[test]\n"
           "    fn one_letter() {\n"
           "        assert_eq!(super::fnv1a(b\"a\"), 0xaf63dc4c8601ec8c);\n"
           "    }\n"
           "}\n"},
          {"README.md", "# kovra_fnv\n\nFNV-1a hashing.\n"}};
}

inline SampleFiles sample_static_site() {
  return {{"index.html",
           "<!doctype html>\n"
           "<html>\n"
           "<head><meta charset=\"utf-8\"><title>Kovra demo</title><link rel=\"stylesheet\" "
           "href=\"css/style.css\"></head>\n"
           "<body><h1>Kovra demo</h1></body>\n"
           "</html>\n"},
          {"css/style.css", "h1 { color: teal; }\n"}};
}

}  // namespace kovra::fixture
