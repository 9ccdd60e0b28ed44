// The environment every end-to-end start of the real program gets: the shell's debug messages on
// standard error (the tests read the page's states there) and a throw-away home for its data,
// configuration and cache, plus the page driver and whatever else a test sets.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/shell/child_process.hpp"

namespace kovra::tests {

// The cache holds the copies in which a health check builds and tests, which the program refuses to
// make below a folder other users may write, such as the temporary folder that holds `home`: the
// test's own throw-away cache folder (the keyring wrapper's, made where no other user may write) is
// kept when there is one.
inline std::vector<std::string> program_environment(
    const std::filesystem::path& home, const std::string& driver,
    std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) {
  const char* cache = ::getenv("XDG_CACHE_HOME");
  more.insert(more.begin(),
              {{"G_MESSAGES_DEBUG", "kovra-shell"},
               {"XDG_DATA_HOME", (home / "data").string()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               {"XDG_CACHE_HOME",
                cache != nullptr && cache[0] == '/' ? std::string(cache) : (home / "cache").string()},
               {"KOVRA_E2E_DRIVER", driver}});
  return environment_with(more);
}

}  // namespace kovra::tests
