#include "api/http.hpp"
#include "api/http_version.hpp"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/ascii.hpp"
#include "core/crypto_lifetime.hpp"

namespace kovra::api {

namespace {

// The answer's HTTP version rides with its headers under a name no real header can have (a header
// name never holds a colon), so that http_version() can read it.
constexpr std::string_view kVersionPseudoHeader = ":http-version";

std::string version_text(CURL* easy) {
  long version = CURL_HTTP_VERSION_NONE;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2.0";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3.0";
    default:
      return "HTTP/0.9";
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::keep_crypto_state_until_exit();  // before libcurl initialises OpenSSL its own way
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

using core::ascii_lower;

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// Wipes the header texts of a list before freeing it: one of them holds the key.
void free_wiped(curl_slist* list) {
  for (curl_slist* node = list; node; node = node->next)
    if (node->data) std::memset(node->data, 0, std::strlen(node->data));
  curl_slist_free_all(list);
}

}  // namespace

// One client: its settings and the connection pool its transfers share.
class HttpClient {
 public:
  explicit HttpClient(const HttpClientOptions& options) : options_(options) {
    // The trust store is the system's as every OpenSSL program sees it: the system bundle, unless
    // SSL_CERT_FILE or SSL_CERT_DIR name another, as OpenSSL's own default paths honour them.
    // libcurl fixes the bundle path when it is built and would not look at them.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) ca_file_ = file;
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) ca_dir_ = dir;
  }
  ~HttpClient() {
    if (share_) curl_share_cleanup(share_);
  }
  bool init() {
    share_ = curl_share_init();
    if (!share_) return false;
    bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    return ok;
  }
  const HttpClientOptions& options() const { return options_; }
  CURLSH* share() const { return share_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_dir() const { return ca_dir_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClient*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->mutexes_[static_cast<std::size_t>(data) % kLocks].unlock();
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST + 1;
  HttpClientOptions options_;
  std::string ca_file_;
  std::string ca_dir_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mutexes_;
};

std::optional<HttpClientHandle> make_http_client(const HttpClientOptions& options) {
  global_init();
  auto client = std::make_shared<HttpClient>(options);
  if (!client->init()) return std::nullopt;
  // Probe that an easy handle can be set up with these settings (TLS back end present and so on).
  CURL* probe = curl_easy_init();
  if (!probe) return std::nullopt;
  const bool ok = curl_easy_setopt(probe, CURLOPT_SHARE, client->share()) == CURLE_OK;
  curl_easy_cleanup(probe);
  if (!ok) return std::nullopt;
  return client;
}

const HttpHeader* HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) return &h;
  return nullptr;
}

class Transfer {
 public:
  explicit Transfer(HttpRequest request) : request_(std::move(request)) {}
  ~Transfer() {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    free_wiped(header_list_);
    curl_slist_free_all(resolve_list_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool start() {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) return false;
    const HttpClientOptions& o = request_.client->options();
    // The idle connection cache of a transfer is the client's shared pool; this bounds it. Every
    // client talks to one origin, so the bound is per host.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, o.max_idle_connections);
    for (const auto& h : request_.headers) {
      std::string line = h.name + ": " + std::string(h.value.expose());
      curl_slist* next = curl_slist_append(header_list_, line.c_str());
      core::wipe(line);
      if (!next) return false;
      header_list_ = next;
    }
    // No "Expect: 100-continue" round trip for larger bodies: the body goes out at once.
    if (curl_slist* next = curl_slist_append(header_list_, "Expect:")) header_list_ = next;
    const auto body = request_.body.expose();
    sent_ = 0;
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
      ok = ok && curl_easy_setopt(easy_, opt, value) == CURLE_OK;
    };
    set(CURLOPT_SHARE, request_.client->share());
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_POST, 1L);
    // The body goes out through a read callback with no way to rewind it. libcurl resends a request
    // by itself when a reused connection dies before any answer byte, which could run a request twice
    // at the service; without a rewind that resend fails and is reported instead.
    set(CURLOPT_READFUNCTION, &Transfer::on_read);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_HTTPHEADER, header_list_);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // No proxy whatever the environment says: an empty proxy turns off the *_proxy variables too.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_TCP_NODELAY, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION,
        o.http1_only ? static_cast<long>(CURL_HTTP_VERSION_1_1) : static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, o.total_timeout ? static_cast<long>(o.total_timeout->count()) : 0L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    if (!request_.client->ca_file().empty()) set(CURLOPT_CAINFO, request_.client->ca_file().c_str());
    if (!request_.client->ca_dir().empty()) set(CURLOPT_CAPATH, request_.client->ca_dir().c_str());
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    for (const std::string& pin : o.pinned_hosts) {
      curl_slist* next = curl_slist_append(resolve_list_, pin.c_str());
      if (!next) return false;
      resolve_list_ = next;
    }
    if (resolve_list_) set(CURLOPT_RESOLVE, resolve_list_);
    if (!ok) return false;
    return curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }

  enum class Wait { Ready, Cancelled, TimedOut };

  // Drives the transfer until `ready()` holds, the token fires or the deadline passes. The token is
  // looked at first after every wake-up.
  template <typename Ready>
  Wait drive(const core::CancellationToken& cancel, std::optional<core::Instant> deadline, Ready ready) {
    core::CancelRegistration wake = cancel.on_cancel([multi = multi_] { curl_multi_wakeup(multi); });
    for (;;) {
      if (cancel.is_cancelled()) return Wait::Cancelled;
      if (ready()) return Wait::Ready;
      perform();
      if (cancel.is_cancelled()) return Wait::Cancelled;
      if (ready()) return Wait::Ready;
      int timeout_ms = 1000;
      if (deadline) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= *deadline) return Wait::TimedOut;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
        timeout_ms = static_cast<int>(std::min<long long>(left, timeout_ms));
      }
      curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr);
    }
  }

  // Why the transfer ended without a head, and whether any byte of the request went out.
  SendFailure transport_failure() const {
    SendFailure failure{SendFailure::Kind::Transport};
    curl_off_t tls_us = 0, body_bytes = 0;
    long local_port = 0, header_bytes = 0;
    // The local port is known once the TCP connection stands, also when what follows fails (the
    // connect time is reported only for a connection that was set up whole).
    curl_easy_getinfo(easy_, CURLINFO_LOCAL_PORT, &local_port);
    curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &tls_us);
    curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &header_bytes);
    curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &body_bytes);
    const curl_off_t request_bytes = static_cast<curl_off_t>(header_bytes) + body_bytes;
    const bool https = request_.url.starts_with("https:");
    const bool connected = local_port > 0;
    const bool secured = !https || tls_us > 0;
    bool set_up_failed = true;  // the failure came before the connection was ready for the request
    switch (result_) {
      case CURLE_COULDNT_RESOLVE_HOST:
        failure.cause = TransportCause::HostNotFound;
        break;
      case CURLE_COULDNT_CONNECT:
        failure.cause = TransportCause::Refused;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        set_up_failed = !connected || !secured;
        failure.cause = connected && !secured ? TransportCause::TlsUnfinished : TransportCause::NoAnswer;
        break;
      case CURLE_PEER_FAILED_VERIFICATION:
        failure.cause = certificate_cause();
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
        failure.cause = TransportCause::TlsFailed;
        break;
      default:
        set_up_failed = false;
        failure.cause = TransportCause::Broken;
        break;
    }
    // The byte counts guard the rule: a request that went out on a connection that later failed
    // (a reused one, or a resend) is never reported as unsent.
    failure.request_unsent = set_up_failed && request_bytes == 0 && sent_ == 0;
    return failure;
  }

  bool head_done() const { return head_done_; }
  bool finished() const { return finished_; }
  bool failed() const { return finished_ && result_ != CURLE_OK; }
  bool has_chunk() const { return !chunks_.empty(); }
  std::string take_chunk() {
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    return c;
  }
  std::uint16_t status() const { return status_; }
  std::optional<std::pair<std::string, std::uint16_t>> peer() const {
    char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || ip == nullptr || *ip == '\0')
      return std::nullopt;
    if (curl_easy_getinfo(easy_, CURLINFO_PRIMARY_PORT, &port) != CURLE_OK || port <= 0 || port > 65535)
      return std::nullopt;
    return std::make_pair(std::string(ip), static_cast<std::uint16_t>(port));
  }
  std::optional<std::string_view> header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers_)
      if (name == lower_name) return std::string_view(value);
    return std::nullopt;
  }

 private:
  void perform() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
  }

  // The verification result names the certificate's fault. libcurl checks the host name itself,
  // after the chain verified and before it records that result, so a certificate refused for its
  // name leaves the "unspecified" mark libcurl starts every handshake with.
  TransportCause certificate_cause() const {
    long verify = X509_V_OK;
    curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &verify);
    switch (verify) {
      case X509_V_OK:
      case X509_V_ERR_UNSPECIFIED:
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return TransportCause::CertificateOtherName;
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return TransportCause::CertificateExpired;
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return TransportCause::CertificateNotYetValid;
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_CERT_UNTRUSTED:
        return TransportCause::CertificateUntrusted;
      default:
        return TransportCause::CertificateRejected;
    }
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      self->headers_.clear();  // a new header block (after an interim 1xx answer)
      return n;
    }
    if (trim_ows(line).empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status_ = static_cast<std::uint16_t>(code);
        self->head_done_ = true;
        self->headers_.emplace_back(std::string(kVersionPseudoHeader), version_text(self->easy_));
      }
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name;
    for (char c : line.substr(0, colon)) name.push_back(ascii_lower(c));
    self->headers_.emplace_back(std::move(name), std::string(trim_ows(line.substr(colon + 1))));
    return n;
  }

  static size_t on_read(char* buffer, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const auto body = self->request_.body.expose();
    const size_t n = std::min(size * count, body.size() - self->sent_);
    std::memcpy(buffer, body.data() + self->sent_, n);
    self->sent_ += n;
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t n = size * count;
    if (n) self->chunks_.emplace_back(data, n);
    return n;
  }

  HttpRequest request_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  std::size_t sent_ = 0;  // body bytes handed to libcurl
  std::vector<std::pair<std::string, std::string>> headers_;
  std::deque<std::string> chunks_;
  std::uint16_t status_ = 0;
  bool head_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return transfer_->status(); }

