/*
 * Checks how the project parser turns a list of current files and a JSON value of facts into a
 * standard Python, C++ or Java project, and how that project becomes a build, test or run
 * operation. Each table case describes its files as Src values; make_inputs expands them into an
 * agreeing file list and facts, an optional mutation breaks one detail, and parse_project_file
 * gets the result. That call has three outcomes, and each has its own fixture: an error text for a
 * refused project, an empty optional for a project that is not standard, and a filled
 * StandardProject. The later tests call the helpers and the operation builder directly.
 */
#include "runtime/kinds/standard_project.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "runtime/kinds/operation.hpp"
#include "runtime/kinds/standard_paths.hpp"
#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime {
namespace {

// ---- Project file ------------------------------------------------------------------------------

using core::Json;
using PathList = std::vector<std::string>;

// One current file; a file of a standard language is also observed in the facts with these entries.
struct Src {
  std::string path;
  // What the facts report as mains: the word "main" for C++, once per main found, and the class
  // name for Java, such as "com.example.App". The Python cases leave it empty because their entry
  // comes from file names.
  PathList entries = {};
  // False stands for a source that could not be parsed. Its entries then say nothing about whether
  // it has a main, which is why the Java cases let such a file stand in for the class it is named
  // after.
  bool syntax_valid = true;
  // Left empty in these tables, in which case hash_of hashes the path instead.
  std::string content = "";
};

// The two inputs of parse_project_file, built the way the facts collector describes a project: one
// observation per C++, Java or Python file and, with a project file, its parsed value.
struct Inputs {
  // Path and hash of each file the project has now. The parser compares these hashes with the ones
  // in the facts, so a mutation of one side alone makes the facts stale.
  std::vector<FileHash> current;
  // An object with schema_version, configuration and files. The configuration stays null when a
  // case has no project file.
  Json facts;
};

// Falling back to the path gives files of different names different hashes without having to write
// contents for them. The result depends only on the Src, so the two calls in make_inputs agree for
// the same file.
std::string hash_of(const Src& src) {
  return core::sha256_label(src.content.empty() ? src.path : src.content);
}

// Builds inputs that agree with each other, so that a refusal comes from the described files or
// from the mutation. Observations keep the order of the argument, which lets a mutation address
// them by index, but files without a standard language take no index.
Inputs make_inputs(const std::vector<Src>& files, const std::optional<Json>& project_file = std::nullopt) {
  Inputs in;
  in.facts = Json{{"schema_version", 1}, {"configuration", nullptr}, {"files", Json::array()}};
  for (const Src& src : files) {
    in.current.push_back(FileHash{src.path, hash_of(src)});
    const auto language = language_for_path(src.path);
    // A file such as requirements.txt or CMakeLists.txt is listed as current but gets no
    // observation. The parser can therefore know it by its path alone.
    if (!language) continue;
    Json entries = Json::array();
    for (const auto& entry : src.entries) entries.push_back(entry);
    // The hash is the same as in the current list. A source whose two hashes differ is refused, as
    // the case source_changed_since_facts shows by overwriting this field.
    in.facts["files"].push_back(Json{{"content_hash", hash_of(src)},
                                     {"entries", std::move(entries)},
                                     {"language", std::string(*language)},
                                     {"path", src.path},
                                     {"syntax_valid", src.syntax_valid}});
  }
  if (project_file) {
    // The canonical text is hashed once for both sides, so the file list and the configuration
    // agree until a mutation changes one of them.
    const std::string text = core::canonical(*project_file);
    in.current.push_back(FileHash{"kovra.project.json", core::sha256_label(text)});
    // The parser accepts the value only when the path, hash, parse_error and an object value all
    // fit. The Configuration cases break these fields one at a time, except that a file that is
    // not JSON changes parse_error and value together.
    in.facts["configuration"] = Json{{"content_hash", core::sha256_label(text)},
                                     {"parse_error", false},
                                     {"path", "kovra.project.json"},
                                     {"value", *project_file}};
  }
  return in;
}

// Leaves out entry and test_entry altogether, while the longer overload always writes both and
// uses null for a test_entry that is not given. Absent and null must mean the same to the parser,
// and having both forms in the tables covers that.
Json config(const std::string& language) { return Json{{"version", 1}, {"language", language}}; }
Json config(const std::string& language, Json entry, Json test_entry = nullptr) {
  Json value = config(language);
  value["entry"] = std::move(entry);
  value["test_entry"] = std::move(test_entry);
  return value;
}

using Mutation = std::function<void(Inputs&)>;
// The default of both case structs. Because it is a callable that does nothing, the tests can call
// mutate without first checking for an empty std::function, which would throw.
const Mutation kAsBuilt = [](Inputs&) {};

// One project that must be refused, with the exact text the user gets. The members are filled by
// position, so their order here has to match the tables below, and mutate comes last so that a
// case can omit it.
struct RefusedProject {
  // Becomes the last part of the test name. GoogleTest allows only ASCII letters, digits and
  // underscores there, and a label may appear once within an instantiation.
  std::string label;
  std::vector<Src> files;
  // An empty braced pair in the tables means that no project file exists, which differs from a
  // project file holding an empty object.
  std::optional<Json> project_file;
  // Compared as a whole string. Where several things are wrong with a project, the text also fixes
  // which check speaks first.
  std::string message;
  // Runs after make_inputs, so it sees finished facts and can also remove keys or whole
  // observations.
  Mutation mutate = kAsBuilt;
};

// The refusal of a project whose root holds the named build files.
std::string build_system_refused(const std::string& found) {
  // The middle part lists the build files with their tool in brackets, for example "pom.xml
  // (Maven), build.gradle (Gradle)", between the two fixed constants.
  return std::string(kBuildSystemProject) + " · พบ " + found + std::string(kBuildSystemFound);
}

// The refusal of a member of the project file that matches no current source or observed main.
std::string declared_not_observed(std::string_view member, std::string_view wanted) {
  // The member is passed as it would stand in the project file, key and value with their quotes,
  // for example "entry": "util.h". The last argument tells the user which values would be accepted
  // and differs by language and by member.
  return std::string(member) +
         " ใน kovra.project.json ต้องตรงกับ source หรือ main ที่ตรวจพบในโปรเจกต์ปัจจุบัน · แก้ค่านี้เป็น" +
         std::string(wanted);
}

// Test names carry the label; the printers keep ctest's listing to it instead of a byte dump.
void PrintTo(const RefusedProject& c, std::ostream* os) { *os << c.label; }

// Shared by the instantiations Facts, Configuration, Sources and Entries, so a new refusal needs
// only a table row.
class ProjectFileRefused : public ::testing::TestWithParam<RefusedProject> {};

TEST_P(ProjectFileRefused, GivesTheOneMessage) {
  // A fresh copy for each case. The mutation may change it freely without touching the parameter,
  // which GoogleTest hands out as const.
  Inputs in = make_inputs(GetParam().files, GetParam().project_file);
  GetParam().mutate(in);
  auto parsed = parse_project_file(in.current, in.facts);
  // The streamed text is evaluated only when the assertion fails, that is when parsed does hold a
  // value, so dereferencing it there is valid. It then prints the manifest, or says that the
  // project was taken as not standard.
  ASSERT_FALSE(parsed.has_value()) << (*parsed ? (*parsed)->manifest : std::string("not standard"));
  // Reading error() requires that no value is present, which is why the check above has to be an
  // ASSERT that leaves the test.
  EXPECT_EQ(parsed.error(), GetParam().message);
}

// Both files are Python, so they give observation 0 for main.py and observation 1 for util.py. The
// mutations rely on these indexes.
const std::vector<Src> kPythonApp = {{"main.py"}, {"util.py"}};
// Two standard languages in one project, which is refused unless a project file names the one to
// use.
const std::vector<Src> kMixed = {{"main.py"}, {"native/fast.cpp", {"main"}}};
// One byte more than an entry may have. The ProjectTextField test accepts 240 bytes for a project
// file member and refuses this string.
const std::string k241(241, 'a');

// The captures are copies because the returned function runs long after the arguments are gone,
// when the test for that case is executed.
Mutation set_facts(const std::string& key, Json value) {
  return [=](Inputs& in) { in.facts[key] = value; };
}
// Meant for cases with a project file, since without one the configuration is null and has no
// fields to replace.
Mutation set_configuration(const std::string& key, Json value) {
  return [=](Inputs& in) { in.facts["configuration"][key] = value; };
}
// The index counts observations and not current files. The two differ as soon as a case lists a
// file without a standard language before the one to change.
Mutation set_observation(std::size_t index, const std::string& key, Json value) {
  return [=](Inputs& in) { in.facts["files"][index][key] = value; };
}

// Refusals caused by the facts. The schema version has to be the integer 1, so 1.0 and the text
// "1" are refused like 2. After that the list of files must be a usable array, and then each
// current source needs exactly one observation with its own hash and language. For example,
// erasing observation 1 of kPythonApp leaves util.py unobserved, and appending a copy of
// observation 0 describes main.py twice.
INSTANTIATE_TEST_SUITE_P(
    Facts, ProjectFileRefused,
    ::testing::Values(RefusedProject{"schema_version_missing",
                                     kPythonApp,
                                     {},
                                     std::string(kStandardFactsOutdated),
                                     [](Inputs& in) { in.facts.erase("schema_version"); }},
                      RefusedProject{"schema_version_fraction",
                                     kPythonApp,
                                     {},
                                     std::string(kStandardFactsOutdated),
                                     set_facts("schema_version", 1.0)},
                      RefusedProject{"schema_version_text",
                                     kPythonApp,
                                     {},
                                     std::string(kStandardFactsOutdated),
                                     set_facts("schema_version", "1")},
                      RefusedProject{"schema_version_2",
                                     kPythonApp,
                                     {},
                                     std::string(kStandardFactsOutdated),
                                     set_facts("schema_version", 2)},
                      RefusedProject{"facts_null",
                                     kPythonApp,
                                     {},
                                     std::string(kStandardFactsOutdated),
                                     [](Inputs& in) { in.facts = nullptr; }},
                      RefusedProject{"files_not_an_array",
                                     kPythonApp,
                                     {},
                                     std::string(kSourceFactsIncomplete),
                                     set_facts("files", Json::object())},
                      RefusedProject{"files_missing",
                                     kPythonApp,
                                     {},
                                     std::string(kSourceFactsIncomplete),
                                     [](Inputs& in) { in.facts.erase("files"); }},
                      RefusedProject{"129_observations",
                                     kPythonApp,
                                     {},
                                     std::string(kSourceFactsIncomplete),
                                     [](Inputs& in) {
                                       // The two observations of kPythonApp and these 127 make
                                       // 129. The added ones are empty objects, yet the expected
                                       // message is the one for incomplete facts, so the count has
                                       // to be checked before the content of single observations.
                                       for (int i = 0; i < 127; ++i)
                                         in.facts["files"].push_back(Json::object());
                                     }},
                      RefusedProject{"source_not_observed",
                                     kPythonApp,
                                     {},
                                     std::string(kSourceObservationsMismatch),
                                     [](Inputs& in) { in.facts["files"].erase(1); }},
                      RefusedProject{"source_changed_since_facts",
                                     kPythonApp,
                                     {},
                                     std::string(kSourceObservationsMismatch),
                                     set_observation(0, "content_hash", core::sha256_label("old"))},
                      RefusedProject{"source_observed_under_another_language",
                                     kPythonApp,
                                     {},
                                     std::string(kSourceObservationsMismatch),
                                     set_observation(1, "language", "cpp")},
                      RefusedProject{"source_observed_twice",
                                     kPythonApp,
                                     {},
                                     std::string(kSourceObservationsMismatch),
                                     [](Inputs& in) { in.facts["files"].push_back(in.facts["files"][0]); }},
                      RefusedProject{"observed_path_not_a_string",
                                     kPythonApp,
                                     {},
                                     std::string(kSourceObservationsMismatch),
                                     set_observation(0, "path", Json::array({"main.py"}))},
                      RefusedProject{"empty_entry_observation",
                                     {{"main.cpp", {""}}},
                                     {},
                                     std::string(kInvalidEntryObservation)},
                      RefusedProject{"entry_observation_of_241_bytes",
                                     {{"main.cpp", {k241}}},
                                     {},
                                     std::string(kInvalidEntryObservation)},
                      RefusedProject{"entry_observation_not_a_string",
                                     {{"main.cpp"}},
                                     {},
                                     std::string(kInvalidEntryObservation),
                                     set_observation(0, "entries", Json::array({7}))}),
    [](const auto& info) { return info.param.label; });

// Refusals caused by the project file or by a foreign build system. A wrong version or an
// additional key gives the message about keys, while a missing, unknown or unused language gives
// the one about the language: "java" is refused for kPythonApp because it has no Java file. A file
// that disagrees with its observation is a mismatch whatever it says. With two build systems Maven
// is named before Gradle, although build.gradle comes first both in the input and in byte order.
INSTANTIATE_TEST_SUITE_P(
    Configuration, ProjectFileRefused,
    ::testing::Values(
        RefusedProject{"two_languages_without_project_file", kMixed, {}, std::string(kSeveralLanguages)},
        RefusedProject{"version_fraction", kPythonApp, Json{{"version", 1.0}, {"language", "python"}},
                       std::string(kProjectFileKeys)},
        RefusedProject{"version_text", kPythonApp, Json{{"version", "1"}, {"language", "python"}},
                       std::string(kProjectFileKeys)},
        RefusedProject{"version_missing", kPythonApp, Json{{"language", "python"}},
                       std::string(kProjectFileKeys)},
        RefusedProject{"extra_key_name", kPythonApp,
                       Json{{"version", 1}, {"language", "python"}, {"name", "x"}},
                       std::string(kProjectFileKeys)},
        RefusedProject{"language_missing", kPythonApp, Json{{"version", 1}},
                       std::string(kProjectFileLanguage)},
        RefusedProject{"language_without_files", kPythonApp, config("java"),
                       std::string(kProjectFileLanguage)},
        RefusedProject{"language_unknown", kPythonApp, config("rust"), std::string(kProjectFileLanguage)},
        RefusedProject{"language_not_a_string", kPythonApp, Json{{"version", 1}, {"language", Json::array()}},
                       std::string(kProjectFileLanguage)},
        RefusedProject{"project_file_edited_after_facts", kPythonApp, config("python"),
                       std::string(kProjectFileMismatch),
                       set_configuration("content_hash", core::sha256_label("{}"))},
        RefusedProject{"project_file_not_json", kPythonApp, config("python"),
                       std::string(kProjectFileMismatch),
                       [](Inputs& in) {
                         // The hash still matches the current file here, so the refusal must come
                         // from the failed parse and not from a stale observation.
                         in.facts["configuration"]["parse_error"] = true;
                         in.facts["configuration"]["value"] = nullptr;
                       }},
        RefusedProject{"project_file_not_observed", kPythonApp, config("python"),
                       std::string(kProjectFileMismatch), set_facts("configuration", nullptr)},
        RefusedProject{"project_file_observed_elsewhere", kPythonApp, config("python"),
                       std::string(kProjectFileMismatch),
                       set_configuration("path", "sub/kovra.project.json")},
        RefusedProject{"project_file_value_not_an_object", kPythonApp, config("python"),
                       std::string(kProjectFileMismatch), set_configuration("value", Json::array())},
        RefusedProject{"parse_error_missing", kPythonApp, config("python"), std::string(kProjectFileMismatch),
                       [](Inputs& in) { in.facts["configuration"].erase("parse_error"); }},
        // Each names the file that makes the project one with a build system of its own.
        RefusedProject{
            "cmake", {{"main.cpp"}, {"CMakeLists.txt"}}, {}, build_system_refused("CMakeLists.txt (CMake)")},
        RefusedProject{"maven", {{"App.java"}, {"pom.xml"}}, {}, build_system_refused("pom.xml (Maven)")},
        RefusedProject{
            "gradle", {{"App.java"}, {"build.gradle"}}, {}, build_system_refused("build.gradle (Gradle)")},
        RefusedProject{"gradle_kotlin",
                       {{"App.java"}, {"build.gradle.kts"}},
                       {},
                       build_system_refused("build.gradle.kts (Gradle)")},
        RefusedProject{"maven_and_gradle",
                       {{"App.java"}, {"build.gradle"}, {"pom.xml"}},
                       {},
                       build_system_refused("pom.xml (Maven), build.gradle (Gradle)")}),
    [](const auto& info) { return info.param.label; });

// Refusals caused by the source paths. The leading dash or at sign is tested on each part of a
// path, so src/@x.cpp is refused although the path itself begins with a letter; command line tools
// commonly read a leading dash as an option. Headers, Python stubs and the extension .CPP count
// for the language but are not runnable sources, so a project with nothing else has none to build.
INSTANTIATE_TEST_SUITE_P(
    Sources, ProjectFileRefused,
    ::testing::Values(
        RefusedProject{
            "part_beginning_with_dash", {{"main.py"}, {"-rf.py"}}, {}, std::string(kUnsafeSourcePath)},
        RefusedProject{"part_beginning_with_at_sign",
                       {{"main.cpp"}, {"src/@x.cpp"}},
                       {},
                       std::string(kUnsafeSourcePath)},
        RefusedProject{
            "file_in_node_modules", {{"main.py"}, {"node_modules/x.py"}}, {}, std::string(kUnsafeSourcePath)},
        RefusedProject{"only_headers", {{"util.h"}, {"include/api.hpp"}}, {}, std::string(kNoRunnableSource)},
        RefusedProject{"only_upper_case_cpp", {{"Main.CPP", {"main"}}}, {}, std::string(kNoRunnableSource)},
        RefusedProject{"only_python_stubs", {{"api.pyi"}}, {}, std::string(kNoRunnableSource)},
        RefusedProject{"129_sources_cannot_all_be_observed",
                       [] {
                         // Called in place, because the table needs a value and 129 files are too
                         // many to write out.
                         std::vector<Src> files;
                         // The names run from m0.py to m128.py, so the mutation that erases
                         // observation 128 removes the one of m128.py. What remains is 128
                         // observations, a number that is still accepted, and the refusal is
                         // therefore about the unobserved source and not about the size of the
                         // list.
                         for (int i = 0; i < 129; ++i) files.push_back({"m" + std::to_string(i) + ".py"});
                         return files;
                       }(),
                       {},
                       std::string(kSourceObservationsMismatch),
                       [](Inputs& in) { in.facts["files"].erase(128); }}),
    [](const auto& info) { return info.param.label; });

// Refusals caused by the entry or test_entry, declared or found. The text is checked first, then
// whether it names something observed. Found mains must be unique among application files and
// among tests separately; the message names at most eight files and counts the rest, so ten mains
// give eight names and "2 more". In Java, declaring one of two mains does not settle the choice.
// An unparsed Java file helps only if it is current, matches the class name and is on the right
// side of the split between application and tests.
INSTANTIATE_TEST_SUITE_P(
    Entries, ProjectFileRefused,
    ::testing::Values(
        RefusedProject{"empty_entry", kPythonApp, config("python", ""), "Invalid entry"},
        RefusedProject{"entry_of_241_bytes", kPythonApp, config("python", k241), "Invalid entry"},
        RefusedProject{"entry_not_text", kPythonApp, config("python", 3), "Invalid entry"},
        RefusedProject{"empty_test_entry", {{"main.cpp"}}, config("cpp", nullptr, ""), "Invalid test_entry"},
        RefusedProject{"python_entry_not_a_source", kPythonApp, config("python", "lib.py"),
                       std::string(kPythonEntryInvalid)},
        RefusedProject{"python_entry_a_stub",
                       {{"main.py"}, {"api.pyi"}},
                       config("python", "api.pyi"),
                       std::string(kPythonEntryInvalid)},
        RefusedProject{"python_entry_a_test",
                       {{"main.py"}, {"test_main.py"}},
                       config("python", "test_main.py"),
                       std::string(kPythonEntryInvalid)},
        RefusedProject{"python_test_entry",
                       {{"main.py"}, {"tests/test_main.py"}},
                       config("python", nullptr, "tests"),
                       std::string(kPythonTestEntryRefused)},
        RefusedProject{"cpp_entry_a_header",
                       {{"main.cpp"}, {"util.h"}},
                       config("cpp", "util.h"),
                       declared_not_observed("\"entry\": \"util.h\"", kCppEntryWanted)},
        RefusedProject{"cpp_entry_a_test",
                       {{"main.cpp"}, {"tests/check.cpp", {"main"}}},
                       config("cpp", "tests/check.cpp"),
                       declared_not_observed("\"entry\": \"tests/check.cpp\"", kCppEntryWanted)},
        RefusedProject{"cpp_test_entry_not_a_test",
                       {{"main.cpp", {"main"}}, {"util.cpp"}},
                       config("cpp", nullptr, "util.cpp"),
                       declared_not_observed("\"test_entry\": \"util.cpp\"", kCppTestEntryWanted)},
        RefusedProject{
            "cpp_main_found_only_in_a_header",
            {{"app.cpp"}, {"app.h", {"main"}}},
            {},
            "\"entry\" ที่หาเองจาก main ที่ตรวจพบ (\"app.h\") ต้องตรงกับ source หรือ main ที่ตรวจพบในโปรเจกต์ปัจจุบัน · "
            "ระบุ \"entry\" ใน kovra.project.json เป็น" +
                std::string(kCppEntryWanted)},
        RefusedProject{"cpp_two_application_mains",
                       {{"a.cpp", {"main"}}, {"b.cpp", {"main"}}},
                       {},
                       std::string(kSeveralMains) + " · application main อยู่ใน a.cpp, b.cpp"},
        RefusedProject{"cpp_two_mains_in_one_file",
                       {{"main.cpp", {"main", "main"}}},
                       {},
                       std::string(kSeveralMains) + " · application main อยู่ใน main.cpp (2 ตัว)"},
        RefusedProject{"cpp_two_test_mains",
                       {{"main.cpp"}, {"tests/a.cpp", {"main"}}, {"tests/b.cpp", {"main"}}},
                       {},
                       std::string(kSeveralMains) + " · test main อยู่ใน tests/a.cpp, tests/b.cpp"},
        RefusedProject{"cpp_mains_past_the_named_few",
                       {{"a1.cpp", {"main"}},
                        {"a2.cpp", {"main"}},
                        {"a3.cpp", {"main"}},
                        {"a4.cpp", {"main"}},
                        {"a5.cpp", {"main"}},
                        {"a6.cpp", {"main"}},
                        {"a7.cpp", {"main"}},
                        {"a8.cpp", {"main"}},
                        {"a9.cpp", {"main"}},
                        {"b.cpp", {"main"}}},
                       {},
                       std::string(kSeveralMains) +
                           " · application main อยู่ใน a1.cpp, a2.cpp, a3.cpp, a4.cpp, a5.cpp, a6.cpp, a7.cpp, "
                           "a8.cpp และอีก 2"},
        RefusedProject{"java_two_mains",
                       {{"A.java", {"A"}}, {"B.java", {"B"}}},
                       {},
                       std::string(kSeveralMains) + " · application main อยู่ใน A (A.java), B (B.java)"},
        RefusedProject{"java_two_mains_one_declared",
                       {{"A.java", {"A"}}, {"B.java", {"B"}}},
                       config("java", "A"),
                       std::string(kSeveralMains) + " · application main อยู่ใน A (A.java), B (B.java)"},
        RefusedProject{"java_entry_not_observed",
                       {{"App.java", {"App"}}, {"Tool.java"}},
                       config("java", "Tool"),
                       declared_not_observed("\"entry\": \"Tool\"", kJavaEntryWanted)},
        RefusedProject{"java_entry_observed_in_a_test",
                       {{"App.java"}, {"AppTest.java", {"AppTest"}}},
                       config("java", "AppTest"),
                       declared_not_observed("\"entry\": \"AppTest\"", kJavaEntryWanted)},
        RefusedProject{"java_test_entry_not_observed",
                       {{"App.java", {"App"}}, {"tests/AppTest.java", {"AppTest"}}},
                       config("java", nullptr, "app.Check"),
                       declared_not_observed("\"test_entry\": \"app.Check\"", kJavaTestEntryWanted)},
        RefusedProject{"java_unparsed_file_of_another_name",
                       {{"App.java", {}, false}, {"Util.java"}},
                       config("java", "Tool"),
                       declared_not_observed("\"entry\": \"Tool\"", kJavaEntryWanted)},
        RefusedProject{"java_unparsed_file_is_a_test",
                       {{"App.java"}, {"ToolTest.java", {}, false}},
                       config("java", "ToolTest"),
                       declared_not_observed("\"entry\": \"ToolTest\"", kJavaEntryWanted)},
        RefusedProject{"java_unparsed_entry_not_a_class_name",
                       {{"App.java"}, {"Tool.java", {}, false}},
                       config("java", "1.Tool"),
                       declared_not_observed("\"entry\": \"1.Tool\"", kJavaEntryWanted)},
        RefusedProject{"java_unparsed_file_no_longer_current",
                       {{"App.java"}},
                       config("java", "Tool"),
                       declared_not_observed("\"entry\": \"Tool\"", kJavaEntryWanted),
                       [](Inputs& in) {
                         // Describes a Java file that could not be parsed and is missing from the
                         // current files, without the "sent" mark that would make it part of the
                         // project. It must not vouch for the class Tool, and being left over it
                         // is ignored instead of causing a mismatch, so the refusal is about the
                         // entry.
                         in.facts["files"].push_back(Json{{"content_hash", core::sha256_label("gone")},
                                                          {"entries", Json::array()},
                                                          {"language", "java"},
                                                          {"path", "Tool.java"},
                                                          {"syntax_valid", false}});
                       }}),
    [](const auto& info) { return info.param.label; });

// A project the parser must leave alone. It needs no expected value, because the outcome is the
// same empty optional for each case.
struct NotStandard {
  std::string label;
  std::vector<Src> files;
};

void PrintTo(const NotStandard& c, std::ostream* os) { *os << c.label; }

// Separate from the refusals because "not standard" is a successful result: the outer expected
// holds a value and the optional inside it is empty.
class ProjectFileNotStandard : public ::testing::TestWithParam<NotStandard> {};

TEST_P(ProjectFileNotStandard, IsNoStandardProject) {
  // Facts that would refuse a standard project prove that nothing past the first two steps is read.
  const Inputs in = make_inputs(GetParam().files);
  // Only the current files of the built inputs are used; the facts made with them are replaced.
  // With schema version 2 a standard project would end in an error, as the case schema_version_2
  // shows.
  auto parsed = parse_project_file(in.current, Json{{"schema_version", 2}});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_FALSE(parsed->has_value());
}

// A package.json or Cargo.toml makes the project not standard even next to C++ or Python sources.
// The name is compared as a suffix of the whole path, so web/package.json counts and
// tools/mypackage.json does too. This differs from the CMake, Maven and Gradle files, which give a
// refusal and matter only in the root. A .c file has no standard language, so it cannot make a
// project either.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProjectFileNotStandard,
    ::testing::Values(NotStandard{"node_manifest_in_sub_folder",
                                  {{"main.cpp", {"main"}}, {"web/package.json"}}},
                      NotStandard{"cargo_manifest", {{"main.py"}, {"Cargo.toml"}}},
                      NotStandard{"suffix_test_on_whole_path", {{"main.py"}, {"tools/mypackage.json"}}},
                      NotStandard{"no_language", {{"index.html"}, {"README"}, {"legacy.c"}}},
                      NotStandard{"no_files", {}}),
    [](const auto& info) { return info.param.label; });

