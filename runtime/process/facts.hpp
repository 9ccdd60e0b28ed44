// The runtime facts that tell the service what the open project holds for building and running and
// which tools the machine offers: the Cargo, Trunk and package.json facts built from a root file's
// text, the alternate Trunk configuration names, the probe that asks rustup whether the wasm32
// target is installed, and the whole document assembled from those and the project kinds' facts.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::process {

// {"autobins", "bin", "metadata_trunk", "parse_error"} of a root Cargo.toml text.
core::Json cargo_facts_from_text(std::string_view text);

// The whole Trunk.toml document as a JSON object, or nothing when it does not parse.
std::optional<core::Json> trunk_config_from_text(std::string_view text);

// {"content_hash", "manifest": "package.json", "package", "parse_error"} of a root package.json.
core::Json package_json_facts_from_text(std::string_view text, std::string_view content_hash);

// The facts of the root "package.json" read through the catalogue and the preview, with what the
// project's node_modules and this machine lack of it ("missing_packages", "missing_programs":
// runtime/node/missing_dependencies.hpp): JSON null when the catalogue has no root "package.json",
// or the first failing step's message.
std::expected<core::Json, std::string> read_package_json_facts(const ProjectSpace& project);

// The standard-project facts exactly as the document carries them under "standard"; the entry both
// the document and the runtime UI decision read them through.
std::expected<core::Json, std::string> collect_standard_facts_entry(const ProjectSpace& project);

// Those of ".trunk.toml", "Trunk.yaml", ".trunk.yaml", "Trunk.json", ".trunk.json" that exist
// directly in the folder (a file or a folder), in that order.
core::Json alternate_trunk_configs(const std::string& root);

enum class WasmTarget { Installed, NotInstalled, Unknown };

// The answer from rustup's output: absent or not UTF-8 output, or a line with anything but ASCII
// letters, digits, "-" and "_", is unknown; a line "wasm32-unknown-unknown" means installed.
WasmTarget wasm_answer_from_output(const std::optional<std::string>& output);

// Runs `rustup target list --installed` in the project root with a minimal environment, at most
// about 5 seconds and 16,384 bytes of output; every failure gives unknown. A `rustup_name`
// (FoundTool::name) is its argv[0]: rustup and its proxies are one program that reads its name.
WasmTarget check_wasm_target(const std::string& rustup_path, const std::string& project_root,
                             const std::string& rustup_name = {});

// The same for the project at `project_root`: rustup is looked up like every other tool (never one
// inside the project); when it is not found the answer is unknown.
WasmTarget check_wasm_target(const std::string& project_root);

// The same for the open project, answered from the project's memory (ScanCache::probe_answers) while
// nothing the probe reads changed since it last ran (rustup_reads.hpp): the facts of one press,
// collected when the service is asked and again before each step, probe rustup once, and two of them
// never differ for the probe's own speed. A probe that ran out of time is kept like any answer
// (unknown) until something it reads changes; where no stamp can be believed, rustup is asked at each
// call.
WasmTarget check_wasm_target(const ProjectSpace& project);

// The runtime facts document: {"has_bin": false, "trunk_configuration_supported": false,
// "trunk_available": false, "observations": {...}} with the root Cargo, Trunk and package.json facts,
// the standard and Node facts, the sub-projects, the trunk/cargo tools and the wasm32 target, every
// object's keys in ascending byte order. Built afresh on each call; the first failing step's message
// ends it (the scan, a refused root file, the standard facts, the package.json facts, the Node facts
// or a sub-project list). Reads only; starts rustup (unless its answer is kept, above) and node once
// each at most. Blocks.
std::expected<core::Json, std::string> collect_runtime_facts(const ProjectSpace& project);

}  // namespace kovra::runtime::process
