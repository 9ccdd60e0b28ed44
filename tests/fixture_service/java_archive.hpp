// A real Java archive for tests, made as a library's author makes one: the machine's javac compiles
// the given sources and the JDK's jar packs their classes. What a project carries in its lib/ folder.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/private_scratch_test.hpp"

namespace kovra::fixture {

// The bytes of an archive holding the classes of `sources` ({path below the source root, text}).
inline std::string java_archive(const std::vector<std::pair<std::string, std::string>>& sources) {
  const std::filesystem::path scratch = ::kovra::test::make_private_test_folder("kovra-jar-");
  std::string files;
  for (const auto& [path, text] : sources) {
    const std::filesystem::path source = scratch / "src" / path;
    std::filesystem::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary) << text;
    files += " '" + source.string() + "'";
  }
  const std::string classes = (scratch / "classes").string();
  const std::string jar = (scratch / "made.jar").string();
  const std::string command = "javac -encoding UTF-8 -proc:none -d '" + classes + "'" + files +
                              " && jar cf '" + jar + "' -C '" + classes + "' .";
  const int status = std::system(command.c_str());
  std::string bytes;
  if (status == 0) {
    std::ifstream in(jar, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  if (status != 0 || bytes.empty())
    throw std::runtime_error("javac and jar did not make the archive: " + command);
  return bytes;
}

}  // namespace kovra::fixture
