// For tests: a member of a JSON record read without ending the test program. nlohmann's operator[]
// on a member that a const record lacks is an assertion that aborts every test after it; read
// through member_at, a record without the member fails the comparison that reads it, and the
// assertion can show the record it got.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace kovra::test {

// The member at `pointer` ("/desktop_health/status") of `record`; null when the record has none or
// is not an object or array there.
inline nlohmann::json member_at(const nlohmann::json& record, const std::string& pointer) {
  const nlohmann::json::json_pointer at(pointer);
  return record.contains(at) ? record.at(at) : nlohmann::json();
}

}  // namespace kovra::test
