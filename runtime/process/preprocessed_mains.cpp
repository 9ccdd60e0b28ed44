#include "runtime/process/preprocessed_mains.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/process/fd.hpp"
#include "platform/process/file_confinement.hpp"
#include "platform/process/tree.hpp"
#include "runtime/kinds/cpp_main_reading.hpp"
#include "runtime/kinds/tool_lookup.hpp"
#include "runtime/process/compiler_places.hpp"
#include "runtime/process/environment.hpp"
#include "runtime/process/inclusions.hpp"

namespace kovra::runtime {
namespace {

using platform::process::UniqueFd;
using Clock = std::chrono::steady_clock;

// The preprocessed text of a source holds its own declarations and what its macros expand to: a few
// times the source at most, unless a macro expands without end.
std::size_t output_cap(std::size_t input) { return std::min<std::size_t>(4 * input + (1u << 20), 64u << 20); }

// The compiler's own name, for the words of a refusal no one sees: a collection reads the raw text
// where the preprocessor does not run.
std::string name_of_program(const std::string& program) {
  return std::filesystem::path(program).filename().string();
}

// Reads the child's output until it ends, the cap is passed or the deadline comes.
std::expected<std::string, PreprocessFailure> read_until_end(int fd, std::size_t cap,
                                                             Clock::time_point deadline) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(PreprocessFailure::TimedOut);
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (polled < 0 && errno != EINTR) return std::unexpected(PreprocessFailure::Failed);
    if (polled <= 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::unexpected(PreprocessFailure::Failed);
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > cap) return std::unexpected(PreprocessFailure::TooMuchOutput);
  }
}

}  // namespace

std::optional<FoundTool> find_cpp_compiler(std::string_view captured_root) {
  auto compiler = find_tool(captured_root, "g++");
  if (!compiler) compiler = find_tool(captured_root, "clang++");
  if (!compiler) return std::nullopt;
  return std::move(*compiler);
}

CppPreprocessor make_cpp_preprocessor(FoundTool compiler, std::string_view root) {
  CppPreprocessor made{std::move(compiler.path), std::move(compiler.name), std::string(root),
                       Clock::now() + kPreprocessBudget, std::nullopt};
  // The compiler and the loader answer at once; one that does not leaves the preprocessor its time.
  if (platform::process::file_confinement_available()) {
    auto environment = process::build_child_environment(name_of_program(made.program));
    // Without the children's temporary folder nothing of the compiler runs (nor the preprocessor
    // later, which then has no place to read from, rather than all of them).
    made.places = environment ? compiler_places(made.program, made.name, *environment,
                                                std::min(made.give_up_at, Clock::now() + kPreprocessDeadline))
                              : std::vector<std::string>{};
  }
  return made;
}

std::optional<CppPreprocessor> find_cpp_preprocessor(std::string_view captured_root, std::string_view root) {
  auto compiler = find_cpp_compiler(captured_root);
  if (!compiler) return std::nullopt;
  return make_cpp_preprocessor(std::move(*compiler), root);
}

std::expected<std::string, PreprocessFailure> preprocess_cpp(std::string_view text,
                                                             const CppPreprocessor& compiler,
                                                             std::chrono::milliseconds deadline) {
  return run_cpp_preprocessor(without_inclusions(text), compiler, deadline);
}

std::expected<std::string, PreprocessFailure> run_cpp_preprocessor(std::string_view source,
                                                                   const CppPreprocessor& compiler,
                                                                   std::chrono::milliseconds deadline_after) {
  const Clock::time_point deadline = std::min(Clock::now() + deadline_after, compiler.give_up_at);
  const auto not_run = std::unexpected(PreprocessFailure::NotRun);
  if (Clock::now() >= deadline) return not_run;
  // The source's text is handed over as standard input from a file in memory: nothing to write while
  // the output is read.
  UniqueFd input(::memfd_create("kovra-cpp-source", MFD_CLOEXEC));
  if (!input) return not_run;
  for (std::size_t written = 0; written < source.size();) {
    const ssize_t put = ::write(input.get(), source.data() + written, source.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return not_run;
    written += static_cast<std::size_t>(put);
  }
  if (::lseek(input.get(), 0, SEEK_SET) != 0) return not_run;
  platform::process::Pipe output;
  if (platform::process::make_pipe(output) != 0) return not_run;
  UniqueFd null_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_output) return not_run;

  platform::process::SpawnRequest request;
  request.program = compiler.program;
  request.name = compiler.name;
  // The Build's standard; its predefined macros (__linux__, __cplusplus) as a build sees them; no
  // header folder of the system; the file queries answered "no such file" and _Pragma expanded to
  // nothing, even where a macro pastes their names together (which the text cannot show), so no
  // "GCC dependency" pragma can be built; no line markers; no warnings (a redefined built-in warns),
  // and no more than the first error (the source is then read as it is), on the discarded error
  // stream.
  request.arguments = {"-std=c++17",
                       "-E",
                       "-P",
                       "-nostdinc",
                       "-D__has_include(...)=0",
                       "-D__has_include_next(...)=0",
                       "-D__has_embed(...)=0",
                       "-D_Pragma(...)=",
                       "-w",
                       "-fmax-errors=1",
                       "-x",
                       "c++",
                       "-"};
  request.working_dir = compiler.working_folder;
  auto environment = process::build_child_environment(name_of_program(compiler.program));
  if (!environment) return not_run;
  request.environment = std::move(*environment);
  request.stdin_fd = input.get();
  request.stdout_fd = output.write.get();
  request.stderr_fd = null_output.get();
  request.address_space_limit = kPreprocessAddressSpace;
  request.readable_only = compiler.places;
  auto tree = platform::process::spawn_tree(request);
  // Only the child may hold the write end, so the read below ends once the compiler's processes are gone.
  output.write.reset();
  if (!tree) return not_run;
  auto text_out = read_until_end(output.read.get(), output_cap(source.size()), deadline);
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  const auto state = text_out
                         ? (*tree)->wait_child(std::chrono::duration_cast<std::chrono::milliseconds>(left))
                         : platform::process::ChildState{platform::process::ChildState::Running, 0};
  (*tree)->terminate();
  if (!text_out) return text_out;
  if (state.kind == platform::process::ChildState::Running)
    return std::unexpected(PreprocessFailure::TimedOut);
  if (state.kind != platform::process::ChildState::Exited || state.exit_code != 0)
    return std::unexpected(PreprocessFailure::Failed);
  return text_out;
}

std::size_t cpp_mains_as_compiled(std::string_view text, const std::optional<CppPreprocessor>& compiler) {
  if (compiler) {
    if (auto preprocessed = preprocess_cpp(text, *compiler)) return count_cpp_mains(*preprocessed);
  }
  return count_cpp_mains(text);
}

}  // namespace kovra::runtime