// One project that must be accepted, with the project derived from it.
struct AcceptedProject {
  std::string label;
  std::vector<Src> files;
  std::optional<Json> project_file;
  // Written by position: language, manifest, sources, support sources, required paths, entry and
  // test entry. The three path lists have the same type, so swapping two of them compiles and
  // shows up only as a failed comparison.
  StandardProject expected;
  Mutation mutate = kAsBuilt;
};

void PrintTo(const AcceptedProject& c, std::ostream* os) { *os << c.label; }

// Shared by the instantiations Python, Cpp and Java.
class ProjectFileAccepted : public ::testing::TestWithParam<AcceptedProject> {};

TEST_P(ProjectFileAccepted, DerivesTheProject) {
  Inputs in = make_inputs(GetParam().files, GetParam().project_file);
  GetParam().mutate(in);
  auto parsed = parse_project_file(in.current, in.facts);
  // Two checks are needed before the project can be read: this one for a refusal and the next one
  // for a project that is not standard. Both stop the test, since the double dereference below is
  // valid only after them.
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_TRUE(parsed->has_value());
  const StandardProject& got = **parsed;
  const StandardProject& want = GetParam().expected;
  // Comparing field by field makes a failure name the part that differs. The test_support_sources
  // are not compared here; ATestTakesEverySourceThatHoldsNoOtherMain looks at them.
  EXPECT_EQ(got.language, want.language);
  EXPECT_EQ(got.manifest, want.manifest);
  EXPECT_EQ(got.sources, want.sources);
  EXPECT_EQ(got.support_sources, want.support_sources);
  EXPECT_EQ(got.required_paths, want.required_paths);
  EXPECT_EQ(got.entry, want.entry);
  EXPECT_EQ(got.test_entry, want.test_entry);
}

