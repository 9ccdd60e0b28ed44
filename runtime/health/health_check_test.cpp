/*
 * Pins the JSON text and the map building that readers of a health check depend on. Records are
 * filled by hand, without building or scanning a project, and compared as dumped text, so member
 * order and nulls count as well as values.
 */
#include "runtime/health/health_check.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime {
namespace {

using core::Json;

TEST(HealthCheckRecord, NotCheckedSerialisesWithEmptyMapsAndNulls) {
  const Json value = serialize_health_check(health_not_checked("ยังไม่มีผลตรวจข้อเสนอนี้"));
  EXPECT_EQ(value.dump(),
            R"({"build":null,"message":"ยังไม่มีผลตรวจข้อเสนอนี้","originalHashes":{},"sourceHashes":{},)"
            R"("status":"NOT_CHECKED","test":null,"testsPassed":null})");
}

TEST(HealthCheckRecord, StepsMapsAndLargeExitCodesSerialiseAsWritten) {
  HealthCheck check;
  check.status = "OBSERVED";
  // Given out of order on purpose: the dump below must list Cargo.toml first, because uppercase
  // letters sort before lowercase ones.
  check.source_hashes = {{"src/main.rs", "sha256:b"}, {"Cargo.toml", "sha256:a"}};
  check.original_hashes = {{"Cargo.toml", "sha256:a"}};
  // This exit code is above 2,147,483,647, so passing it through a signed 32-bit integer would
  // show up as a negative number.
  check.build = HealthStep{"build", "COMPLETED", 3'221'225'477u, 12, true, "[stdout]\nok\n[stderr]\n"};
  check.test = HealthStep{"test", "TIMEOUT", std::nullopt, 900'000, false, "[stdout]\n\n[stderr]\n"};
  check.tests_passed = 4;
  const Json value = serialize_health_check(check);
  EXPECT_EQ(value["sourceHashes"].dump(), R"({"Cargo.toml":"sha256:a","src/main.rs":"sha256:b"})");
  EXPECT_EQ(value["build"].dump(),
            R"({"action":"build","elapsedMs":12,"exitCode":3221225477,"output":"[stdout]\nok\n[stderr]\n",)"
            R"("outputComplete":true,"status":"COMPLETED"})");
  EXPECT_TRUE(value["test"]["exitCode"].is_null());
  EXPECT_EQ(value["testsPassed"], 4);
}

TEST(HealthCheckRecord, HashMapKeepsTheLaterEntryOfARepeatedPath) {
  CatalogSnapshot scan;
  // The path b.py appears twice with different hashes, and the last one, sha256:3, must win.
  scan.manifest = {{"b.py", "sha256:1"}, {"a.py", "sha256:2"}, {"b.py", "sha256:3"}};
  const SourceHashMap map = source_hash_map(scan);
  EXPECT_EQ(map, (SourceHashMap{{"a.py", "sha256:2"}, {"b.py", "sha256:3"}}));
}

}  // namespace
}  // namespace kovra::runtime
