// The service's offer to repair a failed step, held to what a repair can mend. A repair is written
// from the files the service was sent, so when the failed run's output places its error in a source
// the service was never sent (runtime/runs/failure_reading.hpp), the repair cannot see the failing
// file: it would change another file, the step would fail the same way and the offer would come
// back. Nor can a change of the code mend an import that fails because the package lies under
// `src/`, which the standard Python steps do not put on the module path; a Java library the standard
// steps do not have (a .jar of the project, or one it lacks altogether); a Python Test that ran no
// test (none found, a start folder unittest cannot import, tests written for pytest); or a Run whose
// program wanted arguments. In each case the desktop withdraws the offer itself, whatever the service
// answered, and the decision's message says why and what to do instead. The reading it goes by is the
// desktop's own record of the run, which the service is never sent. An offer for a failure that lies
// in sent files stays as the service gave it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kovra::app {

// What to do about a Java source that is not UTF-8 text: the standard Build hands javac
// "-encoding UTF-8", so the file fails to compile however the rest of the code is mended.
inline constexpr std::string_view kJavaNotUtf8What =
    "Java compile source ทุกไฟล์เป็น UTF-8 ไฟล์นี้จึง compile ไม่ผ่านจนกว่าจะบันทึกเป็น UTF-8 · "
    "เปิดไฟล์นี้ใน editor นอก Kovra แล้วบันทึกเป็น UTF-8";
// Said after "<Step> ไม่ผ่าน · Error ใช้ <name> ซึ่งมีใน <jar>" (and how many more names).
inline constexpr std::string_view kJarClassesNotOnClassPath =
    " · Build/Test/Run ของ Java ไม่ใส่ไฟล์ .jar ใน class path และการแก้ code ไม่ทำให้ class จาก .jar ใช้ได้ "
    "แก้ Error จึงซ่อมไม่ได้และไม่เสนอ · build และ test โปรเจกต์แบบนี้ด้วยเครื่องมือของโปรเจกต์เองใน Terminal";
// Said after "<Step> ไม่ผ่าน · Error ใช้ package <name> ซึ่งไม่มีใน source หรือไฟล์ .jar ของโปรเจกต์" (and how
// many more packages).
inline constexpr std::string_view kJavaLibraryMissing =
    " · Build/Test/Run ของ Java compile เฉพาะ source ของโปรเจกต์กับ JDK และไม่ดาวน์โหลด library การแก้ code "
    "ไม่ทำให้ library นี้มีขึ้น แก้ Error จึงซ่อมไม่ได้และไม่เสนอ · build และ test โปรเจกต์แบบนี้ด้วยเครื่องมือของโปรเจกต์เอง "
    "(เช่น Maven หรือ Gradle) ใน Terminal";
// What a Python Test runs, and what the tests written for pytest need instead.
inline constexpr std::string_view kUnittestWhat =
    "Test ของ Python รัน unittest: ค้นไฟล์ test_*.py (ในโฟลเดอร์ที่มี __init__.py เช่น tests/__init__.py) ที่มี "
    "class ซึ่งสืบจาก unittest.TestCase และ method ที่ชื่อขึ้นต้นด้วย test";
inline constexpr std::string_view kPytestWhat =
    "Test ไม่รัน pytest: เขียน test เหล่านี้เป็น class ที่สืบจาก unittest.TestCase หรือรัน pytest เองใน Terminal";
// The line of a Run that stopped because its program wanted arguments: before the line of the
// program's output that shows it, and after it.
inline constexpr std::string_view kArgumentsWantedLead =
    "Run ไม่ผ่าน เพราะโปรแกรมต้องการ argument แต่ Run เริ่มโปรแกรมโดยไม่มี argument · โปรแกรมแจ้งว่า: ";
inline constexpr std::string_view kArgumentsWantedAdvice =
    " · การแก้ code ไม่เปลี่ยนวิธีที่ Run เริ่มโปรแกรม แก้ Error จึงไม่เสนอ · รันโปรแกรมพร้อม argument เองใน Terminal";

// The panel's line for the latest run in `history` that carried out a step, when that step failed
// and its output's reading (the run's observation members) shows a repair cannot mend it; nothing
// otherwise.
std::optional<std::string> unrepairable_failure(const core::Json& history);

// The decision with its repair offer withdrawn ("fix_error" {"available": false}, "repair_required"
// false, the message of unrepairable_failure) when it offers one for such a failure; unchanged
// otherwise.
void hold_repair_offer(core::Json& decision, const core::Json& history);

}  // namespace kovra::app
