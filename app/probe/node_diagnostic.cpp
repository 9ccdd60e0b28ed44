/*
 * Runs the stream script in a Node child process and returns the JSON record it prints.
 * run_node_diagnostic spawns the child on two pipes, writes the whole input, closes that pipe,
 * reads the output up to a bound and then waits for the exit. The order matters, because the
 * script starts its request only at the end of its input. Errors before the child exists have the
 * outcome not sent; later ones are unknown, since the request may have gone out.
 */
#include "app/probe/node_diagnostic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/process/fd.hpp"
#include "platform/process/tree.hpp"
#include "runtime/kinds/tool_lookup.hpp"

extern char** environ;

namespace kovra::app {

namespace {

using core::ApiError;
using platform::process::ProcessTree;

ApiError node_error(const char* code, const char* message, const char* outcome) {
  return ApiError::create(code, message, outcome);
}
ApiError start_failed() { return node_error("NODE_START", "Node diagnostic start failed", core::kOutcomeNotSent); }
ApiError input_failed() { return node_error("NODE_INPUT", "Node diagnostic pipe failed", core::kOutcomeUnknown); }
ApiError exit_failed() { return node_error("NODE_EXIT", "Node diagnostic failed", core::kOutcomeUnknown); }

std::vector<std::string> inherited_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// Falls back to "/" when the folder cannot be read, for instance when its path does not fit the
// buffer.
std::string working_folder() {
  std::vector<char> buffer(4096);
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return "/";
  return buffer.data();
}

// Repeats interrupted writes; false when a write fails or takes no byte.
bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the end, never more than the bound; false on a read error.
bool read_bounded(int fd, std::string& out) {
  char buffer[16384];
  while (out.size() < kMaxNodeReportBytes) {
    // The last read shrinks to the room left, so the output stops at exactly 1,048,576 bytes,
    // which is 64 full buffers.
    const std::size_t want = std::min(sizeof buffer, kMaxNodeReportBytes - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The child's exit code once it has ended; none when its state cannot be read.
std::optional<int> wait_for_exit(ProcessTree& tree) {
  for (;;) {
    // One second is only the length of each wait; the loop sets no limit of its own on the child's
    // run.
    const platform::process::ChildState state = tree.wait_child(std::chrono::seconds(1));
    if (state.kind == platform::process::ChildState::Exited) return state.exit_code;
    if (state.kind != platform::process::ChildState::Running) return std::nullopt;
  }
}

}  // namespace

std::expected<core::Json, ApiError> run_node_diagnostic(core::SecretString input, const std::string& endpoint) {
  auto node = runtime::find_tool("", "node");
  platform::process::Pipe to_child;
  platform::process::Pipe from_child;
  core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!node || !null || platform::process::make_pipe(to_child) != 0 ||
      platform::process::make_pipe(from_child) != 0) {
    return std::unexpected(start_failed());  // the input is wiped as it goes out of scope
  }
  platform::process::SpawnRequest request;
  request.program = node->path;
  request.name = node->name;
  request.arguments = {"-e", node_stream_diagnostic(endpoint)};
  request.working_dir = working_folder();
  request.environment = inherited_environment();
  request.stdin_fd = to_child.read.get();
  request.stdout_fd = from_child.write.get();
  request.stderr_fd = null.get();
  auto spawned = platform::process::spawn_tree(request);
  // The parent must drop its copies of the child's ends: while it held the write end itself, the
  // read below would never see the end of the output.
  to_child.read.reset();
  from_child.write.reset();
  if (!spawned) return std::unexpected(start_failed());
  std::unique_ptr<ProcessTree> tree = std::move(*spawned);

  if (!write_fully(to_child.write.get(), input.expose())) {
    to_child.write.reset();
    tree->terminate();
    return std::unexpected(input_failed());
  }
  // The end of input is what makes the script parse it and send; left open, both processes would
  // wait for each other.
  to_child.write.reset();
  input.clear();  // wiped now: the child has all of it

  std::string output;
  const bool read = read_bounded(from_child.read.get(), output);
  // Closed before the wait, so that a child still writing past the bound gets a broken pipe
  // instead of blocking on a full one.
  from_child.read.reset();
  const std::optional<int> code = wait_for_exit(*tree);
  // An empty code also differs from 0 and counts as a failure. A script that reports status
  // "failed" still exits with 0, so its record is returned as a result.
  if (!read || code != 0) return std::unexpected(exit_failed());
  auto record = core::parse_json(output);
  if (!record) return std::unexpected(node_error("NODE_REPORT", "Invalid numeric diagnostic report", core::kOutcomeUnknown));
  return std::move(*record);
}

}  // namespace kovra::app
