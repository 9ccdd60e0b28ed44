// Whether a page's index.html carries the Trunk link to the project's own Cargo manifest:
// <link data-trunk rel="rust" href="Cargo.toml">. A plain text scan, not an HTML parser.
#pragma once
#include <string_view>

namespace kovra::runtime::process {

// True when the page holds a link tag with data-trunk, rel exactly "rust" (any letter case) and no
// href or the root Cargo manifest as href. Comments and script, style, textarea, title and xmp
// elements are ignored; a tag that repeats an attribute does not count.
bool scan_html_rust_link(std::string_view page);

// Exactly "Cargo.toml" or "./Cargo.toml".
bool is_cargo_manifest_href(std::string_view href);

}  // namespace kovra::runtime::process
