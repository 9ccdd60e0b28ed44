// Whether a failed Run shows that the program wanted command-line arguments. Run starts the program
// without arguments, and a repair changes the project's files, not how Run starts it: a program that
// stops for want of its arguments fails again after any repair, so such a failure is told as what it
// is and never offered for repair. Only the program's last word is read, the complaint it ended with
// at the end of its output (past the hints a parser adds after it, such as "Try '--help'"): a usage
// line ("usage: app.py FILE", "Usage: wc <file>", also as a Rust panic's message), possibly followed
// by its indented option lines; an argument parser's own complaint (argparse, clap, click,
// commander); Python's IndexError at a line that indexes `argv`; and Java's
// ArrayIndexOutOfBoundsException of an empty array thrown straight from `main` at a line that
// indexes main's own parameter (its argument array). A usage-shaped line before a different error,
// and an index out of bounds of any other array, are no sign: such a failure is the code's own.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::runtime::runs {

// Most bytes of the line that is handed back; a longer one is cut at a character boundary.
inline constexpr std::size_t kWantedArgumentsSignBytes = 160;

// The text of the project's Java source of the class `binary_name` ("app.Main"), whose stack frame
// names the file `file_name` ("Main.java"); nothing when the project holds no such readable source.
using JavaSourceReader =
    std::function<std::optional<std::string>(std::string_view binary_name, std::string_view file_name)>;

// The line of `output` (trimmed) that shows the program wanted arguments, or nothing. Without
// `java_source`, no Java exception is read as a sign (its source cannot be looked at).
std::optional<std::string> wanted_arguments_sign(std::string_view output,
                                                 const JavaSourceReader& java_source = {});

}  // namespace kovra::runtime::runs
