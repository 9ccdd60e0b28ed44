// The strict JSON reader with any bytes: it answers a value or an error, never throws or crashes,
// and a value it accepts is written and read back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool refuse_bom : {false, true}) {
    kovra::core::ParseOptions options;
    options.refuse_bom = refuse_bom;
    auto value = kovra::core::parse_json(text, options);
    auto ordered = kovra::core::parse_ordered_json(text, options);
    if (value.has_value() != ordered.has_value()) std::abort();
    if (!value) continue;
    auto again = kovra::core::parse_json(kovra::core::canonical(*value));
    if (!again || !kovra::core::equal(*again, *value)) std::abort();
  }
  return 0;
}
