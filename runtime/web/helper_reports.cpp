#include "runtime/web/helper_reports.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "core/json.hpp"

namespace kovra::runtime::web {

std::string tunnel_grant_line(const TunnelGrant& grant) {
  return core::canonical(core::Json{
      {"grant", grant.number}, {"host", grant.host}, {"port", grant.port}, {"stage", kTunnelGrantStage}});
}

namespace {

// A line of the grants' stage, parsed; nothing for every other line.
std::optional<core::Json> grant_stage_line(std::string_view line) {
  auto parsed = core::parse_json(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto stage = parsed->find("stage");
  if (stage == parsed->end() || !stage->is_string() ||
      stage->get_ref<const std::string&>() != kTunnelGrantStage)
    return std::nullopt;
  return std::move(*parsed);
}

// The member `key` when it is a whole number from `low` to `high`.
std::optional<std::uint64_t> whole(const core::Json& object, const char* key, std::uint64_t low,
                                   std::uint64_t high) {
  auto value = object.find(key);
  if (value == object.end() || !value->is_number_unsigned() || value->get<std::uint64_t>() < low ||
      value->get<std::uint64_t>() > high)
    return std::nullopt;
  return value->get<std::uint64_t>();
}

}  // namespace

std::optional<std::uint32_t> read_request_number(const core::Json& object, const char* key) {
  auto number = whole(object, key, 1, kMaxTunnelGrants);
  if (!number) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::optional<TunnelGrant> read_tunnel_grant(std::string_view line) {
  auto parsed = grant_stage_line(line);
  if (!parsed) return std::nullopt;
  auto host = parsed->find("host");
  const auto port = whole(*parsed, "port", 1, 65'535);
  const auto number = read_request_number(*parsed, "grant");
  if (host == parsed->end() || !host->is_string() || host->get_ref<const std::string&>().empty() || !port ||
      !number)
    return std::nullopt;
  return TunnelGrant{host->get<std::string>(), static_cast<std::uint16_t>(*port), *number};
}

std::string tunnel_lapse_line(std::uint32_t number) {
  return core::canonical(core::Json{{"lapse", number}, {"stage", kTunnelGrantStage}});
}

std::optional<std::uint32_t> read_tunnel_lapse(std::string_view line) {
  auto parsed = grant_stage_line(line);
  if (!parsed) return std::nullopt;
  return read_request_number(*parsed, "lapse");
}

void HelperReports::attach(core::UniqueFd read_end) {
  const std::lock_guard hold(mutex_);
  const int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags >= 0) ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);
  fd_ = std::move(read_end);
  ended_ = !fd_;
}

// One whole line: a grant goes to the grants, any other line to the kept audit text while the text
// has room; once a line is dropped, every later one is too, so the kept text is always a beginning
// of the audit.
void HelperReports::take_line_locked(std::string_view line, Clock::time_point now) {
  std::string_view bare = line;
  if (bare.ends_with('\r')) bare.remove_suffix(1);
  if (auto grant = read_tunnel_grant(bare)) {
    if (grants_taken_ < kMaxTunnelGrants) {
      ++grants_taken_;
      grants_[{std::move(grant->host), grant->port}].push_back(Written{now, grant->number});
    }
    return;
  }
  if (auto lapsed = read_tunnel_lapse(bare)) {
    for (auto target = grants_.begin(); target != grants_.end();) {
      std::erase_if(target->second, [&](const Written& w) { return w.number == *lapsed; });
      target = target->second.empty() ? grants_.erase(target) : std::next(target);
    }
    return;
  }
  if (audit_.cut || audit_.text.size() + line.size() + 1 > kMaxCaptureAudit) {
    audit_.cut = true;
    return;
  }
  audit_.text.append(line);
  audit_.text.push_back('\n');
}

// Reads what the pipe holds now and takes in its whole lines; a last line without its line feed is
// taken in when the pipe ends.
void HelperReports::take_in_locked() {
  char buffer[16'384];
  const auto now = Clock::now();
  while (!ended_ && fd_) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      ended_ = true;
      if (!line_.empty() && !overlong_) take_line_locked(line_, now);
      line_.clear();
      break;
    }
    std::string_view rest(buffer, static_cast<std::size_t>(n));
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      if (!overlong_) {
        line_.append(rest.substr(0, end));
        // Longer than the kept text can ever hold, and far longer than a grant: dropped.
        if (line_.size() >= kMaxCaptureAudit) {
          overlong_ = true;
          audit_.cut = true;
          line_.clear();
        }
      }
      if (end == std::string_view::npos) break;
      if (!overlong_) take_line_locked(line_, now);
      line_.clear();
      overlong_ = false;
      rest.remove_prefix(end + 1);
    }
  }
}

HelperAudit HelperReports::read_to_end() {
  for (;;) {
    int fd = -1;
    {
      const std::lock_guard hold(mutex_);
      take_in_locked();
      if (ended_ || !fd_) {
        fd_.reset();
        ended_ = true;
        return audit_;
      }
      fd = fd_.get();
    }
    // Only this reader closes the descriptor, so it stays valid while the lock is not held; the
    // timeout looks again when a grant check has taken in the pipe's end meanwhile.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
  }
}

std::vector<std::uint32_t> HelperReports::take_grant(const std::string& host, std::uint16_t port) {
  const std::lock_guard hold(mutex_);
  take_in_locked();
  auto found = grants_.find({host, port});
  if (found == grants_.end()) return {};
  auto& written = found->second;
  const auto now = Clock::now();
  while (!written.empty() && now - written.front().at > grant_lifetime_) written.pop_front();
  auto unused = std::find_if(written.begin(), written.end(), [](const Written& w) { return !w.used; });
  std::vector<std::uint32_t> open;
  if (unused != written.end()) {
    unused->used = true;
    for (const Written& w : written) open.push_back(w.number);
  }
  if (written.empty()) grants_.erase(found);
  return open;
}

}  // namespace kovra::runtime::web
