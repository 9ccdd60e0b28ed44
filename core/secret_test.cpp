#include "core/secret.hpp"

#include <gtest/gtest.h>

namespace kovra::core {
namespace {

TEST(Secret, WipeZeroesTheWholeCapacity) {
  std::string text(100, 'k');
  text.resize(10);  // the bytes past size() still hold earlier content
  const char* data = text.data();
  const std::size_t capacity = text.capacity();
  wipe(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.data(), data);  // same storage: it was overwritten, not swapped away
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], '\0') << i;
}

TEST(Secret, MovedFromHoldsNothing) {
  SecretString key(std::string("kv-short"));  // small-buffer string: a move copies the bytes
  SecretString other = std::move(key);
  EXPECT_EQ(other.expose(), "kv-short");
  EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): checking the source on purpose
  SecretString third;
  third = std::move(other);
  EXPECT_EQ(third.expose(), "kv-short");
  EXPECT_TRUE(other.empty());  // NOLINT(bugprone-use-after-move)
  SecretString copy = third.clone();
  EXPECT_EQ(copy.expose(), third.expose());
}

}  // namespace
}  // namespace kovra::core
