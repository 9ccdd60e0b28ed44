// The mains of a C++ source as a Linux build of it links them. A source the grammar refuses is read for
// its mains without the grammar, and a plain reading of the text cannot know which branch of
// "#ifdef _WIN32 ... #else ... #endif" a build takes, whether UNIT_TEST is defined, or what a macro
// hides. The compiler's own preprocessor does: the g++ (else clang++) a Build uses runs with the
// Build's standard over the source's text, read from standard input, and the count reads its output
// (count_cpp_mains).
//
// Only the source's own text is read, so that what it counts depends on the text alone. Where the
// kernel can confine a program's file access (Landlock), the preprocessor's processes can open no
// file but those of the compiler itself (runtime/process/compiler_places.hpp), for reading and
// running only, whatever a directive names or however it is spelled: the text comes on standard
// input, any other open is refused (a directive that still names a file fails the preprocessing),
// and a FIFO is refused before it could block. The text is also made such that it needs no other
// file, and on a kernel without Landlock that is the only guard: the lines through which
// the preprocessor would open a file are left out (runtime/process/inclusions.hpp), the system's
// header folders are off (-nostdinc), and the operators that ask about files (__has_include and its
// kin, answered "no such file") and _Pragma are given definitions on the command line, which also
// hold where a macro builds their names.
//
// The preprocessor is a child program bounded in time, in output (a text whose macros expand
// without end is cut short) and in memory (one that would grow past the cap fails its allocation and
// ends); a collection of facts also shares one deadline over all its sources. When the compiler is
// missing, fails, or runs past a bound, the source's own text is read instead.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kinds/tool_lookup.hpp"

namespace kovra::runtime {

// The compiler a Build would use, where its preprocessor runs, and until when a collection of facts
// may wait for it.
struct CppPreprocessor {
  std::string program;         // canonical path
  std::string name;            // argv[0] when found through a link (FoundTool::name)
  std::string working_folder;  // the project root
  std::chrono::steady_clock::time_point give_up_at;
  // The only places its preprocessor may open files from, where the kernel can hold it to them;
  // nothing where it cannot.
  std::optional<std::vector<std::string>> places;
};

// Longest a single source's preprocessing may take.
inline constexpr std::chrono::seconds kPreprocessDeadline{5};
// Longest all of one collection's preprocessing may take together.
inline constexpr std::chrono::seconds kPreprocessBudget{15};
// The most address space the preprocessor may map: g++ reads the largest source that is read at all
// (8 MB) within 150 MB and clang++ within 300 MB, while a macro that multiplies its tokens reaches
// gigabytes within the deadline.
inline constexpr std::uint64_t kPreprocessAddressSpace = std::uint64_t{512} << 20;

// Why a source has no preprocessed text.
enum class PreprocessFailure {
  NotRun,         // the compiler could not be started, or the collection's time was spent
  Failed,         // it ended without success: an error in the text, or more memory than the cap
  TimedOut,       // it was still running at the deadline
  TooMuchOutput,  // its output passed the cap: a macro that expands without end
};

// The compiler `captured_root`'s Build would use: g++, else clang++; nothing when neither is
// installed. Enough to name the compiler a reading was made with.
std::optional<FoundTool> find_cpp_compiler(std::string_view captured_root);

// The preprocessor of that compiler for the project at `root`, with its places looked for where the
// kernel can confine it (which takes the compiler and the dynamic loader a few answers), and with
// the collection's deadline starting now.
CppPreprocessor make_cpp_preprocessor(FoundTool compiler, std::string_view root);

// Both in one: the preprocessor of the compiler a Build would use; nothing when there is none.
std::optional<CppPreprocessor> find_cpp_preprocessor(std::string_view captured_root, std::string_view root);

// The preprocessed text of `text`, within `deadline` (and the collection's) and the caps: that of
// run_cpp_preprocessor over the text without its inclusions.
std::expected<std::string, PreprocessFailure> preprocess_cpp(
    std::string_view text, const CppPreprocessor& compiler,
    std::chrono::milliseconds deadline = kPreprocessDeadline);

// The preprocessor's output for `source` exactly as given, in its confinement where the kernel has
// one, within the same deadlines and caps.
std::expected<std::string, PreprocessFailure> run_cpp_preprocessor(
    std::string_view source, const CppPreprocessor& compiler,
    std::chrono::milliseconds deadline = kPreprocessDeadline);

// The mains of `text` as a build links them: count_cpp_mains of its preprocessed text, or of the
// text itself when there is no compiler or it gave no output.
std::size_t cpp_mains_as_compiled(std::string_view text, const std::optional<CppPreprocessor>& compiler);

}  // namespace kovra::runtime
