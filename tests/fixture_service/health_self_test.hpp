// What the health self-test of "--health-smoke" expects of the service. The fixture project is an
// empty folder; each turn's raw_intent names a scenario, and every proposal creates a small Cargo
// package ("Cargo.toml" and "src/lib.rs") that the desktop builds and tests with the real cargo in its
// temporary copy. The service plays an honest workflow: it orders a consented check, judges the
// evidence it is sent (a failed build or test is "FAILED", a run without a passed test "NO_TESTS",
// else "PASSED" with the count of passed tests), orders the one repair after a failure and publishes
// a repaired proposal only when its retest passed.
//
// Scenarios: "compile-repair-pass" (does not compile; the repair passes), "test-repair-fail" (its
// test fails, and the repair's too), "repair-provider-fail" (the repair stream ends with the
// provider's error), "repair-scope-change" (the repair adds a third file), "repair-partial" (the
// repair leaves out "Cargo.toml"), "repair-no-tests" (the repair drops the test), "no-tests" (a
// package without tests), "pass" (a passing package) and "test-existing" (a project-wide test of
// what the project holds, without a proposal). A fault breaks the service on purpose, so a test can
// prove that the self-test fails the check that covers it.
#pragma once
#include <optional>
#include <string_view>

#include "tests/fixture_service/fixture_service.hpp"

namespace kovra::fixture {

enum class HealthSelfTestFault {
  kNone,
  kZeroTestsPass,  // the first check's verdict counts a run without a passed test as "PASSED"
};

// "zero-tests-pass"; nullopt for any other name.
std::optional<HealthSelfTestFault> health_self_test_fault(std::string_view name);

void serve_health_self_test(FixtureService& service, HealthSelfTestFault fault = HealthSelfTestFault::kNone);

}  // namespace kovra::fixture
