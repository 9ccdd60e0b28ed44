// Small real-file fixtures for the tests of the project kinds and the executor: a scratch project
// folder (in the tests' private folder: no step starts below a folder others may change, as /tmp is),
// stand-in tool programs, and environment variables set for one test and restored after it.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/private_scratch_test.hpp"
#include "core/scoped_env_test.hpp"

namespace kovra::runtime::fixture {

class Folder {
 public:
  Folder() { path_ = ::kovra::test::make_private_test_folder("kovra-kinds-").string(); }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file (and its folders) and returns its absolute path.
  std::string write(const std::string& rel, const std::string& content = "x") const {
    const std::string full = file(rel);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }

  // An executable stand-in program that prints its name.
  std::string tool(const std::string& rel) const {
    const std::string full = write(rel, "#!/bin/sh\necho " + rel + "\n");
    ::chmod(full.c_str(), 0755);
    return full;
  }

 private:
  std::string path_;
};

using kovra::test::ScopedEnv;

}  // namespace kovra::runtime::fixture
