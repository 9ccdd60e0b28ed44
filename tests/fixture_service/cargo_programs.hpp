// Which program `cargo run` starts at the root of a Rust project, as the full-turn scenario reads it
// from the project's file list: the root package's own (src/main.rs, a file or folder under src/bin/,
// or a `[[bin]]` table the desktop's Cargo facts name), or, at the root of a workspace that has no
// package of its own, the one program its member crates hold (cargo runs it when there is exactly
// one, and cannot choose among several). When there is none to start, why, naming the member crates
// that have a program.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kovra::fixture {

// Nothing when `cargo run` at the root has a program to start; otherwise why not and what to do.
std::optional<std::string> cargo_run_missing(const std::vector<std::string>& paths,
                                             const nlohmann::json& cargo_facts);

}  // namespace kovra::fixture
