// For tests: a scratch folder with no world-writable folder above it, for what refuses to live below
// one (build copies, whose tools read configuration from every ancestor). The system's temporary
// folder is world-writable, so the folder is made in the user's own cache folder ($XDG_CACHE_HOME,
// else ~/.cache), wherever the tree itself was checked out, and removed with everything in it at
// the end of the scope.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kovra::test {

class PrivateScratch {
 public:
  PrivateScratch() {
    const char* cache = ::getenv("XDG_CACHE_HOME");
    const char* home = ::getenv("HOME");
    const std::filesystem::path base = cache != nullptr && cache[0] == '/' ? std::filesystem::path(cache)
                                       : home != nullptr                  ? std::filesystem::path(home) / ".cache"
                                                                          : std::filesystem::path(".");
    std::filesystem::create_directories(base);
    std::string pattern = (base / "kovra-scratch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~PrivateScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateScratch(const PrivateScratch&) = delete;
  PrivateScratch& operator=(const PrivateScratch&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kovra::test
