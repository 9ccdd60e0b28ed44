/*
 * Checks the hashes against known digests, then uses the one-shot form as the reference for the
 * incremental and descriptor forms, and last tries malformed labels.
 */
#include "core/hash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kovra::core {
namespace {

TEST(Hash, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_label("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_label("abc").size(), kSha256LabelLength);
}

TEST(Hash, StreamingEqualsOneShotAcrossSplits) {
  std::string data;
  // The cast keeps the low byte of i * 7, so the data runs through all 256 byte values.
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7);
  // SHA-256 works on 64-byte blocks, so 63, 64 and 65 put the piece boundaries just before, on and
  // after a block edge.
  for (std::size_t piece : {1u, 63u, 64u, 65u, 4096u}) {
    Sha256 h;
    for (std::size_t i = 0; i < data.size(); i += piece) h.update(std::string_view(data).substr(i, piece));
    EXPECT_EQ(h.finish_label(), sha256_label(data)) << piece;
  }
}

TEST(Hash, FileDescriptorFromCurrentOffset) {
  char path[] = "/tmp/kovra-hash-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Larger than the 65536-byte read buffer, so hashing takes at least four reads that return data.
  const std::string data(200000, 'q');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // Writing left the offset at the end, where the hash would cover no bytes.
  lseek(fd, 0, SEEK_SET);
  auto label = sha256_label_fd(fd);
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(*label, sha256_label(data));
  close(fd);
  unlink(path);
}

TEST(Hash, LabelShapeCheck) {
  const std::string good = sha256_label("x");
  EXPECT_TRUE(is_sha256_label(good));
  std::string upper = good;
  // Index 10 lies past the 7-character prefix, so this changes a digit.
  upper[10] = 'A';
  const std::string cases[] = {"", "sha256:", good.substr(0, 70), good + "0", upper, "SHA256:" + good.substr(7),
                               "sha512:" + good.substr(7)};
  for (const auto& c : cases) EXPECT_FALSE(is_sha256_label(c)) << c;
}

}  // namespace
}  // namespace kovra::core
