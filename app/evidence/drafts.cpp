#include "app/evidence/drafts.hpp"

namespace kovra::app {

std::expected<std::vector<runtime::evidence::EvidenceItem>, std::string> bind_chat_evidence(
    Drafts& drafts, std::string_view draft_id, std::string_view project_id,
    const std::optional<runtime::ProjectSpace>& /*project*/) {
  auto table = drafts.drafts.lock();
  if (!table) return std::unexpected(std::string(kEvidenceCacheNotReady));
  auto found = (*table)->find(std::string(draft_id));
  if (found == (*table)->end()) return std::unexpected(std::string(kEvidenceGone));
  if (found->second.project_key != project_id) return std::unexpected(std::string(kEvidenceOtherProject));
  // Items made from buffers hold their whole content and have nothing on disk to read again.
  auto bound = drafts.bound.lock();
  if (!bound) return std::unexpected(std::string(kEvidenceDraftNotReady));
  **bound = std::string(draft_id);
  return found->second.items;
}

}  // namespace kovra::app
