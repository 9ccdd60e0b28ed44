// The lines of a C++ text through which its preprocessor would open another file, found as the
// preprocessor finds them, so that the text can be preprocessed without reading anything but itself.
//
// A directive is a line whose first token is "#" (or its digraph "%:"), read after line splicing (a
// backslash, optional blanks and a line break join two lines) and with every comment taken as a
// blank, a comment that spans lines included; string, character and raw-string literals are read as
// literals, so a "/*" or a line inside one is no comment and no directive. A NUL is a blank, and a
// UTF-8 byte order mark that starts the text is passed over, as both compilers read them. The
// directives that open a file are #include, #include_next, #import, #embed, clang's
// #__include_macros and "#pragma GCC dependency" (which opens the file it names to compare dates); a
// directive whose name is spelled with a universal character name counts too, since g++ reads
// "#\u0069nclude" as #include.
//
// A line that looks like such a directive inside what this reading takes for a block comment or a
// raw string is left out as well, up to the end of that comment or string: compilers part ways on
// malformed raw strings, and where one reads code there the other reads a literal, so the text a
// directive may hide in loses only characters of a comment or a literal.
//
// The operators that ask about files (__has_include, __has_include_next, __has_embed) and _Pragma,
// which a macro can build a "GCC dependency" pragma with, are not text to strip: the preprocessor
// is given definitions of its own for them (runtime/process/preprocessed_mains.cpp).
#pragma once
#include <string>
#include <string_view>

namespace kovra::runtime {

// `text` without the directives that open a file: each one, from its "#" to the end of its line (the
// lines a backslash or a comment joins to it included), is removed except for its line breaks, so
// that every other line keeps its number.
std::string without_inclusions(std::string_view text);

}  // namespace kovra::runtime
