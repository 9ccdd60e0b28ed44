// The memory store's readers with any bytes: the Short Note file ("note.json") and the retention
// list of a service apply plan. A note that is read is written back to bytes that read as the same
// note.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/memory/note.hpp"
#include "runtime/memory/retention.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace memory = kovra::runtime::memory;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto note = memory::decode_note(text)) {
    auto again = memory::decode_note(memory::encode_note(*note));
    if (!again || !(*again == *note)) std::abort();
  }
  if (auto value = kovra::core::parse_json(text)) (void)memory::decode_retention_plan(*value);
  return 0;
}
