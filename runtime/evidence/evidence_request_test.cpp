// The evidence lists a chat request carries, built from the attached items.
#include "runtime/evidence/evidence_request.hpp"

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/ids.hpp"

namespace kovra::runtime::evidence {
namespace {

using core::Json;

// Builds evidence items by hand, without the file or buffer checks, and compares the request lists
// made from one mixed set: an image, a text document, a source file and a PDF.
EvidenceItem item(std::string name, std::string mime, std::string data) {
  EvidenceItem out;
  out.path = std::move(name);
  out.mime_type = std::move(mime);
  // The hash and the size must be taken before data is moved away below.
  out.content_hash = core::sha256_label(data);
  out.bytes = data.size();
  out.data = std::move(data);
  return out;
}

TEST(EvidenceRequest, DocumentsAreWrappedCodeIsSentAsWrittenImagesGoApart) {
  const std::vector<EvidenceItem> items = {
      item("shot.png", "image/png", "\x89PNG\r\n\x1a\n"), item("NOTES.TXT", "text/plain", "KOVRA-DOCUMENT-x"),
      item("main.rs", "text/plain", "fn main() {}"), item("brief.pdf", "application/pdf", "%PDF-1.7")};
  const Json references = user_references_value(items);
  ASSERT_EQ(references.size(), 3u);
  // The text already starts like a header and still gets its own in front, so content cannot pass
  // for a wrapper.
  EXPECT_EQ(references[0],
            (Json{{"content", "KOVRA-DOCUMENT-TEXT-1\nKOVRA-DOCUMENT-x"}, {"name", "NOTES.TXT"}}));
  EXPECT_EQ(references[1]["content"], "fn main() {}");
  EXPECT_EQ(references[2]["content"], "KOVRA-DOCUMENT-BASE64-1\n" + core::base64_encode("%PDF-1.7"));
  const Json evidence = user_evidence_value(items);
  ASSERT_EQ(evidence.size(), 4u);
  EXPECT_EQ(evidence[0]["name"], "shot.png");
  EXPECT_EQ(evidence_image_parts(items).size(), 1u);
  // The image stands first in the list but is skipped, since only "text/plain" counts.
  EXPECT_EQ(first_text_evidence(items)->first, "NOTES.TXT");
  EXPECT_FALSE(first_text_evidence({}).has_value());
}

}  // namespace
}  // namespace kovra::runtime::evidence
