// The HTTP transport under the server client, on libcurl. One multi handle per transfer, driven by
// curl_multi_poll; a cancellation token wakes the poll at once through curl_multi_wakeup and is looked
// at first on every wake-up, so a cancel wins over network progress that is ready at the same moment.
// Connections are pooled per client through a curl share handle.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/secret.hpp"

namespace kovra::api {

struct HttpClientOptions {
  bool http1_only = false;
  std::chrono::milliseconds connect_timeout{15'000};       // TCP connect and TLS handshake
  std::optional<std::chrono::milliseconds> total_timeout;  // connect to the body's last byte
  long max_idle_connections = 4;
  // Host names answered from these entries ("host:port:address[,address...]", IPv6 addresses in
  // brackets) instead of the resolver: a client pinned to addresses checked beforehand.
  std::vector<std::string> pinned_hosts;
};

class HttpClient;
using HttpClientHandle = std::shared_ptr<HttpClient>;

// Fails only when libcurl cannot set up the client (for example TLS initialization).
std::optional<HttpClientHandle> make_http_client(const HttpClientOptions& options);

struct HttpHeader {
  std::string name;
  core::SecretString value;
  bool sensitive = false;  // a key or an authority: wiped after use, never logged
};

// A request ready to send: always POST.
struct HttpRequest {
  HttpClientHandle client;
  std::string url;
  std::vector<HttpHeader> headers;
  core::SecretString body;  // wiped after use: it may carry an authority

  const HttpHeader* header(std::string_view name) const;
};

struct BodyRead {
  enum class Kind { Chunk, End, Cancelled, TimedOut, Failed };
  Kind kind;
  std::string bytes;  // for Chunk
};

class Transfer;

// A response whose head has arrived; its body is read chunk by chunk. Dropping it abandons the
// transfer and releases the connection.
class HttpResponse {
 public:
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // The first value of a header (name in lower case), spaces and tabs trimmed at both ends.
  std::optional<std::string_view> header(std::string_view lower_name) const;
  // The numeric address and port of the peer that answered, when the transport reports one.
  std::optional<std::pair<std::string, std::uint16_t>> peer() const;

  // Waits for the next chunk. The token is looked at first; a chunk that has already arrived is taken
  // even when the deadline has passed; the deadline ends only a wait that finds nothing.
  BodyRead next_chunk(const core::CancellationToken& cancel, std::optional<core::Instant> deadline = {});

 private:
  std::unique_ptr<Transfer> transfer_;
};

// Why a transfer ended without a response head, as far as the transport can tell.
enum class TransportCause {
  Refused,        // nothing took the connection at that address and port
  HostNotFound,   // the host name did not resolve
  NoAnswer,       // no answer in time: to the connection, or to the request sent over it
  TlsUnfinished,  // the connection was taken but the TLS handshake did not finish in time
  TlsFailed,      // the TLS handshake failed (for example a plain-HTTP port answering in plain HTTP)
  CertificateUntrusted,
  CertificateOtherName,
  CertificateExpired,
  CertificateNotYetValid,
  CertificateRejected,  // any other reason the certificate was refused
  Broken,               // the connection broke before an answer came
};

struct SendFailure {
  enum class Kind { Cancelled, TimedOut, Transport };
  Kind kind;
  TransportCause cause = TransportCause::Broken;  // for Transport
  // The connection or its TLS handshake never completed, so no byte of the request left: sending it
  // again once the cause is mended cannot run it twice.
  bool request_unsent = false;
};

// Sends the request and waits for the response head (a final status, 1xx skipped).
std::expected<HttpResponse, SendFailure> send_or_cancel(HttpRequest request,
                                                        const core::CancellationToken& cancel,
                                                        std::optional<core::Instant> deadline = {});

}  // namespace kovra::api
