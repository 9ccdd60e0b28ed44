// Helpers of the Node and TypeScript tests: files planted in a scratch folder, executable scripts and
// the failure text of a result.
#pragma once
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/scan/project_fixture_test.hpp"

namespace kovra::runtime::testing_node {

inline void touch(const std::string& path, const std::string& content = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << content;
}

// The failure text of a result, so that an unexpected success fails the comparison instead of
// reading an error that is not there.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("(succeeded)") : result.error();
}

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An executable script at rel in the folder.
inline std::string script(const fixture::Folder& folder, const std::string& rel, const std::string& body) {
  const std::string path = folder.write(rel, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace kovra::runtime::testing_node
