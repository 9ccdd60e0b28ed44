// Standard project kinds: what the application accepts from the files of a standard project.
//
// Project file: a standard C++, Java or Python project (one without a build system of its own) is
// derived from the current file list and the standard facts, never from the disk, and every fact must
// agree with the file list, so facts taken before an edit are refused rather than planned from. The
// operation a Build, Test or Run of such a project calls for is then rebuilt from that record, and the
// service's operation is accepted only when it is equal.
//
// The requirements-file reader lives in runtime/kinds/requirements.hpp (included here for callers).
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/kinds/requirements.hpp"
#include "runtime/scan/project_scan.hpp"  // FileHash: one current file and its content hash

namespace kovra::runtime {

// ---- Project file ------------------------------------------------------------------------------

inline constexpr std::size_t kProjectTextFieldMaxBytes = 240;

inline constexpr std::size_t kStandardSourcesMax = 128;
inline constexpr int kStandardFactsSchemaVersion = 1;
inline constexpr std::string_view kStandardProjectFile = "kovra.project.json";
inline constexpr std::string_view kStandardFactsOutdated = "ต้องใช้ Desktop รุ่นที่ส่งข้อมูล Python/C++/Java ได้";
inline constexpr std::string_view kProjectFileMismatch = "kovra.project.json ไม่ถูกต้องหรือไม่ตรงกับไฟล์ปัจจุบัน";
inline constexpr std::string_view kProjectFileKeys =
    "kovra.project.json รองรับ version, language, entry, test_entry เท่านั้น";
inline constexpr std::string_view kProjectFileLanguage = "ภาษาใน kovra.project.json ไม่ตรงกับไฟล์";
inline constexpr std::string_view kSeveralLanguages =
    "พบหลายภาษา ต้องระบุ language/entry ใน kovra.project.json";
inline constexpr std::string_view kBuildSystemProject =
    "รอบนี้รองรับโปรเจกต์มาตรฐาน; CMake/Maven/Gradle ยังไม่มี runner";
// The refusal of a project with a build file of its own at the root goes on with
// " · พบ pom.xml (Maven)" (each file found, with its build system) and then this.
inline constexpr std::string_view kBuildSystemFound =
    " ที่ root ของโปรเจกต์ จึงไม่นับเป็นโปรเจกต์มาตรฐานและยังไม่ได้ Build/Test/Run · "
    "ย้ายไฟล์นี้ออกจาก root ถ้าต้องการให้ Kovra Build/Test/Run แบบโปรเจกต์มาตรฐาน หรือใช้ build system นั้นเองใน "
    "Terminal";
inline constexpr std::string_view kSourceFactsIncomplete = "ข้อมูล source ของโปรเจกต์มาตรฐานไม่ครบ";
inline constexpr std::string_view kUnsafeSourcePath = "Source path ของโปรเจกต์มาตรฐานไม่ปลอดภัย";
inline constexpr std::string_view kSourceObservationsMismatch = "Source observations ไม่ตรงกับ inventory";
inline constexpr std::string_view kInvalidEntryObservation = "Invalid entry observation";
inline constexpr std::string_view kNoRunnableSource = "ไม่พบ source ที่พร้อมรัน หรือเกิน 128 ไฟล์";
inline constexpr std::string_view kPythonEntryInvalid = "Python entry ต้องเป็นไฟล์ .py ปัจจุบันที่ไม่ใช่ test";
inline constexpr std::string_view kPythonTestEntryRefused =
    "Python ใช้ unittest discovery ใน tests/ หรือ test_*.py; ไม่รับ test_entry";
// The refusal of an entry or test entry that matches no current source or observed main names the
// member and its value before this, then what the member must name with the README's example:
// `"entry": "util.h" ใน kovra.project.json ` + this + ` · แก้ค่านี้เป็น` + kCppEntryWanted.
inline constexpr std::string_view kEntryNotObserved = "ต้องตรงกับ source หรือ main ที่ตรวจพบในโปรเจกต์ปัจจุบัน";
inline constexpr std::string_view kCppEntryWanted =
    "เส้นทางของไฟล์ .cpp, .cc หรือ .cxx ที่มี main และไม่ใช่ test เช่น \"src/main.cpp\"";
inline constexpr std::string_view kCppTestEntryWanted =
    "เส้นทางของไฟล์ .cpp, .cc หรือ .cxx ของ test (ใน tests/ หรือชื่อขึ้นต้นด้วย test_) ที่มี main เช่น "
    "\"tests/test_main.cpp\"";
inline constexpr std::string_view kJavaEntryWanted = "ชื่อ class ที่มี main ในไฟล์ที่ไม่ใช่ test เช่น \"app.Main\"";
inline constexpr std::string_view kJavaTestEntryWanted =
    "ชื่อ class test ที่มี main (ในไฟล์ใต้ tests/ หรือชื่อไฟล์ขึ้นต้นด้วย Test หรือลงท้ายด้วย Test.java) เช่น "
    "\"app.MainTest\"";
// Followed by where the mains of each kind that has too many lie: " · application main อยู่ใน a.cpp,
// b.cpp" (Java: "app.A (src/app/A.java), ...").
inline constexpr std::string_view kSeveralMains =
    "โปรเจกต์มาตรฐานรองรับ application main และ test main อย่างละหนึ่ง; แยกโปรเจกต์ก่อน";

// A standard C++, Java or Python project as the current files define it.
struct StandardProject {
  std::string language;                      // "cpp", "java" or "python"
  std::string manifest;                      // "kovra.project.json" when present, else the first
                                             // source the catalogue holds
  std::vector<std::string> sources;          // the compile sources, in byte order
  std::vector<std::string> support_sources;  // sources that are no test, no entry, hold no main
  std::vector<std::string> required_paths;   // files of the language in byte order, then the
                                             // project file, then (Python) "requirements.txt"
  std::optional<std::string> entry;          // C++/Python: source path; Java: class name
  std::optional<std::string> test_entry;     // C++: source path; Java: class name; Python: "tests" or "."
  // The sources a Test compiles beside its test main: every one that holds no main and is not the
  // entry, the tests' own helpers included.
  std::vector<std::string> test_support_sources;
  bool operator==(const StandardProject&) const = default;
};

// nullopt when the files are not a standard project (no C++, Java or Python file, or a Cargo or Node
// manifest anywhere); otherwise the project or the one message that refuses it, which callers pass on
// unchanged. `facts` is the value of collect_standard_facts; reads no file, writes nothing.
//
// `current_files` is the catalogue, which holds only what may be sent to the service; the sources the
// facts describe as not sent (too large, not UTF-8, a name only Windows refuses: files a command still
// names) count as files of the project beside it (with_described_sources), so the service and the
// desktop plan every source from the same record.
std::expected<std::optional<StandardProject>, std::string> parse_project_file(
    std::span<const FileHash> current_files, const core::Json& facts);

// The member of a source's facts that says the source is the project's but was not sent to the
// service (too large, not UTF-8, a name only Windows refuses): false then, absent otherwise.
inline constexpr std::string_view kSourceSentMember = "sent";

// `current_files`, then each source the facts' "files" describe as not sent ("sent": false) that no
// current file has the path of, as {path, content_hash}, in the facts' order.
std::vector<FileHash> with_described_sources(std::span<const FileHash> current_files,
                                             const core::Json& facts);

// One element of a "current_files" array: the pair when "path" and "content_hash" are both strings.
std::optional<FileHash> read_current_file(const core::Json& element);
// The elements of a "current_files" array that read as pairs, in order; the others are skipped.
std::vector<FileHash> read_current_files(const core::Json& array);

// A text member of the project file's value (`project_file` null when there is none): nullopt when
// absent or null, the text when it is a string of 1 to 240 bytes, else "Invalid " + key.
std::expected<std::optional<std::string>, std::string> project_text_field(const core::Json* project_file,
                                                                          std::string_view key);

// unittest's start folder: "tests" when some source lies under "tests/", else ".".
std::string python_test_folder(std::span<const std::string> sources);

// ---- Mains a step needs -------------------------------------------------------------------------

inline constexpr std::string_view kCppMainMissing = "C++ ต้องมี application/test main ตาม action";
inline constexpr std::string_view kJavaMainMissing = "Java ต้องมี application/test main ตาม action";
inline constexpr std::string_view kPythonNoTests = "Python ยังไม่มี test_*.py";
inline constexpr std::string_view kPythonEntryRequired = "Python ต้องระบุ entry";

// The refusal of `action` ("build", "test" or "run") of `project` for want of the main the step
// compiles or starts, or nullopt when the project names it. C++: Build compiles the entry, Test the
// test entry, and Run compiles nothing (it starts what Build made); Java: Test and Run start the test
// entry and the entry, Build compiles every source; Python: Test needs tests to discover, Run the
// entry. The planners refuse with this text, and whoever offers the steps can tell the same reason.
std::optional<std::string_view> missing_main_refusal(const StandardProject& project, std::string_view action);

// ---- Operation building ------------------------------------------------------------------------

// The operation `action` ("build", "test" or "run") of `project` calls for, as the JSON object
// {"arguments", "manifest", "required_paths", "tool"}: Build has no arguments, Test the test entry
// when there is one, Run the entry when there is one and then always "$USER_ARGUMENTS". Any other
// action gets no arguments. Cannot fail.
core::Json build_standard_operation(const StandardProject& project, std::string_view action);

}  // namespace kovra::runtime
