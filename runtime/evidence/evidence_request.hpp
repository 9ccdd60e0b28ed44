// Chat evidence as the service receives it: from the attached items the desktop builds the
// "user_evidence" list (names and hashes), the "user_references" (text as written, documents in the
// "KOVRA-DOCUMENT-" wrapper) and the image parts. The page never sends these itself.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "runtime/evidence/evidence_files.hpp"

namespace kovra::runtime::evidence {

// [{"content","name"}...] of the non-images: text documents (txt, md, markdown, log, csv, tsv) and
// binary documents wrapped, other text as written.
core::Json user_references_value(const std::vector<EvidenceItem>& items);
// [{"bytes","content_hash","mime_type","name"}...], one per item.
core::Json user_evidence_value(const std::vector<EvidenceItem>& items);
// [{"data","mime_type","name"}...] of the images, data in base64.
core::Json evidence_image_parts(const std::vector<EvidenceItem>& items);
// The name and text of the first "text/plain" item.
std::optional<std::pair<std::string, std::string>> first_text_evidence(
    const std::vector<EvidenceItem>& items);

}  // namespace kovra::runtime::evidence
