// The loopback CONNECT gateway of a web capture: the capture browser's only proxy. It answers one
// request only, a CONNECT to a public https host on port 443 that the capture has granted: the
// target passes the URL rule, the capture helper has just let a request to this host and port
// through its interception and that request's grant is still unused (each grant opens one tunnel;
// anything else the browser opens, its own background traffic, a page's WebSocket or a connection
// opened ahead of any request, is refused before its name is looked up), every address its name
// resolves to passes the address rule (one private address refuses the whole target), the gateway
// connects to exactly those addresses (the name is never resolved again), answers "HTTP/1.1 200
// Connection Established" and relays bytes blindly both ways, so the encrypted exchange stays
// between the browser and the site. Each tunnel it opens is recorded with what the gateway knows of
// it: {"action":"Fetch","host":H,"open_grants":[N...],"port":P,"reason":"TUNNEL_OPENED",
// "stage":"WEB_GATEWAY_AUDIT"}, the grants of that host and port still open when it opened being the
// requests it may carry (the helper's verdict line of each request names its grant). Which one of
// them opened it cannot be seen from outside the encrypted exchange, so the line names none. A
// tunnel may carry more than one request (the browser keeps connections open and sends later
// requests over them); that every one of those requests passed the interception is the capture
// helper's to ensure.
//
// Limits for the gateway's whole life: 32 connections, 33,554,432 relayed bytes (both directions,
// all connections, counted when read), 45 seconds per connection. A refusal is never answered: the
// connection is closed and an audit line (stage "WEB_GATEWAY_AUDIT", action "Deny") goes to the
// audit sink. Nothing is retried and nothing is handed back to the capture.
//
// `run_web_gateway` blocks its thread (a pool task of the capture run) until the stop token fires
// or accepting fails, then ends every connection (their sockets closed, no audit line) and returns.
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/unique_fd.hpp"
#include "runtime/web/address_policy.hpp"
#include "runtime/web/audit.hpp"

namespace kovra::runtime::web {

inline constexpr std::uint32_t kGatewayConnectionLimit = 32;
inline constexpr std::uint64_t kGatewayByteBudget = 33'554'432;
inline constexpr std::chrono::seconds kGatewayConnectionDeadline{45};
inline constexpr std::size_t kGatewayHeadLimit = 8'192;
inline constexpr std::size_t kGatewayRelayChunk = 16'384;
inline constexpr std::string_view kGatewaySuccessAnswer = "HTTP/1.1 200 Connection Established\r\n\r\n";

// An I/O failure as the audit line names it: the kind's name ("ConnectionRefused", "InvalidData",
// ...) and the operating system's error code when the failure came from the system.
struct GatewayIoError {
  std::string kind;
  std::optional<int> os_code;
};

// The kind name the platform's usual classification gives an errno value ("Uncategorized" when none).
std::string_view io_error_kind(int error);

// Host name (or IP text) and port to socket addresses, in the resolver's order.
using GatewayResolver = std::function<std::expected<std::vector<sockaddr_storage>, GatewayIoError>(
    const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo, TCP); an IP text resolves to itself.
std::expected<std::vector<sockaddr_storage>, GatewayIoError> resolve_with_system(const std::string& host,
                                                                                 std::uint16_t port);

// Uses up one of the capture's grants for a tunnel to this host (as the URL parser gives it, IPv6 in
// brackets) and port, and returns the numbers of the grants of that target open at that moment, the
// one used up among them; empty when there is none to use.
using TunnelGrants = std::function<std::vector<std::uint32_t>(const std::string& host, std::uint16_t port)>;

struct GatewayOptions {
  WebAddressPolicy policy = WebAddressPolicy::public_only();
  TunnelGrants take_grant;  // empty: nothing is granted
  GatewayResolver resolve = &resolve_with_system;
  AuditSink audit = stderr_audit_sink();
  std::chrono::milliseconds connection_deadline = kGatewayConnectionDeadline;
};

// A listener on 127.0.0.1 at a port the system chooses, and that port; errno on failure.
std::expected<std::pair<core::UniqueFd, std::uint16_t>, int> bind_gateway_listener();

// The gateway's task: serves the listener until `stop` fires or accepting fails, then ends every
// connection and closes the listener.
void run_web_gateway(core::UniqueFd listener, const core::CancellationToken& stop,
                     GatewayOptions options = {});

}  // namespace kovra::runtime::web