using std::nullopt;

// Without a declared entry, main.py or app.py in the root is taken, but if both exist neither is,
// and both become support sources. Support sources leave out the entry and the tests. The manifest
// is the project file or else the first source in byte order, so main.py and util.py would give
// main.py. Required paths are the sorted files of the chosen language, stubs included, followed by
// the project file and then requirements.txt. The test entry is a folder for discovery, "tests" or
// ".".
INSTANTIATE_TEST_SUITE_P(
    Python, ProjectFileAccepted,
    ::testing::Values(
        AcceptedProject{"declared_entry_tests_folder_and_requirements",
                        {{"tests/test_main.py"}, {"requirements.txt"}, {"main.py"}},
                        config("python", "main.py"),
                        {"python",
                         "kovra.project.json",
                         {"main.py", "tests/test_main.py"},
                         {},
                         {"main.py", "tests/test_main.py", "kovra.project.json", "requirements.txt"},
                         "main.py",
                         "tests"}},
        AcceptedProject{"main_and_app_leave_no_entry",
                        {{"main.py"}, {"app.py"}},
                        {},
                        {"python",
                         "app.py",
                         {"app.py", "main.py"},
                         {"app.py", "main.py"},
                         {"app.py", "main.py"},
                         nullopt,
                         nullopt}},
        AcceptedProject{"app_alone_is_the_entry",
                        {{"util.py"}, {"app.py"}, {"requirements.txt"}},
                        {},
                        {"python",
                         "app.py",
                         {"app.py", "util.py"},
                         {"util.py"},
                         {"app.py", "util.py", "requirements.txt"},
                         "app.py",
                         nullopt}},
        AcceptedProject{"root_test_starts_discovery_at_dot",
                        {{"main.py"}, {"test_app.py"}},
                        {},
                        {"python",
                         "main.py",
                         {"main.py", "test_app.py"},
                         {},
                         {"main.py", "test_app.py"},
                         "main.py",
                         "."}},
        AcceptedProject{"declared_entry_in_sub_folder_with_null_members",
                        {{"src/tool.py"}, {"main.py"}, {"api.pyi"}},
                        config("python", "src/tool.py", nullptr),
                        {"python",
                         "kovra.project.json",
                         {"main.py", "src/tool.py"},
                         {"main.py"},
                         {"api.pyi", "main.py", "src/tool.py", "kovra.project.json"},
                         "src/tool.py",
                         nullopt}},
        AcceptedProject{"project_file_picks_python_over_cpp",
                        {{"main.py"}, {"native/fast.cpp", {"main"}}, {"native/fast.h"}},
                        config("python"),
                        {"python",
                         "kovra.project.json",
                         {"main.py"},
                         {},
                         {"main.py", "kovra.project.json"},
                         "main.py",
                         nullopt}},
        AcceptedProject{"build_file_below_the_root_is_no_build_system",
                        {{"main.py"}, {"vendor/CMakeLists.txt"}},
                        {},
                        {"python", "main.py", {"main.py"}, {}, {"main.py"}, "main.py", nullopt}}),
    [](const auto& info) { return info.param.label; });

