/*
 * Gathers what the open project and the machine offer into one JSON value for the service. The
 * collector scans the project, reads root files that the scan lists, hands their text to parsers
 * that touch no disk, and adds the tool lookups, the rustup probe and the sub-project facts.
 * Broken file content becomes a flag or null inside the facts, while a refused read or scan ends
 * the collection with an error. Answers of the rustup probe are shared through the project's scan
 * cache, keyed by a reading of rustup's state taken before the probe.
 */
#include "runtime/process/facts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/result.hpp"
#include "core/utf8.hpp"
#include "platform/process/tree.hpp"
#include "runtime/kinds/subprojects.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/node/missing_dependencies.hpp"
#include "runtime/node/typescript_runtime.hpp"
#include "runtime/process/rustup_reads.hpp"
#include "runtime/process/standard_native.hpp"
#include "runtime/process/subproject_facts.hpp"
#include "runtime/process/web_entry.hpp"

namespace kovra::runtime::process {

using core::Json;
using platform::process::UniqueFd;

namespace {

// Uses the library's own stream output, so dates and times keep the form they have in TOML.
template <typename T>
std::string toml_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// TOML kinds map to JSON kinds; dates and times become their TOML text, and a non-finite float
// (which JSON cannot hold) becomes null.
Json toml_to_json(const toml::node& node) {
  // Calls itself for tables and arrays, so the result has the same nesting as the document.
  if (auto* table = node.as_table()) {
    Json object = Json::object();
    for (const auto& [key, value] : *table) object[std::string(key.str())] = toml_to_json(value);
    return object;
  }
  if (auto* array = node.as_array()) {
    Json list = Json::array();
    for (const auto& value : *array) list.push_back(toml_to_json(value));
    return list;
  }
  if (auto* s = node.as_string()) return Json(s->get());
  if (auto* i = node.as_integer()) return Json(i->get());
  if (auto* f = node.as_floating_point()) return std::isfinite(f->get()) ? Json(f->get()) : Json(nullptr);
  if (auto* b = node.as_boolean()) return Json(b->get());
  if (auto* d = node.as_date()) return Json(toml_text(d->get()));
  if (auto* t = node.as_time()) return Json(toml_text(t->get()));
  if (auto* dt = node.as_date_time()) return Json(toml_text(dt->get()));
  return Json(nullptr);
}

// The library reports malformed text by throwing; turning that into an empty result lets callers
// record a flag instead of letting an exception end the collection.
std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

// All four members are present whatever the text holds. A member that is absent or sits in a value
// of the wrong kind stays null: with package = "x" there is no table to look in, so autobins is
// null and parse_error is still false.
Json cargo_facts_from_text(std::string_view text) {
  Json facts = {{"autobins", nullptr}, {"bin", nullptr}, {"metadata_trunk", nullptr}, {"parse_error", false}};
  auto document = parse_toml(text);
  if (!document) {
    facts["parse_error"] = true;
    return facts;
  }
  if (auto* bin = document->get("bin")) facts["bin"] = toml_to_json(*bin);
  if (auto* package = document->get_as<toml::table>("package")) {
    if (auto* autobins = package->get("autobins")) facts["autobins"] = toml_to_json(*autobins);
    if (auto* metadata = package->get_as<toml::table>("metadata")) {
      if (auto* trunk = metadata->get("trunk")) facts["metadata_trunk"] = toml_to_json(*trunk);
    }
  }
  return facts;
}

// An absent result means the text could not be parsed; an empty file is valid TOML and gives an
// empty object.
std::optional<Json> trunk_config_from_text(std::string_view text) {
  auto document = parse_toml(text);
  if (!document) return std::nullopt;
  return toml_to_json(*document);
}

// Copies a fixed set of members and drops the rest, so a name or version in the manifest does not
// reach the facts. Valid JSON that is not an object, such as [], gives an empty package with
// parse_error false, because that flag speaks of parsing alone.
Json package_json_facts_from_text(std::string_view text, std::string_view content_hash) {
  core::ParseOptions options;
  // A byte order mark, or nesting beyond the limit below, counts as a parse failure and sets
  // parse_error.
  options.refuse_bom = true;
  options.max_depth = 127;
  options.refuse_duplicates = false;  // a later member wins, as ordinary JSON readers do
  auto parsed = core::parse_json(text, options);
  Json package = Json::object();
  if (parsed && parsed->is_object()) {
    for (const char* key : {"scripts", "dependencies", "devDependencies", "optionalDependencies",
                            "peerDependencies", "workspaces", "imports", "exports"}) {
      auto it = parsed->find(key);
      if (it != parsed->end()) package[key] = *it;
    }
  }
  return Json{{"content_hash", std::string(content_hash)},
              {"manifest", "package.json"},
              {"package", std::move(package)},
              {"parse_error", !parsed.has_value()}};
}

// Gives null when the scan does not list a package.json in the root, which keeps "no manifest"
// apart from a manifest that could not be parsed.
std::expected<Json, std::string> read_package_json_facts(const ProjectSpace& project) {
  auto scan = scan_project_space(project);
  if (!scan) return std::unexpected(std::move(scan).error());
  bool listed = false;
  // The comparison is with the whole path, so web/package.json does not count as the root's
  // manifest.
  for (const auto& file : scan->manifest) listed = listed || file.path == "package.json";
  if (!listed) return Json(nullptr);
  auto preview = preview_file(project, project.id, "package.json");
  if (!preview) return std::unexpected(std::move(preview).error());
  Json facts = package_json_facts_from_text(preview->content, preview->content_hash);
  // What node_modules and this machine lack of what the manifest calls for, so that the service can
  // tell a step that would fail on it, and offer the install, before anything is pressed.
  const Json missing = missing_node_dependencies(project, facts["package"]);
  // The missing-dependency members are merged beside "package" at the top level; one with the same
  // name as an existing member would replace it.
  for (const auto& [key, value] : missing.items()) facts[key] = value;
  return facts;
}

// Reports names found in the root without opening them, in the fixed order of the list. stat
// follows links, so a link counts when its target exists.
Json alternate_trunk_configs(const std::string& root) {
  Json found = Json::array();
  for (const char* name : {".trunk.toml", "Trunk.yaml", ".trunk.yaml", "Trunk.json", ".trunk.json"}) {
    struct stat st {};
    if (::stat((root + "/" + name).c_str(), &st) == 0) found.push_back(name);
  }
  return found;
}

// Answers yes or no only when the whole output looks like a list of targets. Empty output means
// not installed, while a line such as "error: failed" holds a colon and a space and makes the
// answer unknown, even if the wanted target was on an earlier line.
WasmTarget wasm_answer_from_output(const std::optional<std::string>& output) {
  if (!output || !core::is_valid_utf8(*output)) return WasmTarget::Unknown;
  bool installed = false;
  std::string_view rest = *output;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // On a last line without a newline the position is npos, and substr then takes all that is
    // left; the next statement empties the rest, which ends the loop.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto space = [](char c) {
      return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    while (!line.empty() && space(line.back())) line.remove_suffix(1);
    if (line.empty()) continue;
    for (char c : line) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return WasmTarget::Unknown;
    }
    // The loop goes on after a match because later lines still have to pass the character check.
    installed = installed || line == "wasm32-unknown-unknown";
  }
  return installed ? WasmTarget::Installed : WasmTarget::NotInstalled;
}

