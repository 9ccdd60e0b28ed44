// The origin rule with any text: an answer or an error, and an accepted origin is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/origin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto origin = kovra::api::validate_origin(text);
  if (!origin) return 0;
  auto again = kovra::api::validate_origin(*origin);
  if (!again || *again != *origin) std::abort();
  return 0;
}
