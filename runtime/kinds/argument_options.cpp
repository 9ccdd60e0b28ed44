#include "runtime/kinds/argument_options.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "runtime/kinds/option_tables.hpp"

namespace kovra::runtime::argument_options {
namespace {

constexpr auto kTools = std::to_array<ToolRules>({
    {.name = "node", .bit = kNodeBit, .operands = Operands::kNodeScript, .negation = true},
    // cac reads "--out-dir" as "outDir" and leaves "--outDir" as it is; "vite [root]" builds the root.
    {.name = "vite",
     .bit = kViteBit,
     .operands = Operands::kCommand,
     .other_command = OtherCommand::kRoot,
     .kebab_is_camel = true,
     .negation = true},
    {.name = "vitest",
     .bit = kVitestBit,
     .operands = Operands::kCommand,
     .other_command = OtherCommand::kPlain,
     .kebab_is_camel = true,
     .negation = true},
    {.name = "tsc",
     .bit = kTscBit,
     .operands = Operands::kPaths,
     .single_dash_long = true,
     .response_files = true},
    {.name = "npm",
     .bit = kNpmBit,
     .operands = Operands::kCommand,
     .abbreviations = true,
     .single_dash_long = true,
     .negation = true},
    // pnpm keeps its settings under camelCase names and takes any of them as "--config.NAME".
    {.name = "pnpm",
     .bit = kPnpmBit,
     .operands = Operands::kCommand,
     .other_command = OtherCommand::kScript,
     .abbreviations = true,
     .single_dash_long = true,
     .kebab_is_camel = true,
     .negation = true,
     .rest_to_script = true,
     .setting_prefix = "config."},
    {.name = "yarn",
     .bit = kYarnBit,
     .operands = Operands::kCommand,
     .other_command = OtherCommand::kScript,
     .negation = true,
     .rest_to_script = true},
    {.name = "cargo", .bit = kCargoBit, .operands = Operands::kCommand},
    {.name = "trunk", .bit = kTrunkBit, .operands = Operands::kCommand},
});

// The programs behind cargo's "--": the compilers and the formatter, whose operands are the files
// they compile or rewrite, and the test harness, whose operands are test name filters.
constexpr auto kPrograms = std::to_array<ToolRules>({
    {.name = "rustc", .bit = kRustcBit, .operands = Operands::kPaths, .response_files = true},
    {.name = "rustdoc", .bit = kRustdocBit, .operands = Operands::kPaths, .response_files = true},
    {.name = "rustfmt", .bit = kRustfmtBit, .operands = Operands::kPaths},
    {.name = "libtest", .bit = kLibtestBit, .operands = Operands::kNames},
});

struct Receiver {
  std::string_view command;
  std::string_view program;
};

// Cargo's commands whose arguments after "--" go to a program other than the project's own.
constexpr std::array<Receiver, 6> kReceivers = {{
    {"rustc", "rustc"},
    {"rustdoc", "rustdoc"},
    {"clippy", "rustc"},  // clippy-driver reads the compiler's options
    {"fmt", "rustfmt"},
    {"test", "libtest"},  // the test binaries' harness (it writes --logfile)
    {"t", "libtest"},
}};

constexpr std::array<std::string_view, 4> kExecTools = {"node", "vite", "vitest", "tsc"};

// Protocols of a package reference that name a folder, a repository or a program on this machine.
constexpr std::array<std::string_view, 5> kLocalSpecProtocols = {
    "file:", "link:", "portal:", "git+file:", "exec:"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A long option's name as `tool` compares it: lower case, "_" as "-", and no "-" at all where the
// tool reads the kebab and the camel spelling alike.
std::string normalized(std::string_view name, const ToolRules& tool) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    c = c == '_' ? '-' : lower(c);
    if (c != '-' || !tool.kebab_is_camel) out.push_back(c);
  }
  return out;
}

// How much a row's value asks of the check: a name before a place.
int weight(Value value) { return value == Value::kNone || value == Value::kFree ? 0 : 1; }

// Every table of rows, for a lookup across the families.
template <typename Each>
const Row* find_row(const ToolRules& tool, Each&& each) {
  for (std::span<const Row> rows : {node_tool_rows(), package_manager_rows(), cargo_family_rows()}) {
    for (const Row& row : rows) {
      if ((row.tools & tool.bit) != 0 && each(row)) return &row;
    }
  }
  return nullptr;
}

}  // namespace

