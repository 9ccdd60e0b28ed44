/*
 * Checks the policy text against two literal hashes, then the embedded front end against itself:
 * script hashes are recomputed from the decompressed assets, and the start page is decompressed
 * and scanned for its script tags.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

namespace kovra::config {
namespace {

std::string hash_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // A SHA-256 digest has 32 bytes, which become 44 base64 characters plus the terminating zero
  // EVP_EncodeBlock writes; the string built below relies on that zero to find its end.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

TEST(AppConfig, PolicyListsTheDirectivesInOrderWithTheScriptHashesAfterSelf) {
  std::string_view hashes[] = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(
      content_security_policy(hashes),
      "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; connect-src ipc: kovra://ipc; font-src 'self'; worker-src 'self' blob:");
}

TEST(AppConfig, EmbeddedScriptsHaveOneSortedHashEachOfTheirPlainBytes) {
  std::vector<std::string> expected;
  for (const auto& asset : embedded_assets()) {
    auto plain = platform::shell::decompress_asset(asset);
    ASSERT_TRUE(plain.has_value()) << asset.path;
    if (asset.mime == "text/javascript") expected.push_back(hash_of(*plain));
  }
  // With no script embedded, two empty lists would compare equal and the test would pass without
  // checking a hash.
  ASSERT_FALSE(expected.empty());
  // The comparison goes position by position, so the hashes collected in asset order are first
  // brought into the sorted order of the stored list.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> stored(asset_script_hashes().begin(), asset_script_hashes().end());
  EXPECT_EQ(stored, expected);
  // 53 is 8 for the opening quote and "sha256-", 44 for the base64 text and 1 for the closing
  // quote.
  for (const auto& hash : stored) EXPECT_EQ(hash.size(), 53u) << hash;
}

TEST(AppConfig, ThePageIsEmbeddedWithItsScriptAndNoInlineScript) {
  auto context = build_app_context();
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->identifier, "com.kovra.desktop");
  EXPECT_EQ(context->window.title, "Kovra Desktop");
  EXPECT_EQ(context->window.width, 1360);
  EXPECT_EQ(context->window.min_height, 600);
  EXPECT_EQ(context->window.background_rgb, 0x101417u);
  const auto* page = context->assets.resolve("/");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_EQ(page->mime, "text/html");
  auto html = platform::shell::decompress_asset(*page);
  ASSERT_TRUE(html.has_value());
  EXPECT_NE(html->find("<html lang=\"th\">"), std::string::npos);
  EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
  // Every <script> of the page names a file; none carries code inline.
  for (std::size_t at = html->find("<script"); at != std::string::npos; at = html->find("<script", at + 1)) {
    auto end = html->find('>', at);
    EXPECT_NE(html->substr(at, end - at).find(" src=\"/assets/"), std::string::npos);
    // The nine characters right after the tag's '>' must be the closing tag, so even a single
    // space between the two fails.
    EXPECT_EQ(html->substr(end + 1, 9), "</script>");
  }
  EXPECT_TRUE(context->content_security_policy.starts_with("default-src 'self'; script-src 'self' 'sha256-"));
}

}  // namespace
}  // namespace kovra::config
