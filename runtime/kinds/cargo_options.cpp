// The options and commands of cargo and trunk that the argument boundary accepts, the options of the
// programs cargo hands options to (rustc, rustdoc and clippy-driver after "cargo rustc --" and the
// like, rustfmt after "cargo fmt --", the test harness after "cargo test --"), and the keyed values: cargo's
// settings (--config), cargo's unstable flags (-Z), and the compiler's codegen (-C) and unstable (-Z) keys.
// Taken from each program's own help (cargo and rustc 1.95, trunk 0.21).
#include <algorithm>
#include <array>
#include <cstddef>

#include "runtime/kinds/option_tables.hpp"

namespace kovra::runtime::argument_options {
namespace {

// One bit for each program whose options stand in the tables below, so that a row can belong to
// several: C | K is read for cargo and for trunk. The letters also occur as option names, and the
// two are unrelated: in {"C", Value::kCodegen, RD} the quoted "C" is the option as the user writes
// it, and RD says whose option it is.
constexpr unsigned C = kCargoBit;
constexpr unsigned K = kTrunkBit;
// clippy-driver has no bit of its own here: it reads rustc's options, so a change to the R rows
// changes what "cargo clippy --" accepts as well.
constexpr unsigned R = kRustcBit;
constexpr unsigned D = kRustdocBit;
constexpr unsigned F = kRustfmtBit;
// The test harness shares no row with the other programs; even names they have in common, such as
// "color" and "quiet", are repeated for it. An option added to cargo's rows is therefore not
// accepted after "cargo test --" until it gets an L row.
constexpr unsigned L = kLibtestBit;
// For the options that rustc and rustdoc read alike, such as "cfg", "extern" and "sysroot". An
// option that one of them lacks must carry R or D alone, or it would be accepted for the wrong
// program.
constexpr unsigned RD = R | D;
// The fourth field of a row, for options whose value may be left out: "cargo run --bin" without a
// name makes cargo list the names it has. Rows without a fourth field take the default of Row.
// Despite its name it also serves rustfmt, whose "help" can be followed by a topic.
constexpr Arity kCargoOptional = Arity::kOptional;

// Names stand without their dashes. A name may have several rows as long as their bits do not
// overlap, so that name and program together pick one row. "config" has three: a setting or a file
// for cargo, a path for trunk and free text for rustfmt. Keep this when adding a row, because the
// kind also says whether a value follows: "d" is a flag for cargo and a folder for trunk, and
// reading one as the other would take the next word for the wrong thing. "git" and "index" count
// as paths because their address can be a local folder.
constexpr auto kCargoFamilyRows = std::to_array<Row>({
    // cargo: places, the configuration and unstable flags.
    {"manifest-path", Value::kPath, C},
    {"target-dir", Value::kPath, C},
    {"artifact-dir", Value::kPath, C},
    {"out-dir", Value::kPath, C | RD},
    {"lockfile-path", Value::kPath, C},
    {"C", Value::kPath, C},
    {"path", Value::kPath, C},
    {"git", Value::kPath, C},
    {"index", Value::kPath, C},
    {"sync", Value::kPath, C},  // vendor: a further manifest to vendor for
    {"s", Value::kPath, C},
    {"target", Value::kPath, C | RD, kCargoOptional},  // a triple, or the file of a custom target
    {"print", Value::kPath, C | R},                    // KIND[=PATH]
    {"config", Value::kCargoConfig, C},
    {"Z", Value::kCargoFlag, C},
    // cargo: values that name no place.
    {"package", Value::kFree, C, kCargoOptional},
    {"p", Value::kFree, C, kCargoOptional},
    {"bin", Value::kFree, C, kCargoOptional},
    {"example", Value::kFree, C | K, kCargoOptional},
    {"test", Value::kFree, C, kCargoOptional},
    {"bench", Value::kFree, C, kCargoOptional},
    {"features", Value::kFree, C | K},
    {"F", Value::kFree, C},
    {"jobs", Value::kFree, C},
    {"j", Value::kFree, C},
    {"profile", Value::kFree, C},
    {"message-format", Value::kFree, C},
    {"color", Value::kFree, C | K | RD | F},
    {"exclude", Value::kFree, C},
    {"registry", Value::kFree, C},
    {"name", Value::kFree, C},
    {"vcs", Value::kFree, C},
    {"edition", Value::kFree, C | RD | F},
    {"explain", Value::kFree, C | R},
    {"branch", Value::kFree, C},
    {"tag", Value::kFree, C},
    {"rev", Value::kFree, C},
    {"rename", Value::kFree, C},
    {"precise", Value::kFree, C},
    {"depth", Value::kFree, C},
    {"prefix", Value::kFree, C},  // tree: how entries are indented
    {"charset", Value::kFree, C},
    {"format", Value::kFree, C},
    {"f", Value::kFree, C},
    {"edges", Value::kFree, C},
    {"e", Value::kFree, C},
    {"invert", Value::kFree, C, kCargoOptional},
    {"i", Value::kFree, C, kCargoOptional},
    {"prune", Value::kFree, C},
    {"format-version", Value::kFree, C},
    {"filter-platform", Value::kFree, C},
    {"output-format", Value::kFree, C},
    {"crate-type", Value::kFree, C | RD},
    // cargo: flags.
    {"release", Value::kNone, C | K},
    {"r", Value::kNone, C | K},
    {"workspace", Value::kNone, C},
    {"w", Value::kNone, C},
    {"all", Value::kNone, C},
    {"lib", Value::kNone, C},
    {"bins", Value::kNone, C},
    {"examples", Value::kNone, C},
    {"tests", Value::kNone, C},
    {"benches", Value::kNone, C},
    {"all-targets", Value::kNone, C},
    {"doc", Value::kNone, C},
    {"all-features", Value::kNone, C | K},
    {"no-default-features", Value::kNone, C | K},
    {"default-features", Value::kNone, C},
    {"keep-going", Value::kNone, C},
    {"unit-graph", Value::kNone, C},
    {"timings", Value::kNone, C},
    {"ignore-rust-version", Value::kNone, C},
    {"locked", Value::kNone, C | K},
    {"offline", Value::kNone, C | K},
    {"frozen", Value::kNone, C | K},
    {"future-incompat-report", Value::kNone, C},
    {"verbose", Value::kNone, C | K | RD | F},
    {"v", Value::kNone, C | K | RD | F},
    {"quiet", Value::kNone, C | K | F},
    {"q", Value::kNone, C | K | F},
    {"help", Value::kNone, C | K | RD},
    {"h", Value::kNone, C | K | RD},
    {"version", Value::kNone, C | K | RD | F},
    {"V", Value::kNone, C | K | RD | F},
    {"list", Value::kNone, C},
    {"no-run", Value::kNone, C | D},
    {"no-fail-fast", Value::kNone, C},
    {"no-deps", Value::kNone, C},
    {"document-private-items", Value::kNone, C | D},
    {"open", Value::kNone, C | K},
    {"no-delete", Value::kNone, C},
    {"respect-source-config", Value::kNone, C},
    {"versioned-dirs", Value::kNone, C},
    {"no-dedupe", Value::kNone, C},
    {"duplicates", Value::kNone, C},
    {"d", Value::kNone, C},
    {"no-metadata", Value::kNone, C},
    {"allow-dirty", Value::kNone, C},
    {"allow-staged", Value::kNone, C},
    {"allow-no-vcs", Value::kNone, C},
    {"broken-code", Value::kNone, C},
    {"edition-idioms", Value::kNone, C},
    {"fix", Value::kNone, C},
    {"dev", Value::kNone, C},
    {"build", Value::kNone, C},
    {"optional", Value::kNone, C},
    {"no-optional", Value::kNone, C},
    {"public", Value::kNone, C},
    {"no-public", Value::kNone, C},
    {"dry-run", Value::kNone, C},
    {"n", Value::kNone, C},
    {"no-verify", Value::kNone, C},
    {"check", Value::kNone, C | D | F},
    {"exclude-lockfile", Value::kNone, C},
    {"breaking", Value::kNone, C},
    {"b", Value::kNone, C},
    {"recursive", Value::kNone, C},
    // trunk
    {"config", Value::kPath, K},
    {"dist", Value::kPath, K},
    {"d", Value::kPath, K},
    {"watch", Value::kPath, K},
    {"w", Value::kPath, K},
    {"ignore", Value::kPath, K},
    {"i", Value::kPath, K},
    {"tls-key-path", Value::kPath, K},
    {"tls-cert-path", Value::kPath, K},
    {"root-certificate", Value::kPath, K},
    {"html-output", Value::kPath, K},
    {"public-url", Value::kFree, K},
    {"address", Value::kFree, K},
    {"a", Value::kFree, K},
    {"port", Value::kFree, K},
    {"proxy-backend", Value::kFree, K},
    {"proxy-rewrite", Value::kFree, K},
    {"cargo-profile", Value::kFree, K},
    {"filehash", Value::kFree, K},
    {"ws-protocol", Value::kFree, K},
    {"serve-base", Value::kFree, K},
    {"poll-interval", Value::kFree, K},
    {"minify", Value::kNone, K},
    {"M", Value::kNone, K},
    {"no-minification", Value::kNone, K},
    {"no-sri", Value::kNone, K},
    {"no-autoreload", Value::kNone, K},
    {"proxy-ws", Value::kNone, K},
    {"proxy-insecure", Value::kNone, K},
    {"proxy-no-system-proxy", Value::kNone, K},
    {"no-spa", Value::kNone, K},
    {"poll", Value::kNone, K},
    {"enable-cooldown", Value::kNone, K},
    {"accept-invalid-certs", Value::kNone, K},
    {"skip-version-check", Value::kNone, K},
    {"no-error-reporting", Value::kNone, K},
    {"disable-address-lookup", Value::kNone, K},
    {"allow-self-closing-script", Value::kNone, K},
    {"create-nonce", Value::kNone, K},
    // rustc and rustdoc (and clippy-driver, which reads rustc's options).
    {"codegen", Value::kCodegen, RD},
    {"C", Value::kCodegen, RD},
    {"Z", Value::kCompilerFlag, RD},
    {"L", Value::kPath, RD},  // [KIND=]PATH
    {"library-path", Value::kPath, D},
    {"o", Value::kPath, RD},
    {"output", Value::kPath, D},
    {"emit", Value::kPath, RD},    // KIND[=PATH],...
    {"extern", Value::kPath, RD},  // NAME[=PATH]
    {"sysroot", Value::kPath, RD},
    {"cfg", Value::kFree, RD},
    {"check-cfg", Value::kFree, RD},
    {"crate-name", Value::kFree, RD},
    {"error-format", Value::kFree, RD},
    {"json", Value::kFree, RD},
    {"cap-lints", Value::kFree, RD},
    {"W", Value::kFree, RD},
    {"A", Value::kFree, RD},
    {"D", Value::kFree, RD},
    {"F", Value::kFree, RD},
    {"warn", Value::kFree, RD},
    {"allow", Value::kFree, RD},
    {"deny", Value::kFree, RD},
    {"forbid", Value::kFree, RD},
    {"force-warn", Value::kFree, RD},
    {"remap-path-prefix", Value::kFree, RD},  // FROM=TO: texts written into the output
    {"remap-path-scope", Value::kFree, R},
    {"diagnostic-width", Value::kFree, RD},
    {"l", Value::kFree, R},
    {"test", Value::kNone, RD},
    {"g", Value::kNone, R},
    {"O", Value::kNone, R},
    // rustdoc
    {"html-in-header", Value::kPath, D},
    {"html-before-content", Value::kPath, D},
    {"html-after-content", Value::kPath, D},
    {"markdown-before-content", Value::kPath, D},
    {"markdown-after-content", Value::kPath, D},
    {"markdown-css", Value::kPath, D},
    {"extend-css", Value::kPath, D},
    {"e", Value::kPath, D},
    {"theme", Value::kPath, D},
    {"check-theme", Value::kPath, D},
    {"index-page", Value::kPath, D},
    {"persist-doctests", Value::kPath, D},
    {"test-run-directory", Value::kPath, D},
    {"scrape-examples-output-path", Value::kPath, D},
    {"with-examples", Value::kPath, D},
    {"parts-out-dir", Value::kPath, D},
    {"include-parts-dir", Value::kPath, D},
    {"resource-suffix", Value::kPath, D},
    {"test-builder", Value::kProgram, D},
    {"test-builder-wrapper", Value::kProgram, D},
    {"test-runtool", Value::kProgram, D},
    {"runtool", Value::kProgram, D},
    {"test-runtool-arg", Value::kFree, D},
    {"runtool-arg", Value::kFree, D},
    {"test-args", Value::kFree, D},
    {"crate-version", Value::kFree, D},
    {"default-theme", Value::kFree, D},
    {"default-setting", Value::kFree, D},
    {"playground-url", Value::kFree, D},
    {"markdown-playground-url", Value::kFree, D},
    {"static-root-path", Value::kFree, D},
    {"extern-html-root-url", Value::kFree, D},
    {"scrape-examples-target-crate", Value::kFree, D},
    {"merge", Value::kFree, D},
    {"merge-doctests", Value::kFree, D},
    {"output-format", Value::kFree, D},
    {"w", Value::kFree, D},
    {"input-format", Value::kFree, D},
    {"r", Value::kFree, D},
    {"document-hidden-items", Value::kNone, D},
    {"markdown-no-toc", Value::kNone, D},
    {"enable-index-page", Value::kNone, D},
    {"show-coverage", Value::kNone, D},
    {"generate-redirect-map", Value::kNone, D},
    {"show-type-layout", Value::kNone, D},
    {"no-capture", Value::kNone, D},
    {"generate-link-to-definition", Value::kNone, D},
    {"scrape-tests", Value::kNone, D},
    {"html-no-source", Value::kNone, D},
    {"disable-minification", Value::kNone, D},
    {"extern-html-root-takes-precedence", Value::kNone, D},
    {"sort-modules-by-appearance", Value::kNone, D},
    {"display-doctest-warnings", Value::kNone, D},
    // rustfmt, after "cargo fmt --": its operands are the files it rewrites.
    {"config-path", Value::kPath, F},
    {"config", Value::kFree, F},
    {"emit", Value::kFree, F},
    {"style-edition", Value::kFree, F},
    {"print-config", Value::kFree, F},  // then the file it writes, as an operand
    {"backup", Value::kNone, F},
    {"files-with-diff", Value::kNone, F},
    {"l", Value::kNone, F},
    {"help", Value::kFree, F, kCargoOptional},
    {"h", Value::kFree, F, kCargoOptional},
    // The test harness, after "cargo test --": the log file it writes, then names and flags.
    {"logfile", Value::kPath, L},
    {"test-threads", Value::kFree, L},
    {"skip", Value::kFree, L},
    {"color", Value::kFree, L},
    {"format", Value::kFree, L},
    {"shuffle-seed", Value::kFree, L},
    {"Z", Value::kFree, L},  // unstable-options
    {"include-ignored", Value::kNone, L},
    {"ignored", Value::kNone, L},
    {"force-run-in-process", Value::kNone, L},
    {"exclude-should-panic", Value::kNone, L},
    {"test", Value::kNone, L},
    {"bench", Value::kNone, L},
    {"list", Value::kNone, L},
    {"nocapture", Value::kNone, L},
    {"no-capture", Value::kNone, L},
    {"show-output", Value::kNone, L},
    {"exact", Value::kNone, L},
    {"quiet", Value::kNone, L},
    {"q", Value::kNone, L},
    {"report-time", Value::kNone, L},
    {"ensure-time", Value::kNone, L},
    {"shuffle", Value::kNone, L},
    {"help", Value::kNone, L},
    {"h", Value::kNone, L},
});

// As with the options, a command may have a row for each program: "build" takes no places as
// operands for cargo, while for trunk its operand is the page to build. Cargo's short names are
// rows of their own ("b", "c", "d", "r", "t", "rm") and must keep the kind of the long name;
// changing "run" alone would leave "cargo r" read by the old rule. kReceiver stands on the
// commands whose words after "--" go to another program with rules in this list, such as rustfmt
// after "cargo fmt --". A command without a row, such as "install", is refused.
constexpr auto kCargoFamilyCommands = std::to_array<Command>({
    {"build", CommandKind::kPlain, C},
    {"b", CommandKind::kPlain, C},
    {"check", CommandKind::kPlain, C},
    {"c", CommandKind::kPlain, C},
    {"doc", CommandKind::kPlain, C},
    {"d", CommandKind::kPlain, C},
    {"clean", CommandKind::kPlain, C | K},
    {"fetch", CommandKind::kPlain, C},
    {"generate-lockfile", CommandKind::kPlain, C},
    {"update", CommandKind::kPlain, C},
    {"tree", CommandKind::kPlain, C},
    {"metadata", CommandKind::kPlain, C},
    {"package", CommandKind::kPlain, C},
    {"locate-project", CommandKind::kPlain, C},
    {"pkgid", CommandKind::kPlain, C},
    {"verify-project", CommandKind::kPlain, C},
    {"version", CommandKind::kPlain, C},
    {"help", CommandKind::kPlain, C | K},
    {"fix", CommandKind::kPlain, C},
    {"add", CommandKind::kPlain, C},  // crate names; a folder only through --path
    {"remove", CommandKind::kPlain, C},
    {"rm", CommandKind::kPlain, C},
    {"info", CommandKind::kPlain, C},
    {"report", CommandKind::kPlain, C},
    {"run", CommandKind::kProgramArgs, C},
    {"r", CommandKind::kProgramArgs, C},
    {"test", CommandKind::kReceiver, C},
    {"t", CommandKind::kReceiver, C},
    {"bench", CommandKind::kProgramArgs, C},
    {"rustc", CommandKind::kReceiver, C},
    {"rustdoc", CommandKind::kReceiver, C},
    {"clippy", CommandKind::kReceiver, C},
    {"fmt", CommandKind::kReceiver, C},
    {"new", CommandKind::kPaths, C},
    {"init", CommandKind::kPaths, C},
    {"vendor", CommandKind::kPaths, C},
    // trunk: the page to build is an operand.
    {"build", CommandKind::kPaths, K},
    {"watch", CommandKind::kPaths, K},
    {"serve", CommandKind::kPaths, K},
    {"config", CommandKind::kPlain, K},
    {"tools", CommandKind::kPlain, K},
});

// One row type for two kinds of lookup. cargo_setting splits the key at its dots and gives "*" its
// meaning, and there the order of the rows decides. key_setting compares the key as one whole
// text, so in the tables of -C and -Z keys a dot or a "*" would be an ordinary character and a row
// covers nothing below it. The views point at string literals, which live as long as the program.
struct KeyRow {
  std::string_view key;  // dotted; "*" stands for any one part; a row covers the keys below it too
  Setting setting;
};

// Cargo settings, most specific first; a setting no row covers is refused.
constexpr auto kCargoSettings = std::to_array<KeyRow>({
    {"alias", Setting::kAlias},
    {"build.jobs", Setting::kFree},
    {"build.incremental", Setting::kFree},
    {"build.pipelining", Setting::kFree},
    {"build.warnings", Setting::kFree},
    {"build.rustc", Setting::kProgram},
    {"build.rustc-wrapper", Setting::kProgram},
    {"build.rustc-workspace-wrapper", Setting::kProgram},
    {"build.rustdoc", Setting::kProgram},
    {"build.rustflags", Setting::kCompilerFlags},
    {"build.rustdocflags", Setting::kDocFlags},
    {"build", Setting::kPath},  // target, target-dir, build-dir, dep-info-basedir
    {"target.*.runner", Setting::kProgram},
    {"target.*.linker", Setting::kProgram},
    {"target.*.ar", Setting::kProgram},
    {"target.*.rustflags", Setting::kCompilerFlags},
    {"target.*.rustdocflags", Setting::kDocFlags},
    {"target.*.*.rustc-flags", Setting::kCompilerFlags},  // a build script's override
    {"target", Setting::kPath},
    {"host.linker", Setting::kProgram},
    {"host.runner", Setting::kProgram},
    {"host.rustflags", Setting::kCompilerFlags},
    {"host.*.linker", Setting::kProgram},
    {"host.*.runner", Setting::kProgram},
    {"host.*.rustflags", Setting::kCompilerFlags},
    {"host", Setting::kPath},
    {"profile.*.rustflags", Setting::kCompilerFlags},
    {"profile", Setting::kPath},
    {"credential-provider", Setting::kProgram},
    {"registry.credential-provider", Setting::kProgram},
    {"registry.global-credential-providers", Setting::kProgram},
    {"registries.*.credential-provider", Setting::kProgram},
    {"registry", Setting::kPath},
    {"registries", Setting::kPath},
    {"doc.browser", Setting::kProgram},
    {"doc", Setting::kPath},
    {"http.cainfo", Setting::kPath},
    {"http", Setting::kFree},
    {"env", Setting::kPath},
    {"paths", Setting::kPath},
    {"include", Setting::kPath},
    {"install", Setting::kPath},
    {"source", Setting::kPath},
    {"patch", Setting::kPath},
    {"unstable", Setting::kPath},
    {"net", Setting::kFree},
    {"term", Setting::kFree},
    {"cargo-new", Setting::kFree},
    {"future-incompat-report", Setting::kFree},
    {"cache", Setting::kFree},
    {"resolver", Setting::kFree},
    {"gc", Setting::kFree},
});

// The compiler's -C keys; an unknown key (llvm-args among them) is refused.
constexpr auto kCodegenKeys = std::to_array<KeyRow>({
    {"linker", Setting::kProgram},
    {"ar", Setting::kProgram},
    {"dlltool", Setting::kProgram},
    {"link-arg", Setting::kLinkerFlags},
    {"link-args", Setting::kLinkerFlags},
    {"incremental", Setting::kPath},
    {"profile-generate", Setting::kPath},
    {"profile-use", Setting::kPath},
    {"linker-plugin-lto", Setting::kPath},
    {"extra-filename", Setting::kPath},  // joined to the output's name
    {"opt-level", Setting::kFree},
    {"debuginfo", Setting::kFree},
    {"target-cpu", Setting::kFree},
    {"target-feature", Setting::kFree},
    {"codegen-units", Setting::kFree},
    {"lto", Setting::kFree},
    {"panic", Setting::kFree},
    {"strip", Setting::kFree},
    {"relocation-model", Setting::kFree},
    {"code-model", Setting::kFree},
    {"overflow-checks", Setting::kFree},
    {"debug-assertions", Setting::kFree},
    {"embed-bitcode", Setting::kFree},
    {"force-frame-pointers", Setting::kFree},
    {"force-unwind-tables", Setting::kFree},
    {"prefer-dynamic", Setting::kFree},
    {"rpath", Setting::kFree},
    {"split-debuginfo", Setting::kFree},
    {"metadata", Setting::kFree},
    {"instrument-coverage", Setting::kFree},
    {"no-redzone", Setting::kFree},
    {"soft-float", Setting::kFree},
    {"link-dead-code", Setting::kFree},
    {"link-self-contained", Setting::kFree},
    {"linker-flavor", Setting::kFree},
    {"jump-tables", Setting::kFree},
    {"symbol-mangling-version", Setting::kFree},
    {"collapse-macro-debuginfo", Setting::kFree},
    {"control-flow-guard", Setting::kFree},
    {"default-linker-libraries", Setting::kFree},
    {"dwarf-version", Setting::kFree},
    {"inline-threshold", Setting::kFree},
    {"no-prepopulate-passes", Setting::kFree},
    {"no-stack-check", Setting::kFree},
    {"no-vectorize-loops", Setting::kFree},
    {"no-vectorize-slp", Setting::kFree},
    {"relro-level", Setting::kFree},
    {"remark", Setting::kFree},
    {"passes", Setting::kFree},
    {"save-temps", Setting::kFree},
});

// The compiler's unstable -Z keys (nightly only).
constexpr auto kCompilerUnstableKeys = std::to_array<KeyRow>({
    {"self-profile", Setting::kPath},
    {"pre-link-arg", Setting::kLinkerFlags},
    {"pre-link-args", Setting::kLinkerFlags},
    {"macro-backtrace", Setting::kFree},
    {"time-passes", Setting::kFree},
    {"unpretty", Setting::kFree},
    {"track-diagnostics", Setting::kFree},
    {"print-type-sizes", Setting::kFree},
    {"ui-testing", Setting::kFree},
    {"threads", Setting::kFree},
    {"share-generics", Setting::kFree},
    {"self-profile-events", Setting::kFree},
    {"location-detail", Setting::kFree},
    {"randomize-layout", Setting::kFree},
    {"sanitizer", Setting::kFree},
    {"validate-mir", Setting::kFree},
    {"emit-stack-sizes", Setting::kFree},
    {"human-readable-cgu-names", Setting::kFree},
});

// Cargo's own unstable -Z flags (nightly only).
constexpr auto kCargoUnstableKeys = std::to_array<KeyRow>({
    {"unstable-options", Setting::kFree},
    {"build-std", Setting::kFree},
    {"build-std-features", Setting::kFree},
    {"config-include", Setting::kFree},
    {"host-config", Setting::kFree},
    {"target-applies-to-host", Setting::kFree},
    {"no-index-update", Setting::kFree},
    {"avoid-dev-deps", Setting::kFree},
    {"minimal-versions", Setting::kFree},
    {"direct-minimal-versions", Setting::kFree},
    {"mtime-on-use", Setting::kFree},
    {"panic-abort-tests", Setting::kFree},
    {"checksum-freshness", Setting::kFree},
    {"trim-paths", Setting::kFree},
    {"gc", Setting::kFree},
    {"package-workspace", Setting::kFree},
    {"script", Setting::kFree},
    {"codegen-backend", Setting::kFree},
    {"binary-dep-depinfo", Setting::kFree},
    {"public-dependency", Setting::kFree},
    {"msrv-policy", Setting::kFree},
    {"rustdoc-map", Setting::kFree},
    {"rustdoc-scrape-examples", Setting::kFree},
    {"profile-rustflags", Setting::kFree},
    {"sbom", Setting::kFree},
    {"feature-unification", Setting::kFree},
    {"warnings", Setting::kFree},
});

// A key as the compiler and cargo compare it: "_" is "-".
std::optional<Setting> key_setting(std::span<const KeyRow> rows, std::string_view key) {
  // The rows are tried in order and the first equal one answers. The keys within each of these
  // flat tables differ, so their order does not matter, unlike that of kCargoSettings.
  for (const KeyRow& row : rows) {
    // Only the key's characters are folded, not the row's: "link_args" finds "link-args", but a
    // row written with "_" could never be found, so write new rows with "-". The whole key must be
    // equal, in length and in case. The caller therefore has to cut off the value first: "lto"
    // finds its row, "lto=fat" does not.
    if (std::ranges::equal(key, row.key, [](char a, char b) { return (a == '_' ? '-' : a) == b; }))
      return row.setting;
  }
  // An empty key ends here too, since no row has an empty key. The caller must treat the empty
  // result as a refusal and not as a setting that names no place.
  return std::nullopt;
}

}  // namespace

// The rows of all six programs in one span, so the caller has to test a row's bits as well as its
// name; by name alone "config" would find cargo's row for trunk too. The span looks at a constant
// with static storage and stays valid for the whole run.
std::span<const Row> cargo_family_rows() { return kCargoFamilyRows; }
// Only cargo and trunk have commands here. The other four programs are reached through one of
// cargo's commands and have options alone.
std::span<const Command> cargo_family_commands() { return kCargoFamilyCommands; }

// The key comes as its parts and not as one dotted text, because a quoted part may hold a dot
// itself: {"target", "thumbv8m.main-none-eabi", "runner"} has three parts and matches
// "target.*.runner", where splitting the text again would give four. The first row that matches
// the start of the key answers, so a specific row must stand before the general one: with "build"
// moved above "build.rustc", the compiler to run would be read as a mere path.
std::optional<Setting> cargo_setting(const std::vector<std::string>& key) {
  for (const KeyRow& row : kCargoSettings) {
    // `i` counts the key's parts while `start` walks through the row's text; both move on
    // together, one part at a time.
    std::size_t i = 0;
    bool matches = true;
    // The loop ends in two ways: at the first part that differs, with `matches` false, or at the
    // break after the row's last part, with `matches` still true.
    for (std::size_t start = 0; matches;) {
      const std::size_t dot = row.key.find('.', start);
      // The last part has no dot after it; npos as the length then takes the rest of the text, so
      // a row of one part such as "term" is compared whole.
      const std::string_view part = row.key.substr(start, dot == std::string_view::npos ? dot : dot - start);
      // The size test must come first, as it keeps key[i] in range when the key has fewer parts
      // than the row; such a row does not match. "*" takes exactly one part, whatever its text, so
      // "target.*.runner" does not match a key with two parts between "target" and "runner". The
      // parts are compared as they stand, without the folding of "_" that key_setting does.
      matches = i < key.size() && (part == "*" || part == key[i]);
      ++i;
      // The row is used up here, and parts the key still has are not looked at; this is what makes
      // a row cover the keys below it. {"registries", "x", "index"} fails
      // "registries.*.credential-provider" at its third part, then matches "registries" on its
      // first part alone and is read as a path.
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // For {"target", "x", "y", "rustc-flags"} the five rows from "target.*.runner" to
    // "target.*.rustdocflags" fail at the third part, and "target.*.*.rustc-flags" matches, so the
    // value is read as compiler flags. Were that row below "target", the general row would answer
    // first and the flags would be taken for a path.
    if (matches) return row.setting;
  }
  // Reached when the first part is unknown, when a family has no general row for the rest of its
  // key ("credential-provider" needs none, being a single part), and for an empty key, since every
  // row asks for at least one part.
  return std::nullopt;
}

// The key is the part before "=" of a -C value. What comes back says how to read the rest: for
// "linker=./ld" the key "linker" gives kProgram, for "link-arg" the value is read as linker flags,
// and "opt-level" has a value that names no place.
std::optional<Setting> codegen_setting(std::string_view key) { return key_setting(kCodegenKeys, key); }

// For -Z given to rustc or rustdoc. Cargo has a -Z of its own with other keys, so the table
// depends on who reads the option: "threads" is known here and unknown to cargo_unstable_flag, and
// "gc" is the other way round.
std::optional<Setting> compiler_unstable_flag(std::string_view key) {
  return key_setting(kCompilerUnstableKeys, key);
}

// Every row of this table is kFree, so the answer comes down to known or unknown. A new flag whose
// value names a file or a program needs another setting, or its value would pass unread. As with
// the compiler's keys, "build_std" finds "build-std", and a value such as that of "build-std=core"
// must be cut off before the call.
std::optional<Setting> cargo_unstable_flag(std::string_view key) {
  return key_setting(kCargoUnstableKeys, key);
}

}  // namespace kovra::runtime::argument_options
