// Plain HTTP probes of a running program's page, asked for by the service before it approves opening
// the page: one GET or HEAD request per probe, sent to the socket the run itself listens on (never
// to the host the address names), with short time-outs, reading only the status line. Blocking; the
// caller runs the probes on a pool thread and holds no lock meanwhile.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/process/ports.hpp"

namespace kovra::runtime::runs {

// One probe result; written {"method","status","url"} with status null when no valid status line came.
struct PreviewStatus {
  std::string method;
  std::optional<int> status;
  std::string url;
};

core::Json preview_status_to_json(const PreviewStatus& status);

// The request target of an http(s) address: its path ("/" when empty) and "?" with the query when
// there is one, the fragment left out. Nothing for another scheme or an address holding a space,
// a control character or a byte above ASCII, which could not go into a request line as it is.
std::optional<std::string> request_target_of(std::string_view url);

// The status of "HTTP/1.0 <n> ..." or "HTTP/1.1 <n> ..." (the first line of an answer), else nothing.
std::optional<int> status_of_line(std::string_view line);

// Skips (nothing) a probe whose "url" is not exactly preview_url or whose "method" is not exactly
// "GET" or "HEAD"; otherwise connects to `address` (100 ms), sends the request (100 ms), reads at
// most 128 bytes up to the first line feed (200 ms) and reports the status, null after any failure.
std::optional<PreviewStatus> probe_preview(const core::Json& probe, std::string_view preview_url,
                                           const platform::process::Endpoint& address);

// Runs the probes one after another, in order; the results of those not skipped. Anything but an
// array gives none.
std::vector<PreviewStatus> run_preview_probes(const core::Json& probes, std::string_view preview_url,
                                              const platform::process::Endpoint& address);

}  // namespace kovra::runtime::runs
