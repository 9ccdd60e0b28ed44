// The `Drafts` state: the evidence draft of the next chat message, named by an id that changes with
// every change of the draft, and the id a chat request has bound. A chat request binds the draft it
// names and receives a copy of its items; the table holds at most one draft and ends with the process.
//
// Lock order: the draft table before the binding, never the other way; `Projects` is read and
// released (`current_project_space`) before either is taken, and no lock is held across a wait.
#pragma once
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "runtime/evidence/evidence_request.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

class Api;
struct Projects;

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

// The project that evidence belongs to: the open Project Space's id, else the per-start desktop id,
// with a copy of the open Project Space.
struct ProjectKey {
  std::string key;
  std::optional<runtime::ProjectSpace> project;
};

inline constexpr std::string_view kEvidenceCacheNotReady = "Evidence cache ไม่พร้อม";
inline constexpr std::string_view kEvidenceDraftNotReady = "ร่างไฟล์แนบไม่พร้อม";
inline constexpr std::string_view kEvidenceGone = "ไฟล์แนบถูกนำออกหรือเปลี่ยนโปรเจกต์ กรุณาแนบใหม่";
inline constexpr std::string_view kEvidenceOtherProject = "Evidence เป็นของโปรเจกต์อื่น";
inline constexpr std::string_view kEvidenceBoundNoAdd = "ไฟล์แนบถูกผูกกับคำขอที่ยังทำงานอยู่ กรุณารอหรือยกเลิกก่อนแนบเพิ่ม";
inline constexpr std::string_view kEvidenceBound = "ไฟล์แนบถูกผูกกับคำขอที่ยังทำงานอยู่";
inline constexpr std::string_view kEvidenceRemoved = "ไฟล์แนบถูกนำออก";
inline constexpr std::string_view kEvidenceWrongProject = "ไฟล์แนบไม่ตรงโปรเจกต์";
inline constexpr std::string_view kEvidenceNoSuchItem = "ไม่มีไฟล์แนบนี้";

// Under the `Projects` lock ("Project Space ไม่พร้อม" when broken); the Api state gives the desktop id.
std::expected<ProjectKey, std::string> current_project_space(Projects& projects,
                                                             const std::shared_ptr<Api>& api);

// {"id","projectId","evidence":{"items":[...]}}: what the page sees of a draft, never its content.
core::OrderedJson chat_evidence_update(std::string_view id, std::string_view project_key,
                                       const std::vector<runtime::evidence::EvidenceItem>& items);

// Merges new, already checked items into the draft of project_key under a new id (dropping any
// other draft) and returns its update. Refused while a bound draft exists; nothing changes then.
std::expected<core::OrderedJson, std::string> add_chat_evidence(
    Drafts& drafts, std::string_view project_key, std::vector<runtime::evidence::EvidenceItem> items);

// Marks the draft as bound and returns a copy of its items, after reading every file item again.
std::expected<std::vector<runtime::evidence::EvidenceItem>, std::string> bind_chat_evidence(
    Drafts& drafts, std::string_view draft_id, std::string_view project_id,
    const std::optional<runtime::ProjectSpace>& project);

// The three commands on a draft; each refuses while a server request is active. remove answers the
// new draft's update, or null when no item remains.
std::expected<core::OrderedJson, std::string> remove_chat_evidence(Drafts& drafts, Projects& projects,
                                                                   const std::shared_ptr<Api>& api,
                                                                   std::string_view id,
                                                                   std::string_view path);
std::expected<void, std::string> clear_chat_evidence(Drafts& drafts, const std::shared_ptr<Api>& api,
                                                     std::string_view id);
std::expected<void, std::string> release_chat_evidence(Drafts& drafts, const std::shared_ptr<Api>& api,
                                                       std::string_view id);

}  // namespace kovra::app
