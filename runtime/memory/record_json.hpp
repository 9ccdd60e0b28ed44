// The few readers every memory record check uses on JSON values (stored records and the service's
// results), and the one form of the store's failures: a plain message text.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kovra::runtime::memory {

inline std::unexpected<std::string> failure(std::string_view message) {
  return std::unexpected(std::string(message));
}

// The member `key` of an object, or nullptr (also when `object` is no object).
inline const core::Json* member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

// The member's value, or null when it is missing.
inline core::Json member_or_null(const core::Json& object, std::string_view key) {
  const core::Json* value = member(object, key);
  return value == nullptr ? core::Json(nullptr) : *value;
}

// A JSON text equal to `expected` byte for byte; nullptr and other types are not.
inline bool is_text(const core::Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

inline bool text_member_equals(const core::Json& object, std::string_view key, std::string_view expected) {
  return is_text(member(object, key), expected);
}

}  // namespace kovra::runtime::memory
