#include "runtime/kinds/argument_options.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace kovra::runtime::argument_options {
namespace {

enum Tool : unsigned {
  kNode = 1u << 0,
  kVite = 1u << 1,
  kVitest = 1u << 2,
  kTsc = 1u << 3,
  kNpm = 1u << 4,
  kPnpm = 1u << 5,
  kYarn = 1u << 6,
  kCargo = 1u << 7,
  kTrunk = 1u << 8,
  // Programs that read what follows cargo's "--" for some of its commands.
  kRustc = 1u << 9,
  kRustdoc = 1u << 10,
  kRustfmt = 1u << 11,
};
constexpr unsigned kManagers = kNpm | kPnpm | kYarn;
constexpr unsigned kCompilers = kRustc | kRustdoc;

// Options of the package tools that name a place, and the value-taking options around them that
// must not be mistaken for operands. Names compare as the tools do: long names without regard to
// case or to "_" for "-" (tsc, node), for vite, vitest and pnpm without regard to "-" at all
// ("--out-dir" is "--outDir"), with one or two dashes, and a dotted sub-option ("--outputFile.json")
// as its option; npm and pnpm also take a long option's unambiguous prefix.
constexpr auto kRows = std::to_array<Row>({
    // cargo
    {"manifest-path", Value::kPath, kCargo},
    {"target-dir", Value::kPath, kCargo},
    {"artifact-dir", Value::kPath, kCargo},
    {"out-dir", Value::kPath, kCargo | kCompilers},
    {"lockfile-path", Value::kPath, kCargo},
    {"C", Value::kPath, kCargo | kNpm | kPnpm},
    {"root", Value::kPath, kCargo},
    {"path", Value::kPath, kCargo},
    {"target", Value::kPath, kCargo | kCompilers},  // a triple, or the file of a custom target
    {"index", Value::kPath, kCargo},
    {"git", Value::kPath, kCargo},
    {"sync", Value::kPath, kCargo},  // vendor: a further manifest to vendor for
    {"s", Value::kPath, kCargo},
    {"Z", Value::kPath, kCargo},
    {"config", Value::kCargoConfig, kCargo},
    {"package", Value::kOther, kCargo},
    {"p", Value::kOther, kCargo},
    {"bin", Value::kOther, kCargo},
    {"example", Value::kOther, kCargo},
    {"test", Value::kOther, kCargo},
    {"bench", Value::kOther, kCargo},
    {"features", Value::kOther, kCargo | kTrunk},
    {"F", Value::kOther, kCargo | kPnpm},
    {"jobs", Value::kOther, kCargo},
    {"j", Value::kOther, kCargo},
    {"profile", Value::kOther, kCargo},
    {"message-format", Value::kOther, kCargo},
    {"color", Value::kOther, kCargo | kCompilers | kRustfmt},
    {"exclude", Value::kOther, kCargo},
    {"registry", Value::kOther, kCargo | kManagers},
    {"name", Value::kOther, kCargo},
    {"vcs", Value::kOther, kCargo},
    {"edition", Value::kOther, kCargo | kCompilers | kRustfmt},
    // rustc and rustdoc, after "cargo rustc --", "cargo clippy --" and "cargo rustdoc --"
    {"codegen", Value::kCodegen, kCompilers},
    {"C", Value::kCodegen, kCompilers},
    {"Z", Value::kCodegen, kCompilers},
    {"L", Value::kPath, kCompilers},  // [KIND=]PATH
    {"o", Value::kPath, kCompilers},
    {"output", Value::kPath, kRustdoc},
    {"emit", Value::kPath, kCompilers},    // KIND[=PATH],...
    {"extern", Value::kPath, kCompilers},  // NAME[=PATH]
    {"sysroot", Value::kPath, kCompilers},
    {"print", Value::kPath, kRustc},  // KIND[=PATH]
    {"html-in-header", Value::kPath, kRustdoc},
    {"html-before-content", Value::kPath, kRustdoc},
    {"html-after-content", Value::kPath, kRustdoc},
    {"markdown-before-content", Value::kPath, kRustdoc},
    {"markdown-after-content", Value::kPath, kRustdoc},
    {"extend-css", Value::kPath, kRustdoc},
    {"theme", Value::kPath, kRustdoc},
    {"check-theme", Value::kPath, kRustdoc},
    {"index-page", Value::kPath, kRustdoc},
    {"with-examples", Value::kPath, kRustdoc},
    {"scrape-examples-output-path", Value::kPath, kRustdoc},
    {"persist-doctests", Value::kPath, kRustdoc},
    {"test-run-directory", Value::kPath, kRustdoc},
    {"test-builder", Value::kProgram, kRustdoc},
    {"test-builder-wrapper", Value::kProgram, kRustdoc},
    {"runtool", Value::kProgram, kRustdoc},
    {"doctest-compilation-args", Value::kFlags, kRustdoc},
    {"l", Value::kOther, kCompilers},
    {"cfg", Value::kOther, kCompilers},
    {"check-cfg", Value::kOther, kCompilers},
    {"crate-type", Value::kOther, kCompilers},
    {"crate-name", Value::kOther, kCompilers},
    {"crate-version", Value::kOther, kRustdoc},
    {"error-format", Value::kOther, kCompilers},
    {"json", Value::kOther, kCompilers},
    {"cap-lints", Value::kOther, kCompilers},
    {"W", Value::kOther, kCompilers},
    {"A", Value::kOther, kCompilers},
    {"D", Value::kOther, kCompilers},
    {"F", Value::kOther, kCompilers},
    {"warn", Value::kOther, kCompilers},
    {"allow", Value::kOther, kCompilers},
    {"deny", Value::kOther, kCompilers},
    {"forbid", Value::kOther, kCompilers},
    {"force-warn", Value::kOther, kCompilers},
    {"remap-path-prefix", Value::kOther, kCompilers},  // FROM=TO: texts written into the output
    {"explain", Value::kOther, kRustc},
    {"diagnostic-width", Value::kOther, kCompilers},
    {"default-theme", Value::kOther, kRustdoc},
    {"playground-url", Value::kOther, kRustdoc},
    {"extern-html-root-url", Value::kOther, kRustdoc},
    {"test-args", Value::kOther, kRustdoc},
    {"runtool-arg", Value::kOther, kRustdoc},
    // rustfmt, after "cargo fmt --": its operands are the files it rewrites
    {"config-path", Value::kPath, kRustfmt},
    {"config", Value::kOther, kRustfmt},
    {"emit", Value::kOther, kRustfmt},
    {"style-edition", Value::kOther, kRustfmt},
    {"print-config", Value::kOther, kRustfmt},  // then the file it writes, as an operand
    // trunk
    {"config", Value::kPath, kTrunk},
    {"dist", Value::kPath, kTrunk},
    {"d", Value::kPath, kTrunk},
    {"watch", Value::kPath, kTrunk},
    {"w", Value::kPath, kTrunk | kNpm},
    {"ignore", Value::kPath, kTrunk},
    {"i", Value::kPath, kTrunk},
    {"public-url", Value::kOther, kTrunk},
    {"address", Value::kOther, kTrunk},
    {"a", Value::kOther, kTrunk},
    {"port", Value::kOther, kTrunk | kVite},
    {"proxy-backend", Value::kOther, kTrunk},
    {"cargo-profile", Value::kOther, kTrunk},
    // node
    {"require", Value::kPath, kNode},
    {"r", Value::kPath, kNode},
    {"import", Value::kPath, kNode},
    {"loader", Value::kPath, kNode},
    {"experimental-loader", Value::kPath, kNode},
    {"env-file", Value::kPath, kNode},
    {"env-file-if-exists", Value::kPath, kNode},
    {"experimental-config-file", Value::kPath, kNode},
    {"experimental-policy", Value::kPath, kNode},
    {"experimental-sea-config", Value::kPath, kNode},
    {"watch-path", Value::kPath, kNode},
    {"cpu-prof-dir", Value::kPath, kNode},
    {"heap-prof-dir", Value::kPath, kNode},
    {"diagnostic-dir", Value::kPath, kNode},
    {"redirect-warnings", Value::kPath, kNode},
    {"report-dir", Value::kPath, kNode},
    {"report-directory", Value::kPath, kNode},
    {"report-filename", Value::kPath, kNode},
    {"icu-data-dir", Value::kPath, kNode},
    {"openssl-config", Value::kPath, kNode},
    {"tls-keylog", Value::kPath, kNode},
    {"test-reporter", Value::kPath, kNode},
    {"test-reporter-destination", Value::kPath, kNode},
    {"test-global-setup", Value::kPath, kNode},
    {"localstorage-file", Value::kPath, kNode},
    {"snapshot-blob", Value::kPath, kNode},
    {"trace-event-file-pattern", Value::kPath, kNode},
    {"eval", Value::kNoScript, kNode},
    {"e", Value::kNoScript, kNode},
    {"print", Value::kNoScript, kNode},
    {"p", Value::kNoScript, kNode},
    {"run", Value::kNoScript, kNode},
    {"test", Value::kTestFiles, kNode},
    {"conditions", Value::kOther, kNode},
    {"C", Value::kOther, kNode},
    {"cpu-prof-name", Value::kOther, kNode},
    {"cpu-prof-interval", Value::kOther, kNode},
    {"heap-prof-name", Value::kOther, kNode},
    {"heap-prof-interval", Value::kOther, kNode},
    {"dns-result-order", Value::kOther, kNode},
    {"disable-proto", Value::kOther, kNode},
    {"disable-warning", Value::kOther, kNode},
    {"experimental-default-type", Value::kOther, kNode},
    {"input-type", Value::kOther, kNode},
    {"inspect-port", Value::kOther, kNode},
    {"debug-port", Value::kOther, kNode},
    {"inspect-publish-uid", Value::kOther, kNode},
    {"heapsnapshot-near-heap-limit", Value::kOther, kNode},
    {"heapsnapshot-signal", Value::kOther, kNode},
    {"max-http-header-size", Value::kOther, kNode},
    {"policy-integrity", Value::kOther, kNode},
    {"report-signal", Value::kOther, kNode},
    {"secure-heap", Value::kOther, kNode},
    {"secure-heap-min", Value::kOther, kNode},
    {"stack-trace-limit", Value::kOther, kNode},
    {"test-concurrency", Value::kOther, kNode},
    {"test-coverage-branches", Value::kOther, kNode},
    {"test-coverage-exclude", Value::kOther, kNode},
    {"test-coverage-functions", Value::kOther, kNode},
    {"test-coverage-include", Value::kOther, kNode},
    {"test-coverage-lines", Value::kOther, kNode},
    {"test-isolation", Value::kOther, kNode},
    {"test-name-pattern", Value::kOther, kNode},
    {"test-skip-pattern", Value::kOther, kNode},
    {"test-shard", Value::kOther, kNode},
    {"test-timeout", Value::kOther, kNode},
    {"title", Value::kOther, kNode},
    {"tls-cipher-list", Value::kOther, kNode},
    {"trace-event-categories", Value::kOther, kNode},
    {"unhandled-rejections", Value::kOther, kNode},
    {"use-largepages", Value::kOther, kNode},
    {"watch-kill-signal", Value::kOther, kNode},
    {"network-family-autoselection-attempt-timeout", Value::kOther, kNode},
    {"v8-pool-size", Value::kOther, kNode},
    {"allow-fs-read", Value::kOther, kNode},
    {"allow-fs-write", Value::kOther, kNode},
    // tsc
    {"project", Value::kPath, kTsc},
    {"p", Value::kPath, kTsc},
    {"outdir", Value::kPath, kTsc},
    {"outfile", Value::kPath, kTsc},
    {"out", Value::kPath, kTsc},
    {"rootdir", Value::kPath, kTsc},
    {"rootdirs", Value::kPath, kTsc},
    {"declarationdir", Value::kPath, kTsc},
    {"tsbuildinfofile", Value::kPath, kTsc},
    {"baseurl", Value::kPath, kTsc},
    {"typeroots", Value::kPath, kTsc},
    {"generatetrace", Value::kPath, kTsc},
    {"generatecpuprofile", Value::kPath, kTsc},
    {"sourceroot", Value::kOther, kTsc},  // an address written into source maps
    {"maproot", Value::kOther, kTsc},
    {"target", Value::kOther, kTsc | kVite},
    {"t", Value::kOther, kTsc | kVitest},
    {"module", Value::kOther, kTsc},
    {"m", Value::kOther, kTsc | kVite},
    {"lib", Value::kOther, kTsc},
    {"jsx", Value::kOther, kTsc},
    {"moduleresolution", Value::kOther, kTsc},
    {"moduledetection", Value::kOther, kTsc},
    {"newline", Value::kOther, kTsc},
    {"locale", Value::kOther, kTsc},
    {"types", Value::kOther, kTsc},
    {"jsxfactory", Value::kOther, kTsc},
    {"jsxfragmentfactory", Value::kOther, kTsc},
    {"jsximportsource", Value::kOther, kTsc},
    {"ignoredeprecations", Value::kOther, kTsc},
    {"watchfile", Value::kOther, kTsc},
    {"watchdirectory", Value::kOther, kTsc},
    {"fallbackpolling", Value::kOther, kTsc},
    {"excludedirectories", Value::kOther, kTsc},
    {"excludefiles", Value::kOther, kTsc},
    {"customconditions", Value::kOther, kTsc},
    // vite
    {"config", Value::kPath, kVite | kVitest},
    {"c", Value::kPath, kVite | kVitest},
    {"root", Value::kRoot, kVite | kVitest},
    {"r", Value::kRoot, kVitest},
    {"outdir", Value::kOutDir, kVite},
    {"assetsdir", Value::kOutPath, kVite},
    {"manifest", Value::kOutPath, kVite, true},
    {"ssrmanifest", Value::kOutPath, kVite, true},
    {"ssr", Value::kRootPath, kVite, true},
    {"base", Value::kOther, kVite},
    {"mode", Value::kOther, kVite | kVitest},
    {"host", Value::kOther, kVite, true},
    {"open", Value::kOther, kVite, true},
    {"loglevel", Value::kOther, kVite | kManagers},
    {"l", Value::kOther, kVite},
    {"filter", Value::kOther, kVite | kPnpm},
    {"f", Value::kOther, kVite},
    {"configloader", Value::kOther, kVite},
    {"minify", Value::kOther, kVite, true},
    {"sourcemap", Value::kOther, kVite, true},
    {"assetsinlinelimit", Value::kOther, kVite},
    {"debug", Value::kOther, kVite, true},
    {"d", Value::kOther, kVite, true},
    // vitest
    {"dir", Value::kRootPath, kVitest},
    {"outputfile", Value::kRootPath, kVitest},
    {"coverage.reportsdirectory", Value::kRootPath, kVitest},
    {"workspace", Value::kPath, kVitest | kNpm},
    {"reporter", Value::kPath, kVitest},
    {"globalsetup", Value::kPath, kVitest},
    {"setupfiles", Value::kPath, kVitest},
    {"environment", Value::kPath, kVitest},
    {"typecheck.tsconfig", Value::kPath, kVitest},
    {"diff", Value::kPath, kVitest},
    {"mergereports", Value::kPath, kVitest, true},
    {"project", Value::kOther, kVitest},
    {"testnamepattern", Value::kOther, kVitest},
    {"pool", Value::kOther, kVitest},
    {"shard", Value::kOther, kVitest},
    {"bail", Value::kOther, kVitest},
    {"retry", Value::kOther, kVitest},
    {"maxworkers", Value::kOther, kVitest},
    {"testtimeout", Value::kOther, kVitest},
    {"hooktimeout", Value::kOther, kVitest},
    // npm, pnpm, yarn
    {"prefix", Value::kPath, kManagers},
    {"dir", Value::kPath, kPnpm},
    {"cwd", Value::kPath, kManagers},
    {"userconfig", Value::kPath, kNpm | kPnpm},
    {"globalconfig", Value::kPath, kNpm | kPnpm},
    {"npmrc", Value::kPath, kPnpm},
    {"cache", Value::kPath, kManagers},
    {"cache-dir", Value::kPath, kPnpm},
    {"cache-folder", Value::kPath, kYarn},
    {"cafile", Value::kPath, kManagers},
    {"store-dir", Value::kPath, kPnpm},
    {"virtual-store-dir", Value::kPath, kPnpm},
    {"modules-dir", Value::kPath, kPnpm},
    {"modules-folder", Value::kPath, kYarn},
    {"global-dir", Value::kPath, kPnpm},
    {"global-folder", Value::kPath, kYarn},
    {"global-bin-dir", Value::kPath, kPnpm},
    {"link-folder", Value::kPath, kYarn},
    {"lockfile-dir", Value::kPath, kPnpm},
    {"state-dir", Value::kPath, kPnpm},
    {"logs-dir", Value::kPath, kNpm},
    {"init-module", Value::kPath, kNpm},
    {"use-yarnrc", Value::kPath, kYarn},
    {"mutex", Value::kPath, kYarn},
    {"script-shell", Value::kProgram, kManagers},
    {"shell", Value::kProgram, kNpm},
    {"editor", Value::kProgram, kNpm},
    {"browser", Value::kProgram, kNpm},
    {"viewer", Value::kProgram, kNpm},
    {"git", Value::kProgram, kNpm},
    {"node-gyp", Value::kProgram, kNpm},
    {"node-options", Value::kFlags, kNpm | kPnpm},
    {"global", Value::kGlobal, kNpm | kPnpm},
    {"g", Value::kGlobal, kNpm | kPnpm},
    {"location", Value::kLocation, kNpm},
    {"package", Value::kPackage, kManagers},  // the package "exec" and "dlx" install and run
    {"p", Value::kPackage, kYarn},
    {"tag", Value::kOther, kManagers},
    {"omit", Value::kOther, kManagers},
    {"include", Value::kOther, kManagers},
    {"otp", Value::kOther, kManagers},
    {"access", Value::kOther, kManagers},
    {"reporter", Value::kOther, kPnpm},
});

constexpr auto kTools = std::to_array<ToolRules>({
    {.name = "node", .bit = kNode, .operands = Operands::kNodeScript},
    // cac reads "--out-dir" as "outDir" and leaves "--outDir" as it is.
    {.name = "vite", .bit = kVite, .operands = Operands::kVite, .kebab_is_camel = true},
    {.name = "vitest", .bit = kVitest, .operands = Operands::kPass, .kebab_is_camel = true},
    {.name = "tsc",
     .bit = kTsc,
     .operands = Operands::kPaths,
     .reads_past_double_dash = true,
     .response_files = true},
    {.name = "npm", .bit = kNpm, .operands = Operands::kPackageTool, .abbreviations = true},
    // pnpm keeps its settings under camelCase names and takes any of them as "--config.NAME".
    {.name = "pnpm",
     .bit = kPnpm,
     .operands = Operands::kPackageTool,
     .abbreviations = true,
     .kebab_is_camel = true,
     .setting_prefix = "config."},
    {.name = "yarn", .bit = kYarn, .operands = Operands::kPackageTool},
    {.name = "cargo", .bit = kCargo, .operands = Operands::kCargo},
    {.name = "trunk", .bit = kTrunk, .operands = Operands::kTrunk},
});

// The programs behind cargo's "--"; their operands are the files they compile or rewrite, also
// after a "--" of their own.
constexpr ToolRules kRustcRules{.name = "rustc",
                                .bit = kRustc,
                                .operands = Operands::kPaths,
                                .reads_past_double_dash = true,
                                .response_files = true};
constexpr ToolRules kRustdocRules{.name = "rustdoc",
                                  .bit = kRustdoc,
                                  .operands = Operands::kPaths,
                                  .reads_past_double_dash = true,
                                  .response_files = true};
constexpr ToolRules kRustfmtRules{
    .name = "rustfmt", .bit = kRustfmt, .operands = Operands::kPaths, .reads_past_double_dash = true};

struct Receiver {
  unsigned tool;
  std::string_view command;
  const ToolRules* rules;
};

// Commands whose arguments after "--" go to a program other than the project's own.
constexpr std::array<Receiver, 4> kReceivers = {{
    {kCargo, "rustc", &kRustcRules},
    {kCargo, "rustdoc", &kRustdocRules},
    {kCargo, "clippy", &kRustcRules},  // clippy-driver reads the compiler's options
    {kCargo, "fmt", &kRustfmtRules},
}};

constexpr std::array<std::string_view, 3> kCargoPlaceCommands = {"new", "init", "vendor"};

// Protocols of a package reference that name a folder, a repository or a program on this machine.
constexpr std::array<std::string_view, 5> kLocalSpecProtocols = {
    "file:", "link:", "portal:", "git+file:", "exec:"};

constexpr std::array<std::string_view, 26> kPlaceCommands = {
    "install", "i",       "in",     "ins",  "inst", "insta", "instal",  "isnt",  "isnta",
    "isntal",  "isntall", "add",    "link", "ln",   "exec",  "x",       "dlx",   "create",
    "init",    "innit",   "config", "c",    "set",  "pack",  "publish", "unlink"};

constexpr std::array<std::string_view, 5> kViteCommands = {"build", "dev", "serve", "preview", "optimize"};

struct SettingRow {
  std::string_view key;  // dotted; "*" stands for any one part; a row covers the keys below it too
  Setting setting;
};

// The compiler's -C and -Z keys whose value is a program or options for another program; every
// other value is read as a path.
constexpr auto kCodegenRows = std::to_array<SettingRow>({
    {"linker", Setting::kProgram},
    {"ar", Setting::kProgram},
    {"link-args", Setting::kFlags},
    {"llvm-args", Setting::kFlags},
    {"pre-link-args", Setting::kFlags},
});

// Cargo settings that name a path or a program, most specific first. Settings not listed (build.jobs,
// net.offline, term.color, ...) name nothing and pass.
constexpr auto kSettings = std::to_array<SettingRow>({
    {"build.rustc", Setting::kProgram},
    {"build.rustc-wrapper", Setting::kProgram},
    {"build.rustc-workspace-wrapper", Setting::kProgram},
    {"build.rustdoc", Setting::kProgram},
    {"doc.browser", Setting::kProgram},
    {"target.*.runner", Setting::kProgram},
    {"target.*.linker", Setting::kProgram},
    {"target.*.ar", Setting::kProgram},
    {"host.linker", Setting::kProgram},
    {"host.runner", Setting::kProgram},
    {"host.*.linker", Setting::kProgram},
    {"host.*.runner", Setting::kProgram},
    {"credential-provider", Setting::kProgram},
    {"registry.credential-provider", Setting::kProgram},
    {"registry.global-credential-providers", Setting::kProgram},
    {"registries.*.credential-provider", Setting::kProgram},
    {"build.rustflags", Setting::kFlags},
    {"build.rustdocflags", Setting::kFlags},
    {"target.*.rustflags", Setting::kFlags},
    {"target.*.rustdocflags", Setting::kFlags},
    {"host.rustflags", Setting::kFlags},
    {"host.*.rustflags", Setting::kFlags},
    {"profile.*.rustflags", Setting::kFlags},
    {"alias", Setting::kAlias},
    // Every other setting of these tables is a path or a name: target-dir, build-dir, target names,
    // build script overrides, environment values, source replacements, patches, includes.
    {"build", Setting::kPath},
    {"target", Setting::kPath},
    {"host", Setting::kPath},
    {"env", Setting::kPath},
    {"paths", Setting::kPath},
    {"include", Setting::kPath},
    {"install", Setting::kPath},
    {"http.cainfo", Setting::kPath},
    {"source", Setting::kPath},
    {"patch", Setting::kPath},
    {"registries", Setting::kPath},
    {"registry", Setting::kPath},
    {"profile", Setting::kPath},
    {"unstable", Setting::kPath},
});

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

// How much a row's value asks of the check: a place before a name.
int weight(Value value) { return value == Value::kOther ? 0 : 1; }

}  // namespace

