// What rustup's list of installed targets (facts.hpp, check_wasm_target) rests on, read as stamps, so
// that its answer may be kept while none of it changed: the program and the link it was found under,
// rustup's home (RUSTUP_HOME, else ".rustup" in the home folder) with its settings file (the default
// toolchain and the folders' overrides) and every toolchain's folder of targets, list of components
// and channel manifest (what `rustup default`, `rustup target add`, `rustup toolchain install` and
// `rustup update` rewrite), and the toolchain files ("rust-toolchain", "rust-toolchain.toml") of the
// folder it runs in and of every folder above it, which choose the toolchain there. Each is stamped,
// and believed, as runtime/scan/entry_stamps.hpp says. Reads only; blocking.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace kovra::runtime::process {

// The probe as it runs: the program, the name it is started under (empty: its path), the folder it
// runs in, and its whole environment ("NAME=value").
struct RustupProbe {
  std::string program;
  std::string name;
  std::string working_dir;
  std::vector<std::string> environment;
};

// One text holding the probe and the stamps of everything it reads: two readings are equal only when
// nothing the probe reads changed between them. Nothing when a stamp cannot be believed (an entry
// changed too lately, or lies where stamps do not tell every change), or when rustup's home is not
// known: an answer is then not kept.
std::optional<std::string> rustup_reads(const RustupProbe& probe);

}  // namespace kovra::runtime::process
