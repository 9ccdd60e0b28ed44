// Text that must not leak: a key, or a request body that carried one. Its storage is overwritten
// with zeros over its whole capacity before release, it has no stream output, and copies are made
// only on purpose.
#pragma once
#include <string>
#include <string_view>

namespace kovra::core {

// Zeroes every byte of the string's capacity, then clears it.
void wipe(std::string& text) noexcept;

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string&& text) noexcept : text_(std::move(text)) {}
  explicit SecretString(std::string_view text) : text_(text) {}
  ~SecretString() { wipe(text_); }
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  SecretString clone() const { return SecretString(std::string_view(text_)); }
  std::string_view expose() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  std::size_t size() const noexcept { return text_.size(); }
  void clear() noexcept { wipe(text_); }

 private:
  std::string text_;
};

}  // namespace kovra::core
