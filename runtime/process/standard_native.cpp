#include "runtime/process/standard_native.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/result.hpp"
#include "core/utf8.hpp"
#include "runtime/kinds/cpp_main_reading.hpp"
#include "runtime/kinds/held_sources.hpp"
#include "runtime/kinds/standard_paths.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/process/preprocessed_mains.hpp"
#include "runtime/python/python_environment.hpp"
#include "runtime/scan/standard_languages.hpp"

namespace kovra::runtime {

namespace {

using core::Json;

// Entry points of one source that parsed: every C++ function named exactly "main" (two of them are
// reported twice, so the planner sees the ambiguity), the main classes of a Java file, and none for
// Python, where any module can be run. A C++ source that did not parse is read for its mains
// without the grammar (cpp_mains_as_compiled).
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

// Enough of a source the catalogue cannot hold to read its mains without the grammar; a larger one
// is only hashed (a generated file of that size holds tables, not a program's entry).
constexpr std::size_t kHeldSourceReadMaxBytes = 8u << 20;

// {"content_hash", "entries", "language", "path", "syntax_valid"} of the standard sources of one
// collection. A text is parsed once for C++ (validity and units come from the same tree); a Java
// file that parsed is handed to the main-class finder, which needs its own tree.
class SourceDescriber {
 public:
  explicit SourceDescriber(const ProjectSpace& project) : project_(project) {}

  // `parseable`: the whole text, UTF-8, within the parser's size limit. `whole`: the whole text.
  Json describe(std::string_view path, std::string_view content_hash, std::string_view language,
                std::string_view text, bool parseable, bool whole) {
    bool syntax_valid = false;
    Json entries = Json::array();
    if (language == "cpp") {
      auto units = parseable ? cut_language(language, text)
                             : std::expected<std::vector<SourceUnit>, std::string>(std::unexpected(""));
      syntax_valid = units.has_value();
      if (units) {
        entries = cpp_main_units(*units);
      } else if (whole) {
        // Valid C++ the grammar refuses, or a file past its limits: its mains are those the compiler's
        // preprocessor leaves, so that a main is never compiled as a support source and linked beside
        // another, and a main for another platform is not counted.
        for (std::size_t found = mains_as_compiled(content_hash, text); found > 0; --found)
          entries.push_back("main");
      }
    } else {
      syntax_valid = parseable && parse_standard_source(language, text).has_value();
      if (language == "java" && syntax_valid) entries = java_entries(text);
    }
    Json object = Json::object();
    object["content_hash"] = content_hash;
    object["entries"] = std::move(entries);
    object["language"] = language;
    object["path"] = path;
    object["syntax_valid"] = syntax_valid;
    return object;
  }

  // A source of the catalogue, read through the preview reader.
  std::expected<Json, std::string> catalogued(const SourceCatalogueEntry& entry, std::string_view language) {
    ProjectFile file = KOVRA_TRY(preview_file(project_, project_.id, entry.path));
    return describe(entry.path, entry.content_hash, language, file.content, true, true);
  }

  // A source the catalogue cannot hold (too large, not UTF-8, a name only Windows refuses).
  std::expected<Json, std::string> held(const HeldSource& source) {
    HeldSourceBytes read = KOVRA_TRY(read_held_source(project_, source.path, kHeldSourceReadMaxBytes));
    const bool parseable =
        read.whole && read.head.size() <= kPreviewMaxBytes && core::is_valid_utf8(read.head);
    Json object = describe(source.path, read.content_hash, source.language, read.head, parseable, read.whole);
    // The service learns that the source is the project's, though it cannot ask for its text.
    object[kSourceSentMember] = false;
    return object;
  }

 private:
  // The mains of a C++ text as a Linux build links them: those of the preprocessor's output, or of the
  // text itself when it gave none. Either answer is remembered for the project by compiler and
  // content hash, a time-out or a cap reached as much as a result: every later collection, the
  // checks of the same press among them, then counts the same without starting the compiler again.
  std::size_t mains_as_compiled(std::string_view content_hash, std::string_view text) {
    constexpr std::size_t kRememberedMax = 4096;
    if (!compiler_) compiler_.emplace(find_cpp_compiler(project_.captured_root));
    if (!*compiler_) return count_cpp_mains(text);
    const std::string key = (*compiler_)->path + "\n" + std::string(content_hash);
    auto& remembered = project_.scan_cache->compiled_mains;
    if (auto kept = remembered.lock()) {
      if (const auto found = (*kept)->find(key); found != (*kept)->end()) return found->second;
    }
    if (!preprocessor_) preprocessor_.emplace(make_cpp_preprocessor(**compiler_, project_.root));
    const auto preprocessed = preprocess_cpp(text, *preprocessor_);
    const std::size_t mains = count_cpp_mains(preprocessed ? *preprocessed : text);
    if (auto kept = remembered.lock()) {
      if ((*kept)->size() >= kRememberedMax) (*kept)->clear();
      (*kept)->emplace(key, mains);
    }
    return mains;
  }

