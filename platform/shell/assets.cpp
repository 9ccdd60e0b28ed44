/*
 * Finds embedded files by binary search and unpacks them on request. resolve turns a request path
 * into candidate paths and tries each through find; decompress_asset then expands the chosen entry
 * and checks its size.
 */
#include "platform/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace kovra::platform::shell {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // lower_bound gives the first path not less than the wanted one, so equality still has to be
  // checked.
  if (it == assets_.end() || it->path != path) return nullptr;
  return &*it;
}

const EmbeddedAsset* AssetTable::resolve(std::string_view request_path) const {
  std::string path(request_path);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // "/help" tries "/help", "/help.html", "/help/index.html", then "/index.html".
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& candidate : candidates) {
    if (const auto* hit = find(candidate)) return hit;
  }
  return nullptr;
}

std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
  // One spare byte reveals a stream that decodes to more than recorded.
  std::string plain(asset.plain_size + 1, '\0');
  // Holds the buffer's capacity going in and the decoded length coming out. With plain_size 10 the
  // capacity is 11, so an 11-byte result fits but fails the check.
  size_t decoded = plain.size();
  auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size) {
    return std::unexpected("embedded asset " + std::string(asset.path) + " does not decode");
  }
  plain.resize(decoded);
  return plain;
}

bool is_html_asset(const EmbeddedAsset& asset) { return asset.mime == "text/html"; }

}  // namespace kovra::platform::shell
