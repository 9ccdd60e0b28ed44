// The requirements-file reader with any bytes: records or one message, and every accepted record's
// name normalizes without surprises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/kinds/requirements.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto records =
      kovra::runtime::parse_requirements(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!records) return 0;
  for (const auto& record : *records) {
    if (record.name.empty() || kovra::runtime::normalize_requirement_name(record.name).empty()) std::abort();
  }
  (void)kovra::runtime::requirements_to_json(*records);
  return 0;
}
