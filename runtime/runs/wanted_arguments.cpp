#include "runtime/runs/wanted_arguments.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "core/utf8.hpp"
#include "runtime/runs/output_lines.hpp"
#include "runtime/text/pattern_options.hpp"

namespace kovra::runtime::runs {
namespace {

// How many indented lines (a usage's options, its wrapped continuation) may follow the usage line.
constexpr std::size_t kUsageBlockLines = 12;

struct WantedArgumentsPatterns {
  // "usage: app.py [-h] FILE", "Usage: wc <file>"; what follows is read word by word below. A usage
  // that stands alone on its line ("Usage:", the forms then indented beneath) counts as well.
  RE2 usage{R"re((?i)^\s*usage:(.*)$)re", pattern_options()};
  // A Rust panic of the form earlier rustc prints, whose message is a usage line.
  RE2 usage_panic{R"re((?i)panicked at '\s*usage:)re", pattern_options()};
  // One word of a usage that stands for an argument: a placeholder (<file>, [-h], {a,b}, FILE,
  // NAME..., file...) or an option (-v, --out).
  RE2 usage_placeholder{R"re(^(?:[<\[{(].*|-{1,2}[A-Za-z].*|[A-Z][A-Z0-9_-]+(?:\.\.\.)?|.*\.\.\..*)$)re",
                        pattern_options()};
  // argparse, clap, click and commander, each in its own words.
  RE2 parser{
      R"re(the following arguments are required:|the following required arguments were not provided|Missing argument '|missing required argument)re",
      pattern_options()};
  // What a parser or a runtime prints after its complaint: how to get help, Rust's backtrace note.
  RE2 hint{
      R"re(^(?:For more information,? try .*--help|Try '.*--help' for|Run '.*--help' for|note: run with `RUST_BACKTRACE=))re",
      pattern_options()};
  RE2 python_index{R"re(^IndexError: list index out of range\s*$)re", pattern_options()};
  // Python 3.11's marks under the failing expression ("~~~~~~~~^^^").
  RE2 python_marks{R"re(^\s*[~^]+\s*$)re", pattern_options()};
  RE2 python_frame{R"re(^\s*File ")re", pattern_options()};
  // `argv[` of `sys.argv[1]` or `argv[1]`, not of another name that ends so.
  RE2 python_argv{R"re((?:^|[^A-Za-z0-9_])argv\s*\[)re", pattern_options()};
  RE2 java_empty_index{
      R"re(java\.lang\.ArrayIndexOutOfBoundsException: Index [0-9]+ out of bounds for length 0\s*$)re",
      pattern_options()};
  // A frame of a Java stack trace, and what follows the frames of a trace ("... 3 more").
  RE2 java_frame{R"re(^\s+at \S)re", pattern_options()};
  RE2 java_more{R"re(^\s*\.\.\. [0-9]+ more\s*$)re", pattern_options()};
  // The first frame: `main` of a class, in its source file at a line.
  RE2 java_main_frame{
      R"re(^\s*at (?:[A-Za-z0-9_$.]+/)?([A-Za-z0-9_$.]+)\.main\(([A-Za-z0-9_$]+\.java):([0-9]+)\)\s*$)re",
      pattern_options()};
  // The parameter of `main(String[] args)`, `main(String... args)` or `main(String args[])`.
  RE2 java_main_parameter{
      R"re(\bvoid\s+main\s*\(\s*(?:final\s+)?(?:java\.lang\.)?String\s*(?:\[\s*\]|\.\.\.)\s*([A-Za-z_$][A-Za-z0-9_$]*)|\bvoid\s+main\s*\(\s*(?:final\s+)?(?:java\.lang\.)?String\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*\[\s*\])re",
      pattern_options()};
};

const WantedArgumentsPatterns& wanted_arguments_patterns() {
  static const WantedArgumentsPatterns kPatterns;
  return kPatterns;
}

bool matches(std::string_view line, const RE2& pattern) {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), pattern);
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }
bool indented(std::string_view line) { return line.starts_with(' ') || line.starts_with('\t'); }

std::string sign_of(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  const std::size_t last = line.find_last_not_of(" \t");
  return std::string(core::utf8_prefix(line.substr(first, last + 1 - first), kWantedArgumentsSignBytes));
}

// A word that names a program or a file by its path: "app.py", "./wc", "bin/tool"; not "3.5".
bool path_word(std::string_view word) {
  const auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  return word.find_first_of("./") != std::string_view::npos && !word.empty() &&
         (letter(word.front()) || word.front() == '.' || word.front() == '/' || word.front() == '_') &&
         std::ranges::any_of(word, letter);
}

// Whether the words after "usage:" name a program or its arguments. A program's own report that
// happens to begin so ("Usage: cpu 42%", "usage: 3 of 8 slots") names neither.
bool names_a_usage(std::string_view words) {
  if (words.find('%') != std::string_view::npos) return false;
  bool named = false;
  std::size_t at = 0;
  while (at < words.size()) {
    const std::size_t start = words.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(words.find_first_of(" \t", start), words.size());
    const std::string_view word = words.substr(start, end - start);
    named = named || path_word(word) || matches(word, wanted_arguments_patterns().usage_placeholder);
    at = end;
  }
  return named;
}

