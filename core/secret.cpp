#include "core/secret.hpp"

#include <string.h>

namespace kovra::core {

void wipe(std::string& text) noexcept {
  if (text.capacity() > 0) {
    // The whole capacity, not just size(): earlier, longer contents may still sit past the end.
    // explicit_bzero is never dropped by the compiler, though the memory is about to be freed.
    ::explicit_bzero(text.data(), text.capacity());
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
