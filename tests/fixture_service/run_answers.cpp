#include "tests/fixture_service/run_answers.hpp"
#include "tests/fixture_service/members.hpp"

#include <algorithm>
#include <expected>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/runs/unsent_build.hpp"
#include "runtime/kinds/standard_paths.hpp"
#include "runtime/kinds/standard_project.hpp"
#include "runtime/kinds/subprojects.hpp"
#include "runtime/process/standard_plans.hpp"
#include "runtime/python/python_environment.hpp"
#include "runtime/python/python_operations.hpp"
#include "tests/fixture_service/authority.hpp"
#include "tests/fixture_service/cargo_programs.hpp"
#include "tests/fixture_service/node_dependencies.hpp"
#include "tests/fixture_service/runtime.hpp"

namespace kovra::fixture {
namespace {

using nlohmann::json;

constexpr std::string_view kStaticHtmlRecipe = "STATIC_HTML_V1";
constexpr std::string_view kPythonDependenciesRecipe = "PYTHON_DEPENDENCIES_V1";

std::vector<std::string> paths_of(const json& current_files) {
  std::vector<std::string> paths;
  if (!current_files.is_array()) return paths;
  for (const json& file : current_files) {
    const std::string path = text_of(member_of(file, "path"));
    if (!path.empty()) paths.push_back(path);
  }
  return paths;
}

bool holds(const std::vector<std::string>& paths, std::string_view path) {
  for (const std::string& p : paths)
    if (p == path) return true;
  return false;
}

// The request's project as the standard planner of the desktop reads it, or nothing (with the
// planner's refusal in `refusal` when it refused).
std::optional<runtime::StandardProject> standard_project(const json& current_files, const json& standard,
                                                         std::string* refusal = nullptr) {
  const std::vector<runtime::FileHash> files = runtime::read_current_files(current_files);
  auto parsed = runtime::parse_project_file(files, standard);
  if (!parsed) {
    if (refusal != nullptr) *refusal = parsed.error();
    return std::nullopt;
  }
  return *parsed;
}

// The root package.json's scripts, from the facts the desktop sent ({"package": {"scripts": ...}}).
json scripts_of(const json& package_facts) {
  const json scripts = member_of(member_of(package_facts, "package"), "scripts");
  return scripts.is_object() ? scripts : json::object();
}

// The npm script that serves an action, and its arguments; none when the package has no such script.
std::optional<std::vector<std::string>> npm_arguments(const json& scripts, const std::string& action) {
  // "--offline": npm answers from what is on this machine and asks no registry (not even whether a
  // newer npm exists).
  if (action == "build" && scripts.contains("build"))
    return std::vector<std::string>{"run", "build", "--offline"};
  if (action == "test" && scripts.contains("test")) return std::vector<std::string>{"test", "--offline"};
  if (action == "run" && scripts.contains("start")) return std::vector<std::string>{"start", "--offline"};
  return std::nullopt;
}

json operation(std::string tool, std::vector<std::string> arguments, std::string manifest,
               std::vector<std::string> required_paths) {
  return {{"tool", std::move(tool)},
          {"arguments", std::move(arguments)},
          {"manifest", std::move(manifest)},
          {"required_paths", std::move(required_paths)}};
}

// Why `action` of a Rust or Node project has nothing to call, with what to add; nothing when it has.
// A library crate, or a workspace root with no single program among its crates, has no program for
// `cargo run` (cargo_programs.hpp; a `[[bin]]` table is known only where the desktop sent its Cargo
// facts, as it does with a runtime request); npm runs only the scripts package.json names.
std::optional<std::string> missing_step(const std::string& kind, const std::vector<std::string>& paths,
                                        const json& package_facts, const json& cargo_facts,
                                        const std::string& action) {
  if (kind == "RUST" && action == "run") return cargo_run_missing(paths, cargo_facts);
  if (kind != "NODE") return std::nullopt;
  const std::string script = action == "run" ? "start" : action;
  if (scripts_of(package_facts).contains(script)) return std::nullopt;
  return "package.json ไม่มี script \"" + script + "\" · เพิ่ม \"" + script + "\" ใน scripts ของ package.json";
}

json cargo_operation(const std::vector<std::string>& paths, const std::string& action) {
  std::vector<std::string> required{"Cargo.toml"};
  for (const char* source : {"src/main.rs", "src/lib.rs"})
    if (holds(paths, source)) required.emplace_back(source);
  // The project's own crates only, from this machine: nothing is fetched.
  std::vector<std::string> arguments =
      action == "run" ? std::vector<std::string>{"run", "--quiet", "--offline", "$USER_ARGUMENTS"}
                      : std::vector<std::string>{action, "--offline"};
  return operation("cargo", std::move(arguments), "Cargo.toml", std::move(required));
}

// The operations of an action for a project described by its files, standard facts and package facts.
json operations_of(const json& current_files, const json& standard, const json& package_facts,
                   const std::string& action, const json& cargo_facts = nullptr) {
  const std::vector<std::string> paths = paths_of(current_files);
  const std::string kind = project_kind_of(current_files, standard);
  if (kind == "STATIC_HTML") {
    if (action != "run") return json::array();
    return json::array({operation("static-html", {}, "index.html", {"index.html"})});
  }
  if (missing_step(kind, paths, package_facts, cargo_facts, action)) return json::array();
  if (kind == "RUST") return json::array({cargo_operation(paths, action)});
  if (kind == "NODE") {
    auto arguments = npm_arguments(scripts_of(package_facts), action);
    if (!arguments) return json::array();
    return json::array({operation("npm", std::move(*arguments), "package.json", {"package.json"})});
  }
  if (kind == "PYTHON" || kind == "CPP" || kind == "JAVA") {
    auto project = standard_project(current_files, standard);
    if (!project) return json::array();
    return json::array({runtime::build_standard_operation(*project, action)});
  }
  return json::array();
}

json facts_observations(const json& request) {
  return member_of(member_of(request, "runtime_facts"), "observations");
}

// The steps of a run observation (a record with a "run_id") as the desktop's own reader tells them.
json step_states_of(const json& run) { return app::run_step_states(run); }

// The step and the cause of a run that failed with its whole output held by the page, or nothing.
std::optional<std::string> failed_step(const json& run) {
  if (member_of(run, "output_complete") != true || member_of(run, "install_dependencies") == true) {
    return std::nullopt;
  }
  const json states = step_states_of(run);
  for (const char* step : {"build", "test", "run"})
    if (member_of(states, step) == "error") return std::string(step);
  return std::nullopt;
}

// The files of the scan without the lock files that Build may rewrite, as the desktop hashes them.
std::string snapshot_hash_of(const json& current_files) {
  json kept = json::array();
  if (current_files.is_array()) {
    for (const json& file : current_files) {
      const std::string path = text_of(member_of(file, "path"));
      if (path == "Cargo.lock") continue;
      if (path.size() > 10 && path.ends_with("/Cargo.lock") &&
          runtime::node_manifest_beside_cargo(path.substr(0, path.size() - 10) + "Cargo.toml")) {
        continue;
      }
      kept.push_back({{"content_hash", member_of(file, "content_hash")}, {"path", path}});
    }
  }
  return sha256_label_of(kept.dump());
}

// The lock files a run may rewrite: the root one and one beside every Cargo manifest that the desktop
// counts as a package of the project.
json mutable_paths_of(const json& current_files) {
  json paths = json::array({"Cargo.lock"});
  for (const std::string& path : paths_of(current_files)) {
    if (path == "Cargo.toml" || !path.ends_with("Cargo.toml")) continue;
    const std::string stem = path.substr(0, path.size() - 10);
    if (runtime::is_node_manifest_path(stem + "package.json")) paths.push_back(stem + "Cargo.lock");
  }
  return paths;
}

// The environment facts of a Python project with a root "requirements.txt" ("python_environment"
// of the standard facts the desktop sent), or null for any other project.
json python_environment_of(const json& current_files, const json& facts) {
  if (project_kind_of(current_files, member_of(facts, "standard")) != "PYTHON" ||
      !holds(paths_of(current_files), runtime::kRequirementsManifest)) {
    return nullptr;
  }
  const json environment = member_of(member_of(facts, "standard"), "python_environment");
  return environment.is_object() ? environment : json::object();
}

// The last line of a text that holds anything but blanks; empty when there is none.
std::string last_line(const std::string& text) {
  const std::size_t end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return {};
  const std::size_t newline = text.find_last_of('\n', end);
  const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
  return text.substr(start, end + 1 - start);
}

// The last line an installation failure of the environment facts printed (what the installer or the
// executor said last, such as an index it could not reach); empty for an import report, which is
// shown from the failure itself, and when there is no failure.
std::string install_failure_said(const json& environment) {
  const std::string text = text_of(member_of(member_of(environment, "last_install_failure"), "message"));
  if (text.starts_with("PYTHON_DEPENDENCY_IMPORT_FAILED: ")) return {};
  return last_line(text);
}

// Why the desktop's planner refuses `step` ("build", "test" or "run") of `project` whatever it is
// asked with, in the planner's own words; nothing when it takes it. From the project and, for a
// Python project with a requirements.txt, its environment facts (null leaves them out): requirements
// the installer cannot take refuse every step; once an install of these requirements has failed,
// Test and Run are refused, with what the install said last, until one passes (Build stays the way
// to the install). A C++ Run starts what Build compiles, so a project Build cannot compile has
// nothing to run either.
std::optional<std::string> planner_refusal(const runtime::StandardProject& project, std::string_view step,
                                           const json& environment) {
  const auto with_detail = [](std::string_view refusal, const std::string& detail) {
    return detail.empty() ? std::string(refusal) : std::string(refusal) + " · " + detail;
  };
  if (environment.is_object()) {
    if (member_of(environment, "supported") != true) {
      return with_detail(runtime::kPythonRequirementsUnsupported, text_of(member_of(environment, "message")));
    }
    if (step != "build" && member_of(environment, "ready") != true &&
        member_of(environment, "last_install_failure").is_object()) {
      return with_detail(runtime::kPythonDependenciesNotReady, install_failure_said(environment));
    }
  }
  const std::string_view compiled = project.language == "cpp" && step == "run" ? "build" : step;
  if (auto missing = runtime::missing_main_refusal(project, compiled)) return std::string(*missing);
  return std::nullopt;
}

// Whether a Build passed in any of the runs the desktop reported (since it opened the project or
// last stopped a run): the only sign this service has that a program was built.
bool build_passed(const json& history) {
  if (!history.is_array()) return false;
  for (const json& record : history)
    if (member_of(step_states_of(record), "build") == "success") return true;
  return false;
}

// Why a Run of a C++ or Java project is left off before a Build passed: it starts what Build writes
// (the program, or the entry's class file), which nothing this service has seen made. Nothing for
// other projects, whose Run builds nothing first.
std::optional<std::string> unbuilt_run(const runtime::StandardProject& project) {
  std::string output;
  if (project.language == "cpp") output = runtime::standard_exe_path("app");
  if (project.language == "java" && project.entry) output = runtime::java_class_file(*project.entry);
  if (output.empty()) return std::nullopt;
  return "ยังไม่มี Build ที่ผ่านตั้งแต่เปิดโปรเจกต์หรือกด Stop · Run เริ่ม " + output + " ที่ Build สร้าง กด Build ก่อน";
}

// What a requirement check says about the dependencies of a Python project with a root
// "requirements.txt", from the desktop's environment facts: ready only when they say the private
// venv is sealed for the current requirements. Otherwise their message, with the install offered
// when the installer takes the requirements; a failed install of these requirements is the check's
// installation failure, and the last line it printed (what the installer or the executor said
// last, such as an index it could not reach) ends the message.
void check_python_dependencies(const json& environment, json& record) {
  const bool supported = member_of(environment, "supported") == true;
  if (supported) {
    json packages = json::array();
    for (const json& entry : member_of(environment, "packages"))
      packages.push_back({{"name", member_of(entry, "name")},
                          {"required_version", text_of(member_of(entry, "required_version"))}});
    record["installation_guidance"] = {{"packages", std::move(packages)},
                                       {"project_target", std::string(runtime::kPythonEnvironmentDirectory)}};
  }
  if (member_of(environment, "ready") == true) return;
  std::string message = text_of(member_of(environment, "message"));
  if (message.empty()) message = "ยังไม่พบสถานะ venv ของโปรเจกต์ Python นี้";
  const json failure = member_of(environment, "last_install_failure");
  if (failure.is_object()) {
    record["installation_failure"] = {{"code", member_of(failure, "code")},
                                      {"message", text_of(member_of(failure, "message"))}};
    const std::string said = install_failure_said(environment);
    if (!said.empty()) message += " · " + said;
  }
  record["ready"] = false;
  record["message"] = std::move(message);
  record["install_available"] = supported;
}

// Why Python, C++ or Java files make no standard project when the project-file reader refused
// nothing: a file whose name ends like a Cargo or Node manifest, at any depth, says the project has
// a build system of its own. The message names that file and what to do about it.
std::string not_standard_reason(const json& current_files) {
  std::string message = "ยังไม่พบโปรเจกต์มาตรฐานที่รันได้";
  for (const std::string& path : paths_of(current_files)) {
    if (!path.ends_with("Cargo.toml") && !path.ends_with("package.json")) continue;
    return message + " · " + path +
           " ทำให้ไม่นับเป็นโปรเจกต์มาตรฐาน (ไฟล์ที่ชื่อลงท้ายด้วย package.json หรือ Cargo.toml "
           "หมายถึงโปรเจกต์ที่มี build system ของตัวเอง) · ย้ายไฟล์นี้ออกจากโปรเจกต์หรือเปลี่ยนชื่อ";
  }
  return message;
}

// The build files at a project's root that this service plans no step with, each with its build
// system, and whether the desktop's planner refuses a project that holds it (CMake, Maven and Gradle
// files do; a Makefile and the rest leave a project of one language standard).
struct RootBuildFile {
  std::string_view file;
  std::string_view system;
  bool refused;
};
constexpr RootBuildFile kRootBuildFiles[] = {
    {"CMakeLists.txt", "CMake", true},    {"Makefile", "Make", false},
    {"GNUmakefile", "Make", false},       {"makefile", "Make", false},
    {"meson.build", "Meson", false},      {"configure", "Autotools", false},
    {"configure.ac", "Autotools", false}, {"build.gradle", "Gradle", true},
    {"build.gradle.kts", "Gradle", true}, {"settings.gradle", "Gradle", false},
    {"pom.xml", "Maven", true},           {"build.xml", "Ant", false},
    {"SConstruct", "SCons", false},       {"WORKSPACE", "Bazel", false},
    {"MODULE.bazel", "Bazel", false},     {"BUILD.bazel", "Bazel", false},
};

// Sources of a program in a language this service plans no step for (C, Go, Rust without a Cargo
// manifest, ...): with them, or with the standard languages' own, the project is a program, never a
// web site, whatever pages its documentation holds.
constexpr std::string_view kProgramExtensions[] = {".c",     ".cs", ".go",    ".kt", ".rs",
                                                   ".swift", ".rb", ".scala", ".zig"};

bool holds_program_sources(const std::vector<std::string>& paths) {
  return std::ranges::any_of(paths, [](const std::string& path) {
    return runtime::language_for_path(path).has_value() ||
           std::ranges::any_of(kProgramExtensions,
                               [&](std::string_view extension) { return path.ends_with(extension); });
  });
}

// The root build files among `paths`, each with its build system ("CMakeLists.txt (CMake), Makefile
// (Make)"); with `refused_only`, only those the desktop's planner refuses. Empty when there is none.
std::string root_build_files(const std::vector<std::string>& paths, bool refused_only) {
  std::string found;
  for (const auto& [file, system, refused] : kRootBuildFiles) {
    if ((refused_only && !refused) || !holds(paths, file)) continue;
    found += (found.empty() ? "" : ", ") + std::string(file) + " (" + std::string(system) + ")";
  }
  return found;
}

// How many of the standard languages (Python, C++, Java) the project's sources are in.
std::size_t standard_languages_of(const std::vector<std::string>& paths) {
  std::vector<std::string_view> languages;
  for (const std::string& path : paths) {
    const auto language = runtime::language_for_path(path);
    if (language && std::ranges::find(languages, *language) == languages.end())
      languages.push_back(*language);
  }
  return languages.size();
}

// Why a project this service plans nothing for is not what it looks like, in what the panel can do
// about it, from its files alone. A build file at the root that the desktop's planner refuses says
// what the project is (named with its build system, and the other build files beside it). Else a
// project with sources: of several standard languages, the planner's own refusal, which names the
// project file that chooses one; of languages it does not build, that, and the build files its own
// system would use. Else a web page that is not the root's index.html (a site under src/), which is
// no static site, since one opens from the root. Nothing when the files hold none of these.
std::optional<std::string> unplanned_reason(const json& current_files) {
  const std::vector<std::string> paths = paths_of(current_files);
  const std::string found = root_build_files(paths, false);
  if (!root_build_files(paths, true).empty()) {
    return "Kovra fixture ยังไม่รองรับ Build/Test/Run ของโปรเจกต์นี้ · พบ " + found +
           " ที่ root ของโปรเจกต์ ซึ่ง Kovra fixture ไม่ได้ใช้ build · ใช้ build system นั้นเองใน Terminal";
  }
  if (holds_program_sources(paths)) {
    if (standard_languages_of(paths) > 1 && !holds(paths, runtime::kStandardProjectFile))
      return std::string(runtime::kSeveralLanguages);
    std::string message =
        "Kovra fixture ยังไม่รองรับ Build/Test/Run ของภาษาในโปรเจกต์นี้ · Build/Test/Run "
        "รองรับโปรเจกต์ Python, C++, Java, Node.js, Rust (Cargo) และเว็บ HTML";
    if (!found.empty()) message += " · พบ " + found + " ที่ root ของโปรเจกต์ ใช้ build system นั้นเองใน Terminal";
    return message;
  }
  std::optional<std::string> page;
  for (const std::string& path : paths) {
    if (!path.ends_with(".html")) continue;
    if (!page || (path.ends_with("/index.html") && !page->ends_with("/index.html"))) page = path;
  }
  if (!page) return std::nullopt;
  return "เว็บ HTML เปิดจาก index.html ที่ root ของโปรเจกต์ · พบหน้าเว็บที่ " + *page +
         " · ย้ายหน้าเว็บไว้ที่ root หรือเปิดโฟลเดอร์ที่มี index.html เป็นโปรเจกต์";
}

// The install of a Python project's dependencies into its private venv: the one operation the desktop
// expects for it, or the reason there is nothing to install from here.
std::expected<json, std::string> python_install_operations(const json& current_files, const json& facts) {
  const json environment = python_environment_of(current_files, facts);
  if (environment.is_null()) {
    return std::unexpected(
        std::string("Kovra fixture ติดตั้ง dependencies ได้เฉพาะโปรเจกต์ Python ที่มี requirements.txt"));
  }
  if (member_of(environment, "supported") != true) {
    const std::string message = text_of(member_of(environment, "message"));
    return std::unexpected(message.empty() ? std::string(runtime::kPythonRequirementsUnsupported) : message);
  }
  std::string refusal;
  auto project = standard_project(current_files, member_of(facts, "standard"), &refusal);
  if (!project) return std::unexpected(refusal.empty() ? not_standard_reason(current_files) : refusal);
  return json::array({runtime::operation_to_json(runtime::python_install_operation(*project))});
}

const char* step_label(const std::string& step) {
  return step == "build" ? "Build" : step == "test" ? "Test" : "Run";
}

std::string kind_label(const std::string& kind) {
  if (kind == "PYTHON") return "Python";
  if (kind == "NODE") return "Node.js";
  if (kind == "RUST") return "Rust";
  if (kind == "STATIC_HTML") return "เว็บ HTML";
  if (kind == "CPP") return "C++";
  if (kind == "JAVA") return "Java";
  return "โปรเจกต์นี้";
}

// The steps of an accepted standard project the desktop cannot take now, each with the reason: those
// its planner refuses (planner_refusal), and a C++ or Java Run while no Build has passed. The pipeline
// builds first, so it is refused only where its Run is refused after that Build.
struct StepsLeftOff {
  std::vector<std::pair<std::string, std::string>> reasons;  // (step, reason), in step order
  bool pipeline_refused = false;
  bool needs_install = false;  // requirements the installer takes, not installed yet
};

StepsLeftOff steps_left_off(const runtime::StandardProject& project, const json& environment,
                            const json& history) {
  StepsLeftOff steps;
  steps.needs_install =
      member_of(environment, "supported") == true && member_of(environment, "ready") != true;
  for (const char* step : {"build", "test", "run"}) {
    std::optional<std::string> why = planner_refusal(project, step, environment);
    if (std::string_view(step) == "run") {
      steps.pipeline_refused = why.has_value();
      if (!why && !build_passed(history)) why = unbuilt_run(project);
    }
    if (why) steps.reasons.emplace_back(step, std::move(*why));
  }
  return steps;
}

std::string step_labels(const std::vector<std::string>& steps) {
  std::string joined;
  for (const std::string& step : steps) joined += (joined.empty() ? "" : "/") + std::string(step_label(step));
  return joined;
}

// `message` followed by each reason after the steps it keeps off ("Test: ...", "Build/Run: ..."),
// joined by " · ". Whatever the message says of the last press, a step left off stays named with its
// reason: what keeps it off (no test, no main, no Build yet) still holds.
std::string with_reasons(std::string message,
                         const std::vector<std::pair<std::string, std::string>>& left_off) {
  std::vector<std::pair<std::vector<std::string>, std::string>> reasons;  // (steps, reason)
  for (const auto& [step, why] : left_off) {
    auto same = std::ranges::find_if(reasons, [&](const auto& reason) { return reason.second == why; });
    if (same == reasons.end()) {
      reasons.push_back({{step}, why});
    } else {
      same->first.push_back(step);
    }
  }
  for (const auto& [steps, why] : reasons)
    message += (message.empty() ? "" : " · ") + step_labels(steps) + ": " + why;
  return message;
}

// The message of a project the fixture plans steps for: what the offered steps do, then the reasons
// of the steps it keeps off (with_reasons). Offered steps are ready ("พร้อม Build/Test ของโปรเจกต์
// Java"), or, while the project's dependencies are not installed, open the install first (followed by
// `install_why` when there is one).
std::string steps_message(const std::string& kind, const std::vector<std::string>& offered,
                          const std::vector<std::pair<std::string, std::string>>& left_off,
                          bool needs_install, const std::string& install_why = {}) {
  std::string message;
  if (needs_install && !offered.empty()) {
    message = "ต้องติดตั้ง dependencies ก่อน · กด " + step_labels(offered) + " เพื่อเปิดหน้าติดตั้งของโปรเจกต์ " +
              kind_label(kind);
    if (!install_why.empty()) message += " · " + install_why;
  } else if (!offered.empty()) {
    message = "พร้อม " + step_labels(offered) + " ของโปรเจกต์ " + kind_label(kind);
  } else if (left_off.empty()) {
    message = "Kovra fixture ไม่มีคำสั่ง Build/Test/Run สำหรับโปรเจกต์นี้";
  }
  return with_reasons(std::move(message), left_off);
}

// The snapshot a run's record says it began or ended on (`when`: "before" or "after"): the catalogue's
// hash beside that of the sources the desktop built without sending them, or nothing when the
// catalogue's is not known. A record that does not name the latter speaks of none.
std::optional<std::string> run_snapshot_of(const json& run, const std::string& when) {
  const json catalogue = member_of(run, (when + "_snapshot_hash").c_str());
  if (!catalogue.is_string()) return std::nullopt;
  const json unsent = member_of(run, (when + "_unsent_sources_hash").c_str());
  const std::string unsent_text =
      unsent.is_string() ? unsent.get<std::string>() : app::unsent_sources_hash(nullptr);
  return catalogue.get<std::string>() + " " + unsent_text;
}

// The step states the runs left on the files of one snapshot, and the step of the latest of those
// runs that failed with its output held (the one a repair may start from).
struct StepsAt {
  json states = json::object();
  std::optional<std::string> failed;
};

// Whether the steps a run found carry over to the files it left: a Test or a Run alone changes no
// source, so what it writes (a report, a log, a data file) is its output and the Build before it
// still holds. A Build, a dependency install and a pipeline (which builds) start over instead.
bool carries_steps(const json& run) {
  const std::string action = text_of(member_of(run, "action"));
  return (action == "test" || action == "run") && member_of(run, "pipeline") != true &&
         member_of(run, "install_dependencies") != true;
}

// What the runs of `history` left the steps at on the files whose snapshot hash is `snapshot`, the
// latest last. A run counts for the files it ended on; a Test or Run that started on files whose
// steps are known also takes those steps to the files it ended on.
StepsAt steps_at(const json& history, const std::string& snapshot) {
  if (!history.is_array()) return {};
  std::map<std::string, StepsAt> by_snapshot;
  for (const json& record : history) {
    if (!member_of(record, "run_id").is_string()) continue;
    const std::optional<std::string> after = run_snapshot_of(record, "after");
    if (!after) continue;
    StepsAt& ended_on = by_snapshot[*after];
    const std::optional<std::string> before = run_snapshot_of(record, "before");
    if (carries_steps(record) && before && before != after) {
      const auto started_on = by_snapshot.find(*before);
      if (started_on != by_snapshot.end()) {
        for (const auto& [step, state] : started_on->second.states.items()) ended_on.states[step] = state;
      }
    }
    const json states = step_states_of(record);
    // A Build that ran (or a pipeline, which builds first) starts the steps over on the files it
    // ended on: a Test or Run before it spoke of the program as it was built then.
    if (!carries_steps(record) && !states.empty()) ended_on.states = json::object();
    for (const auto& [step, state] : states.items()) ended_on.states[step] = state;
    ended_on.failed = failed_step(record);
  }
  const auto found = by_snapshot.find(snapshot);
  return found == by_snapshot.end() ? StepsAt{} : found->second;
}

}  // namespace

std::string project_kind_of(const json& current_files, const json& standard) {
  const std::vector<std::string> paths = paths_of(current_files);
  const bool cargo = holds(paths, "Cargo.toml");
  const bool node = holds(paths, "package.json");
  if (cargo && node) return "RUST_NODE";
  if (cargo) return "RUST";
  if (node) return "NODE";
  // The language the project file names is the project's, whatever other sources lie beside it (a
  // C++ program's helper script does not make it a Python project).
  const std::string declared =
      text_of(member_of(member_of(member_of(standard, "configuration"), "value"), "language"));
  if (declared == "python") return "PYTHON";
  if (declared == "cpp") return "CPP";
  if (declared == "java") return "JAVA";
  // The sources the desktop describes beyond its catalogue (too large or not UTF-8 to send) are the
  // project's too, as its planner counts them.
  bool python = false, cpp = false, java = false;
  for (const runtime::FileHash& file :
       runtime::with_described_sources(runtime::read_current_files(current_files), standard)) {
    const std::string& path = file.path;
    const auto language = runtime::language_for_path(path);
    if (!language) continue;
    python = python || *language == "python";
    cpp = cpp || *language == "cpp";
    java = java || *language == "java";
  }
  if (holds(paths, "kovra.project.json") || python + cpp + java == 1) {
    if (python) return "PYTHON";
    if (cpp) return "CPP";
    if (java) return "JAVA";
  }
  if (python + cpp + java == 0 && holds(paths, "index.html")) return "STATIC_HTML";
  return "UNSUPPORTED";
}

std::string after_apply_steps(const json& current_files) {
  const std::string kind = project_kind_of(current_files, nullptr);
  if (kind == "STATIC_HTML") return "กด Apply แล้วกด เปิดเว็บ ใน Terminal / Output เพื่อดูหน้าเว็บ";
  const std::string not_offered = "Terminal / Output ไม่มี Build/Test ของโปรเจกต์นี้ · ";
  if (kind == "UNSUPPORTED" || kind == "RUST_NODE") {
    const std::optional<std::string> reason =
        kind == "UNSUPPORTED" ? unplanned_reason(current_files) : std::nullopt;
    return not_offered + (reason ? *reason : "Kovra fixture ยังไม่รองรับ Build/Test/Run ของโปรเจกต์นี้");
  }
  const std::string refused = root_build_files(paths_of(current_files), true);
  if (!refused.empty() && (kind == "PYTHON" || kind == "CPP" || kind == "JAVA")) {
    return not_offered + "พบ " + refused +
           " ที่ root ของโปรเจกต์ จึงไม่นับเป็นโปรเจกต์มาตรฐาน · Build และ Test ด้วย build system นั้นเองใน Terminal "
           "หลัง Apply";
  }
  return "กด Apply แล้ว Build/Test ใน Terminal / Output";
}

json runtime_ui_members(const json& observations) {
  const json current_files = member_of(observations, "current_files");
  const std::string kind = project_kind_of(current_files, member_of(observations, "standard"));
  const auto offers = [&](const char* action) {
    return !operations_of(current_files, member_of(observations, "standard"),
                          member_of(observations, "static_manifest"), action)
                .empty();
  };
  // A standard project the project-file reader refuses offers nothing: its refusal is the message.
  std::string refusal;
  const bool standard_kind = kind == "PYTHON" || kind == "CPP" || kind == "JAVA";
  const std::optional<runtime::StandardProject> project =
      standard_kind ? standard_project(current_files, member_of(observations, "standard"), &refusal)
                    : std::nullopt;
  const json history = member_of(observations, "history");
  const StepsLeftOff standard_steps =
      project ? steps_left_off(*project, python_environment_of(current_files, observations), history)
              : StepsLeftOff{};
  // A Rust or Node step with nothing to call is left off with what to add, as a standard one is.
  std::vector<std::pair<std::string, std::string>> left_off = standard_steps.reasons;
  if (kind == "RUST" || kind == "NODE") {
    for (const char* step : {"build", "test", "run"}) {
      if (auto why = missing_step(kind, paths_of(current_files), member_of(observations, "static_manifest"),
                                  nullptr, step))
        left_off.emplace_back(step, std::move(*why));
    }
  }
  const auto kept_off = [&](std::string_view step) {
    return std::ranges::any_of(left_off, [&](const auto& entry) { return entry.first == step; });
  };
  const bool build = kind != "STATIC_HTML" && offers("build") && !kept_off("build");
  const bool test = kind != "STATIC_HTML" && offers("test") && !kept_off("test");
  const bool run = offers("run") && !kept_off("run");
  const bool pipeline = kind != "STATIC_HTML" && offers("run") && !standard_steps.pipeline_refused;

  // What the runs on the current files did, the latest last; the last failed one may be repaired.
  json steps = {{"build", "idle"}, {"test", "idle"}, {"run", "idle"}};
  // The files now: the catalogue, and the sources the desktop describes as not sent (a table over the
  // check's size limit, a Latin-1 source), which Build takes all the same.
  StepsAt current = steps_at(history, snapshot_hash_of(current_files) + " " +
                                          app::unsent_sources_hash(member_of(observations, "standard")));
  for (const auto& [step, state] : current.states.items()) steps[step] = state;
  const std::optional<std::string> failed = std::move(current.failed);
  const bool built = steps["build"] == "success";

  // A Node project whose node_modules lacks the packages package.json names installs them first: a
  // step that failed meanwhile failed for want of them, which no change of the code mends, so no
  // repair is offered for it.
  const std::string packages =
      kind == "NODE" ? missing_packages_reason(member_of(observations, "static_manifest")) : std::string();
  json fix_error = {{"available", false}};
  std::string message;
  if (kind == "UNSUPPORTED" || kind == "RUST_NODE") {
    const std::optional<std::string> reason =
        kind == "UNSUPPORTED" ? unplanned_reason(current_files) : std::nullopt;
    message = reason ? *reason : "Kovra fixture ยังไม่รองรับ Build/Test/Run ของโปรเจกต์นี้";
  } else if (standard_kind && !project) {
    message = refusal.empty() ? not_standard_reason(current_files) : refusal;
  } else if (failed && packages.empty()) {
    const std::string label = step_label(*failed);
    message = with_reasons(label + " ไม่ผ่าน · กด แก้ Error เพื่อส่ง Output ให้ Kovra ซ่อม", left_off);
    json after_steps = steps;
    after_steps[*failed] = "idle";
    fix_error = {{"available", true},
                 {"label", "แก้ Error"},
                 {"prefix", "แก้ Error จาก " + label + " ของโปรเจกต์นี้\n"},
                 {"suffix", "\nแก้เฉพาะที่ทำให้ " + label + " ไม่ผ่าน"},
                 {"message", label + " ไม่ผ่าน · Kovra ซ่อมได้จาก Output นี้"},
                 {"after_select_message", "ส่ง Error ให้ Kovra แล้ว · รอข้อเสนอแก้ไขในแชท แล้ว Apply"},
                 {"after_select_steps", std::move(after_steps)}};
  } else if (kind == "STATIC_HTML") {
    message = "พร้อมเปิดเว็บ · กด เปิดเว็บ เพื่อดูหน้าเว็บในเบราว์เซอร์";
  } else {
    std::vector<std::string> offered;
    const std::pair<const char*, bool> shown[] = {{"build", build}, {"test", test}, {"run", run}};
    for (const auto& [step, on] : shown)
      if (on) offered.emplace_back(step);
    message =
        steps_message(kind, offered, left_off, standard_steps.needs_install || !packages.empty(), packages);
  }
  return {{"actions",
           {{"build", build}, {"test", test}, {"run", run}, {"pipeline", pipeline}, {"clear_output", true}}},
          {"built", built},
          {"message", std::move(message)},
          {"steps", std::move(steps)},
          {"project_kind", kind},
          {"repair_required", failed.has_value() && fix_error["available"] == true},
          {"fix_error", std::move(fix_error)}};
}

// What Test of a Python project runs, and where its discovery starts: the folder the desktop's
// planner hands unittest ("tests" when a Python file lies under tests/, else the project root).
std::string python_test_coverage(const json& current_files, const json& standard) {
  const auto project = standard_project(current_files, standard);
  const bool in_tests = project && project->test_entry == std::optional<std::string>("tests");
  // Kept short: the line stands in the panel beside the status, which must stay in sight.
  return in_tests ? "Test ใช้ unittest เริ่มค้นที่โฟลเดอร์ tests" : "Test ใช้ unittest เริ่มค้นที่โฟลเดอร์หลักของโปรเจกต์";
}

json operations_for(const json& request, const std::string& action) {
  const json facts = facts_observations(request);
  return operations_of(member_of(request, "current_files"), member_of(facts, "standard"),
                       member_of(facts, "static_manifest"), action, member_of(facts, "cargo"));
}

json runtime_answer(const json& request) {
  json record = bound_runtime_record(request);
  const json current_files = member_of(request, "current_files");
  record["mutable_source_paths"] = mutable_paths_of(current_files);
  const json facts = facts_observations(request);
  const std::string kind = project_kind_of(current_files, member_of(facts, "standard"));
  const std::string action = text_of(member_of(request, "action"));

  if (member_of(request, "check_only") == true) {
    std::string refusal;
    bool ready = kind != "UNSUPPORTED" && kind != "RUST_NODE";
    std::string message = ready ? "เครื่องมือพร้อม · " + kind_label(kind) : "Kovra fixture ยังไม่รองรับโปรเจกต์นี้";
    json missing = json::array();
    if (kind == "PYTHON" || kind == "CPP" || kind == "JAVA") {
      const auto project = standard_project(current_files, member_of(facts, "standard"), &refusal);
      // A step the planner refuses for want of its main (the pipeline's last step is its Run) is not
      // ready either; the dependencies of a Python project are told below, with the install offer.
      const std::string step = member_of(request, "pipeline") == true ? "run" : action;
      const std::optional<std::string> refused =
          project ? planner_refusal(*project, step, nullptr) : std::nullopt;
      if (!project || refused) {
        ready = false;
        message = refused ? *refused : refusal.empty() ? not_standard_reason(current_files) : refusal;
      }
    }
    if (kind == "UNSUPPORTED") {
      if (auto reason = unplanned_reason(current_files)) message = *reason;
    }
    // A Rust or Node step with nothing to call (the pipeline's last step being its Run) is not ready.
    if (kind == "RUST" || kind == "NODE") {
      const std::string step = member_of(request, "pipeline") == true ? "run" : action;
      if (auto missing = missing_step(kind, paths_of(current_files), member_of(facts, "static_manifest"),
                                      member_of(facts, "cargo"), step)) {
        ready = false;
        message = std::move(*missing);
      }
    }
    if (kind == "RUST" && member_of(member_of(facts, "tools"), "cargo") != true) {
      ready = false;
      message = "ยังไม่พบ cargo ในเครื่องนี้";
      missing.push_back(
          {{"id", "cargo"},
           {"name", "Rust (cargo)"},
           {"installation",
            {{"version", "stable"},
             {"source_url", "https://rustup.rs/"},
             {"source_label", "rustup.rs"},
             {"target", "~/.cargo/bin"}}},
           {"install_command", "curl --proto '=https' --tlsv1.2 -sSf https://sh.rustup.rs | sh"}});
    }
    record["ready"] = ready;
    record["message"] = std::move(message);
    record["action"] = action;
    record["pipeline"] = member_of(request, "pipeline") == true;
    record["project_kind"] = kind;
    if (kind == "NODE") record["package_manager"] = "npm";
    record["missing_tools"] = std::move(missing);
    record["install_available"] = false;
    if (ready && kind == "NODE") {
      check_node_dependencies(current_files, facts, action, member_of(request, "pipeline") == true, record);
    }
    const json environment = python_environment_of(current_files, facts);
    if (ready && environment.is_object()) check_python_dependencies(environment, record);
    if (kind == "PYTHON")
      record["test_coverage"] = {
          {"message", python_test_coverage(current_files, member_of(facts, "standard"))}};
    if (kind == "RUST") record["test_coverage"] = {{"message", "Test ใช้ cargo test ของโปรเจกต์"}};
    if (kind == "NODE" && scripts_of(member_of(facts, "static_manifest")).contains("test"))
      record["test_coverage"] = {{"message", "Test ใช้ script test ใน package.json"}};
    return record;
  }

  const auto unsupported = [&record](std::string message) {
    for (const char* member : {"requires_user_consent", "install_dependencies", "continuation_condition"})
      record.erase(member);
    record["command"] = "UNSUPPORTED";
    record["message"] = std::move(message);
    return record;
  };
  if (member_of(request, "install_dependencies") == true && kind == "NODE") {
    auto grant = node_install_grant(current_files, facts);
    if (!grant) return unsupported(std::move(grant).error());
    for (const auto& [member, value] : grant->items()) record[member] = value;
    return record;
  }
  if (member_of(request, "install_dependencies") == true) {
    auto operations = python_install_operations(current_files, facts);
    if (!operations) return unsupported(std::move(operations).error());
    record["recipe"] = std::string(kPythonDependenciesRecipe);
    record["operations"] = std::move(*operations);
    record["consent_message"] = "ติดตั้งแพ็กเกจตาม requirements.txt ลงใน venv ของโปรเจกต์ (" +
                                std::string(runtime::kPythonEnvironmentDirectory) +
                                ") ด้วยคำสั่งด้านบน แล้วตรวจโหลดแพ็กเกจก่อนบันทึกความพร้อม";
    return record;
  }
  record["consent_message"] = "รัน " + kind_label(kind) + " ในเครื่องนี้ด้วยคำสั่งด้านบน";
  if (kind == "STATIC_HTML") {
    record["recipe"] = kStaticHtmlRecipe;
    record["consent_message"] = "เปิดเว็บของโปรเจกต์ผ่านเว็บเซิร์ฟเวอร์ในเครื่องนี้";
  }
  if (member_of(request, "pipeline") == true) {
    // The steps the planner takes, in order: a project without tests builds and runs.
    const auto project = standard_project(current_files, member_of(facts, "standard"));
    json steps = json::array();
    for (const char* step : {"build", "test", "run"}) {
      if (project && planner_refusal(*project, step, nullptr)) continue;
      json operations = operations_for(request, step);
      if (!operations.empty()) steps.push_back({{"action", step}, {"operations", std::move(operations)}});
    }
    if (steps.empty()) return unsupported("Kovra fixture ไม่มีลำดับ Build → Test → Run สำหรับโปรเจกต์นี้");
    record["pipeline"] = true;
    record["pipeline_policy"] = "STOP_ON_FAILURE_V1";
    record["consent_source"] = "EXPLICIT_AUTO_PIPELINE_BUTTON";
    record["pipeline_steps"] = std::move(steps);
    return record;
  }
  json operations = operations_for(request, action);
  if (operations.empty()) return unsupported("Kovra fixture ไม่มีคำสั่ง " + action + " สำหรับโปรเจกต์นี้");
  record["operations"] = std::move(operations);
  return record;
}

FixtureService::Handler runtime_answers() {
  return [](const RecordedRequest& request) -> Reply {
    const json sent = json::parse(request.body, nullptr, false);
    if (!sent.is_object()) {
      return Reply::json(400, R"({"error":{"code":"INVALID_INPUT","message":"bad runtime request"}})");
    }
    return Reply::json(200, runtime_answer(sent).dump());
  };
}

}  // namespace kovra::fixture
