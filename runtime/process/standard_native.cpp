#include "runtime/process/standard_native.hpp"

#include <utility>

#include "core/result.hpp"
#include "runtime/kinds/cpp_main_reading.hpp"
#include "runtime/kinds/standard_paths.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/python/python_environment.hpp"
#include "runtime/scan/standard_languages.hpp"

namespace kovra::runtime {

namespace {

using core::Json;

// Entry points of one source that parsed: every C++ function named exactly "main" (two of them are
// reported twice, so the planner sees the ambiguity), the main classes of a Java file, and none for
// Python, where any module can be run. A C++ source that did not parse is read for its mains
// without the grammar (count_cpp_mains).
Json cpp_main_units(const std::vector<SourceUnit>& units) {
  Json entries = Json::array();
  for (const SourceUnit& unit : units) {
    if (unit.kind == "CPP_FUNCTION" && unit.name == "main") entries.push_back("main");
  }
  return entries;
}

Json java_entries(std::string_view text) {
  Json entries = Json::array();
  // A package name the finder cannot read leaves the file without entries; it is still a source.
  if (auto classes = java_main_classes(text)) {
    for (std::string& name : *classes) entries.push_back(std::move(name));
  }
  return entries;
}

// {"content_hash", "entries", "language", "path", "syntax_valid"} of one standard source. The text is
// parsed once for C++ (validity and units come from the same tree); a Java file that parsed is
// handed to the main-class finder, which needs its own tree.
std::expected<Json, std::string> describe_source(const ProjectSpace& project,
                                                 const SourceCatalogueEntry& entry,
                                                 std::string_view language) {
  ProjectFile file = KOVRA_TRY(preview_file(project, project.id, entry.path));
  bool syntax_valid = false;
  Json entries = Json::array();
  if (language == "cpp") {
    auto units = cut_language(language, file.content);
    syntax_valid = units.has_value();
    if (units) {
      entries = cpp_main_units(*units);
    } else {
      // Valid C++ the grammar refuses, or a file past its limits: its main is still found by reading
      // its tokens, so that it is never compiled as a support source and linked beside another.
      for (std::size_t found = count_cpp_mains(file.content); found > 0; --found) entries.push_back("main");
    }
  } else {
    syntax_valid = parse_standard_source(language, file.content).has_value();
    if (language == "java" && syntax_valid) entries = java_entries(file.content);
  }
  Json object = Json::object();
  object["content_hash"] = entry.content_hash;
  object["entries"] = std::move(entries);
  object["language"] = language;
  object["path"] = entry.path;
  object["syntax_valid"] = syntax_valid;
  return object;
}

// The root project file as the preview reader gives it. Text that is not one JSON value (or repeats
// a member, or starts with a byte order mark) is recorded as a parse error rather than guessed at.
std::expected<Json, std::string> describe_configuration(const ProjectSpace& project) {
  ProjectFile file = KOVRA_TRY(preview_file(project, project.id, kStandardProjectFile));
  auto parsed = core::parse_json(file.content, core::ParseOptions{.refuse_bom = true});
  Json object = Json::object();
  object["content_hash"] = file.content_hash;
  object["parse_error"] = !parsed.has_value();
  object["path"] = file.path;
  object["value"] = parsed ? std::move(parsed).value() : Json(nullptr);
  return object;
}

Json describe_tools(std::string_view captured_root) {
  Json tools = Json::object();
  tools["python"] = find_python_launcher(captured_root).has_value();
  for (std::string_view name : {"g++", "clang++", "javac", "java"}) {
    tools[std::string(name)] = find_tool_in_cargo_or_path(captured_root, name).has_value();
  }
  return tools;
}

}  // namespace

std::expected<Json, std::string> collect_standard_facts(const ProjectSpace& project) {
  const CatalogSnapshot catalogue = KOVRA_TRY(scan_project_space(project));

  Json files = Json::array();
  bool has_configuration = false;
  for (const SharedCatalogueEntry& entry : catalogue.entries) {
    if (entry->path == kStandardProjectFile) has_configuration = true;
    const auto language = language_for_path(entry->path);
    if (!language) continue;
    // Checked before the read, so a project with too many sources fails as a whole rather than
    // being described by whichever 128 happen to sort first.
    if (files.size() >= kStandardSourcesMax) return std::unexpected(std::string(kTooManyStandardSources));
    files.push_back(KOVRA_TRY(describe_source(project, *entry, *language)));
  }
  if (files.empty()) return Json(nullptr);

  Json facts = Json::object();
  facts["configuration"] = has_configuration ? KOVRA_TRY(describe_configuration(project)) : Json(nullptr);
  facts["files"] = std::move(files);
  facts["python_environment"] = KOVRA_TRY(read_python_environment(project));
  facts["schema_version"] = kStandardFactsSchemaVersion;
  facts["tools"] = describe_tools(project.captured_root);
  return facts;
}

}  // namespace kovra::runtime
