// The mains of a C++ source read without a grammar. The grammar that cuts sources into units refuses
// some valid C++ (a conditional directive between a call's arguments, a string continued with a
// backslash at the end of a line), and a source it refuses has no units, so its main would go unseen
// and be linked beside another. This reading finds what a build needs to know, whether the file
// defines `main`, from the tokens alone.
#pragma once
#include <cstddef>
#include <string_view>

namespace kovra::runtime {

// The number of definitions of `main` at the top level of a C++ text: the word "main" after "int",
// "signed" or "auto" (or in parentheses of its own, "int (main)()") outside every brace, bracket and
// parenthesis but the braces of a linkage block (extern "C" { ... }), whose parameter list is followed
// by a body ("{", possibly after a trailing return type, "noexcept" or "try") and not by ";".
// Comments, string and character literals (raw ones too) and preprocessor lines are passed over; of a
// conditional block (#if, #ifdef, #ifndef) only the first branch is read, the one after it when the
// first is "#if 0" or "#if false", so a main written once per platform counts once. One pass over the
// text, whatever it holds. The preprocessed text of a source (runtime/process/preprocessed_mains.hpp)
// is read the same way, with its conditions decided as a build decides them.
std::size_t count_cpp_mains(std::string_view text);

}  // namespace kovra::runtime
