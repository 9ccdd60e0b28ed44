// A loopback HTTPS site for the capture tests: a fresh self-signed certificate for 127.0.0.1 made at
// start (trusted only by the browser of the test, through its public-key hash), and a table of
// pages by path. Unknown paths answer 404; a page marked `hang` never answers until the site stops.
// By default every answer closes its connection, so each connection carries at most one request; a
// site that keeps its connections alive serves request after request on one connection, as most
// sites do, except after a page marked `last_on_connection`. The site counts the connections it
// accepts beside the requests it reads.
#pragma once
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ids.hpp"
#include "core/unique_fd.hpp"

namespace kovra::runtime::web::testing {

struct FixturePage {
  std::string body;
  std::string headers = "Content-Type: text/html; charset=utf-8\r\n";
  int status = 200;
  bool hang = false;
  bool last_on_connection = false;  // the connection is closed after this answer, kept alive or not
};

class HttpsFixture {
 public:
  enum class Connections { CloseAfterEachAnswer, KeepAlive };
  explicit HttpsFixture(std::map<std::string, FixturePage> pages,
                        Connections connections = Connections::CloseAfterEachAnswer)
      : pages_(std::move(pages)), keep_alive_(connections == Connections::KeepAlive) {
    key_ = EVP_EC_gen("prime256v1");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86'400);
    X509_set_pubkey(cert, key_);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key_);
    X509_free(cert);

    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key_, &der);
    unsigned char digest[32];
    unsigned int digest_length = 0;
    EVP_Digest(der, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    spki_hash_ = core::base64_encode(std::string(reinterpret_cast<char*>(digest), digest_length));

    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_.get(), 64);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~HttpsFixture() {
    stopping_ = true;
    accept_thread_.join();
    {
      const std::lock_guard hold(mutex_);
      for (auto& t : workers_) t.join();
    }
    SSL_CTX_free(ctx_);
    EVP_PKEY_free(key_);
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& spki_hash() const { return spki_hash_; }
  std::vector<std::string> requested() {
    const std::lock_guard hold(mutex_);
    return requested_;
  }
  int connections() const { return connections_; }
  // A page that names the site's own port is added once the site is up, before the capture starts.
  void set_page(const std::string& path, FixturePage page) {
    const std::lock_guard hold(mutex_);
    pages_[path] = std::move(page);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      const std::lock_guard hold(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    core::UniqueFd socket{fd};
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string pending;
      while (answer_one(ssl, pending) && !stopping_) {
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  // Reads one request head (bytes past it stay in `pending` for the next) and answers it; false when
  // the connection is done.
  bool answer_one(SSL* ssl, std::string& pending) {
    char buffer[4096];
    while (pending.find("\r\n\r\n") == std::string::npos && pending.size() < 65'536) {
      // An idle kept-alive connection is let go as soon as the site stops.
      pollfd p{SSL_get_fd(ssl), POLLIN, 0};
      while (SSL_pending(ssl) == 0 && !stopping_ && ::poll(&p, 1, 100) == 0) {
      }
      if (stopping_) return false;
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = pending.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    const std::string path =
        first_space == std::string::npos ? "" : head.substr(first_space + 1, second_space - first_space - 1);
    FixturePage page{"not found", "Content-Type: text/plain\r\n", 404};
    {
      const std::lock_guard hold(mutex_);
      requested_.push_back(path);
      if (auto found = pages_.find(path); found != pages_.end()) page = found->second;
    }
    while (page.hang && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (page.hang) return false;
    const bool keep = keep_alive_ && !page.last_on_connection;
    const std::string reply = "HTTP/1.1 " + std::to_string(page.status) + " X\r\n" + page.headers +
                              "Content-Length: " + std::to_string(page.body.size()) + "\r\n" +
                              (keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n") + "\r\n" +
                              page.body;
    return SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) > 0 && keep;
  }

  std::map<std::string, FixturePage> pages_;
  const bool keep_alive_;
  EVP_PKEY* key_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  std::string spki_hash_;
  core::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> connections_ = 0;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requested_;
};

}  // namespace kovra::runtime::web::testing
