/*
 * Compresses short texts with Brotli into an in-memory asset table, then checks path lookup,
 * decompression and the picking of local paths out of a URI list. Each asset test builds a Site,
 * which owns the compressed buffers and the records made from them, and keeps it in scope while
 * its table or records are used.
 */
#include "platform/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "platform/shell/shell.hpp"

namespace kovra::platform::shell {
namespace {

std::vector<std::uint8_t> pack(std::string_view plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  // In and out: the buffer's capacity going in, the number of bytes written coming back.
  size_t size = out.size();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
  // return one.
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

using Files = std::vector<std::pair<std::string_view, std::string_view>>;

struct Site {
  std::vector<std::vector<std::uint8_t>> packed;
  std::vector<EmbeddedAsset> assets;
  explicit Site(Files files) {
    packed.reserve(files.size());
    for (auto& [path, plain] : files) {
      packed.push_back(pack(plain));
      assets.push_back({path, "text/plain", packed.back(), plain.size()});
    }
    // Files may be listed in any order. After the sort, assets no longer runs parallel to packed,
    // though each record keeps its own bytes.
    std::sort(assets.begin(), assets.end(), [](auto& a, auto& b) { return a.path < b.path; });
  }
  AssetTable table() const { return AssetTable(assets); }
};

TEST(AssetTable, LooksUpInTheSinglePageOrderAndFallsBackToThePage) {
  Site site(Files{{"/index.html", "page"},
                  {"/assets/app-1.js", "script"},
                  {"/docs.html", "docs"},
                  {"/guide/index.html", "guide"}});
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/assets/app-1.js", "/assets/app-1.js"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/projects/settings", "/index.html"},  // two segments, not an asset: the page
      {"/assets/missing.js", "/index.html"},
  };
  auto table = site.table();
  for (auto [request, served] : cases) {
    const EmbeddedAsset* hit = table.resolve(request);
    ASSERT_NE(hit, nullptr) << request;
    EXPECT_EQ(hit->path, served) << request;
  }
  EXPECT_EQ(table.find("/docs"), nullptr);  // find is exact
}

TEST(AssetTable, WithoutAPageNothingIsServedForUnknownPaths) {
  Site site(Files{{"/a.js", "a"}});
  EXPECT_EQ(site.table().resolve("/b.js"), nullptr);
}

TEST(EmbeddedAsset, DecodesToItsBytesAndRefusesAStreamOfTheWrongSize) {
  // Sizes count bytes, not characters: the six Thai code points take 18 bytes, so the text is 40
  // bytes long and the loop below tries 39 and 41.
  Site site(Files{{"/index.html", "<!doctype html><p>สวัสดี</p>"}});
  auto plain = decompress_asset(site.assets[0]);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "<!doctype html><p>สวัสดี</p>");

  for (std::size_t recorded : {site.assets[0].plain_size - 1, site.assets[0].plain_size + 1}) {
    EmbeddedAsset wrong = site.assets[0];
    wrong.plain_size = recorded;
    EXPECT_FALSE(decompress_asset(wrong).has_value()) << recorded;
  }
  // Keeps the correct plain_size, so only the compressed bytes are wrong here.
  EmbeddedAsset garbage = site.assets[0];
  const std::uint8_t junk[] = {1, 2, 3, 4};
  garbage.brotli = junk;
  EXPECT_FALSE(decompress_asset(garbage).has_value());
}

TEST(FileDrop, KeepsOnlyLocalFilesFromAUriList) {
  auto paths =
      local_paths_from_uri_list({"file:///home/u/a%20b.txt", "https://example.com/x",
                                 "file://otherhost/etc/x", "file://localhost/tmp/c.png", "not a uri"});
  // Both an empty host and localhost count as local, %20 becomes a space, and the list's order is
  // kept.
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/a b.txt", "/tmp/c.png"}));
}

}  // namespace
}  // namespace kovra::platform::shell
