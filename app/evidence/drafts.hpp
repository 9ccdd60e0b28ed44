// The `Drafts` state: the evidence draft of the next chat message, named by an id that changes with
// every change of the draft, and the id a chat request has bound. A chat request binds the draft it
// names and receives a copy of its items; the table holds at most one draft and ends with the process.
#pragma once
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "runtime/evidence/evidence_request.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

struct EvidenceDraft {
  std::string project_key;  // the open project's id, or the Api state's desktop id
  std::vector<runtime::evidence::EvidenceItem> items;
};

struct Drafts {
  core::Guarded<std::optional<std::string>> bound;             // taken after `drafts`, never before
  core::Guarded<std::map<std::string, EvidenceDraft>> drafts;  // by draft id
};

// The items a chat request was bound to, carried in its source context.
struct ChatEvidence {
  std::vector<runtime::evidence::EvidenceItem> items;
};

inline constexpr std::string_view kEvidenceCacheNotReady = "Evidence cache ไม่พร้อม";
inline constexpr std::string_view kEvidenceDraftNotReady = "ร่างไฟล์แนบไม่พร้อม";
inline constexpr std::string_view kEvidenceGone = "ไฟล์แนบถูกนำออกหรือเปลี่ยนโปรเจกต์ กรุณาแนบใหม่";
inline constexpr std::string_view kEvidenceOtherProject = "Evidence เป็นของโปรเจกต์อื่น";

// Marks the draft as bound and returns a copy of its items; a plain message when the id is gone, the
// draft belongs to another project, or a lock is broken.
std::expected<std::vector<runtime::evidence::EvidenceItem>, std::string> bind_chat_evidence(
    Drafts& drafts, std::string_view draft_id, std::string_view project_id,
    const std::optional<runtime::ProjectSpace>& project);

}  // namespace kovra::app
