// The service's repair offer held to what a repair can mend: a failure whose output places its error
// in a source the service was never sent, an import of a package kept under src/, a Java error that
// names a class of the project's .jar or a library it lacks, a Python Test that ran no test, or a Run
// whose program wanted arguments gets no repair, and the decision says why; any other offer stands as
// the service gave it.
#include "app/runs/repair_offer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::app {
namespace {

using core::Json;

// A single step's observation that ran and ended with `exit_code`, with the reading's members.
Json single(const char* action, int exit_code, Json reading = Json::object()) {
  // The id joins action and exit code, so single("build", 1) is "build-1". It has to be non-empty,
  // because unrepairable_failure skips a record without a run_id. Two alike runs in one history
  // share an id, which does no harm here, as the ids are not compared with each other.
  Json record = {{"run_id", std::string(action) + "-" + std::to_string(exit_code)},
                 {"action", action},
                 {"pipeline", false},
                 {"install_dependencies", false},
                 {"phases", Json::array({"confirm", "running", "finished"})},
                 {"outcome", {{"status", "COMPLETED"}, {"exitCode", exit_code}}}};
  // The reading's members go on the record's top level, beside "outcome", since that is where
  // unrepairable_failure looks them up. A member named like one above would replace it, and the
  // default empty object adds nothing.
  for (const auto& [member, value] : reading.items()) record[member] = value;
  return record;
}

// The service's offer of a repair for the failed `label`.
Json offering(const char* label) {
  // Only "fix_error" is read, and its "available" must be true for the offer to be withdrawn at
  // all. The members that hold_repair_offer does not write, such as "actions" and "steps", are
  // here so that a stray change to them shows in the comparison.
  return {{"actions", {{"build", true}, {"test", true}, {"run", false}}},
          {"built", false},
          {"message", std::string(label) + " ไม่ผ่าน · กด แก้ Error เพื่อส่ง Output ให้ Kovra ซ่อม"},
          {"steps", {{"build", "error"}, {"test", "idle"}, {"run", "idle"}}},
          {"repair_required", true},
          {"fix_error", {{"available", true}, {"label", "แก้ Error"}, {"prefix", "แก้:\n"}, {"suffix", ""}}}};
}

// The order of `sources` matters to the expected text: the line names at most the first three and
// takes its advice from the first one alone.
Json unsent(std::vector<std::pair<const char*, const char*>> sources) {
  // Starting from an array keeps the member a list even when `sources` is empty, a list that
  // array_member then treats like a missing one.
  Json list = Json::array();
  for (const auto& [path, reason] : sources) list.push_back({{"path", path}, {"reason", reason}});
  // The member's name is spelled out, while the code looks it up through
  // runtime::runs::kUnsentErrorSources. The two have to agree, or the reading goes unnoticed and
  // the offer stands.
  return {{"unsent_error_sources", std::move(list)}};
}

// A Test's reading of the tests it could not run, beside the members of `more`.
Json tests(const char* kind, std::vector<std::string> pytest_files, std::size_t count,
           Json more = Json::object()) {
  // `more` is a copy, so a reading shared between cases, such as `layout`, is not changed. `count`
  // has to stay an unsigned type: pytest_files takes any other kind of number as 0 and then leaves
  // out how many more files there are. It is given apart from the list, so two names with a count
  // of 5 read as the first name and 4 more.
  more["tests_not_run"] = {{"kind", kind},
                           {"folder", "tests"},
                           {"pytest_files", std::move(pytest_files)},
                           {"pytest_file_count", count}};
  return more;
}

// Runs every history against the same offer and compares the whole decision, so a wrong line, a
// member left over and a member changed by mistake all fail alike.
TEST(RepairOffer, IsWithdrawnWhereTheRepairCannotSeeOrMendTheFailure) {
  // Shared by several cases: alone it withdraws the offer, before a cancelled Run it still does,
  // and before a later Build that passed or failed without a reading it no longer counts.
  const Json latin1 = unsent({{"src/stock.cpp", "not_utf8"}});
  // The inner braces make the value an array holding one object, the form array_member accepts.
  // "src/tomli" does not end in ".py", so the line advises moving it to "tomli/"; a single module
  // file would become "tomli.py".
  const Json layout = {{"modules_under_src", {{{"module", "tomli"}, {"package", "src/tomli"}}}}};
  // The same reading serves a Run, which gets the line, and a Build, which does not, because
  // arguments_wanted counts only when the failed step is "run".
  const Json wanted = {{"arguments_wanted", {{"sign", "usage: wc FILE"}}}};
  // With no pytest files the line ends in the advice to add a unittest test and press Test again,
  // where the pytest sentence would otherwise stand.
  const Json none_found = tests("none_found", {}, 0);
  // Where readings meet, the expected line shows which goes first: tests_not_run wins over
  // modules_under_src in the same Test. In the case of four unsent sources three are named with
  // their reasons, 4 - 3 = 1 is given as the rest, and the advice is that of too_large, the first
  // source's reason.
  const struct {
    const char* name;
    // Oldest run first, as the code walks from the back and stops at the latest run that carried
    // out a step. The step named in the line is the one that failed, not the action asked for: the
    // pipeline started as "run" is reported as a Build.
    Json history;
    std::string line;  // empty: the service's offer stands
  } cases[] = {
      {"a Build whose error lies in a Latin-1 source", Json::array({single("build", 1, latin1)}),
       "Build ไม่ผ่าน · Error อยู่ใน src/stock.cpp ซึ่งไม่ได้ส่งให้ Kovra เพราะไม่ใช่ข้อความ UTF-8 · แก้ Error ของ Kovra "
       "มองไม่เห็นไฟล์นี้ จึงซ่อมไม่ได้และไม่เสนอ · แก้ไฟล์นี้เองนอก Kovra หรือบันทึกเป็น UTF-8 ให้ Kovra เห็นไฟล์ แล้วกด "
       "Build อีกครั้ง"},
      {"a Build whose errors lie in four unsent sources",
       Json::array({single("build", 1,
                           unsent({{"src/table.cpp", "too_large"},
                                   {"src/stock.cpp", "not_utf8"},
                                   {"aux/x.cpp", "reserved_name"},
                                   {"lib/y.cpp", "link_outside"}}))}),
       "Build ไม่ผ่าน · Error อยู่ใน src/table.cpp (ใหญ่เกิน 1.5 MB), src/stock.cpp (ไม่ใช่ข้อความ UTF-8), aux/x.cpp "
       "(ชื่อเป็นชื่ออุปกรณ์ที่ Windows สงวนไว้) และอีก 1 ไฟล์ ซึ่งไม่ได้ส่งให้ Kovra · แก้ Error ของ Kovra "
       "มองไม่เห็นไฟล์เหล่านี้ จึงซ่อมไม่ได้และไม่เสนอ · แก้ไฟล์นี้เองนอก Kovra หรือแบ่งเป็นไฟล์ละไม่เกิน 1.5 MB ให้ "
       "Kovra เห็นไฟล์ แล้วกด Build อีกครั้ง"},
      {"a Test that cannot import the package kept under src",
       Json::array({single("build", 0), single("test", 1, layout)}),
       "Test ไม่ผ่าน · import tomli ไม่พบ เพราะ package tomli อยู่ใน src/tomli แต่ Test และ Run ของ Python ใส่ใน "
       "module path เฉพาะโฟลเดอร์หลักของโปรเจกต์ ไม่ใส่ src/ · สาเหตุคือที่วาง package ไม่ใช่ code แก้ Error "
       "จึงซ่อมไม่ได้และไม่เสนอ · ย้าย src/tomli มาไว้ที่โฟลเดอร์หลักเป็น tomli/ หรือ test "
       "โปรเจกต์แบบนี้ด้วยเครื่องมือของโปรเจกต์เองใน Terminal"},
      {"a pipeline that failed at its Build there",
       Json::array({{{"run_id", "p"},
                     {"action", "run"},
                     {"pipeline", true},
                     {"install_dependencies", false},
                     {"phases", {"build_running", "running", "build_error", "finished"}},
                     {"outcome", {{"status", "COMPLETED"}, {"exitCode", 1}}},
                     {"unsent_error_sources", latin1["unsent_error_sources"]}}}),
       "Build ไม่ผ่าน · Error อยู่ใน src/stock.cpp ซึ่งไม่ได้ส่งให้ Kovra เพราะไม่ใช่ข้อความ UTF-8 · แก้ Error ของ Kovra "
       "มองไม่เห็นไฟล์นี้ จึงซ่อมไม่ได้และไม่เสนอ · แก้ไฟล์นี้เองนอก Kovra หรือบันทึกเป็น UTF-8 ให้ Kovra เห็นไฟล์ แล้วกด "
       "Build อีกครั้ง"},
      {"a later Run cancelled before it began tells nothing of the Build",
       Json::array({single("build", 1, latin1),
                    {{"run_id", "r"},
                     {"action", "run"},
                     {"phases", {"confirm", "finished"}},
                     {"outcome", {{"status", "CANCELLED"}, {"exitCode", nullptr}}}}}),
       "Build ไม่ผ่าน · Error อยู่ใน src/stock.cpp ซึ่งไม่ได้ส่งให้ Kovra เพราะไม่ใช่ข้อความ UTF-8 · แก้ Error ของ Kovra "
       "มองไม่เห็นไฟล์นี้ จึงซ่อมไม่ได้และไม่เสนอ · แก้ไฟล์นี้เองนอก Kovra หรือบันทึกเป็น UTF-8 ให้ Kovra เห็นไฟล์ แล้วกด "
       "Build อีกครั้ง"},
      {"a Build whose error lies in a Latin-1 Java source",
       Json::array({single("build", 1, unsent({{"src/app/Stock.java", "not_utf8"}}))}),
       "Build ไม่ผ่าน · Error อยู่ใน src/app/Stock.java ซึ่งไม่ได้ส่งให้ Kovra เพราะไม่ใช่ข้อความ UTF-8 · แก้ Error ของ "
       "Kovra มองไม่เห็นไฟล์นี้ จึงซ่อมไม่ได้และไม่เสนอ · " +
           std::string(kJavaNotUtf8What) + " แล้วกด Build อีกครั้ง"},
      {"a Build whose errors name what the project's jar holds",
       Json::array({single("build", 1,
                           {{"jar_error_classes",
                             {{{"name", "org.junit"}, {"jar", "jars/junit4-4.8.2.jar"}},
                              {{"name", "Assert"}, {"jar", "jars/junit4-4.8.2.jar"}}}}})}),
       "Build ไม่ผ่าน · Error ใช้ org.junit ซึ่งมีใน jars/junit4-4.8.2.jar และอีก 1 รายการจากไฟล์ .jar" +
           std::string(kJarClassesNotOnClassPath)},
      {"a Build whose errors use a library the project lacks",
       Json::array({single(
           "build", 1,
           {{"missing_java_libraries", {{{"package", "junit.framework"}}, {{"package", "org.hamcrest"}}}}})}),
       "Build ไม่ผ่าน · Error ใช้ package junit.framework ซึ่งไม่มีใน source หรือไฟล์ .jar ของโปรเจกต์ และอีก 1 "
       "package" +
           std::string(kJavaLibraryMissing)},
      {"a Test that found no test", Json::array({single("build", 0), single("test", 2, none_found)}),
       "Test ไม่ได้รัน test ใดเลย · unittest ไม่พบ test ใน tests/ (Kovra unittest cases: 0) · " +
           std::string(kUnittestWhat) +
           " · เพิ่ม test แบบนี้แล้วกด Test อีกครั้ง · ไม่มี test ที่ไม่ผ่านให้ซ่อม แก้ Error จึงไม่เสนอ"},
      {"a Test that found none of the tests written for pytest",
       Json::array(
           {single("test", 2, tests("none_found", {"tests/test_parse.py", "tests/test_zone.py"}, 5))}),
       "Test ไม่ได้รัน test ใดเลย · unittest ไม่พบ test ใน tests/ (Kovra unittest cases: 0) · " +
           std::string(kUnittestWhat) + " · tests/test_parse.py และอีก 4 ไฟล์ เขียนสำหรับ pytest · " +
           std::string(kPytestWhat) + " · ไม่มี test ที่ไม่ผ่านให้ซ่อม แก้ Error จึงไม่เสนอ"},
      {"a Test whose start folder has no __init__.py",
       Json::array({single("test", 1, tests("start_not_importable", {"tests/test_parse.py"}, 1))}),
       "Test ไม่ได้รัน test ใดเลย · unittest เริ่มค้น test ใน tests/ ไม่ได้ (Start directory is not importable) "
       "เพราะ "
       "tests/ ไม่มีไฟล์ __init__.py · เพิ่มไฟล์ว่าง tests/__init__.py แล้วกด Test อีกครั้ง · tests/test_parse.py "
       "เขียนสำหรับ pytest · " +
           std::string(kPytestWhat) + " · การแก้ code ไม่ทำให้ unittest เริ่มค้นได้ แก้ Error จึงไม่เสนอ"},
      {"a Test whose modules import pytest, beside a package kept under src",
       Json::array({single("test", 1, tests("written_for_pytest", {"tests/test_parse.py"}, 1, layout))}),
       "Test ไม่ผ่าน · tests/test_parse.py เขียนสำหรับ pytest และ import pytest ไม่ได้ (No module named 'pytest') "
       "· " +
           std::string(kPytestWhat) + " · การแก้ code ไม่ทำให้ test แบบ pytest รันได้ แก้ Error จึงไม่เสนอ"},
      {"a Build whose output only read like a Test's", Json::array({single("build", 1, none_found)}), ""},
      {"a Run whose program wanted arguments", Json::array({single("build", 0), single("run", 2, wanted)}),
       std::string(kArgumentsWantedLead) + "usage: wc FILE" + std::string(kArgumentsWantedAdvice)},
      {"a Build whose output only read like a usage line", Json::array({single("build", 1, wanted)}), ""},
      {"a failure in the sent files", Json::array({single("build", 1)}), ""},
      {"a failure in the sent files after one in an unsent source",
       Json::array({single("build", 1, latin1), single("build", 1)}), ""},
      {"a Build that passed since", Json::array({single("build", 1, latin1), single("build", 0)}), ""},
  };
  for (const auto& c : cases) {
    // The cases share the same two EXPECT lines, so without the trace a failure would not tell
    // which history caused it.
    SCOPED_TRACE(c.name);
    // The offer speaks of Build even in the Test and Run cases, so the right step in the expected
    // line can only have come from the history.
    const Json offered = offering("Build");
    // hold_repair_offer changes its argument in place; `offered` stays untouched as the measure
    // for both outcomes.
    Json decision = offered;
    hold_repair_offer(decision, c.history);
    if (c.line.empty()) {
      EXPECT_EQ(decision, offered);
      continue;
    }
    // Starting from the offer and changing just three members demands that all the others come
    // through as they were.
    Json held = offered;
    // The object is replaced as a whole: "label", "prefix" and "suffix" must be gone too, so
    // merely turning "available" to false would fail here.
    held["fix_error"] = {{"available", false}};
    held["repair_required"] = false;
    held["message"] = c.line;
    EXPECT_EQ(decision, held);
  }
}

// A decision that offers no repair (a Java project with jars, a service that offers none) keeps its
// own words.
TEST(RepairOffer, LeavesADecisionThatOffersNoRepairAsItIs) {
  // There is no "repair_required" here, so the comparison also shows that none is added to a
  // decision left alone.
  Json decision = {{"message", "Build ไม่ผ่าน · โปรเจกต์มีไฟล์ .jar"}, {"fix_error", {{"available", false}}}};
  const Json given = decision;
  // This history would yield a line if a repair were offered, so what keeps the message is the
  // check of "available" and not a lack of something to say.
  hold_repair_offer(decision, Json::array({single("build", 1, unsent({{"src/A.java", "not_utf8"}}))}));
  EXPECT_EQ(decision, given);
}

}  // namespace
}  // namespace kovra::app
