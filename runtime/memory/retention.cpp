/*
 * Turns a JSON array of retention records into typed records, and formats a function's range as
 * text. Decoding works from the outside in: the plan decodes each record, and a record decodes its
 * functions. Both levels first line up their values by field position and then pass each to a
 * small reader for its type. Missing and null are treated alike, and one bad value anywhere
 * refuses the whole plan.
 */
#include "runtime/memory/retention.hpp"

#include <array>
#include <limits>
#include <string_view>

namespace kovra::runtime::memory {

using core::Json;

namespace {

// decode_retention picks values by position in this list, such as f[6] for functions, and the
// array form uses the same order. kFunctionFields and decode_function are tied in the same way.
constexpr std::array<std::string_view, 10> kRetentionFields = {
    "schema_version",    "path",       "policy", "reason", "before_file_hash", "after_file_hash", "functions",
    "uncovered_changes", "ai_summary", "warning"};
constexpr std::array<std::string_view, 7> kFunctionFields = {
    "identity", "action", "original", "original_hash", "before_range", "after_range", "after_hash"};

// The values of an object or array form in field order (nullptr: absent or null). An unknown key or a
// wrong element count fails.
template <std::size_t N>
std::optional<std::array<const Json*, N>> retention_field_values(const Json& value,
                                                       const std::array<std::string_view, N>& fields) {
  std::array<const Json*, N> out{};
  if (value.is_array()) {
    if (value.size() != N) return std::nullopt;
    // Folding null into nullptr here lets the readers below test for absence with a single check.
    for (std::size_t i = 0; i < N; ++i) out[i] = value[i].is_null() ? nullptr : &value[i];
    return out;
  }
  if (!value.is_object()) return std::nullopt;
  // Walks the members present rather than the expected names, which is how an unknown key is
  // noticed. A key "path" stops the search at i = 1 and fills out[1]; fields that do not occur
  // stay nullptr.
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::size_t i = 0;
    while (i < N && fields[i] != it.key()) ++i;
    if (i == N) return std::nullopt;
    out[i] = it->is_null() ? nullptr : &*it;
  }
  return out;
}

// A whole number written without fraction or exponent, not negative.
std::optional<std::uint64_t> whole(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A Json built from a signed C++ integer is stored as signed even when it is positive, so 5 may
  // arrive in either kind. Floating-point values such as 3.0 match neither test.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

bool text(const Json* value, std::string& out) {
  if (value == nullptr || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool optional_text_field(const Json* value, std::optional<std::string>& out) {
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Absent is fine and leaves `out` alone, but a range that is present must be complete: [3,9] gives
// start 3 and end 9, while [3] and [3,null] fail.
bool optional_range(const Json* value, std::optional<FunctionRange>& out) {
  if (value == nullptr) return true;
  if (!value->is_array() || value->size() != 2) return false;
  auto start = whole(&(*value)[0]);
  auto end = whole(&(*value)[1]);
  if (!start || !end) return false;
  out = FunctionRange{*start, *end};
  return true;
}

std::optional<Function> decode_function(const Json& item) {
  auto fields = retention_field_values(item, kFunctionFields);
  if (!fields) return std::nullopt;
  const auto& f = *fields;
  Function function;
  if (!text(f[0], function.identity) || !text(f[1], function.action) || !text(f[2], function.original) ||
      !text(f[3], function.original_hash) || !optional_range(f[4], function.before_range) ||
      !optional_range(f[5], function.after_range) || !optional_text_field(f[6], function.after_hash)) {
    return std::nullopt;
  }
  return function;
}

std::optional<Retention> decode_retention(const Json& item) {
  auto fields = retention_field_values(item, kRetentionFields);
  if (!fields) return std::nullopt;
  const auto& f = *fields;
  Retention record;
  auto schema_version = whole(f[0]);
  // The limit is checked at 64 bits, before the cast below could cut the value down.
  if (!schema_version || *schema_version > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  record.schema_version = static_cast<std::uint32_t>(*schema_version);
  if (!text(f[1], record.path) || !text(f[2], record.policy) || !text(f[3], record.reason) ||
      !optional_text_field(f[4], record.before_file_hash) || !text(f[5], record.after_file_hash) ||
      !optional_text_field(f[9], record.warning)) {
    return std::nullopt;
  }
  // An empty list is accepted, but a missing or null one is not.
  if (f[6] == nullptr || !f[6]->is_array()) return std::nullopt;
  for (const Json& function : *f[6]) {
    auto decoded = decode_function(function);
    if (!decoded) return std::nullopt;
    record.functions.push_back(std::move(*decoded));
  }
  if (f[7] == nullptr || !f[7]->is_boolean()) return std::nullopt;
  record.uncovered_changes = f[7]->get<bool>();
  // Taken over as it stands, whatever its JSON type; no reader checks it.
  if (f[8] != nullptr) record.ai_summary = *f[8];
  return record;
}

}  // namespace

// An empty array gives an empty vector, which callers must tell apart from the nullopt of a
// refused plan.
std::optional<std::vector<Retention>> decode_retention_plan(const Json& items) {
  if (!items.is_array()) return std::nullopt;
  std::vector<Retention> records;
  for (const Json& item : items) {
    auto record = decode_retention(item);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

// Gives the compact JSON form that optional_range reads: start 3 and end 9 become "[3,9]", and no
// range becomes "null".
std::string range_text(const std::optional<FunctionRange>& range) {
  if (!range) return "null";
  return "[" + std::to_string(range->start) + "," + std::to_string(range->end) + "]";
}

}  // namespace kovra::runtime::memory
