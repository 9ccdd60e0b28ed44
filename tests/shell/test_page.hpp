// A small site for tests and benchmarks of the window shell: files compressed the way the build
// step stores them, served through the real asset scheme.
#pragma once
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/assets.hpp"

namespace kovra::tests {

// Keeps each file in plain and compressed form, and rebuilds the path-sorted asset list on every
// add, so files may be added in any order; a path added twice stays listed twice.
class TestSite {
 public:
  void add(std::string path, std::string mime, std::string plain) {
    auto file = std::make_unique<File>();
    file->path = std::move(path);
    file->mime = std::move(mime);
    file->plain = std::move(plain);
    file->packed.resize(BrotliEncoderMaxCompressedSize(file->plain.size()) + 16);
    // Goes in as the buffer's capacity and comes back as the compressed length, to which packed is
    // then cut.
    size_t size = file->packed.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, file->plain.size(),
                          reinterpret_cast<const std::uint8_t*>(file->plain.data()), &size,
                          file->packed.data());
    file->packed.resize(size);
    files_.push_back(std::move(file));
    assets_.clear();
    for (const auto& f : files_) assets_.push_back({f->path, f->mime, f->packed, f->plain.size()});
    std::sort(assets_.begin(), assets_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  }
  platform::shell::AssetTable table() const { return platform::shell::AssetTable(assets_); }

  // Gives the quoted form a Content-Security-Policy uses to allow an inline script. A SHA-256
  // digest is 32 bytes, so its base64 takes 44 characters plus a terminating zero, within the 64
  // of encoded.
  static std::string script_hash(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char encoded[64] = {};
    EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
  }

 private:
  struct File {
    std::string path, mime, plain;
    std::vector<std::uint8_t> packed;
  };
  // Held by pointer so that a File keeps its address when the vector grows.
  std::vector<std::unique_ptr<File>> files_;
  std::vector<platform::shell::EmbeddedAsset> assets_;
};

}  // namespace kovra::tests
