// The mains of a C++ source as a Linux build of it links them. A source the grammar refuses is read for
// its mains without the grammar, and a plain reading of the text cannot know which branch of
// "#ifdef _WIN32 ... #else ... #endif" a build takes, whether UNIT_TEST is defined, or what a macro
// hides. The compiler's own preprocessor does: the g++ (else clang++) a Build uses runs with the
// Build's standard over the source's text, read from standard input, with every #include (and
// #include_next, #import, #embed) line left out and the system's header folders off (-nostdinc), so
// nothing outside the file is read. Its output is then read for mains (count_cpp_mains).
//
// The preprocessor is a child program with a time bound and an output cap (a text whose macros
// expand without end is cut short); a collection of facts also shares one deadline over all its
// sources. When the compiler is missing, fails, or runs past either bound, the source's own text is
// read instead.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::runtime {

// The compiler a Build would use, where its preprocessor runs, and until when a collection of facts
// may wait for it.
struct CppPreprocessor {
  std::string program;         // canonical path
  std::string name;            // argv[0] when found through a link (FoundTool::name)
  std::string working_folder;  // the project root
  std::chrono::steady_clock::time_point give_up_at;
};

// Longest a single source's preprocessing may take.
inline constexpr std::chrono::seconds kPreprocessDeadline{5};
// Longest all of one collection's preprocessing may take together.
inline constexpr std::chrono::seconds kPreprocessBudget{15};

// The compiler `captured_root`'s Build would use (g++, else clang++) for the project at `root`, with
// the collection's deadline starting now; nothing when neither is installed.
std::optional<CppPreprocessor> find_cpp_preprocessor(std::string_view captured_root, std::string_view root);

// `text` with each #include, #include_next, #import and #embed line (and the lines a backslash joins
// to it) replaced by an empty line, so that line numbers stay.
std::string without_inclusions(std::string_view text);

// The preprocessed text of `text`, or nothing when the compiler failed, timed out or wrote more than
// the cap.
std::optional<std::string> preprocess_cpp(std::string_view text, const CppPreprocessor& compiler);

// The mains of `text` as a build links them: count_cpp_mains of its preprocessed text, or of the
// text itself when there is no compiler or it gave no output.
std::size_t cpp_mains_as_compiled(std::string_view text, const std::optional<CppPreprocessor>& compiler);

}  // namespace kovra::runtime
