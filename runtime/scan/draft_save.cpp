#include "runtime/scan/draft_save.hpp"

#include <array>

#include "core/hash.hpp"
#include "runtime/files/writer.hpp"

namespace kovra::runtime {
namespace {

constexpr std::string_view kMsgRefused = "Save อยู่นอกขอบเขตหรือเนื้อหาไม่ถูกต้อง";
constexpr std::string_view kMsgConflict = "SAVE_CONFLICT: ไฟล์บน disk เปลี่ยน ร่างถูกเก็บไว้ กรุณาตรวจ Diff ก่อนบันทึก";
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

std::unexpected<WriteError> refuse_save(std::string_view message) {
  return std::unexpected(WriteError::create(std::string(message)));
}

// True when the text has line breaks and every one of them is CRLF.
bool all_breaks_are_crlf(std::string_view text) {
  if (text.find("\r\n") == std::string_view::npos) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
      ++i;
    } else if (text[i] == '\n') {
      return false;
    }
  }
  return true;
}

// Every CRLF to LF, then every LF to CRLF: lone LFs of the editor's text become CRLF, CRLFs stay.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::expected<ProjectFile, WriteError> save_draft(const ProjectSpace& project, std::string_view project_id,
                                                  std::string_view path, std::string_view expected_hash,
                                                  std::string_view content,
                                                  const core::CancellationToken* cancel) {
  if (project_id != project.id || !is_safe_project_path(path) || content.size() > kDraftMaxBytes ||
      content.find('\0') != std::string_view::npos) {
    return refuse_save(kMsgRefused);
  }
  auto current = preview_file(project, project_id, path);
  if (!current) return refuse_save(current.error());
  // The editor opens files up to the preview limit, but the writer never replaces one larger than
  // the save limit: such a save is refused for its size, not reported as a change on disk.
  if (current->content.size() > kDraftMaxBytes) return refuse_save(kMsgRefused);
  if (current->content_hash != expected_hash) return refuse_save(kMsgConflict);

  std::string prepared(content);
  if (current->content.starts_with(kUtf8ByteOrderMark) && !prepared.starts_with(kUtf8ByteOrderMark)) {
    prepared.insert(0, kUtf8ByteOrderMark);
  }
  if (all_breaks_are_crlf(current->content)) prepared = to_crlf(prepared);
  // The byte-order mark and CRs added above can carry the text past the limit; the writer could
  // then never verify it.
  if (prepared.size() > kDraftMaxBytes) return refuse_save(kMsgRefused);
  std::string hash = core::sha256_label(prepared);

  const std::array<PlanFile, 1> files{
      PlanFile{std::string(path), prepared, hash, std::string(expected_hash)}};
  auto written = secure_apply(project.project_root(), files, cancel);
  if (!written) {
    WriteError error = std::move(written).error();
    if (error.message == kMsgWriteCancelledBefore) error.message = kMsgSaveCancelledBefore;
    if (error.message == kMsgWriteCancelledAfter) error.message = kMsgSaveCancelledAfter;
    return std::unexpected(std::move(error));
  }
  return ProjectFile{std::string(path), std::move(prepared), std::move(hash)};
}

}  // namespace kovra::runtime
