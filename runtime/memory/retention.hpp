// The retention list of a service apply plan: one `Retention` record per planned file saying how its
// change is remembered, each with the `Function` records of the changed functions. Decoded strictly
// from the plan's JSON (unknown keys refused, object or array form, exact integer widths); the program
// never writes them back as JSON. Whether the values are acceptable is retention_checks.hpp's.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace kovra::runtime::memory {

// Byte offsets into UTF-8 text, start included, end excluded.
struct FunctionRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const FunctionRange&) const = default;
};

struct Function {
  std::string identity;
  std::string action;
  std::string original;
  std::string original_hash;
  std::optional<FunctionRange> before_range;
  std::optional<FunctionRange> after_range;
  std::optional<std::string> after_hash;
};

struct Retention {
  std::uint32_t schema_version = 0;
  std::string path;
  std::string policy;
  std::string reason;
  std::optional<std::string> before_file_hash;
  std::string after_file_hash;
  std::vector<Function> functions;
  bool uncovered_changes = false;
  std::optional<core::Json> ai_summary;  // any JSON value but null
  std::optional<std::string> warning;
};

// The records of the plan's retention array, in order, or nothing when any item does not decode.
std::optional<std::vector<Retention>> decode_retention_plan(const core::Json& items);

// "[start,end]" without spaces, or "null" for no range.
std::string range_text(const std::optional<FunctionRange>& range);

}  // namespace kovra::runtime::memory
