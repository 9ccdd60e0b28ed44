// The environment every end-to-end start of the real program gets: the shell's debug messages on
// standard error (the tests read the page's states there) and a throw-away home for its data,
// configuration and cache, plus the page driver and whatever else a test sets.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/shell/child_process.hpp"

namespace kovra::tests {

inline std::vector<std::string> program_environment(
    const std::filesystem::path& home, const std::string& driver,
    std::vector<std::pair<std::string, std::optional<std::string>>> more = {}) {
  more.insert(more.begin(), {{"G_MESSAGES_DEBUG", "kovra-shell"},
                             {"XDG_DATA_HOME", (home / "data").string()},
                             {"XDG_CONFIG_HOME", (home / "config").string()},
                             {"XDG_CACHE_HOME", (home / "cache").string()},
                             {"KOVRA_E2E_DRIVER", driver}});
  return environment_with(more);
}

}  // namespace kovra::tests
