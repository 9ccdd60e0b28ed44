// For tests: a scratch folder with no world-writable folder above it, for what refuses to live below
// one (build copies, whose tools read configuration from every ancestor). The system's temporary
// folder is world-writable, so the folder is made beside the test program, in the build tree, and
// removed with everything in it at the end of the scope.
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
    const std::filesystem::path beside = std::filesystem::canonical("/proc/self/exe").parent_path();
    std::string pattern = (beside / "scratch-XXXXXX").string();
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
