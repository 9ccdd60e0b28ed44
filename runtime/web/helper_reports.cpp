#include "runtime/web/helper_reports.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/json.hpp"

namespace kovra::runtime::web {

std::string tunnel_grant_line(std::string_view host, std::uint16_t port) {
  return core::canonical(core::Json{{"host", host}, {"port", port}, {"stage", kTunnelGrantStage}});
}

std::optional<std::pair<std::string, std::uint16_t>> read_tunnel_grant(std::string_view line) {
  auto parsed = core::parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto stage = parsed->find("stage");
  auto host = parsed->find("host");
  auto port = parsed->find("port");
  if (stage == parsed->end() || !stage->is_string() ||
      stage->get_ref<const std::string&>() != kTunnelGrantStage || host == parsed->end() ||
      !host->is_string() || host->get_ref<const std::string&>().empty() || port == parsed->end() ||
      !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 || port->get<std::uint64_t>() > 65'535)
    return std::nullopt;
  return std::pair{host->get<std::string>(), static_cast<std::uint16_t>(port->get<std::uint64_t>())};
}

void HelperReports::attach(core::UniqueFd read_end) {
  const std::lock_guard hold(mutex_);
  const int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags >= 0) ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);
  fd_ = std::move(read_end);
  ended_ = !fd_;
}

// Reads what the pipe holds now, up to the limit, and admits the grants among the whole lines.
void HelperReports::take_in_locked() {
  char buffer[16'384];
  while (!ended_ && fd_) {
    const std::size_t room = kMaxCaptureAudit - text_.size();
    const ssize_t n = ::read(fd_.get(), buffer, std::min(sizeof buffer, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      ended_ = true;
      break;
    }
    text_.append(buffer, static_cast<std::size_t>(n));
    if (text_.size() >= kMaxCaptureAudit) ended_ = true;
  }
  for (std::size_t end = text_.find('\n', scanned_); end != std::string::npos;
       end = text_.find('\n', scanned_)) {
    std::string_view line = std::string_view(text_).substr(scanned_, end - scanned_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto grant = read_tunnel_grant(line)) grants_.insert(std::move(*grant));
    scanned_ = end + 1;
  }
}

std::string HelperReports::read_to_end() {
  for (;;) {
    int fd = -1;
    {
      const std::lock_guard hold(mutex_);
      take_in_locked();
      if (ended_ || !fd_) {
        // Closed here, by the one reader that waits on it; a helper that writes on gets EPIPE, not a
        // full pipe that would hold it up.
        fd_.reset();
        ended_ = true;
        return text_;
      }
      fd = fd_.get();
    }
    // Only this reader closes the descriptor, so it stays valid while the lock is not held; the
    // timeout looks again when a grant check has taken in the pipe's end meanwhile.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
  }
}

bool HelperReports::granted(const std::string& host, std::uint16_t port) {
  const std::lock_guard hold(mutex_);
  take_in_locked();
  return grants_.contains({host, port});
}

}  // namespace kovra::runtime::web
