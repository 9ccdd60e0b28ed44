#include "app/runs/repair_offer.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "app/runs/unsent_build.hpp"
#include "runtime/runs/failure_reading.hpp"
#include "runtime/runs/unrun_tests.hpp"

namespace kovra::app {
namespace {

using core::Json;

constexpr std::size_t kNamedSources = 3;

struct UnsentWords {
  std::string_view reason;
  std::string_view why;   // said after the file
  std::string_view what;  // what the user can do instead
};

// Why each kind of source was not sent, in the source check's words, and what brings the file
// within a repair's sight.
constexpr std::array<UnsentWords, 8> kUnsentWords = {{
    {"too_large", "ใหญ่เกิน 1.5 MB", "แก้ไฟล์นี้เองนอก Kovra หรือแบ่งเป็นไฟล์ละไม่เกิน 1.5 MB ให้ Kovra เห็นไฟล์"},
    {"not_utf8", "ไม่ใช่ข้อความ UTF-8", "แก้ไฟล์นี้เองนอก Kovra หรือบันทึกเป็น UTF-8 ให้ Kovra เห็นไฟล์"},
    {"link_outside", "เป็น link ที่ชี้ออกนอกโปรเจกต์", "แก้ไฟล์ที่ link ชี้ไปเอง หรือคัดลอกไฟล์เข้ามาในโปรเจกต์แทน link"},
    {"link_nowhere", "เป็น link ที่ชี้ไปยังไฟล์ที่ไม่มีอยู่", "แก้ link เอง หรือคัดลอกไฟล์เข้ามาในโปรเจกต์แทน link"},
    {"link_passed_over", "เป็น link ไปยังโฟลเดอร์ที่โปรเจกต์ไม่นับ",
     "แก้ไฟล์ที่ link ชี้ไปเอง หรือคัดลอกไฟล์เข้ามาในโปรเจกต์แทน link"},
    {"name", "ชื่อนี้ใช้ในโปรเจกต์ไม่ได้", "แก้ไฟล์นี้เองนอก Kovra หรือเปลี่ยนชื่อให้ Kovra เห็นไฟล์"},
    {"reserved_name", "ชื่อเป็นชื่ออุปกรณ์ที่ Windows สงวนไว้", "แก้ไฟล์นี้เองนอก Kovra หรือเปลี่ยนชื่อให้ Kovra เห็นไฟล์"},
    {"mount", "อยู่บนระบบไฟล์อื่น (mount)", "แก้ไฟล์นี้เองนอก Kovra หรือคัดลอกเข้ามาในโปรเจกต์"},
}};

// A Java source that is not UTF-8 never compiles: saving it as UTF-8 is the one thing to do.
constexpr UnsentWords kJavaNotUtf8Words{"not_utf8", "ไม่ใช่ข้อความ UTF-8", kJavaNotUtf8What};

const UnsentWords& words_for(std::string_view reason, std::string_view path = {}) {
  if (reason == kJavaNotUtf8Words.reason && path.ends_with(".java")) return kJavaNotUtf8Words;
  for (const UnsentWords& words : kUnsentWords)
    if (words.reason == reason) return words;
  static constexpr UnsentWords kUnknown{"", "ไม่ได้ส่งไปตรวจ", "แก้ไฟล์นี้เองนอก Kovra"};
  return kUnknown;
}

std::string_view member_text(const Json& value, std::string_view name) {
  if (!value.is_object()) return {};
  const auto found = value.find(name);
  return found != value.end() && found->is_string() ? std::string_view(found->get_ref<const std::string&>())
                                                    : std::string_view();
}

const Json* array_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found != value.end() && found->is_array() && !found->empty() ? &*found : nullptr;
}

std::string step_label(std::string_view step) {
  if (step == "build") return "Build";
  if (step == "test") return "Test";
  return "Run";
}

// "<Step> ไม่ผ่าน · Error อยู่ใน <file> ซึ่งไม่ได้ส่งให้ Kovra เพราะ<why> · …"; several files are named
// each with its reason, the first three of them.
std::string unsent_line(const std::string& label, const Json& sources) {
  std::string named;
  std::size_t shown = 0;
  for (const Json& source : sources) {
    const std::string_view path = member_text(source, "path");
    if (path.empty()) continue;
    if (shown == kNamedSources) break;
    if (shown > 0) named += ", ";
    named += path;
    if (sources.size() > 1) named += " (" + std::string(words_for(member_text(source, "reason")).why) + ")";
    ++shown;
  }
  const UnsentWords& first =
      words_for(member_text(sources.front(), "reason"), member_text(sources.front(), "path"));
  std::string line = label + " ไม่ผ่าน · Error อยู่ใน " + named;
  if (sources.size() > shown) line += " และอีก " + std::to_string(sources.size() - shown) + " ไฟล์";
  line += sources.size() > 1 ? " ซึ่งไม่ได้ส่งให้ Kovra" : " ซึ่งไม่ได้ส่งให้ Kovra เพราะ" + std::string(first.why);
  line +=
      sources.size() > 1 ? " · แก้ Error ของ Kovra มองไม่เห็นไฟล์เหล่านี้" : " · แก้ Error ของ Kovra มองไม่เห็นไฟล์นี้";
  line += " จึงซ่อมไม่ได้และไม่เสนอ · " + std::string(first.what) + " แล้วกด " + label + " อีกครั้ง";
  return line;
}

// "<Step> ไม่ผ่าน · import <m> ไม่พบ เพราะ package อยู่ใน src/<m> …".
std::string layout_line(const std::string& label, const Json& modules) {
  const Json& first = modules.front();
  const std::string module(member_text(first, "module"));
  const std::string package(member_text(first, "package"));
  const std::string moved = package.ends_with(".py") ? module + ".py" : module + "/";
  return label + " ไม่ผ่าน · import " + module + " ไม่พบ เพราะ package " + module + " อยู่ใน " + package +
         " แต่ Test และ Run ของ Python ใส่ใน module path เฉพาะโฟลเดอร์หลักของโปรเจกต์ ไม่ใส่ src/ · สาเหตุคือที่วาง "
         "package ไม่ใช่ code แก้ Error จึงซ่อมไม่ได้และไม่เสนอ · ย้าย " +
         package + " มาไว้ที่โฟลเดอร์หลักเป็น " + moved + " หรือ test โปรเจกต์แบบนี้ด้วยเครื่องมือของโปรเจกต์เองใน Terminal";
}

// "<Step> ไม่ผ่าน · Error ใช้ <name> ซึ่งมีใน <jar> …": the first name the errors could not find that a
// .jar of the project holds.
std::string jar_line(const std::string& label, const Json& names) {
  const Json& first = names.front();
  std::string line = label + " ไม่ผ่าน · Error ใช้ " + std::string(member_text(first, "name")) + " ซึ่งมีใน " +
                     std::string(member_text(first, "jar"));
  if (names.size() > 1) line += " และอีก " + std::to_string(names.size() - 1) + " รายการจากไฟล์ .jar";
  return line + std::string(kJarClassesNotOnClassPath);
}

// "<Step> ไม่ผ่าน · Error ใช้ package <name> ซึ่งไม่มีใน source หรือไฟล์ .jar ของโปรเจกต์ …".
std::string library_line(const std::string& label, const Json& libraries) {
  std::string line = label + " ไม่ผ่าน · Error ใช้ package " +
                     std::string(member_text(libraries.front(), "package")) +
                     " ซึ่งไม่มีใน source หรือไฟล์ .jar ของโปรเจกต์";
  if (libraries.size() > 1) line += " และอีก " + std::to_string(libraries.size() - 1) + " package";
  return line + std::string(kJavaLibraryMissing);
}

// "tests/test_a.py" or "tests/test_a.py และอีก 4 ไฟล์": the tests written for pytest; empty for none.
std::string pytest_files(const Json& unrun) {
  const Json* files = array_member(unrun, "pytest_files");
  if (files == nullptr || !files->front().is_string()) return {};
  const auto count = unrun.value("pytest_file_count", Json(0));
  const std::size_t more = count.is_number_unsigned() ? count.get<std::size_t>() : 0;
  std::string named = files->front().get<std::string>();
  if (more > 1) named += " และอีก " + std::to_string(more - 1) + " ไฟล์";
  return named;
}

// The line of a Python Test that ran no test, or could not run the tests written for pytest.
std::string tests_line(const Json& unrun) {
  const std::string_view kind = member_text(unrun, "kind");
  const std::string_view folder = member_text(unrun, "folder");
  const std::string where =
      folder.empty() || folder == "." ? "โฟลเดอร์หลักของโปรเจกต์" : std::string(folder) + "/";
  const std::string pytest = pytest_files(unrun);
  const std::string for_pytest =
      pytest.empty() ? "" : pytest + " เขียนสำหรับ pytest · " + std::string(kPytestWhat);
  if (kind == runtime::runs::kTestsWrittenForPytest) {
    return "Test ไม่ผ่าน · " + (pytest.empty() ? std::string("test ที่ import pytest") : pytest) +
           " เขียนสำหรับ pytest และ import pytest ไม่ได้ (No module named 'pytest') · " +
           std::string(kPytestWhat) + " · การแก้ code ไม่ทำให้ test แบบ pytest รันได้ แก้ Error จึงไม่เสนอ";
  }
  if (kind == runtime::runs::kTestsStartNotImportable) {
    return "Test ไม่ได้รัน test ใดเลย · unittest เริ่มค้น test ใน " + where +
           " ไม่ได้ (Start directory is not importable) เพราะ " + where + " ไม่มีไฟล์ __init__.py · เพิ่มไฟล์ว่าง " +
           where + "__init__.py แล้วกด Test อีกครั้ง" + (for_pytest.empty() ? "" : " · " + for_pytest) +
           " · การแก้ code ไม่ทำให้ unittest เริ่มค้นได้ แก้ Error จึงไม่เสนอ";
  }
  return "Test ไม่ได้รัน test ใดเลย · unittest ไม่พบ test ใน " + where + " (Kovra unittest cases: 0) · " +
         std::string(kUnittestWhat) + " · " +
         (for_pytest.empty() ? std::string("เพิ่ม test แบบนี้แล้วกด Test อีกครั้ง") : for_pytest) +
         " · ไม่มี test ที่ไม่ผ่านให้ซ่อม แก้ Error จึงไม่เสนอ";
}

std::string arguments_line(const Json& wanted) {
  return std::string(kArgumentsWantedLead) + std::string(member_text(wanted, "sign")) +
         std::string(kArgumentsWantedAdvice);
}

// The step a run's record says failed: a pipeline's failed step, or the single step's.
std::optional<std::string> failed_step(const Json& states) {
  for (const auto& [step, state] : states.items())
    if (state == "error") return step;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unrepairable_failure(const core::Json& history) {
  if (!history.is_array()) return std::nullopt;
  for (auto record = history.rbegin(); record != history.rend(); ++record) {
    if (member_text(*record, "run_id").empty()) continue;
    const Json states = run_step_states(*record);
    if (states.empty()) continue;  // a run that carried out no step says nothing of one
    const std::optional<std::string> step = failed_step(states);
    if (!step) return std::nullopt;
    const std::string label = step_label(*step);
    if (const Json* sources = array_member(*record, runtime::runs::kUnsentErrorSources))
      return unsent_line(label, *sources);
    if (const Json* names = array_member(*record, runtime::runs::kJarErrorClasses))
      return jar_line(label, *names);
    if (const Json* libraries = array_member(*record, runtime::runs::kMissingJavaLibraries))
      return library_line(label, *libraries);
    // Tests that could not run are read from a Test's own output; their verdict goes before the
    // layout's, which moving the package would not end.
    const auto unrun = record->find(runtime::runs::kTestsNotRun);
    if (*step == "test" && unrun != record->end() && !member_text(*unrun, "kind").empty())
      return tests_line(*unrun);
    if (const Json* modules = array_member(*record, runtime::runs::kModulesUnderSrc))
      return layout_line(label, *modules);
    // Only a Run hands its program arguments (or, here, none).
    const auto wanted = record->find(runtime::runs::kArgumentsWanted);
    if (*step == "run" && wanted != record->end() && !member_text(*wanted, "sign").empty())
      return arguments_line(*wanted);
    return std::nullopt;
  }
  return std::nullopt;
}

void hold_repair_offer(core::Json& decision, const core::Json& history) {
  if (!decision.is_object()) return;
  const auto offer = decision.find("fix_error");
  if (offer == decision.end() || !offer->is_object() || offer->value("available", Json()) != true) return;
  std::optional<std::string> line = unrepairable_failure(history);
  if (!line) return;
  *offer = Json{{"available", false}};
  decision["repair_required"] = false;
  decision["message"] = std::move(*line);
}

}  // namespace kovra::app
