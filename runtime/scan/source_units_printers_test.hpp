// Readable test failure output for the unit records.
#pragma once
#include <ostream>

#include "runtime/scan/syntax_tree.hpp"

namespace kovra::runtime {

inline void PrintTo(const SourceUnit& unit, std::ostream* os) {
  *os << "{" << unit.kind << ", \"" << unit.name << "\", " << unit.start << ", " << unit.end << "}";
}

}  // namespace kovra::runtime