// The entry is the file with the observed application main. If there is none, main.cpp is taken,
// then src/main.cpp, and the first case with both keeps src/main.cpp as a support source. The
// manifest is the first source and not the entry: src/lib.cc sorts before src/main.cpp, which is
// still the entry. Headers and lib/Extra.CPP are required but are no sources, so Extra.CPP does
// not become the manifest although it sorts first. A declared entry may be a source without an
// observed main.
INSTANTIATE_TEST_SUITE_P(
    Cpp, ProjectFileAccepted,
    ::testing::Values(
        AcceptedProject{"observed_application_and_test_mains",
                        {{"util.cpp"},
                         {"main.cpp", {"main"}},
                         {"util.h"},
                         {"tests/test_main.cpp", {"main"}},
                         {"lib/Extra.CPP"}},
                        {},
                        {"cpp",
                         "main.cpp",
                         {"main.cpp", "tests/test_main.cpp", "util.cpp"},
                         {"util.cpp"},
                         {"lib/Extra.CPP", "main.cpp", "tests/test_main.cpp", "util.cpp", "util.h"},
                         "main.cpp",
                         "tests/test_main.cpp"}},
        AcceptedProject{"only_test_main_observed_falls_back_to_main_cpp",
                        {{"main.cpp", {}, false}, {"tests/test_main.cpp", {"main"}}, {"src/main.cpp"}},
                        {},
                        {"cpp",
                         "main.cpp",
                         {"main.cpp", "src/main.cpp", "tests/test_main.cpp"},
                         {"src/main.cpp"},
                         {"main.cpp", "src/main.cpp", "tests/test_main.cpp"},
                         "main.cpp",
                         "tests/test_main.cpp"}},
        AcceptedProject{"src_main_cpp_fallback",
                        {{"src/main.cpp"}, {"src/lib.cc"}},
                        {},
                        {"cpp",
                         "src/lib.cc",
                         {"src/lib.cc", "src/main.cpp"},
                         {"src/lib.cc"},
                         {"src/lib.cc", "src/main.cpp"},
                         "src/main.cpp",
                         nullopt}},
        AcceptedProject{"no_entry_at_all",
                        {{"lib.cxx"}},
                        {},
                        {"cpp", "lib.cxx", {"lib.cxx"}, {"lib.cxx"}, {"lib.cxx"}, nullopt, nullopt}},
        AcceptedProject{"declared_entry_and_test_entry",
                        {{"app.cpp"}, {"tests/check.cpp"}, {"other.cpp"}},
                        config("cpp", "app.cpp", "tests/check.cpp"),
                        {"cpp",
                         "kovra.project.json",
                         {"app.cpp", "other.cpp", "tests/check.cpp"},
                         {"other.cpp"},
                         {"app.cpp", "other.cpp", "tests/check.cpp", "kovra.project.json"},
                         "app.cpp",
                         "tests/check.cpp"}},
        AcceptedProject{"requirements_file_is_python_only",
                        {{"main.cpp", {"main"}}, {"requirements.txt"}},
                        {},
                        {"cpp", "main.cpp", {"main.cpp"}, {}, {"main.cpp"}, "main.cpp", nullopt}}),
    [](const auto& info) { return info.param.label; });

