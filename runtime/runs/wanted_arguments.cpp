#include "runtime/runs/wanted_arguments.hpp"

#include <re2/re2.h>

#include <vector>

#include "core/utf8.hpp"
#include "runtime/runs/output_lines.hpp"
#include "runtime/text/pattern_options.hpp"

namespace kovra::runtime::runs {
namespace {

struct WantedArgumentsPatterns {
  // "usage: app.py [-h] FILE", "Usage: wc <file>", and a Rust panic whose message is one. A usage line
  // names the program or its arguments; "usage: 42%" of a program's own report is no such line.
  RE2 usage{R"re((?i)^\s*usage:\s*[a-z./_<\[]|panicked at '\s*usage:)re", pattern_options()};
  // argparse, clap, click and commander, each in its own words.
  RE2 parser{
      R"re(the following arguments are required:|the following required arguments were not provided|Missing argument '|missing required argument)re",
      pattern_options()};
  RE2 java_empty_index{
      R"re(java\.lang\.ArrayIndexOutOfBoundsException: Index [0-9]+ out of bounds for length 0\s*$)re",
      pattern_options()};
  // The exception's first frame: thrown by `main` itself, from its own (empty) array of arguments.
  RE2 java_main_frame{R"re(^\s*at [A-Za-z0-9_$.]+\.main\()re", pattern_options()};
  RE2 python_index{R"re(^IndexError: list index out of range\s*$)re", pattern_options()};
  // Python 3.11's marks under the failing expression ("~~~~~~~~^^^").
  RE2 python_marks{R"re(^\s*[~^]+\s*$)re", pattern_options()};
  RE2 python_frame{R"re(^\s*File ")re", pattern_options()};
};

const WantedArgumentsPatterns& wanted_arguments_patterns() {
  static const WantedArgumentsPatterns kPatterns;
  return kPatterns;
}

bool matches(std::string_view line, const RE2& pattern) {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), pattern);
}

bool blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// The last lines of `output` that hold anything, oldest first.
std::vector<std::string_view> tail_lines(std::string_view output) {
  std::vector<std::string_view> lines = output_lines(output);
  std::erase_if(lines, blank);
  if (lines.size() > kWantedArgumentsTail) lines.erase(lines.begin(), lines.end() - kWantedArgumentsTail);
  return lines;
}

std::string sign_of(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  const std::size_t last = line.find_last_not_of(" \t");
  const std::string text = core::utf8_decode_lossy(line.substr(first, last + 1 - first));
  return std::string(core::utf8_prefix(text, kWantedArgumentsSignBytes));
}

// The code line of the traceback frame just above line `at`, past Python's marks under it.
std::optional<std::string_view> python_code_line(const std::vector<std::string_view>& lines, std::size_t at) {
  const WantedArgumentsPatterns& p = wanted_arguments_patterns();
  for (std::size_t i = at; i-- > 0;) {
    if (matches(lines[i], p.python_marks)) continue;
    const bool code =
        (lines[i].starts_with(' ') || lines[i].starts_with('\t')) && !matches(lines[i], p.python_frame);
    return code ? std::optional<std::string_view>(lines[i]) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> wanted_arguments_sign(std::string_view output) {
  const WantedArgumentsPatterns& p = wanted_arguments_patterns();
  const std::vector<std::string_view> lines = tail_lines(output);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (matches(line, p.usage) || matches(line, p.parser)) return sign_of(line);
    if (matches(line, p.java_empty_index) && i + 1 < lines.size() && matches(lines[i + 1], p.java_main_frame))
      return sign_of(line);
    if (matches(line, p.python_index)) {
      const auto code = python_code_line(lines, i);
      if (code && code->find("argv[") != std::string_view::npos) return sign_of(*code);
    }
  }
  return std::nullopt;
}

}  // namespace kovra::runtime::runs
