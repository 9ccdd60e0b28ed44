// Lines the user types for a running program: written whole, with one line feed, to the program's
// standard input, or the input closed (end of input). Writing may block until the program reads, so
// it runs on a blocking thread and holds only the stdin slot's own lock, never the registry's; a
// second line waits until the first is written, so lines never interleave.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/kinds/command.hpp"

namespace kovra::runtime::runs {

inline constexpr std::string_view kStdinNotReady = "stdin ไม่พร้อม";
inline constexpr std::string_view kStdinNotOpen = "stdin ยังไม่เปิดหรือปิดแล้ว";
inline constexpr std::string_view kStdinClosedByProgram = "โปรแกรมปิด stdin แล้ว";

// A line (already checked by the command: no line break, at most 8192 bytes) is written followed by
// "\n"; nothing closes the input (also when it is already closed). A program that closed its input or
// ended makes the write fail without a SIGPIPE reaching the application; the pipe stays in the slot.
std::expected<void, std::string> write_program_input(process::StdinSlot& slot,
                                                     std::optional<std::string_view> line);

}  // namespace kovra::runtime::runs
