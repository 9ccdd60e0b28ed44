// One project file as the reviews of a failed TypeScript build read it: the path asked for, the
// whole text and its content hash ("sha256:" and 64 hexadecimal digits).
#pragma once
#include <string>

namespace kovra::runtime {

struct ReviewSourceFile {
  std::string path;
  std::string content;
  std::string content_hash;
};

}  // namespace kovra::runtime