INSTANTIATE_TEST_SUITE_P(
    Java, ProjectFileAccepted,
    ::testing::Values(
        AcceptedProject{
            "observed_mains_give_class_names",
            {{"src/com/example/App.java", {"com.example.App"}},
             {"src/com/example/AppTest.java", {"com.example.AppTest"}},
             {"src/com/example/Util.java"}},
            {},
            {"java",
             "src/com/example/App.java",
             {"src/com/example/App.java", "src/com/example/AppTest.java", "src/com/example/Util.java"},
             {"src/com/example/Util.java"},
             {"src/com/example/App.java", "src/com/example/AppTest.java", "src/com/example/Util.java"},
             "com.example.App",
             "com.example.AppTest"}},
        AcceptedProject{"unparsed_source_vouches_for_its_class",
                        {{"App.java", {"App"}}, {"pkg/Tool.java", {}, false}},
                        config("java", "pkg.Tool"),
                        {"java",
                         "kovra.project.json",
                         {"App.java", "pkg/Tool.java"},
                         {"pkg/Tool.java"},
                         {"App.java", "pkg/Tool.java", "kovra.project.json"},
                         "pkg.Tool",
                         nullopt}},
        AcceptedProject{"unparsed_test_source_vouches_for_test_class",
                        {{"App.java", {"App"}}, {"tests/Check.java", {}, false}},
                        config("java", nullptr, "Check"),
                        {"java",
                         "kovra.project.json",
                         {"App.java", "tests/Check.java"},
                         {},
                         {"App.java", "tests/Check.java", "kovra.project.json"},
                         "App",
                         "Check"}},
        AcceptedProject{"upper_case_extension_is_java",
                        {{"Main.JAVA", {"Main"}}},
                        {},
                        {"java", "Main.JAVA", {"Main.JAVA"}, {}, {"Main.JAVA"}, "Main", nullopt}}),
    [](const auto& info) { return info.param.label; });

