/*
 * Computes SHA-256 through OpenSSL, in one call for data in memory or piece by piece through a
 * context owned by Sha256. Both ways end in to_hex, and the label forms put the prefix in front.
 * sha256_label_fd feeds the incremental form from a descriptor, so its memory use doesn't grow
 * with the input.
 */
#include "core/hash.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/crypto_lifetime.hpp"

namespace kovra::core {
namespace {
// Nothing reads this value; the variable exists so that its initialiser runs.
[[maybe_unused]] const bool kCryptoKeptForHashes = keep_crypto_state_until_exit();
}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // When the constructor throws, ~Sha256 doesn't run, but the finished impl_ member is still
  // destroyed and frees the context here; a null context is accepted.
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}
// Defined here because unique_ptr needs the complete Impl to delete it. A moved-from object holds
// no Impl and can only be assigned to or destroyed.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &length);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string Sha256::finish_label() { return std::string(kSha256Prefix) + finish_hex(); }

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from giving a negative index; 0xAB becomes "ab".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::array<std::uint8_t, 32> sha256_raw(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  auto raw = sha256_raw(bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string sha256_label(std::string_view bytes) { return std::string(kSha256Prefix) + sha256_hex(bytes); }

bool is_sha256_label(std::string_view text) {
  if (text.size() != kSha256LabelLength || !text.starts_with(kSha256Prefix)) return false;
  for (char c : text.substr(kSha256Prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<std::string, int> sha256_label_fd(int fd) {
  Sha256 hash;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read has taken no bytes, so trying again loses nothing. Short reads need no
      // special care, as just the n bytes received are hashed.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    hash.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return hash.finish_label();
}

}  // namespace kovra::core
