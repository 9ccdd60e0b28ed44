// Whether a failed Run shows that the program wanted command-line arguments. Run starts the program
// without arguments, and a repair changes the project's files, not how Run starts it: a program that
// stops for want of its arguments fails again after any repair, so such a failure is told as what it
// is and never offered for repair. Read conservatively from the end of the Run's output, where a
// program that stops at its start leaves what it said last: a usage line ("usage: app.py FILE", also
// inside a Rust panic), the argument parsers' own complaints (argparse, clap, click, commander), Java's
// ArrayIndexOutOfBoundsException of an empty array thrown straight from `main`, and Python's
// IndexError at a line that indexes `argv`. Anything else is no sign.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::runtime::runs {

// How many of the output's last lines that hold anything are read.
inline constexpr std::size_t kWantedArgumentsTail = 8;
// Most bytes of the line that is handed back; a longer one is cut at a character boundary.
inline constexpr std::size_t kWantedArgumentsSignBytes = 160;

// The line of `output` (trimmed) that shows the program wanted arguments, or nothing.
std::optional<std::string> wanted_arguments_sign(std::string_view output);

}  // namespace kovra::runtime::runs
