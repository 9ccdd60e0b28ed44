// Java archives for tests, written with libzip as a zip tool would: one empty entry per name (a name
// ending in "/" is a folder). Only the entries' names matter to what reads them.
#pragma once
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra::runtime::fixture {

// Writes the archive at `path` (an absolute path; its folders are made) and returns its bytes.
inline std::string write_jar(const std::string& path, const std::vector<std::string>& entries) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed for " + path);
  for (const std::string& entry : entries) {
    if (entry.ends_with('/')) {
      zip_dir_add(archive, entry.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* empty = zip_source_buffer(archive, nullptr, 0, 0);
    if (empty == nullptr || zip_file_add(archive, entry.c_str(), empty, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(empty);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed for " + entry);
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("zip_close failed for " + path);
  }
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kovra::runtime::fixture
