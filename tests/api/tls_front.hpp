// A TLS front end for the fixture service, as a Kovra service sits behind one: Debian's nginx with
// HTTP/2 and HTTP/1.1 on loopback ports, proxying to the fixture without buffering so a stream passes
// through as it is written. Each port shows its own certificate, made at run time: one issued by a
// certificate authority that only the test trusts (its file is `authority_file`, for SSL_CERT_FILE),
// one expired, one for another name, one from an authority nobody trusts; one more port speaks plain
// HTTP. The access log tells which HTTP version carried each request.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kovra::testing::tls {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// One certificate and its key, in memory.
struct Issued {
  Key key;
  Cert cert;
};

inline bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate valid from `from` to `to` seconds around now. Without an issuer it signs itself as a
// certificate authority; with one it is a server certificate for `names` (subjectAltName text).
inline std::expected<Issued, std::string> issue(const char* common_name, long from, long to,
                                                const Issued* issuer, const char* names = nullptr) {
  static std::uint64_t serial = 1;
  Issued out{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
  X509* cert = out.cert.get();
  if (!out.key || !cert) return std::unexpected(std::string("key or certificate not made"));
  X509_set_version(cert, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  bool ok = add_extension(cert, signer, NID_subject_key_identifier, "hash") &&
            add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (issuer) {
    ok = ok && add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert, signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert, signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert, signer, NID_subject_alt_name, names);
  } else {
    ok = ok && add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : out.key.get();
  if (!ok || X509_sign(cert, signing_key, EVP_sha256()) == 0)
    return std::unexpected(std::string("certificate not signed"));
  return out;
}

inline bool write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key = nullptr) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return false;
  bool ok = PEM_write_X509(file, cert) == 1;
  if (key) ok = ok && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(file) == 0 && ok;
}

// Ports the kernel has just handed out and taken back: free when nginx binds them a moment later.
inline std::vector<std::uint16_t> free_ports(std::size_t count) {
  std::vector<int> sockets;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    sockets.push_back(fd);
    ports.push_back(ntohs(addr.sin_port));
  }
  for (int fd : sockets) ::close(fd);
  return ports;
}

inline bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class TlsFront {
 public:
  enum Port { kTrusted, kExpired, kOtherName, kUntrusted, kPlainHttp, kPorts };

  TlsFront() = default;
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;
  ~TlsFront() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Makes the certificates and starts nginx in front of the fixture on `upstream_port`.
  std::expected<void, std::string> start(std::uint16_t upstream_port) {
    const char* nginx = "/usr/sbin/nginx";
    if (::access(nginx, X_OK) != 0)
      return std::unexpected(std::string("nginx is missing: scripts/install-deps.sh installs nginx-light"));
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra-tls-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(std::string("no temporary folder"));
    dir_ = pattern;

    constexpr long kDay = 24 * 3600;
    auto authority = issue("Kovra test authority", -kDay, kDay, nullptr);
    auto stranger = issue("Untrusted test authority", -kDay, kDay, nullptr);
    if (!authority || !stranger) return std::unexpected(std::string("authority not made"));
    const char* loopback = "DNS:localhost,IP:127.0.0.1";
    std::array<std::expected<Issued, std::string>, 4> server = {
        issue("localhost", -kDay, kDay, &*authority, loopback),
        issue("localhost", -2 * kDay, -kDay, &*authority, loopback),
        issue("other.invalid", -kDay, kDay, &*authority, "DNS:other.invalid"),
        issue("localhost", -kDay, kDay, &*stranger, loopback),
    };
    if (!write_pem(authority_file(), authority->cert.get()))
      return std::unexpected(std::string("authority not written"));
    for (std::size_t i = 0; i < server.size(); ++i) {
      if (!server[i] || !write_pem(dir_ / ("server" + std::to_string(i) + ".pem"), server[i]->cert.get(),
                                   server[i]->key.get()))
        return std::unexpected(std::string("server certificate not made"));
    }

    const std::vector<std::uint16_t> ports = free_ports(kPorts);
    ports_.assign(ports.begin(), ports.end());
    std::ostringstream conf;
    const std::string d = dir_.string();
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n"
         << "  log_format versions '$server_port $server_protocol $request_uri $status';\n"
         << "  access_log " << d << "/access.log versions;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << temp << "_temp_path " << d << "/" << temp << ";\n";
    conf << "  proxy_http_version 1.1;\n  proxy_buffering off;\n  proxy_request_buffering off;\n"
         << "  proxy_set_header Connection \"\";\n  proxy_read_timeout 1h;\n";
    for (int port = 0; port < kPorts; ++port) {
      conf << "  server {\n    listen 127.0.0.1:" << ports_[port];
      if (port == kPlainHttp) {
        conf << ";\n";
      } else {
        conf << " ssl http2;\n    ssl_certificate " << d << "/server" << port << ".pem;\n"
             << "    ssl_certificate_key " << d << "/server" << port << ".pem;\n";
      }
      conf << "    location / { proxy_pass http://127.0.0.1:" << upstream_port << "; }\n  }\n";
    }
    conf << "}\n";
    std::ofstream(dir_ / "nginx.conf") << conf.str();

    const std::string conf_path = (dir_ / "nginx.conf").string();
    std::vector<std::string> args = {nginx, "-p", d, "-c", conf_path, "-e", d + "/error.log"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, nginx, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return std::unexpected(std::string("nginx did not start"));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      bool all = true;
      for (std::uint16_t port : ports_) all = all && accepts(port);
      if (all) return {};
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return std::unexpected("nginx stopped: " + read(dir_ / "error.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::unexpected("nginx does not listen: " + read(dir_ / "error.log"));
  }

  // The https origin of a port (the plain-HTTP port too: an https origin on a plain port).
  std::string origin(Port port) const { return "https://127.0.0.1:" + std::to_string(ports_.at(port)); }
  std::filesystem::path authority_file() const { return dir_ / "authority.pem"; }

  // The access log's lines "port protocol path status" for one port, waiting a little for `count` of
  // them: nginx writes a line when it has finished with a request, just after the client has its answer.
  std::vector<std::string> served(Port port, std::size_t count) const {
    const std::string prefix = std::to_string(ports_.at(port)) + " ";
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      lines.clear();
      std::istringstream log(read(dir_ / "access.log"));
      for (std::string line; std::getline(log, line);)
        if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return lines;
  }

 private:
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  std::vector<std::uint16_t> ports_;
  pid_t pid_ = -1;
};

}  // namespace kovra::testing::tls
