// For the memory store tests: a private home folder (HOME points at it for the test's life) whose
// ".evk/Reference" is the memory root, with raw file helpers to plant and inspect what is on disk.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "core/scoped_env_test.hpp"
#include "runtime/memory/short_note.hpp"

namespace kovra::runtime::memory::testing {

inline const std::string kProject = "project-" + std::string(64, 'a');

// "ok", or the message of a failed store operation: one column of the tests' tables.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error(); }

// A remembered command turn as the tests plant it in a Short Note.
inline Entry command_entry(std::uint64_t turn, std::string state) {
  Entry entry;
  entry.turn = turn;
  entry.intent_class = "COMMAND";
  entry.seed = "s";
  entry.input_hash = core::sha256_label("in");
  entry.state = std::move(state);
  return entry;
}

class MemoryHome {
 public:
  MemoryHome() : home_(make_home()), env_("HOME", home_.string()) {}
  ~MemoryHome() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  MemoryHome(const MemoryHome&) = delete;
  MemoryHome& operator=(const MemoryHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path root() const { return home_ / ".evk" / "Reference"; }
  std::filesystem::path path(const std::string& relative) const { return root() / relative; }
  const core::CancellationToken& token() const { return token_; }

  void write(const std::string& relative, const std::string& bytes) const {
    const auto target = path(relative);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("write failed: " + target.string());
  }

  std::string read(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool exists(const std::string& relative) const {
    struct stat st {};
    return ::lstat(path(relative).c_str(), &st) == 0;
  }

  // Every file name below the memory root (relative, sorted), folders left out.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(root())) return out;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root())) {
      if (!item.is_directory()) out.push_back(std::filesystem::relative(item.path(), root()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static std::filesystem::path make_home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra-memory-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return std::filesystem::canonical(pattern);
  }

  std::filesystem::path home_;
  test::ScopedEnv env_;
  core::CancellationToken token_;
};

}  // namespace kovra::runtime::memory::testing