// The catalogue holds only what may be sent to the service; a source the facts describe beyond it (a
// generated class too large to send) is a file of the project like the others, for the service's
// planner and the desktop's alike.
TEST(ProjectFileHelpers, SourcesTheFactsDescribeBeyondTheCatalogueAreTheProjects) {
  Inputs in = make_inputs({{"src/app/Main.java", {"app.Main"}}, {"src/app/gen/ExprParserTables.java"}});
  // Copied before pop_back, which would leave a reference to the last element dangling.
  const FileHash large = in.current.back();
  in.current.pop_back();  // the catalogue leaves it out
  // The mark tells a source that was held back from the catalogue apart from one that no longer
  // exists. Index 1 is the generated class, the second file given to make_inputs.
  in.facts["files"][1]["sent"] = false;
  // The described source is added after the current ones with the hash from its observation, which
  // equals the one make_inputs had put into the list.
  EXPECT_EQ(with_described_sources(in.current, in.facts), (std::vector<FileHash>{in.current.front(), large}));

  // The parser gets the shortened list and not the completed one, so it has to add the described
  // sources itself.
  auto parsed = parse_project_file(in.current, in.facts);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_TRUE(parsed->has_value());
  const PathList both = {"src/app/Main.java", "src/app/gen/ExprParserTables.java"};
  EXPECT_EQ((*parsed)->sources, both);
  EXPECT_EQ((*parsed)->required_paths, both);
  EXPECT_EQ((*parsed)->entry, "app.Main");
  EXPECT_EQ((*parsed)->manifest, "src/app/Main.java");

  // The manifest is a source the catalogue holds, also when one it cannot hold sorts first.
  Inputs latin1_first = make_inputs({{"a_legacy.cpp"}, {"main.cpp", {"main"}}});
  // Takes a_legacy.cpp out of the catalogue while its observation stays at index 0, where the next
  // line marks it.
  latin1_first.current.erase(latin1_first.current.begin());
  latin1_first.facts["files"][0]["sent"] = false;
  auto native = parse_project_file(latin1_first.current, latin1_first.facts);
  ASSERT_TRUE(native.has_value()) << native.error();
  ASSERT_TRUE(native->has_value());
  EXPECT_EQ((*native)->sources, (PathList{"a_legacy.cpp", "main.cpp"}));
  // By byte order a_legacy.cpp would be the manifest. It is skipped because the current files do
  // not hold it, although it remains among the sources.
  EXPECT_EQ((*native)->manifest, "main.cpp");

  // A described source of a project whose catalogue holds no source at all still makes it one; one
  // whose observation disagrees with its own path's language is refused like any stale fact.
  Inputs only_large = make_inputs({{"Gen.java", {"Gen"}}});
  // With an empty list the languages of the project can come only from the facts.
  only_large.current.clear();
  only_large.facts["files"][0]["sent"] = false;
  auto alone = parse_project_file(only_large.current, only_large.facts);
  ASSERT_TRUE(alone.has_value()) << alone.error();
  ASSERT_TRUE(alone->has_value());
  EXPECT_EQ((*alone)->sources, PathList{"Gen.java"});
  // The observation still says java, so the path and the language now contradict each other. The
  // mark is kept, because without it the observation would be ignored instead of refused.
  only_large.facts["files"][0]["path"] = "Gen.py";
  EXPECT_EQ(parse_project_file(only_large.current, only_large.facts),
            (std::expected<std::optional<StandardProject>, std::string>(
                std::unexpected(std::string(kSourceObservationsMismatch)))));
  // Without the mark it is an observation of a file that is no longer current, as before a delete.
  only_large.facts["files"][0]["path"] = "Gen.java";
  // With the mark gone nothing connects Gen.java to the project. No current or described source is
  // left, and the result is "not standard" instead of an error.
  only_large.facts["files"][0].erase("sent");
  EXPECT_EQ(parse_project_file(only_large.current, only_large.facts),
            (std::expected<std::optional<StandardProject>, std::string>(std::nullopt)));
}

