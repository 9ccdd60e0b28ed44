// SHA-256 in the two forms the application uses: bare lower-case hex, and the content-hash label
// "sha256:" + 64 hex digits (71 characters).
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kovra::core {

inline constexpr std::string_view kSha256Prefix = "sha256:";
inline constexpr std::size_t kSha256LabelLength = 71;

std::string sha256_hex(std::string_view bytes);
std::string sha256_label(std::string_view bytes);
std::array<std::uint8_t, 32> sha256_raw(std::string_view bytes);

// True when text is "sha256:" followed by exactly 64 lower-case hex digits.
bool is_sha256_label(std::string_view text);

// Incremental hashing for data read in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  std::string finish_hex();    // the object can't be updated afterwards
  std::string finish_label();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hashes everything readable from an open descriptor, from its current offset to the end.
// Returns errno on a read failure.
std::expected<std::string, int> sha256_label_fd(int fd);

std::string to_hex(std::string_view bytes);

}  // namespace kovra::core