std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  return transfer_->header(lower_name);
}

std::optional<std::pair<std::string, std::uint16_t>> HttpResponse::peer() const { return transfer_->peer(); }

BodyRead HttpResponse::next_chunk(const core::CancellationToken& cancel,
                                  std::optional<core::Instant> deadline) {
  Transfer& t = *transfer_;
  switch (t.drive(cancel, deadline, [&] { return t.has_chunk() || t.finished(); })) {
    case Transfer::Wait::Cancelled:
      return {BodyRead::Kind::Cancelled, {}};
    case Transfer::Wait::TimedOut:
      return {BodyRead::Kind::TimedOut, {}};
    case Transfer::Wait::Ready:
      break;
  }
  if (t.has_chunk()) return {BodyRead::Kind::Chunk, t.take_chunk()};
  return {t.failed() ? BodyRead::Kind::Failed : BodyRead::Kind::End, {}};
}

std::string http_version(const HttpResponse& response) {
  return std::string(response.header(kVersionPseudoHeader).value_or("HTTP/0.9"));
}

std::expected<HttpResponse, SendFailure> send_or_cancel(HttpRequest request,
                                                        const core::CancellationToken& cancel,
                                                        std::optional<core::Instant> deadline) {
  auto transfer = std::make_unique<Transfer>(std::move(request));
  if (!transfer->start())
    return std::unexpected(SendFailure{SendFailure::Kind::Transport, TransportCause::Broken, true});
  Transfer& t = *transfer;
  switch (t.drive(cancel, deadline, [&] { return t.head_done() || t.finished(); })) {
    case Transfer::Wait::Cancelled:
      return std::unexpected(SendFailure{SendFailure::Kind::Cancelled});
    case Transfer::Wait::TimedOut:
      return std::unexpected(SendFailure{SendFailure::Kind::TimedOut});
    case Transfer::Wait::Ready:
      break;
  }
  if (!t.head_done()) return std::unexpected(t.transport_failure());
  return HttpResponse(std::move(transfer));
}

}  // namespace kovra::api