// A Test compiles its main with every source that holds no other main: the tests' helpers with the
// library; a Build only the sources that are no tests.
TEST(ProjectFileHelpers, ATestTakesEverySourceThatHoldsNoOtherMain) {
  // The five files cover the possible roles: a program with a main, the library, its header, the
  // test with a main, and a test helper without one. The helper counts as a test because of its
  // name.
  const Inputs in = make_inputs({{"demo_sha1.cpp", {"main"}},
                                 {"sha1.cpp"},
                                 {"sha1.hpp"},
                                 {"test_sha1.cpp", {"main"}},
                                 {"test_sha1_file.cpp"}},
                                config("cpp", "demo_sha1.cpp", "test_sha1.cpp"));
  auto parsed = parse_project_file(in.current, in.facts);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_TRUE(parsed->has_value());
  // Only sha1.cpp is left for a build: demo_sha1.cpp is the entry, the two test files are tests,
  // and the header is not a source to compile.
  EXPECT_EQ((*parsed)->support_sources, PathList{"sha1.cpp"});
  // The helper test_sha1_file.cpp joins the library here. Leaving demo_sha1.cpp out matters
  // because linking it with test_sha1.cpp would define main twice.
  EXPECT_EQ((*parsed)->test_support_sources, (PathList{"sha1.cpp", "test_sha1_file.cpp"}));
}

TEST(ProjectFileHelpers, ReadCurrentFileTakesOnlyTwoStrings) {
  // Elements 0 and 5 are valid, the latter in spite of its additional key. The others lack the
  // hash, have a number as path, have a null hash, or are a plain string instead of an object.
  const Json array = Json::array({Json{{"path", "a.py"}, {"content_hash", "sha256:1"}},
                                  Json{{"path", "b.py"}}, Json{{"path", 5}, {"content_hash", "sha256:2"}},
                                  Json{{"path", "c.py"}, {"content_hash", nullptr}}, "d.py",
                                  Json{{"path", "e.py"}, {"content_hash", "sha256:3"}, {"size", 9}}});
  EXPECT_EQ(read_current_file(array[0]), (FileHash{"a.py", "sha256:1"}));
  EXPECT_EQ(read_current_file(array[1]), std::nullopt);
  // Unusable elements are dropped without an error and the remaining ones keep their order.
  EXPECT_EQ(read_current_files(array), (std::vector<FileHash>{{"a.py", "sha256:1"}, {"e.py", "sha256:3"}}));
  // A value that is not an array reads as an empty list.
  EXPECT_TRUE(read_current_files(Json::object()).empty());
}

