/*
 * Turns attached evidence items into the JSON lists and the text of a chat request. Each function
 * walks the same item list in order and keeps no state, so the lists stay in attachment order. An
 * image goes to the image parts and any other item to the references, while the evidence list
 * names them all.
 */
#include "runtime/evidence/evidence_request.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/ids.hpp"

namespace kovra::runtime::evidence {
namespace {

constexpr std::array<std::string_view, 6> kTextDocumentExtensions = {"txt", "md",  "markdown",
                                                                     "log", "csv", "tsv"};

// Expects a non-image: an image would fall through to the last return and be wrapped as a base64
// document.
std::string reference_content(const EvidenceItem& item) {
  if (item.mime_type == "text/plain") {
    // The extension is compared in lower case, so NOTES.TXT gets the text header while main.rs,
    // also "text/plain", goes out bare.
    if (std::ranges::find(kTextDocumentExtensions, lower_extension(item.path)) !=
        kTextDocumentExtensions.end()) {
      return "KOVRA-DOCUMENT-TEXT-1\n" + item.data;
    }
    return item.data;
  }
  return "KOVRA-DOCUMENT-BASE64-1\n" + core::base64_encode(item.data);
}

}  // namespace

core::Json user_references_value(const std::vector<EvidenceItem>& items) {
  core::Json out = core::Json::array();
  for (const EvidenceItem& item : items) {
    if (is_image(item)) continue;
    out.push_back(core::Json{{"content", reference_content(item)}, {"name", item.path}});
  }
  return out;
}

core::Json user_evidence_value(const std::vector<EvidenceItem>& items) {
  core::Json out = core::Json::array();
  for (const EvidenceItem& item : items) {
    out.push_back(core::Json{{"bytes", item.bytes},
                             {"content_hash", item.content_hash},
                             {"mime_type", item.mime_type},
                             {"name", item.path}});
  }
  return out;
}

core::Json evidence_image_parts(const std::vector<EvidenceItem>& items) {
  core::Json out = core::Json::array();
  for (const EvidenceItem& item : items) {
    if (!is_image(item)) continue;
    out.push_back(core::Json{
        {"data", core::base64_encode(item.data)}, {"mime_type", item.mime_type}, {"name", item.path}});
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> first_text_evidence(
    const std::vector<EvidenceItem>& items) {
  for (const EvidenceItem& item : items) {
    // Returns the text without the document header, unlike the references.
    if (item.mime_type == "text/plain") return std::make_pair(item.path, item.data);
  }
  return std::nullopt;
}

}  // namespace kovra::runtime::evidence
