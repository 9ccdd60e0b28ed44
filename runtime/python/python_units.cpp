/*
 * Filters a file's units down to the Python classes and functions around one position, in a single
 * pass that keeps the input order.
 */
#include "runtime/python/python_units.hpp"

namespace kovra::runtime {

std::vector<std::string> python_units_at(std::span<const SourceUnit> units, std::uint64_t position,
                                         std::size_t count) {
  std::vector<std::string> identities;
  for (const SourceUnit& unit : units) {
    // Tested before the push, so a count of zero returns nothing.
    if (identities.size() >= count) break;
    const bool python = unit.kind == "PY_CLASS" || unit.kind == "PY_FUNCTION";
    if (python && unit.start <= position && position < unit.end) identities.push_back(unit.name);
  }
  return identities;
}

}  // namespace kovra::runtime
