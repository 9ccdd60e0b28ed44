// The tsconfig reader (JSON with comments) with any bytes: a value or one of its messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/node/jsonc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kovra::runtime::read_jsonc(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
