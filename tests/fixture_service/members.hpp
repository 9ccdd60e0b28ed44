// Reading the members of a record the application sent, whatever its shape: a member that is
// absent, or a record that is not an object, reads as null (or as an empty text).
#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace kovra::fixture {

inline nlohmann::json member_of(const nlohmann::json& value, const char* name) {
  return value.is_object() && value.contains(name) ? value[name] : nlohmann::json(nullptr);
}

inline std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace kovra::fixture
