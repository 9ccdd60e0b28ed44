// The rows of the argument boundary's allow-list, one module per family of tools: the Node tools
// (node, vite, vitest, tsc), the package managers (npm, pnpm, yarn) and the cargo family (cargo,
// trunk, and the compiler, the documentation compiler and the formatter that cargo hands options
// to). argument_options.cpp looks options and commands up in them; nothing else reads them.
#pragma once
#include <span>
#include <string_view>

#include "runtime/kinds/argument_options.hpp"

namespace kovra::runtime::argument_options {

// A bit for each tool; a row or a command holds the bits of the tools that have it.
enum ToolBit : unsigned {
  kNodeBit = 1u << 0,
  kViteBit = 1u << 1,
  kVitestBit = 1u << 2,
  kTscBit = 1u << 3,
  kNpmBit = 1u << 4,
  kPnpmBit = 1u << 5,
  kYarnBit = 1u << 6,
  kCargoBit = 1u << 7,
  kTrunkBit = 1u << 8,
  kRustcBit = 1u << 9,
  kRustdocBit = 1u << 10,
  kRustfmtBit = 1u << 11,
  kLibtestBit = 1u << 12,
};

// A name a module option of a tool knows itself (a reporter, an environment, a pool), with what it
// loads in turn from the project (ModuleName::needs).
struct ModuleBuiltIn {
  std::string_view option;  // the row's name
  unsigned tools;
  std::string_view name;
  std::string_view needs = {};
  bool needs_program = false;
};

// What a bare name stands for with a module option, where that is not a package of that name.
struct BareModule {
  std::string_view option;  // the row's name
  unsigned tools;
  ModuleName::Kind kind;
  std::string_view prefix = {};
};

// The options of node, vite, vitest and tsc, the commands of vite and vitest, and the built-in names
// and bare names of their module options.
std::span<const Row> node_tool_rows();
std::span<const Command> node_tool_commands();
std::span<const ModuleBuiltIn> module_built_ins();
std::span<const BareModule> bare_modules();

// The options and commands of npm, pnpm and yarn.
std::span<const Row> package_manager_rows();
std::span<const Command> package_manager_commands();

// The options of cargo, trunk, rustc, rustdoc, rustfmt and the test harness, and the commands of
// cargo and trunk.
std::span<const Row> cargo_family_rows();
std::span<const Command> cargo_family_commands();

}  // namespace kovra::runtime::argument_options
