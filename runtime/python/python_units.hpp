// The Python units at a position of a source file: what the Python repair names when a failure points
// into a file (the classes and functions around the reported place).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/scan/syntax_tree.hpp"

namespace kovra::runtime {

// The identities (names) of the units of kind exactly "PY_CLASS" or "PY_FUNCTION" whose span holds
// `position` (start included, end excluded), in unit order, at most `count` of them.
std::vector<std::string> python_units_at(std::span<const SourceUnit> units, std::uint64_t position,
                                         std::size_t count);

}  // namespace kovra::runtime
