/*
 * Runs the scan for the Trunk link, and the check of its href, on short texts held in the cases
 * themselves. Each page goes whole through scan_html_rust_link, so a case exercises the removal of
 * hidden elements, the choice of the tag's name and the reading of its attributes together. The
 * href check is also called on its own, where a refused spelling cannot be confused with a tag
 * that was not found. The cases share no state, so their order does not matter.
 */
#include "runtime/process/web_entry.hpp"

#include <gtest/gtest.h>

namespace kovra::runtime::process {
namespace {

// The two names ending in "-" pin down where a name is cut. In "<link- " the dash and the space
// are both non-word characters, so the name goes back to the last change of kind, after four
// characters, and is "link". In "<link-é" the dash meets a word character, so the name is the
// whole "link-" and the tag is passed over.
TEST(ProcessWebEntry, RustLinkCases) {
  struct Case {
    const char* name;
    const char* page;
    bool expected;
  };
  const Case cases[] = {
      {"plain link, no href", R"(<html><link data-trunk rel="rust"></html>)", true},
      {"capitals and ./Cargo.toml", R"(<LINK DATA-TRUNK REL="RUST" HREF="./Cargo.toml">)", true},
      {"href Cargo.toml", R"(<link data-trunk rel='rust' href=Cargo.toml />)", true},
      {"href in a sub-folder", R"(<link data-trunk rel="rust" href="app/Cargo.toml">)", false},
      {"href lower case", R"(<link data-trunk rel="rust" href="cargo.toml">)", false},
      {"href with a trailing space", R"(<link data-trunk rel="rust" href="Cargo.toml ">)", false},
      {"without data-trunk", R"(<link rel="rust" href="Cargo.toml">)", false},
      {"two rel words", R"(<link data-trunk rel="rust css">)", false},
      {"rel with spaces", R"(<link data-trunk rel=" rust">)", false},
      {"repeated rel skips the tag", R"(<link data-trunk rel="rust" REL="rust">)", false},
      {"repeated rel, later good tag", R"(<link data-trunk rel="rust" Rel="x"><link data-trunk rel="rust">)",
       true},
      {"inside a comment", R"(<!-- <link data-trunk rel="rust"> -->)", false},
      {"after an unterminated comment", R"(<!-- open <link data-trunk rel="rust">)", false},
      {"inside script", R"(<script>var s = '<link data-trunk rel="rust">';</script>)", false},
      {"inside title", R"(<title><link data-trunk rel="rust"></title>)", false},
      {"inside xmp and textarea",
       R"(<xmp><link data-trunk rel="rust"></xmp><textarea><link data-trunk rel="rust">)", false},
      {"after an unterminated script", R"(<script src="x.js"><link data-trunk rel="rust">)", false},
      {"after a closed style", R"(<style>a{}</style ><link data-trunk rel="rust">)", true},
      {"quoted > in an attribute", R"(<link title="a > b" data-trunk rel="rust">)", true},
      {"links-ish tag name", R"(<linker data-trunk rel="rust">)", false},
      // Word boundaries count Unicode word characters: a non-ASCII letter or digit continues a name.
      {"tag name going on in a Latin letter", R"(<linké data-trunk rel="rust">)", false},
      {"tag name going on in a Thai letter", R"(<linkก data-trunk rel="rust">)", false},
      {"tag name going on in a Thai digit", R"(<link๑ data-trunk rel="rust">)", false},
      {"tag name ending in - before a letter", R"(<link-é data-trunk rel="rust">)", false},
      {"tag name ending in - before a space", R"(<link- data-trunk rel="rust">)", true},
      {"no-break space after the name", "<link\u00A0data-trunk rel=\"rust\">", true},
      {"hidden element name going on in a letter", R"(<titleé>x</titleé><link data-trunk rel="rust">)", true},
      {"hidden element with a non-ASCII space", "<script\u3000src=a><link data-trunk rel=\"rust\">", false},
      {"empty text", "", false},
      {"not html", "fn main() {}", false},
  };
  // EXPECT lets the remaining pages run after a failure, and the printed name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(scan_html_rust_link(c.page), c.expected) << c.name;
}

// An empty href is refused, while a tag with no href at all passes the scan.
TEST(ProcessWebEntry, CargoManifestHrefIsExact) {
  EXPECT_TRUE(is_cargo_manifest_href("Cargo.toml"));
  EXPECT_TRUE(is_cargo_manifest_href("./Cargo.toml"));
  for (const char* href : {"cargo.toml", "/Cargo.toml", ".\\Cargo.toml", "a/Cargo.toml", "Cargo.toml ", ""}) {
    EXPECT_FALSE(is_cargo_manifest_href(href)) << href;
  }
}

}  // namespace
}  // namespace kovra::runtime::process
