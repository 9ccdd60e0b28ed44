// For tests: a scratch folder with no folder above it that other users may write, for what refuses to
// live below one (build copies, whose tools read configuration from every ancestor; a program the
// process runner starts). The system's temporary folder is world-writable, and a test run's home may
// lie in it, so the folder is made in the test run's private folder ($KOVRA_TEST_PRIVATE_ROOT, which
// ctest sets: below the build tree, or one scripts/run-tests.sh made elsewhere when the build tree
// lies below a folder others may write), else in the user's own cache folder ($XDG_CACHE_HOME, else
// ~/.cache), and removed with everything in it at the end of the scope.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kovra::test {

// The folder the tests' scratch folders are made in: the test run's private folder, else the user's
// own cache folder. Created when missing.
inline std::filesystem::path private_test_base() {
  const char* root = ::getenv("KOVRA_TEST_PRIVATE_ROOT");
  const char* cache = ::getenv("XDG_CACHE_HOME");
  const char* home = ::getenv("HOME");
  const std::filesystem::path base = root != nullptr && root[0] == '/'     ? std::filesystem::path(root)
                                     : cache != nullptr && cache[0] == '/' ? std::filesystem::path(cache)
                                     : home != nullptr ? std::filesystem::path(home) / ".cache"
                                                       : std::filesystem::path(".");
  std::filesystem::create_directories(base);
  return base;
}

// A fresh folder (0700) named `prefix` and six random characters in private_test_base(), as the
// system resolves it: where a test places a project whose steps it runs, since no step starts below
// a folder others may change (runtime/process/surroundings.hpp), and the system's temporary folder
// is one.
inline std::filesystem::path make_private_test_folder(const std::string& prefix) {
  std::string pattern = (private_test_base() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::canonical(pattern);
}

class PrivateScratch {
 public:
  PrivateScratch() {
    std::string pattern = (private_test_base() / "kovra-scratch-XXXXXX").string();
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

// An empty folder of the tests' private folder that lives as long as the test program: where a command
// that needs no project of its own runs, since every start judges the whole tree its command runs in.
inline const std::filesystem::path& empty_test_folder() {
  static const PrivateScratch folder;
  return folder.path();
}

// A copy of a program the build made (its file name and mode kept) in a folder of the tests' private
// folder that lives as long as the test program: the one a test hands the process runner. The runner
// starts no program that lies below a folder others may write, and the build tree lies below one
// when the checkout does (a clone in /tmp, say); the private folder is one the runner accepts wherever
// the checkout lies. Meant to be called once per program, its path kept in a function-local static; a
// later call for the same program leaves the first copy, which may be running, as it is.
inline std::filesystem::path private_copy_of_program(const std::filesystem::path& program) {
  static const PrivateScratch folder;
  const std::filesystem::path copy = std::filesystem::canonical(folder.path()) / program.filename();
  std::error_code failed;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::skip_existing, failed);
  if (failed) throw std::runtime_error("copying " + program.string() + " failed: " + failed.message());
  return copy;
}

}  // namespace kovra::test
