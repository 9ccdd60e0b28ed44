#include "runtime/process/preprocessed_mains.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/process/fd.hpp"
#include "platform/process/tree.hpp"
#include "runtime/kinds/cpp_main_reading.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/process/environment.hpp"

namespace kovra::runtime {
namespace {

using platform::process::UniqueFd;
using Clock = std::chrono::steady_clock;

// The preprocessed text of a source holds its own declarations and what its macros expand to: a few
// times the source at most, unless a macro expands without end.
std::size_t output_cap(std::size_t input) { return std::min<std::size_t>(4 * input + (1u << 20), 64u << 20); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The end of the physical line that starts at `at` (the index of its '\n', or the text's size).
std::size_t line_end(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  return end == std::string_view::npos ? text.size() : end;
}

// Whether a physical line ends with a backslash that joins the next line to it.
bool joins_next(std::string_view text, std::size_t end) {
  std::size_t last = end;
  if (last > 0 && text[last - 1] == '\r') --last;
  return last > 0 && text[last - 1] == '\\' && end < text.size();
}

// Whether the logical line starting at `at` is a directive that reads another file.
bool reads_a_file(std::string_view text, std::size_t at, std::size_t end) {
  while (at < end && is_blank(text[at])) ++at;
  if (text.substr(at).starts_with("%:")) {
    at += 2;  // the digraph of "#"
  } else if (at < end && text[at] == '#') {
    ++at;
  } else {
    return false;
  }
  while (at < end && is_blank(text[at])) ++at;
  std::size_t word_end = at;
  while (word_end < end &&
         (std::isalnum(static_cast<unsigned char>(text[word_end])) || text[word_end] == '_'))
    ++word_end;
  const std::string_view word = text.substr(at, word_end - at);
  return word == "include" || word == "include_next" || word == "import" || word == "embed";
}

// Reads the child's output until it ends, the cap is passed or the deadline comes; the text only when
// it ended within both.
std::optional<std::string> read_until_end(int fd, std::size_t cap, Clock::time_point deadline) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (polled < 0 && errno != EINTR) return std::nullopt;
    if (polled <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > cap) return std::nullopt;
  }
}

}  // namespace

std::optional<CppPreprocessor> find_cpp_preprocessor(std::string_view captured_root, std::string_view root) {
  auto compiler = find_tool(captured_root, "g++");
  if (!compiler) compiler = find_tool(captured_root, "clang++");
  if (!compiler) return std::nullopt;
  return CppPreprocessor{std::move(compiler->path), std::move(compiler->name), std::string(root),
                         Clock::now() + kPreprocessBudget};
}

std::string without_inclusions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // One logical line: the physical lines a trailing backslash joins.
    std::size_t end = line_end(text, at);
    while (joins_next(text, end)) end = line_end(text, end + 1);
    const std::string_view line = text.substr(at, end - at);
    if (reads_a_file(text, at, end)) {
      out.append(static_cast<std::size_t>(std::count(line.begin(), line.end(), '\n')), '\n');
    } else {
      out += line;
    }
    if (end < text.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

std::optional<std::string> preprocess_cpp(std::string_view text, const CppPreprocessor& compiler) {
  const Clock::time_point deadline = std::min(Clock::now() + kPreprocessDeadline, compiler.give_up_at);
  if (Clock::now() >= deadline) return std::nullopt;
  // The source's text is handed over as standard input from a file in memory: nothing to write while
  // the output is read.
  UniqueFd input(::memfd_create("kovra-cpp-source", MFD_CLOEXEC));
  if (!input) return std::nullopt;
  const std::string source = without_inclusions(text);
  for (std::size_t written = 0; written < source.size();) {
    const ssize_t put = ::write(input.get(), source.data() + written, source.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return std::nullopt;
    written += static_cast<std::size_t>(put);
  }
  if (::lseek(input.get(), 0, SEEK_SET) != 0) return std::nullopt;
  platform::process::Pipe output;
  if (platform::process::make_pipe(output) != 0) return std::nullopt;
  UniqueFd null_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_output) return std::nullopt;

  platform::process::SpawnRequest request;
  request.program = compiler.program;
  request.name = compiler.name;
  // The Build's standard; its predefined macros (__linux__, __cplusplus) as a build sees them; no
  // header folder of the system; no line markers; no warnings, and no more than the first error (the
  // source is then read as it is), on the discarded error stream.
  request.arguments = {"-std=c++17", "-E", "-P", "-nostdinc", "-w", "-fmax-errors=1", "-x", "c++", "-"};
  request.working_dir = compiler.working_folder;
  request.environment = process::build_child_environment();
  request.stdin_fd = input.get();
  request.stdout_fd = output.write.get();
  request.stderr_fd = null_output.get();
  auto tree = platform::process::spawn_tree(request);
  // Only the child may hold the write end, so the read below ends once the compiler's processes are gone.
  output.write.reset();
  if (!tree) return std::nullopt;
  std::optional<std::string> text_out = read_until_end(output.read.get(), output_cap(text.size()), deadline);
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  const auto state = text_out
                         ? (*tree)->wait_child(std::chrono::duration_cast<std::chrono::milliseconds>(left))
                         : platform::process::ChildState{platform::process::ChildState::Running, 0};
  (*tree)->terminate();
  if (!text_out || state.kind != platform::process::ChildState::Exited || state.exit_code != 0)
    return std::nullopt;
  return text_out;
}

std::size_t cpp_mains_as_compiled(std::string_view text, const std::optional<CppPreprocessor>& compiler) {
  if (compiler) {
    if (auto preprocessed = preprocess_cpp(text, *compiler)) return count_cpp_mains(*preprocessed);
  }
  return count_cpp_mains(text);
}

}  // namespace kovra::runtime
