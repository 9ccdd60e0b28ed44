// Attached outputs: in a Save As turn the service answers with a whole new version of the attached
// text file. The record is checked against the text file the turn carried and kept in memory, at most
// eight of them, oldest out first, until the user inspects or saves it; nothing here touches files.
#pragma once
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "runtime/evidence/evidence_files.hpp"

namespace kovra::app {

struct AttachedOutput {
  std::string id;          // a random UUID made here
  std::string name_space;  // the turn's "project_id": the project key the page sent
  std::string name;        // the source file's name
  std::string original;    // the source file's text as attached
  std::string content;     // the service's new content
  std::string original_hash;
  std::string content_hash;
};

inline constexpr std::size_t kMaxAttachedOutputs = 8;

struct Outputs {
  core::Guarded<std::deque<AttachedOutput>> queue;  // oldest first
};

inline constexpr std::string_view kNoSaveAsText = "ไม่มีไฟล์ข้อความสำหรับ Save As";
inline constexpr std::string_view kOutputIncomplete = "ผลลัพธ์ไฟล์ยังไม่ครบ";
inline constexpr std::string_view kOutputMismatch = "ผลลัพธ์ Save As ไม่ตรงไฟล์แนบหรือ hash";
inline constexpr std::string_view kOutputsNotReady = "ร่างผลลัพธ์ไม่พร้อม";
inline constexpr std::string_view kOutputNotFound = "ผลลัพธ์เป็นของแชทอื่นหรือถูกนำออก";

// Checks the result's "attached_output" against the turn's first text evidence and stores it; the
// new output's id, or a message (nothing stored).
std::expected<std::string, std::string> check_attached_output(
    Outputs& outputs, std::string_view name_space, const std::vector<runtime::evidence::EvidenceItem>& items,
    const core::Json& result);

// A copy of the output with that id in that namespace.
std::expected<AttachedOutput, std::string> find_attached_output(Outputs& outputs, std::string_view id,
                                                                std::string_view name_space);

// The end of a Save As turn. The service's own "desktop_file_output_id" is always dropped. When the
// turn asked for a new version of an attached file (`request` has confirmed_intent.attachment_output_name
// as a text), carried evidence (`items` not null) and the result has no server error, the checked output
// is stored and its id set in "desktop_file_output_id"; a record that fails the check turns the result
// into the error "ATTACHED_OUTPUT_INVALID" with the reason in "attached_output_error". `result` is the
// stream's final result object; anything else is left alone.
inline constexpr std::string_view kAttachedOutputInvalid = "ATTACHED_OUTPUT_INVALID";
void bind_attached_output(Outputs& outputs, const core::Json& request,
                          const std::vector<runtime::evidence::EvidenceItem>* items, core::Json& result);

// {"id","namespace","name","original","content","originalHash","contentHash"} in this order.
core::OrderedJson attached_output_json(const AttachedOutput& output);

}  // namespace kovra::app
