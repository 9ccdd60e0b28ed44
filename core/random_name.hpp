// Random names for new files and folders: letters and digits only, so a name never needs quoting
// and never starts an option or a hidden entry.
#pragma once
#include <cstddef>
#include <string>

namespace kovra::core {

// `count` characters drawn from A–Z, a–z and 0–9 with the operating system's generator.
std::string random_letters_and_digits(std::size_t count);

}  // namespace kovra::core
