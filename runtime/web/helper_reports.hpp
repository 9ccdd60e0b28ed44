// What the capture helper tells the capture run on its standard error while it runs. Two kinds of
// lines travel there: audit lines, which the run re-logs once the helper has ended, and tunnel
// grants, one per host and port the helper has let a request through its interception for. The
// run's gateway opens a tunnel only to a granted target, so what the browser does beside the
// intercepted requests (its own background traffic, a page's WebSocket, a WebRTC relay) finds no
// way out.
//
// A grant is written before the helper lets its request go on, so it is in the pipe before the
// browser can ask the gateway for the tunnel: the gateway takes in whatever the pipe holds before it
// decides, and needs no wait. At most 65,536 bytes are ever read; once they are, the pipe is closed
// and later grants are never seen (their tunnels are refused).
//
// `HelperReports` is shared by the run's standard-error reader (`read_to_end`, blocking) and the
// gateway's connection threads (`granted`); one lock guards it.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/unique_fd.hpp"

namespace kovra::runtime::web {

inline constexpr std::size_t kMaxCaptureAudit = 65'536;
inline constexpr std::string_view kTunnelGrantStage = "WEB_GATEWAY_TARGET";

// The helper's line for one granted target: {"host","port","stage"} as compact JSON, without the
// line feed. `host` is the host of the parsed request address (IPv6 in brackets).
std::string tunnel_grant_line(std::string_view host, std::uint16_t port);

// The target of a grant line; nothing for every other line.
std::optional<std::pair<std::string, std::uint16_t>> read_tunnel_grant(std::string_view line);

class HelperReports {
 public:
  // Reading starts once the helper's standard error is handed over; until then nothing is granted.
  void attach(core::UniqueFd read_end);

  // Blocks until the pipe ends or the byte limit is reached, then closes it. Returns what was read.
  std::string read_to_end();

  // True when the helper has granted this host and port (the host as the URL parser gives it).
  // Takes in, without waiting, whatever the helper has written so far.
  bool granted(const std::string& host, std::uint16_t port);

 private:
  void take_in_locked();

  std::mutex mutex_;
  core::UniqueFd fd_;
  bool ended_ = false;
  std::string text_;
  std::size_t scanned_ = 0;  // bytes of text_ already looked at for grants (whole lines only)
  std::set<std::pair<std::string, std::uint16_t>> grants_;
};

}  // namespace kovra::runtime::web
