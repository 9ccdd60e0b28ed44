/*
 * Runs one fixed list of overlapping units through a table of positions and counts, and compares
 * the names returned, order included.
 */
#include "runtime/python/python_units.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime {
namespace {

TEST(PythonUnitsAt, ClassesAndFunctionsHoldingThePositionInUnitOrder) {
  // The import and the statement share their spans with accepted units, and the lower-case kind
  // covers every position below 100, so only an exact match on the kind keeps them out.
  const std::vector<SourceUnit> units = {
      {"PY_CLASS", "Shop", 0, 100},           {"PY_IMPORT", "os", 0, 100},
      {"PY_FUNCTION", "Shop.pay", 10, 50},    {"PY_STATEMENT", "x", 10, 50},
      {"PY_FUNCTION", "Shop.refund", 50, 90}, {"py_function", "lower", 0, 100},
  };
  const struct {
    std::uint64_t position;
    std::size_t count;
    std::vector<std::string> identities;
  } cases[] = {
      {0, 5, {"Shop"}},
      {10, 5, {"Shop", "Shop.pay"}},
      {49, 5, {"Shop", "Shop.pay"}},
      {50, 5, {"Shop", "Shop.refund"}},  // the end of a span is outside it
      {50, 1, {"Shop"}},
      {50, 0, {}},
      {100, 5, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(python_units_at(units, c.position, c.count), c.identities) << c.position << " " << c.count;
  }
}

}  // namespace
}  // namespace kovra::runtime
