// The front end's files as the executable carries them: each one a brotli stream, looked up by its
// request path, decompressed when the web view asks for it. Nothing keeps the plain bytes after the
// web view has read them: the page asks for each file once per load, and a kept copy of the editor's
// scripts would be megabytes held for the life of the process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kovra::platform::shell {

struct EmbeddedAsset {
  std::string_view path;  // request path with its leading "/", e.g. "/assets/index-abc.js"
  std::string_view mime;
  std::span<const std::uint8_t> brotli;
  std::size_t plain_size = 0;
};

// A read-only table of assets sorted by path (the build step writes it sorted).
class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::span<const EmbeddedAsset> sorted_assets) : assets_(sorted_assets) {}

  const EmbeddedAsset* find(std::string_view path) const;

  // The lookup order of the single-page host: the path itself, path + ".html", path + "/index.html",
  // then "index.html". `request_path` is the URL path as the web view sends it ("" or "/" for the
  // page). Returns nullptr only when not even "index.html" exists.
  const EmbeddedAsset* resolve(std::string_view request_path) const;

  std::span<const EmbeddedAsset> assets() const { return assets_; }

 private:
  std::span<const EmbeddedAsset> assets_;
};

// Decompresses one stored stream. A stream that does not decode to exactly `plain_size` bytes is
// an error (a broken build), never served half.
std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

// True when the asset is an HTML page (it then carries the content-security policy header).
bool is_html_asset(const EmbeddedAsset& asset);

}  // namespace kovra::platform::shell
