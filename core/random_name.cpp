#include "core/random_name.hpp"

#include <string_view>

#include "core/ids.hpp"

namespace kovra::core {

std::string random_letters_and_digits(std::size_t count) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  name.reserve(count);
  // 256 is not a multiple of 62; the small bias does not matter for a name that only has to be new.
  for (unsigned char byte : random_bytes(count)) name.push_back(kAlphabet[byte % kAlphabet.size()]);
  return name;
}

}  // namespace kovra::core
