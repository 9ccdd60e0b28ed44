/*
 * Checks generated ids for shape, version and repeats, then runs tables of accepted and refused
 * texts through the two UUID checks and the base64 functions. The UUID tables share several texts
 * on purpose: bare digits and braces fail is_uuid but pass parses_as_uuid.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kovra::core {
namespace {

TEST(Uuid, GeneratedIdsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(is_uuid(id)) << id;
    // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters, and index 19
    // is the first of the fourth; they carry the version and the variant.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    // insert reports false for a value already in the set, so a repeated id fails here.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Uuid, ValidationTable) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567-E89B-42D3-A456-426614174000", true},
      {"123e4567e89b42d3a456426614174000", false},
      {"{123e4567-e89b-42d3-a456-426614174000}", false},
      {"123e4567-e89b-42d3-a456-42661417400", false},
      {"123e4567-e89b-42d3-a456-4266141740000", false},
      {"123e4567-e89b-42d3-a456_426614174000", false},
      {"g23e4567-e89b-42d3-a456-426614174000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid(c.text), c.valid) << c.text;
}

// Wrappers don't combine with bare digits: 32 digits in braces make 34 characters, which matches
// no accepted length. The 31-digit text and the one with a file extension fail on length as well.
TEST(Uuid, EveryStandardTextFormParses) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123E4567E89B42D3A456426614174000", true},
      {"{123e4567-e89b-42d3-a456-426614174000}", true},
      {"urn:uuid:123e4567-e89b-42d3-a456-426614174000", true},
      {"123e4567e89b42d3a45642661417400", false},
      {"{123e4567e89b42d3a456426614174000}", false},
      {"{123e4567-e89b-42d3-a456-426614174000", false},
      {"urn:uuid:123e4567e89b42d3a456426614174000x", false},
      {"123e4567-e89b-42d3-a456-426614174000.json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parses_as_uuid(c.text), c.valid) << c.text;
}

TEST(Base64, RoundTripAndRfcVectors) {
  // The last vector passes its length because a plain literal would stop at the NUL. Its bytes 00
  // FF FE split into 0, 15, 63 and 62, which covers both '/' and '+'.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    // Stops the test before an empty result is dereferenced.
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64, StrictDecodingRefuses) {
  // The texts cover wrong length, misplaced padding, white space, leftover bits ("Zh=="), padding
  // before the last group ("Zm9=Zm9v") and the URL-safe characters '-' and '_'.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9", "Zh==", "Zm9=Zm9v", "Zm-_", "=Zm9"})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

}  // namespace
}  // namespace kovra::core
