#include "core/secret.hpp"

#include <cstring>

namespace kovra::core {

void wipe(std::string& text) noexcept {
  if (text.capacity() > 0) {
    // The whole capacity, not just size(): earlier, longer contents may still sit past the end.
    // A volatile pointer keeps the compiler from dropping stores to memory about to be freed.
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.capacity(); ++i) p[i] = 0;
  }
  text.clear();
}

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    // Moving a short string copies its bytes out of the small buffer, so wipe the source too.
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

}  // namespace kovra::core