const Row* long_option(const ToolRules& tool, std::string_view name) {
  if (name.size() < 2) return nullptr;
  std::string wanted = normalized(name, tool);
  if (const std::string prefix = normalized(tool.setting_prefix, tool);
      !prefix.empty() && wanted.starts_with(prefix)) {
    wanted.erase(0, prefix.size());
  }
  const Row* prefix_of = nullptr;
  for (const Row& row : kRows) {
    if ((row.tools & tool.bit) == 0 || row.name.size() < 2) continue;
    const std::string spelled = normalized(row.name, tool);
    if (wanted == spelled || (wanted.starts_with(spelled) && wanted[spelled.size()] == '.')) return &row;
    if (tool.abbreviations && spelled.starts_with(wanted) &&
        (prefix_of == nullptr || weight(row.value) > weight(prefix_of->value))) {
      prefix_of = &row;
    }
  }
  return prefix_of;
}

const Row* short_option(const ToolRules& tool, char letter) {
  for (const Row& row : kRows) {
    if ((row.tools & tool.bit) != 0 && row.name.size() == 1 && row.name[0] == letter) return &row;
  }
  return nullptr;
}

bool takes_value(Value value) { return value != Value::kGlobal && value != Value::kTestFiles; }

Setting cargo_setting(const std::vector<std::string>& key) {
  for (const SettingRow& row : kSettings) {
    std::size_t i = 0;
    bool matches = true;
    for (std::size_t start = 0; matches;) {
      const std::size_t dot = row.key.find('.', start);
      const std::string_view part = row.key.substr(start, dot == std::string_view::npos ? dot : dot - start);
      matches = i < key.size() && (part == "*" || part == key[i]);
      ++i;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (matches) return row.setting;
  }
  return Setting::kFree;
}

const ToolRules* tool_rules(std::string_view tool) {
  const auto found = std::ranges::find(kTools, tool, &ToolRules::name);
  return found == kTools.end() ? nullptr : &*found;
}

bool is_place_command(std::string_view command) {
  return std::ranges::find(kPlaceCommands, command) != kPlaceCommands.end();
}

bool is_vite_command(std::string_view command) {
  return std::ranges::find(kViteCommands, command) != kViteCommands.end();
}

bool is_cargo_place_command(std::string_view command) {
  return std::ranges::find(kCargoPlaceCommands, command) != kCargoPlaceCommands.end();
}

const ToolRules* double_dash_receiver(const ToolRules& tool, std::string_view command) {
  for (const Receiver& receiver : kReceivers) {
    if ((receiver.tool & tool.bit) != 0 && receiver.command == command) return receiver.rules;
  }
  return nullptr;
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

Setting codegen_setting(std::string_view key) {
  for (const SettingRow& row : kCodegenRows) {
    if (std::ranges::equal(key, row.key, [](char a, char b) { return (a == '_' ? '-' : a) == b; }))
      return row.setting;
  }
  return Setting::kPath;
}

}  // namespace kovra::runtime::argument_options
