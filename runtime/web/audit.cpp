#include "runtime/web/audit.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace kovra::runtime::web {

void write_stderr_audit_line(std::string_view line) {
  // Standard error is one stream for the whole process; its lock is the stream's, not state.
  static std::mutex stream_lock;
  std::string whole(line);
  whole.push_back('\n');
  const std::lock_guard hold(stream_lock);
  std::string_view rest = whole;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failed audit write
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void audit(const AuditSink& sink, const core::Json& object) { sink(core::canonical(object)); }

}  // namespace kovra::runtime::web