// Three outcomes are kept apart: a text, no text for a missing or null member, and an error for a
// member that is present but empty, too long or not a string.
TEST(ProjectFileHelpers, ProjectTextField) {
  using Field = std::expected<std::optional<std::string>, std::string>;
  struct Case {
    Json value;
    Field expected;
  };
  // The longest text that is accepted. Together with k241 it fixes the limit from both sides.
  const std::string k240(240, 'e');
  const std::vector<Case> cases = {
      {Json{{"entry", "main.py"}}, std::optional<std::string>("main.py")},
      {Json{{"entry", k240}}, std::optional<std::string>(k240)},
      {Json{{"entry", nullptr}}, std::optional<std::string>()},
      {Json{{"version", 1}}, std::optional<std::string>()},
      {Json{{"entry", ""}}, std::unexpected(std::string("Invalid entry"))},
      {Json{{"entry", k241}}, std::unexpected(std::string("Invalid entry"))},
      {Json{{"entry", false}}, std::unexpected(std::string("Invalid entry"))},
      {Json{{"entry", Json::array({"main.py"})}}, std::unexpected(std::string("Invalid entry"))},
  };
  // The function takes a pointer, so that having no project file can be expressed as well. The
  // dumped value identifies the failing row, as the rows have no labels.
  for (const Case& c : cases) EXPECT_EQ(project_text_field(&c.value, "entry"), c.expected) << c.value.dump();
  // A null pointer stands for a project without a project file and gives the same result as an
  // absent member.
  EXPECT_EQ(project_text_field(nullptr, "test_entry"), Field(std::optional<std::string>()));
  const Json bad = Json{{"test_entry", 1}};
  // The name of the member is part of the error, so the same check serves entry and test_entry.
  EXPECT_EQ(project_text_field(&bad, "test_entry"),
            Field(std::unexpected(std::string("Invalid test_entry"))));
}

// Only a tests folder in the root is used as the start of the discovery. A test in src/tests gives
// "." like a test beside main.py, and so does an empty list.
TEST(ProjectFileHelpers, PythonTestFolder) {
  EXPECT_EQ(python_test_folder(PathList{"main.py", "tests/test_a.py"}), "tests");
  EXPECT_EQ(python_test_folder(PathList{"main.py", "test_a.py"}), ".");
  EXPECT_EQ(python_test_folder(PathList{"src/tests/test_a.py"}), ".");
  EXPECT_EQ(python_test_folder(PathList{}), ".");
}

// ---- Operation building ------------------------------------------------------------------------

Operation op(std::string tool, PathList arguments, std::string manifest, PathList required) {
  // Keeps the expected operations in the table on one line each. The order is tool, arguments,
  // manifest and required paths.
  return Operation{std::move(tool), std::move(arguments), std::move(manifest), std::move(required)};
}

// The three projects differ in what the arguments depend on: Python tests take a folder, Java uses
// class names, and the bare C++ project has neither entry nor test entry.
TEST(StandardOperation, EveryActionOfThreeProjects) {
  const StandardProject python{"python",
                               "kovra.project.json",
                               {"main.py", "tests/test_main.py"},
                               {},
                               {"main.py", "tests/test_main.py", "kovra.project.json", "requirements.txt"},
                               "main.py",
                               "tests"};
  const StandardProject java{"java",
                             "App.java",
                             {"App.java", "AppTest.java"},
                             {},
                             {"App.java", "AppTest.java"},
                             "com.example.App",
                             "com.example.AppTest"};
  // Without entries nothing takes their place: test gets no arguments and run gets only the
  // placeholder for the user's arguments.
  const StandardProject bare{"cpp",   "lib.cxx", {"lib.cxx"}, {"lib.cxx"}, {"lib.cxx", "lib.h"},
                             nullopt, nullopt};
  const PathList python_paths = python.required_paths;
  struct Case {
    const StandardProject* project;
    std::string action;
    Operation expected;
  };
  // The tool is the language and the action joined by a dash. Test adds the test entry, run adds
  // the entry followed by the literal $USER_ARGUMENTS, and other actions add nothing, so even
  // "deploy" gives java-deploy without arguments. Manifest and required paths come from the
  // project unchanged.
  const std::vector<Case> cases = {
      {&python, "build", op("python-build", {}, "kovra.project.json", python_paths)},
      {&python, "test", op("python-test", {"tests"}, "kovra.project.json", python_paths)},
      {&python, "run", op("python-run", {"main.py", "$USER_ARGUMENTS"}, "kovra.project.json", python_paths)},
      {&java, "build", op("java-build", {}, "App.java", java.required_paths)},
      {&java, "test", op("java-test", {"com.example.AppTest"}, "App.java", java.required_paths)},
      {&java, "run", op("java-run", {"com.example.App", "$USER_ARGUMENTS"}, "App.java", java.required_paths)},
      {&bare, "build", op("cpp-build", {}, "lib.cxx", {"lib.cxx", "lib.h"})},
      {&bare, "test", op("cpp-test", {}, "lib.cxx", {"lib.cxx", "lib.h"})},
      {&bare, "run", op("cpp-run", {"$USER_ARGUMENTS"}, "lib.cxx", {"lib.cxx", "lib.h"})},
      {&java, "deploy", op("java-deploy", {}, "App.java", java.required_paths)},
  };
  for (const Case& c : cases) {
    const Json built = build_standard_operation(*c.project, c.action);
    ASSERT_TRUE(built.is_object());
    EXPECT_EQ(built.size(), 4u);
    // Reading the JSON back with operation_from_value also shows that what the builder writes is
    // accepted by the reader, so a change to the format has to be made on both sides. The size
    // check before it catches additional keys.
    auto read = operation_from_value(built);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected) << c.project->language << " " << c.action;
  }
}

// Fixes the exact text and not only the values, since a change of key order or spacing would alter
// a hash taken over the canonical form.
TEST(StandardOperation, JsonFormHasTheFourKeysInByteOrder) {
  const StandardProject project{"cpp", "main.cpp", {"main.cpp"}, {}, {"main.cpp"}, "main.cpp", nullopt};
  EXPECT_EQ(core::canonical(build_standard_operation(project, "run")),
            R"({"arguments":["main.cpp","$USER_ARGUMENTS"],"manifest":"main.cpp",)"
            R"("required_paths":["main.cpp"],"tool":"cpp-run"})");
  // The value itself already iterates in sorted order, before canonical is applied: "arguments"
  // comes first, although an operation is otherwise written with its tool first.
  EXPECT_EQ(build_standard_operation(project, "run").begin().key(), "arguments");
}

}  // namespace
}  // namespace kovra::runtime
