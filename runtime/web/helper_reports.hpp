// What the capture helper tells the capture run on its standard error while it runs. Two kinds of
// lines travel there: audit lines, which the run re-logs once the helper has ended, and tunnel
// grants, one for each request the helper lets through its interception, numbered by that request.
// The run's gateway opens a tunnel only against a grant; each grant opens one tunnel at most and
// only while it is fresh, so what the browser does
// beside the intercepted requests (its own background traffic, a page's WebSocket, a WebRTC relay,
// a connection opened ahead of any request) finds no way out.
//
// A grant is written before the helper lets its request go on, so it is in the pipe before the
// browser can ask the gateway for the tunnel: the gateway takes in whatever the pipe holds before it
// decides, and needs no wait. A request that finds its connection open already (kept alive, or
// shared) leaves its grant unused, and the grant must not open a tunnel for something else later:
// once the request has gone out on a connection, or has ended, the helper writes a lapse line with
// its number, and a grant not used by then is dropped. A grant the helper never gets to lapse (its
// request still waits) lives no longer than the request may be in flight, 8 seconds.
//
// Which request a new tunnel carries cannot be seen from outside it: the browser hands a connection
// that has just opened to whichever of its waiting requests to that host comes first, it may open
// one that it then leaves idle, and a request may go out on an open connection a moment before its
// lapse line is read. So a tunnel uses up one grant of its host (the oldest unused one), which bounds
// the tunnels by the requests let through, and is recorded with every grant of its host still open
// at that moment, used or not: the requests it may carry, never one number it cannot know.
//
// The pipe is read to its end, so the helper never blocks on it and no grant is ever lost. Of the
// other lines, only the first 65,536 bytes of whole lines are kept; a line beyond them is dropped and
// the audit is marked as cut. Grant lines count against no limit but their own: the helper lets at
// most 128 requests through, so no more grants than that are taken.
//
// `HelperReports` is shared by the run's standard-error reader (`read_to_end`, blocking) and the
// gateway's connection threads (`take_grant`); one lock guards it.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/unique_fd.hpp"

namespace kovra::runtime::web {

inline constexpr std::size_t kMaxCaptureAudit = 65'536;
inline constexpr std::size_t kMaxTunnelGrants = 128;
inline constexpr std::chrono::milliseconds kTunnelGrantLifetime{8'000};
inline constexpr std::string_view kTunnelGrantStage = "WEB_GATEWAY_TARGET";

// One grant: the target a request was let through to, and the number of that request among the
// requests the helper counted (1 to 128), which names the grant in the gateway's line of the tunnel
// it opens.
struct TunnelGrant {
  std::string host;  // the host of the parsed request address (IPv6 in brackets)
  std::uint16_t port = 0;
  std::uint32_t number = 0;
};

// The member `key` of a JSON object when it numbers a request the helper let through: a whole number
// from 1 to 128.
std::optional<std::uint32_t> read_request_number(const core::Json& object, const char* key);

// The helper's line for one grant: {"grant","host","port","stage"} as compact JSON, without the
// line feed.
std::string tunnel_grant_line(const TunnelGrant& grant);

// The grant of a grant line; nothing for every other line.
std::optional<TunnelGrant> read_tunnel_grant(std::string_view line);

// The helper's line that lets the grant of request `number` lapse: {"lapse","stage"} as compact
// JSON, without the line feed.
std::string tunnel_lapse_line(std::uint32_t number);

// The number of a lapse line; nothing for every other line.
std::optional<std::uint32_t> read_tunnel_lapse(std::string_view line);

// The helper's standard error without its grants: whole lines, at most 65,536 bytes, and whether
// lines were dropped beyond them.
struct HelperAudit {
  std::string text;
  bool cut = false;
};

class HelperReports {
 public:
  explicit HelperReports(std::chrono::milliseconds grant_lifetime = kTunnelGrantLifetime)
      : grant_lifetime_(grant_lifetime) {}

  // Reading starts once the helper's standard error is handed over; until then nothing is granted.
  void attach(core::UniqueFd read_end);

  // Blocks until the pipe ends, then closes it. Returns the kept audit text.
  HelperAudit read_to_end();

  // For a tunnel to this host (as the URL parser gives it) and port: uses up the oldest fresh grant
  // of the target that is neither used nor lapsed, and returns the numbers of all its fresh grants
  // that have not lapsed, used or not, in the order written; empty when no grant is left to use.
  // Takes in, without waiting, whatever the helper has written so far.
  std::vector<std::uint32_t> take_grant(const std::string& host, std::uint16_t port);

 private:
  using Clock = std::chrono::steady_clock;
  void take_in_locked();
  void take_line_locked(std::string_view line, Clock::time_point now);

  const std::chrono::milliseconds grant_lifetime_;
  std::mutex mutex_;
  core::UniqueFd fd_;
  bool ended_ = false;
  std::string line_;       // the line being read, up to its line feed
  bool overlong_ = false;  // the line being read outgrew the kept text: the rest of it is dropped
  HelperAudit audit_;
  std::size_t grants_taken_ = 0;
  struct Written {
    Clock::time_point at;
    std::uint32_t number;
    bool used = false;  // a tunnel was opened against it
  };
  std::map<std::pair<std::string, std::uint16_t>, std::deque<Written>> grants_;  // oldest first
};

}  // namespace kovra::runtime::web