const ToolRules* tool_rules(std::string_view tool) {
  const auto found = std::ranges::find(kTools, tool, &ToolRules::name);
  return found == kTools.end() ? nullptr : &*found;
}

const ToolRules* program_rules(std::string_view program) {
  const auto found = std::ranges::find(kPrograms, program, &ToolRules::name);
  return found == kPrograms.end() ? nullptr : &*found;
}

const ToolRules* exec_rules(std::string_view program) {
  return std::ranges::find(kExecTools, program) == kExecTools.end() ? nullptr : tool_rules(program);
}

const ToolRules* script_rules(std::string_view program) {
  return program == "trunk" ? nullptr : tool_rules(program);
}

const ToolRules* double_dash_receiver(const ToolRules& tool, std::string_view command) {
  if (tool.bit != kCargoBit) return nullptr;
  const auto found = std::ranges::find(kReceivers, command, &Receiver::command);
  return found == kReceivers.end() ? nullptr : program_rules(found->program);
}

ModuleName module_name(const ToolRules& tool, const Row& row, std::string_view value) {
  // node's own modules, by the protocol that names them wherever a module is asked for.
  if (value.starts_with("node:")) return {.kind = ModuleName::Kind::kBuiltIn};
  for (const ModuleBuiltIn& known : module_built_ins()) {
    if ((known.tools & tool.bit) != 0 && known.option == row.name && known.name == value) {
      return {.kind = ModuleName::Kind::kBuiltIn, .needs = known.needs, .needs_program = known.needs_program};
    }
  }
  for (const BareModule& bare : bare_modules()) {
    if ((bare.tools & tool.bit) != 0 && bare.option == row.name)
      return {.kind = bare.kind, .prefix = bare.prefix};
  }
  return {};
}

const Row* long_option(const ToolRules& tool, std::string_view name) {
  if (name.size() < 2) return nullptr;
  std::string wanted = normalized(name, tool);
  if (const std::string prefix = normalized(tool.setting_prefix, tool);
      !prefix.empty() && wanted.starts_with(prefix)) {
    wanted.erase(0, prefix.size());
  }
  if (const Row* exact = find_row(tool, [&](const Row& row) {
        if (row.name.size() < 2) return false;
        if (row.name.ends_with(".*")) {
          const std::string parent = normalized(row.name.substr(0, row.name.size() - 1), tool);
          return wanted.size() > parent.size() && wanted.starts_with(parent);
        }
        return wanted == normalized(row.name, tool);
      })) {
    return exact;
  }
  if (!tool.abbreviations) return nullptr;
  const Row* prefix_of = nullptr;
  find_row(tool, [&](const Row& row) {
    if (row.name.size() >= 2 && !row.name.ends_with(".*") && normalized(row.name, tool).starts_with(wanted) &&
        (prefix_of == nullptr || weight(row.value) > weight(prefix_of->value))) {
      prefix_of = &row;
    }
    return false;
  });
  return prefix_of;
}

const Row* short_option(const ToolRules& tool, char letter) {
  return find_row(tool, [&](const Row& row) { return row.name.size() == 1 && row.name[0] == letter; });
}

const Command* command(const ToolRules& tool, std::string_view name) {
  for (std::span<const Command> commands :
       {node_tool_commands(), package_manager_commands(), cargo_family_commands()}) {
    for (const Command& known : commands) {
      if ((known.tools & tool.bit) != 0 && known.name == name) return &known;
    }
  }
  return nullptr;
}

bool takes_value(Value value) {
  return value != Value::kNone && value != Value::kGlobal && value != Value::kTestFiles;
}

std::optional<std::string_view> local_package_rest(std::string_view ref) {
  for (std::string_view protocol : kLocalSpecProtocols) {
    if (ref.size() >= protocol.size() && std::ranges::equal(ref.substr(0, protocol.size()), protocol,
                                                            [](char a, char b) { return lower(a) == b; })) {
      return ref.substr(protocol.size());
    }
  }
  return std::nullopt;
}

std::span<const std::string_view> local_package_protocols() { return kLocalSpecProtocols; }

}  // namespace kovra::runtime::argument_options