namespace {

// The probe's environment: nothing of the desktop's but where rustup and its toolchains are, the
// search path and the temporary folder, and no toolchain installed on demand.
std::vector<std::string> probe_environment() {
  std::vector<std::string> environment{"RUSTUP_AUTO_INSTALL=0"};
  for (const char* name :
       {"SYSTEMROOT", "WINDIR", "HOME", "CARGO_HOME", "RUSTUP_HOME", "RUSTUP_TOOLCHAIN", "PATH", "TMPDIR"}) {
    // A variable that is not set is left out, so rustup sees it as unset and not as empty.
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

// Starts rustup, reads its output on a second thread and waits at most about five seconds. Any
// failure on the way, a non-zero exit or too much output gives Unknown, so a failed probe is not
// mistaken for a missing target.
WasmTarget run_wasm_probe(const RustupProbe& probe) {
  constexpr std::size_t kMaxOutput = 16'384;
  platform::process::Pipe out;
  if (platform::process::make_pipe(out) != 0) return WasmTarget::Unknown;
  // Opened for reading and writing because the one descriptor serves as the child's input and as
  // its error output.
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return WasmTarget::Unknown;

  platform::process::SpawnRequest request;
  request.program = probe.program;
  request.name = probe.name;
  request.arguments = {"target", "list", "--installed"};
  request.working_dir = probe.working_dir;
  request.environment = probe.environment;
  request.stdin_fd = null.get();
  request.stdout_fd = out.write.get();
  request.stderr_fd = null.get();
  auto tree = platform::process::spawn_tree(request);
  // The parent has to close its copy of the write end. While it stays open the reader sees no end
  // of file, and the join below would wait forever.
  out.write.reset();
  if (!tree) return WasmTarget::Unknown;

  // Written by the reader thread and looked at after the join, which is why it needs no lock.
  std::optional<std::string> output;
  std::thread reader;
  try {
    // The thread takes over the read end of the pipe, so the descriptor lives as long as the
    // reading does.
    reader = std::thread([&output, fd = std::move(out.read)] {
      std::string bytes;
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A signal may interrupt the read before any data arrives; that is not a failure, so it
        // tries again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // a read error leaves the output absent
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Output beyond 16,384 bytes is not cut short: the result stays absent and the answer
        // becomes Unknown.
        if (bytes.size() > kMaxOutput) return;
      }
      output = std::move(bytes);
    });
  } catch (const std::system_error&) {
    return WasmTarget::Unknown;  // releasing the tree stops the child
  }

  bool success = false;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto state = (*tree)->poll_child();
    // The exit is tested before the time limit, so a child seen to have finished counts even if
    // the limit has just passed.
    if (state.kind == platform::process::ChildState::Exited) {
      success = state.exit_code == 0;
      break;
    }
    if (state.kind != platform::process::ChildState::Running ||
        std::chrono::steady_clock::now() - start >= std::chrono::seconds(5)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever is left of the probe goes now, which also ends the reader's pipe.
  (*tree)->terminate();
  // The join must come after the stop above and before the output is used; returning with the
  // thread still joinable would end the whole program.
  reader.join();
  // Output that reads well is still ignored when rustup failed or ran out of time.
  if (!success) return WasmTarget::Unknown;
  return wasm_answer_from_output(output);
}

}  // namespace

// Runs the given rustup with no lookup and no remembered answer. The name is passed apart from the
// path because a linked tool must keep the name it was found under.
WasmTarget check_wasm_target(const std::string& rustup_path, const std::string& project_root,
                             const std::string& rustup_name) {
  return run_wasm_probe({rustup_path, rustup_name, project_root, probe_environment()});
}

WasmTarget check_wasm_target(const std::string& project_root) {
  auto rustup = find_tool(project_root, "rustup");
  if (!rustup) return WasmTarget::Unknown;
  return check_wasm_target(rustup->path, project_root, rustup->name);
}

// The variant that remembers. It repeats an earlier answer as long as the reading of rustup's
// state is the same, and runs the probe otherwise.
WasmTarget check_wasm_target(const ProjectSpace& project) {
  auto rustup = find_tool(project.root, "rustup");
  if (!rustup) return WasmTarget::Unknown;
  const RustupProbe probe{rustup->path, rustup->name, project.root, probe_environment()};
  // Read before the probe runs: a change while it runs makes the next reading differ.
  const std::optional<std::string> reads = rustup_reads(probe);
  // Without a reading there is no key to file the answer under, so the probe runs and its result
  // is not kept.
  ScanCache* memory = reads ? project.scan_cache.get() : nullptr;
  if (memory != nullptr) {
    // The lock is let go at the end of this block, before the probe, so a slow rustup does not
    // hold up others that use the memory. Two callers may therefore probe at the same time, and
    // the later one overwrites the same key.
    if (auto kept = memory->probe_answers.lock()) {
      if (const auto found = (*kept)->find(*reads); found != (*kept)->end())
        return static_cast<WasmTarget>(found->second);
    }
  }
  const WasmTarget answer = run_wasm_probe(probe);
  if (memory != nullptr) {
    // With eight answers already kept, the whole memory is emptied first, so the ninth is stored
    // alone.
    if (auto kept = memory->probe_answers.lock()) {
      // A few settings of the machine at most: one per change of rustup's since the project opened.
      if ((*kept)->size() >= 8) (*kept)->clear();
      (**kept)[*reads] = static_cast<int>(answer);
    }
  }
  return answer;
}

namespace {

// Reads a root file that the catalogue lists; a refused read ends the whole collection.
std::expected<std::optional<ProjectFile>, std::string> read_listed_root_file(const ProjectSpace& project,
                                                                             const CatalogSnapshot& scan,
                                                                             std::string_view name) {
  bool listed = false;
  for (const auto& file : scan.manifest) listed = listed || file.path == name;
  // An unlisted file is an ordinary outcome and gives an empty optional; an error is returned when
  // a listed file cannot be read.
  if (!listed) return std::optional<ProjectFile>();
  auto preview = preview_file(project, project.id, std::string(name));
  if (!preview) return std::unexpected(std::move(preview).error());
  return std::optional<ProjectFile>(std::move(*preview));
}

// Keeps three answers apart in JSON: true, false, and null when the probe could not tell.
Json wasm_fact(WasmTarget answer) {
  switch (answer) {
    case WasmTarget::Installed:
      return true;
    case WasmTarget::NotInstalled:
      return false;
    case WasmTarget::Unknown:
      break;
  }
  return nullptr;
}

}  // namespace

std::expected<Json, std::string> collect_standard_facts_entry(const ProjectSpace& project) {
  return collect_standard_facts(project);
}

// Builds the complete set of facts in one pass. KOVRA_TRY passes the first refusal on to the
// caller, so there is no partial result.
std::expected<Json, std::string> collect_runtime_facts(const ProjectSpace& project) {
  auto scan = scan_project_space(project);
  if (!scan) return std::unexpected(std::move(scan).error());

  // Stays null when there is no Cargo.toml; a file that cannot be parsed gives an object with
  // parse_error true instead.
  Json cargo = nullptr;
  auto cargo_file = KOVRA_TRY(read_listed_root_file(project, *scan, "Cargo.toml"));
  if (cargo_file) cargo = cargo_facts_from_text(cargo_file->content);

  std::optional<Json> trunk_config;
  bool trunk_parse_error = false;
  auto trunk_file = KOVRA_TRY(read_listed_root_file(project, *scan, "Trunk.toml"));
  if (trunk_file) {
    trunk_config = trunk_config_from_text(trunk_file->content);
    // The config is null both for a missing file and for a broken one, and this flag tells the two
    // apart.
    trunk_parse_error = !trunk_config;
  }

  Json standard = KOVRA_TRY(collect_standard_facts_entry(project));
  Json static_manifest = KOVRA_TRY(read_package_json_facts(project));
  Json alternates = alternate_trunk_configs(project.root);

  // Also false when the root has no index.html, so the value does not show whether the page
  // exists.
  bool html_rust_link = false;
  auto index_file = KOVRA_TRY(read_listed_root_file(project, *scan, "index.html"));
  if (index_file) html_rust_link = scan_html_rust_link(index_file->content);

  const std::string& captured = captured_root_of(project);
  const bool has_trunk = find_tool_in_cargo_or_path(captured, "trunk").has_value();
  const bool has_cargo = find_tool_in_cargo_or_path(captured, "cargo").has_value();
  const Json wasm = wasm_fact(check_wasm_target(project));

  Json node = KOVRA_TRY(collect_node_facts(project));
  Json node_projects = KOVRA_TRY(discover_node_subprojects(project));
  Json cargo_projects = KOVRA_TRY(discover_cargo_packages(project));

  // core::Json keeps members in ascending byte order at every depth.
  Json observations = {
      {"standard", std::move(standard)},
      {"static_manifest", std::move(static_manifest)},
      {"cargo", std::move(cargo)},
      {"trunk",
       {{"config", trunk_config ? std::move(*trunk_config) : Json(nullptr)},
        {"parse_error", trunk_parse_error},
        {"alternate_configs", std::move(alternates)},
        {"html_rust_link", html_rust_link}}},
      {"tools", {{"trunk", has_trunk}, {"cargo", has_cargo}}},
      {"wasm_target_available", wasm},
      {"node", std::move(node)},
      {"node_projects", std::move(node_projects)},
      {"cargo_projects", std::move(cargo_projects)},
  };
  // The first three members are constants at this point and do not follow from the findings:
  // trunk_available is false even when the tools entry says trunk was found. What was found is
  // under observations.
  return Json{{"has_bin", false},
              {"trunk_configuration_supported", false},
              {"trunk_available", false},
              {"observations", std::move(observations)}};
}

}  // namespace kovra::runtime::process
