// Byte counts as a user reads them in a message: the decimal number with its thousands grouped by
// commas and the unit, "1,500,000 bytes", the form the page's own size texts use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kovra::core {

inline std::string byte_count_text(std::uint64_t bytes) {
  const std::string digits = std::to_string(bytes);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out + " bytes";
}

}  // namespace kovra::core
