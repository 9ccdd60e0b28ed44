#include "runtime/kinds/standard_project.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "runtime/kinds/standard_paths.hpp"

namespace kovra::runtime {

namespace {

using core::fail;

// Only an integer 1 counts: a version of 1.0 or "1" is refused, so the files never depend on how a
// reader happens to convert numbers.
bool is_integer_one(const core::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  return false;
}

bool is_string_equal(const core::Json& object, std::string_view key, std::string_view expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

using core::member;

const FileHash* find_current(std::span<const FileHash> files, std::string_view path) {
  for (const FileHash& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// The refusal of a project whose root holds a build file of its own, naming each one with its build
// system, so that the user knows which file to move aside; nothing when there is none.
std::optional<std::string> build_system_refusal(std::span<const FileHash> current_files) {
  constexpr std::pair<std::string_view, std::string_view> kBuildFiles[] = {{"CMakeLists.txt", "CMake"},
                                                                           {"pom.xml", "Maven"},
                                                                           {"build.gradle", "Gradle"},
                                                                           {"build.gradle.kts", "Gradle"}};
  std::string found;
  for (const auto& [file, system] : kBuildFiles) {
    if (find_current(current_files, file) == nullptr) continue;
    found += (found.empty() ? "" : ", ") + std::string(file) + " (" + std::string(system) + ")";
  }
  if (found.empty()) return std::nullopt;
  return std::string(kBuildSystemProject) + " · พบ " + found + std::string(kBuildSystemFound);
}

bool is_compile_source(std::string_view language, std::string_view path) {
  if (language == "cpp") {
    // Headers and upper-case names are required by the build but never handed to the compiler.
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view extension = path.substr(dot + 1);
    return extension == "cc" || extension == "cpp" || extension == "cxx";
  }
  if (language == "java") return true;
  return path.ends_with(".py");  // ".pyi" stubs are required but are not run
}

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view last_dotted_part(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  return dot == std::string_view::npos ? text : text.substr(dot + 1);
}

// One entry point that the facts observed: the source that holds it and its text ("main" for C++,
// the class name for Java).
struct ObservedEntry {
  std::string path;
  std::string text;
};

// The chosen language and the project file's value (null when the project has no project file).
struct LanguageChoice {
  std::string language;
  const core::Json* project_file = nullptr;
};

std::expected<LanguageChoice, std::string> choose_language(
    std::span<const FileHash> current_files, const core::Json& facts,
    const std::set<std::string, std::less<>>& languages) {
  const FileHash* project_file = find_current(current_files, kStandardProjectFile);
  if (project_file == nullptr) {
    if (languages.size() != 1) return fail(kSeveralLanguages);
    return LanguageChoice{.language = *languages.begin()};
  }

  const core::Json* configuration = member(facts, "configuration");
  if (configuration == nullptr || !configuration->is_object() ||
      !is_string_equal(*configuration, "path", kStandardProjectFile) ||
      !is_string_equal(*configuration, "content_hash", project_file->content_hash)) {
    return fail(kProjectFileMismatch);
  }
  const core::Json* parse_error = member(*configuration, "parse_error");
  const core::Json* value = member(*configuration, "value");
  if (parse_error == nullptr || !parse_error->is_boolean() || parse_error->get<bool>() || value == nullptr ||
      !value->is_object()) {
    return fail(kProjectFileMismatch);
  }

  static constexpr std::array<std::string_view, 4> kKeys = {"version", "language", "entry", "test_entry"};
  const core::Json* version = member(*value, "version");
  if (version == nullptr || !is_integer_one(*version)) return fail(kProjectFileKeys);
  for (const auto& [key, ignored] : value->items()) {
    if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) return fail(kProjectFileKeys);
  }

  const core::Json* language = member(*value, "language");
  if (language == nullptr || !language->is_string() ||
      !languages.contains(language->get_ref<const std::string&>())) {
    return fail(kProjectFileLanguage);
  }
  return LanguageChoice{.language = language->get<std::string>(), .project_file = value};
}

// Step for Python: main.py or app.py stands in for an undeclared entry when exactly one of them is a
// source; tests are always found by unittest discovery, so a declared test entry is refused.
std::expected<void, std::string> choose_python_entries(StandardProject& project,
                                                       const core::Json* project_file) {
  const auto is_source = [&](std::string_view path) {
    return std::find(project.sources.begin(), project.sources.end(), path) != project.sources.end();
  };
  std::vector<std::string> candidates;
  for (std::string_view candidate : {"main.py", "app.py"}) {
    if (is_source(candidate)) candidates.emplace_back(candidate);
  }

  project.entry = KOVRA_TRY(project_text_field(project_file, "entry"));
  if (!project.entry && candidates.size() == 1) project.entry = candidates.front();
  if (project.entry && (!is_source(*project.entry) || is_test_path(*project.entry))) {
    return fail(kPythonEntryInvalid);
  }

  const std::optional<std::string> declared_test = KOVRA_TRY(project_text_field(project_file, "test_entry"));
  if (declared_test) return fail(kPythonTestEntryRefused);
  if (std::any_of(project.sources.begin(), project.sources.end(),
                  [](const std::string& source) { return is_test_path(source); })) {
    project.test_entry = python_test_folder(project.sources);
  }
  return {};
}

// Where the mains of one kind lie, for a refusal: each C++ file once (with its count when it holds
// more than one), each Java class with its file; past kMainsNamedMax, how many more.
std::string mains_named(bool java, const std::vector<const ObservedEntry*>& mains) {
  constexpr std::size_t kMainsNamedMax = 8;
  std::vector<std::pair<std::string, std::size_t>> places;
  for (const ObservedEntry* entry : mains) {
    std::string place = java ? entry->text + " (" + entry->path + ")" : entry->path;
    const auto same =
        std::find_if(places.begin(), places.end(), [&](const auto& p) { return p.first == place; });
    if (same != places.end()) {
      ++same->second;
    } else {
      places.emplace_back(std::move(place), 1);
    }
  }
  std::string text;
  for (std::size_t i = 0; i < places.size() && i < kMainsNamedMax; ++i) {
    if (i != 0) text += ", ";
    text += places[i].first;
    if (places[i].second > 1) text += " (" + std::to_string(places[i].second) + " ตัว)";
  }
  if (places.size() > kMainsNamedMax) text += " และอีก " + std::to_string(places.size() - kMainsNamedMax);
  return text;
}

// The refusal of a project with more than one application main or test main, naming where each of
// the kind that has too many lies, so the user sees which file to move or split off.
std::string several_mains_refusal(bool java, const std::vector<const ObservedEntry*>& application_mains,
                                  const std::vector<const ObservedEntry*>& test_mains) {
  std::string text(kSeveralMains);
  if (application_mains.size() > 1)
    text += " · application main อยู่ใน " + mains_named(java, application_mains);
  if (test_mains.size() > 1) text += " · test main อยู่ใน " + mains_named(java, test_mains);
  return text;
}

// The refusal of an entry (`test`: of a test entry) that matches no current source or observed main:
// the member with its value as the project file spells it, or the value found from the one main the
// facts observed, and what the member must name instead.
std::string entry_not_observed(bool java, bool test, const std::string& value, bool declared) {
  const std::string member = test ? "\"test_entry\"" : "\"entry\"";
  const std::string shown = core::canonical(core::Json(value));
  const std::string_view wanted = java ? (test ? kJavaTestEntryWanted : kJavaEntryWanted)
                                       : (test ? kCppTestEntryWanted : kCppEntryWanted);
  if (declared) {
    return member + ": " + shown + " ใน kovra.project.json " + std::string(kEntryNotObserved) +
           " · แก้ค่านี้เป็น" + std::string(wanted);
  }
  return member + " ที่หาเองจาก main ที่ตรวจพบ (" + shown + ") " + std::string(kEntryNotObserved) + " · ระบุ " +
         member + " ใน kovra.project.json เป็น" + std::string(wanted);
}

// Step for C++ and Java: the entries come from the project file or, failing that, from the one main
// the facts observed among the applications and among the tests.
std::expected<void, std::string> choose_native_entries(StandardProject& project,
                                                       const core::Json* project_file,
                                                       const std::vector<ObservedEntry>& observed,
                                                       const std::vector<const core::Json*>& observations) {
  const bool java = project.language == "java";
  std::vector<const ObservedEntry*> application_mains;
  std::vector<const ObservedEntry*> test_mains;
  for (const ObservedEntry& entry : observed) {
    (is_test_path(entry.path) ? test_mains : application_mains).push_back(&entry);
  }
  const auto single = [&](const std::vector<const ObservedEntry*>& mains) -> std::optional<std::string> {
    if (mains.size() != 1) return std::nullopt;
    return java ? mains.front()->text : mains.front()->path;
  };

  project.entry = KOVRA_TRY(project_text_field(project_file, "entry"));
  const bool entry_declared = project.entry.has_value();
  if (!project.entry) project.entry = single(application_mains);
  if (!project.entry && !java) {
    for (const std::string& source : project.sources) {
      if (source == "main.cpp" || source == "src/main.cpp") {
        project.entry = source;
        break;
      }
    }
  }
  project.test_entry = KOVRA_TRY(project_text_field(project_file, "test_entry"));
  const bool test_entry_declared = project.test_entry.has_value();
  if (!project.test_entry) project.test_entry = single(test_mains);

  const auto matches = [&](const std::string& value, bool expect_test) {
    if (!java) {
      return std::find(project.sources.begin(), project.sources.end(), value) != project.sources.end() &&
             is_test_path(value) == expect_test;
    }
    for (const ObservedEntry& entry : observed) {
      if (entry.text == value && is_test_path(entry.path) == expect_test) return true;
    }
    // A class whose source does not parse yet cannot have been observed; it may still be named, but
    // only when that very file is one of the current sources and failed to parse. Observations of
    // files that are no longer current never vouch for a class.
    if (!is_java_class_name(value)) return false;
    const std::string file_name = std::string(last_dotted_part(value)) + ".java";
    for (const core::Json* observation : observations) {
      const core::Json* valid = member(*observation, "syntax_valid");
      const core::Json* path = member(*observation, "path");
      if (valid == nullptr || !valid->is_boolean() || valid->get<bool>() || path == nullptr ||
          !path->is_string()) {
        continue;
      }
      const std::string& text = path->get_ref<const std::string&>();
      if (is_test_path(text) == expect_test && file_name_of(text) == file_name) return true;
    }
    return false;
  };
  if (project.entry && !matches(*project.entry, false))
    return fail(entry_not_observed(java, false, *project.entry, entry_declared));
  if (project.test_entry && !matches(*project.test_entry, true))
    return fail(entry_not_observed(java, true, *project.test_entry, test_entry_declared));

  if (application_mains.size() > 1 || test_mains.size() > 1) {
    return std::unexpected(several_mains_refusal(java, application_mains, test_mains));
  }
  return {};
}

}  // namespace

std::optional<FileHash> read_current_file(const core::Json& element) {
  const core::Json* path = member(element, "path");
  const core::Json* hash = member(element, "content_hash");
  if (path == nullptr || hash == nullptr || !path->is_string() || !hash->is_string()) return std::nullopt;
  return FileHash{.path = path->get<std::string>(), .content_hash = hash->get<std::string>()};
}

std::vector<FileHash> read_current_files(const core::Json& array) {
  std::vector<FileHash> files;
  if (!array.is_array()) return files;
  for (const core::Json& element : array) {
    if (auto file = read_current_file(element)) files.push_back(std::move(*file));
  }
  return files;
}

std::expected<std::optional<std::string>, std::string> project_text_field(const core::Json* project_file,
                                                                          std::string_view key) {
  if (project_file == nullptr) return std::nullopt;
  const core::Json* value = member(*project_file, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (!text.empty() && text.size() <= kProjectTextFieldMaxBytes) return text;
  }
  return std::unexpected("Invalid " + std::string(key));
}

std::string python_test_folder(std::span<const std::string> sources) {
  for (const std::string& source : sources) {
    if (source.starts_with("tests/")) return "tests";
  }
  return ".";
}

std::vector<FileHash> with_described_sources(std::span<const FileHash> current_files,
                                             const core::Json& facts) {
  std::vector<FileHash> files(current_files.begin(), current_files.end());
  const core::Json* described = member(facts, "files");
  if (described == nullptr || !described->is_array()) return files;
  std::set<std::string_view> current;
  for (const FileHash& file : current_files) current.insert(file.path);
  for (const core::Json& element : *described) {
    // Only a source the desktop says it could not send: an observation of a file that is no longer
    // current (facts taken before a delete) stays stale and vouches for nothing.
    const core::Json* sent = member(element, kSourceSentMember);
    if (sent == nullptr || !sent->is_boolean() || sent->get<bool>()) continue;
    auto file = read_current_file(element);
    if (file && !current.contains(file->path)) files.push_back(std::move(*file));
  }
  return files;
}

std::expected<std::optional<StandardProject>, std::string> parse_project_file(
    std::span<const FileHash> catalogue, const core::Json& facts) {
  // A Cargo or Node manifest anywhere means the project has a build system of its own.
  for (const FileHash& file : catalogue) {
    if (file.path.ends_with("Cargo.toml") || file.path.ends_with("package.json")) return std::nullopt;
  }
  const std::vector<FileHash> files_held = with_described_sources(catalogue, facts);
  const std::span<const FileHash> current_files(files_held);
  std::set<std::string, std::less<>> languages;
  for (const FileHash& file : current_files) {
    if (auto language = language_for_path(file.path)) languages.emplace(*language);
  }
  if (languages.empty()) return std::nullopt;

  const core::Json* schema_version = member(facts, "schema_version");
  if (schema_version == nullptr || !is_integer_one(*schema_version)) return fail(kStandardFactsOutdated);

  const LanguageChoice choice = KOVRA_TRY(choose_language(current_files, facts, languages));
  const bool has_project_file = choice.project_file != nullptr;

  if (auto refusal = build_system_refusal(current_files)) return fail(*refusal);

  const core::Json* files = member(facts, "files");
  if (files == nullptr || !files->is_array() || files->size() > kStandardSourcesMax) {
    return fail(kSourceFactsIncomplete);
  }

  StandardProject project{.language = choice.language};
  std::vector<ObservedEntry> observed;
  std::vector<const core::Json*> observations;  // the facts of the current files of the language
  std::size_t files_of_language = 0;
  for (const FileHash& file : current_files) {
    if (language_for_path(file.path) != std::optional<std::string_view>(project.language)) continue;
    ++files_of_language;
    if (!is_safe_source_path(file.path)) return fail(kUnsafeSourcePath);

    const core::Json* observation = nullptr;
    std::size_t matches = 0;
    for (const core::Json& element : *files) {
      if (element.is_object() && is_string_equal(element, "path", file.path) &&
          is_string_equal(element, "content_hash", file.content_hash) &&
          is_string_equal(element, "language", project.language)) {
        observation = &element;
        ++matches;
      }
    }
    if (matches != 1) return fail(kSourceObservationsMismatch);
    observations.push_back(observation);

    project.required_paths.push_back(file.path);
    if (is_compile_source(project.language, file.path)) project.sources.push_back(file.path);

    if (const core::Json* entries = member(*observation, "entries");
        entries != nullptr && entries->is_array()) {
      for (const core::Json& entry : *entries) {
        if (!entry.is_string() || entry.get_ref<const std::string&>().empty() ||
            entry.get_ref<const std::string&>().size() > kProjectTextFieldMaxBytes) {
          return fail(kInvalidEntryObservation);
        }
        observed.push_back(ObservedEntry{.path = file.path, .text = entry.get<std::string>()});
      }
    }
  }
  if (files_of_language > kStandardSourcesMax || project.sources.empty()) return fail(kNoRunnableSource);

  std::sort(project.required_paths.begin(), project.required_paths.end());
  std::sort(project.sources.begin(), project.sources.end());
  if (has_project_file) project.required_paths.emplace_back(kStandardProjectFile);
  if (project.language == "python" && find_current(current_files, "requirements.txt") != nullptr) {
    project.required_paths.emplace_back("requirements.txt");
  }

  if (project.language == "python") {
    KOVRA_TRY_VOID(choose_python_entries(project, choice.project_file));
  } else {
    KOVRA_TRY_VOID(choose_native_entries(project, choice.project_file, observed, observations));
  }

  for (const std::string& source : project.sources) {
    const bool holds_main = std::any_of(observed.begin(), observed.end(),
                                        [&](const ObservedEntry& entry) { return entry.path == source; });
    if (holds_main || (project.entry && source == *project.entry)) continue;
    project.test_support_sources.push_back(source);
    if (!is_test_path(source)) project.support_sources.push_back(source);
  }
  // The manifest is read and held open as the step's record of the project: the first source the
  // catalogue holds, since one it could not hold (too large, not UTF-8, a name only Windows refuses)
  // cannot be read that way.
  const auto catalogued =
      std::find_if(project.sources.begin(), project.sources.end(),
                   [&](const std::string& source) { return find_current(catalogue, source) != nullptr; });
  project.manifest = has_project_file                      ? std::string(kStandardProjectFile)
                     : catalogued != project.sources.end() ? *catalogued
                                                           : project.sources.front();
  return project;
}

// ---- Mains a step needs -------------------------------------------------------------------------

std::optional<std::string_view> missing_main_refusal(const StandardProject& project,
                                                     std::string_view action) {
  const bool test = action == "test";
  const bool named = test ? project.test_entry.has_value() : project.entry.has_value();
  if (project.language == "cpp") {
    if (action == "run" || named) return std::nullopt;
    return kCppMainMissing;
  }
  if (project.language == "java") {
    if (action == "build" || named) return std::nullopt;
    return kJavaMainMissing;
  }
  if (project.language == "python" && action != "build" && !named) {
    return test ? kPythonNoTests : kPythonEntryRequired;
  }
  return std::nullopt;
}

// ---- Operation building ------------------------------------------------------------------------

core::Json build_standard_operation(const StandardProject& project, std::string_view action) {
  core::Json arguments = core::Json::array();
  if (action == "test") {
    if (project.test_entry) arguments.push_back(*project.test_entry);
  } else if (action == "run") {
    if (project.entry) arguments.push_back(*project.entry);
    arguments.push_back("$USER_ARGUMENTS");
  }
  core::Json required_paths = core::Json::array();
  for (const std::string& path : project.required_paths) required_paths.push_back(path);

  core::Json operation = core::Json::object();
  operation["tool"] = project.language + "-" + std::string(action);
  operation["arguments"] = std::move(arguments);
  operation["manifest"] = project.manifest;
  operation["required_paths"] = std::move(required_paths);
  return operation;
}

}  // namespace kovra::runtime