  const ProjectSpace& project_;
  // The compiler a Build would use, looked for once a source is first read for its mains, and its
  // preprocessor, made (its places looked for) once a source first needs it run.
  std::optional<std::optional<FoundTool>> compiler_;
  std::optional<CppPreprocessor> preprocessor_;
};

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

std::string too_many_standard_sources(std::size_t found) {
  return std::string(kTooManyStandardSources) + " · พบ " + std::to_string(found) +
         " ไฟล์ · Build/Test/Run ของโปรเจกต์ Python, C++ หรือ Java ที่ไม่มี build system รับได้ไม่เกิน 128 ไฟล์ "
         "นับทุกไฟล์ .py .pyi .java .cpp .cc .cxx และ header .h .hh .hpp .hxx ทุกภาษารวมกัน รวมไฟล์ที่ใหญ่เกินหรือไม่ใช่ "
         "UTF-8 ซึ่งไม่ได้ส่งไปตรวจ (ไม่นับไฟล์ในโฟลเดอร์ dist, build, target, vendor, node_modules, "
         "โฟลเดอร์ที่ชื่อขึ้นต้นด้วยจุด "
         "และ virtual environment ของ Python) · ย้ายไฟล์ที่ไม่ได้ใช้ออกจากโปรเจกต์ หรือเปิดโฟลเดอร์ย่อยที่มีไม่เกิน 128 "
         "ไฟล์เป็นโปรเจกต์";
}

std::expected<Json, std::string> collect_standard_facts(const ProjectSpace& project) {
  const CatalogSnapshot catalogue = KOVRA_TRY(scan_project_space(project));
  return collect_standard_facts(project, catalogue);
}

std::expected<Json, std::string> collect_standard_facts(const ProjectSpace& project,
                                                        const CatalogSnapshot& scan) {
  // Every source Build names: the catalogue's and those it cannot hold, in byte order of the paths.
  struct Source {
    std::string_view path;
    std::string_view language;
    const SourceCatalogueEntry* catalogued = nullptr;
    const HeldSource* held = nullptr;
  };
  const std::vector<HeldSource> held = KOVRA_TRY(uncatalogued_sources(project, scan));
  std::vector<Source> sources;
  bool has_configuration = false;
  for (const SharedCatalogueEntry& entry : scan.entries) {
    if (entry->path == kStandardProjectFile) has_configuration = true;
    if (const auto language = language_for_path(entry->path))
      sources.push_back(Source{entry->path, *language, entry.get(), nullptr});
  }
  for (const HeldSource& source : held)
    sources.push_back(Source{source.path, source.language, nullptr, &source});
  std::stable_sort(sources.begin(), sources.end(),
                   [](const Source& a, const Source& b) { return a.path < b.path; });
  // Counted before anything is read, so a project with too many sources fails as a whole rather than
  // being described by whichever 128 happen to sort first.
  if (sources.size() > kStandardSourcesMax) return std::unexpected(too_many_standard_sources(sources.size()));
  if (sources.empty()) return Json(nullptr);

  SourceDescriber describer(project);
  Json files = Json::array();
  for (const Source& source : sources) {
    auto described = source.catalogued != nullptr ? describer.catalogued(*source.catalogued, source.language)
                                                  : describer.held(*source.held);
    if (!described) return std::unexpected(std::move(described).error());
    files.push_back(std::move(*described));
  }

  Json facts = Json::object();
  facts["configuration"] = has_configuration ? KOVRA_TRY(describe_configuration(project)) : Json(nullptr);
  facts["files"] = std::move(files);
  facts["python_environment"] = KOVRA_TRY(read_python_environment(project));
  facts["schema_version"] = kStandardFactsSchemaVersion;
  facts["tools"] = describe_tools(project.captured_root);
  return facts;
}

}  // namespace kovra::runtime
