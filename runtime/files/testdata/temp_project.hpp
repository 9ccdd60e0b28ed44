// A throw-away project folder on the real file system for the file-access, writer and run tests, in
// the tests' private folder: no step starts below a folder others may change, as /tmp is.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "core/private_scratch_test.hpp"
#include "runtime/files/file_access.hpp"

namespace kovra::runtime::testing {

class TempProject {
 public:
  // Where the folder is made: in the tests' private folder, where steps may run; or, for a test that
  // acts as another user too (runtime/files/testdata/ordinary_user.hpp), in the system's temporary
  // folder, which every user can reach (the private folder lies below folders closed to others).
  enum class Reach { kThisUser, kOtherUsers };

  explicit TempProject(Reach reach = Reach::kThisUser) {
    if (reach == Reach::kThisUser) {
      base_ = ::kovra::test::make_private_test_folder("kovra-fs-");
    } else {
      std::string pattern = (std::filesystem::temp_directory_path() / "kovra-fs-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      base_ = std::filesystem::canonical(pattern);
    }
    root_ = base_ / "project";
    std::filesystem::create_directory(root_);
  }
  ~TempProject() {
    std::error_code ignored;
    std::filesystem::permissions(base_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(base_, ignored);
  }
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // A sibling folder outside the project, for links that point out of it.
  std::filesystem::path outside() const { return base_; }
  std::filesystem::path path(const std::string& relative) const { return root_ / relative; }

  void write(const std::string& relative, const std::string& bytes) const {
    auto target = path(relative);
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("write failed: " + target.string());
  }

  std::string read(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Every regular file below `folder` with its bytes, by path relative to it.
  static std::map<std::string, std::string> files_below(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
      if (item.is_regular_file())
        out[std::filesystem::relative(item.path(), folder).string()] = read_file(item.path());
    }
    return out;
  }

  bool exists(const std::string& relative) const {
    struct stat st {};
    return ::lstat(path(relative).c_str(), &st) == 0;
  }

  // The project as it is opened now.
  ProjectRoot project() const {
    auto identity = open_project_root_handle(root_.string());
    if (!identity) throw std::runtime_error("root identity: " + identity.error());
    return ProjectRoot{root_.string(), *identity};
  }

 private:
  std::filesystem::path base_;
  std::filesystem::path root_;
};

}  // namespace kovra::runtime::testing