// The usage line that opens the usage block ending at `lines.back()`: the last line itself, or the
// line above its indented options or forms.
std::optional<std::string> usage_sign(const std::vector<std::string_view>& lines) {
  const WantedArgumentsPatterns& p = wanted_arguments_patterns();
  std::size_t at = lines.size() - 1;
  while (at > 0 && lines.size() - at <= kUsageBlockLines && indented(lines[at]) &&
         !matches(lines[at], p.usage))
    --at;
  const bool block = at + 1 < lines.size();
  re2::StringPiece words;
  if (RE2::FullMatch(re2::StringPiece(lines[at].data(), lines[at].size()), p.usage, &words)) {
    const std::string_view rest(words.data(), words.size());
    // A usage that stands alone names its forms on the indented lines beneath it.
    if (names_a_usage(rest) || (blank(rest) && block)) return sign_of(lines[at]);
    return std::nullopt;
  }
  if (!block && matches(lines[at], p.usage_panic)) return sign_of(lines[at]);
  return std::nullopt;
}

// Python's IndexError as the traceback's last line, raised at a line that indexes `argv`: that line.
std::optional<std::string> python_argv_sign(const std::vector<std::string_view>& lines) {
  const WantedArgumentsPatterns& p = wanted_arguments_patterns();
  if (!matches(lines.back(), p.python_index)) return std::nullopt;
  for (std::size_t i = lines.size() - 1; i-- > 0;) {
    if (matches(lines[i], p.python_marks)) continue;
    // The code line of the innermost frame, just above the marks.
    if (!indented(lines[i]) || matches(lines[i], p.python_frame)) return std::nullopt;
    return matches(lines[i], p.python_argv) ? std::optional<std::string>(sign_of(lines[i])) : std::nullopt;
  }
  return std::nullopt;
}

// Line `number` (from 1) of `text`; empty past its end.
std::string_view line_of(std::string_view text, std::size_t number) {
  std::size_t start = 0;
  for (std::size_t n = 1; n < number; ++n) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  return text.substr(start, text.find('\n', start) - start);
}

// Whether the line indexes the array `name`: `args[0]`, not `this.args[0]` nor `myargs[0]`.
bool indexes(std::string_view line, std::string_view name) {
  for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
    if (at > 0) {
      const char before = line[at - 1];
      if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '$' || before == '.')
        continue;
    }
    const std::size_t after = line.find_first_not_of(" \t", at + name.size());
    if (after != std::string_view::npos && line[after] == '[') return true;
  }
  return false;
}

// Java's ArrayIndexOutOfBoundsException of an empty array, its trace ending the output and its first
// frame `main` at a line of the class's source that indexes main's own parameter: the exception line.
std::optional<std::string> java_arguments_sign(const std::vector<std::string_view>& lines,
                                               const JavaSourceReader& java_source) {
  const WantedArgumentsPatterns& p = wanted_arguments_patterns();
  if (!java_source) return std::nullopt;
  std::size_t at = lines.size();
  while (at > 0 && (matches(lines[at - 1], p.java_frame) || matches(lines[at - 1], p.java_more))) --at;
  // The exception line, and its first frame below it.
  if (at == 0 || at == lines.size() || !matches(lines[at - 1], p.java_empty_index)) return std::nullopt;
  std::string binary, file, number;
  if (!RE2::FullMatch(re2::StringPiece(lines[at].data(), lines[at].size()), p.java_main_frame, &binary, &file,
                      &number))
    return std::nullopt;
  std::size_t line = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), line).ec != std::errc())
    return std::nullopt;
  const std::optional<std::string> source = java_source(binary, file);
  if (!source) return std::nullopt;
  std::string spelled, old_style;
  if (!RE2::PartialMatch(*source, p.java_main_parameter, &spelled, &old_style)) return std::nullopt;
  const std::string& parameter = spelled.empty() ? old_style : spelled;
  if (!indexes(line_of(*source, line), parameter)) return std::nullopt;
  return sign_of(lines[at - 1]);
}

}  // namespace

std::optional<std::string> wanted_arguments_sign(std::string_view output,
                                                 const JavaSourceReader& java_source) {
  const WantedArgumentsPatterns& p = wanted_arguments_patterns();
  // The patterns read UTF-8 text; a byte that is not is read as U+FFFD, as the sign shows it.
  const std::string text = core::utf8_decode_lossy(output);
  std::vector<std::string_view> lines = output_lines(text);
  std::erase_if(lines, blank);
  // The hints a parser or a runtime adds after the complaint are not the complaint.
  while (!lines.empty() && matches(lines.back(), p.hint)) lines.pop_back();
  if (lines.empty()) return std::nullopt;
  if (matches(lines.back(), p.parser)) return sign_of(lines.back());
  if (auto usage = usage_sign(lines)) return usage;
  if (auto argv = python_argv_sign(lines)) return argv;
  return java_arguments_sign(lines, java_source);
}

}  // namespace kovra::runtime::runs
