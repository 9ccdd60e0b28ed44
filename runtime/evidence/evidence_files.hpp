// Chat evidence: what a user attaches to a chat turn, typed by its name, checked against its bytes and
// held whole. Files from disk and in-memory buffers become `EvidenceItem`s; every limit refuses the
// whole batch with a Thai message and nothing is ever cut. Nothing here keeps state.
//
// A file from disk is read through the checked reader with its own folder opened as the root, and
// the item keeps that folder's record, so the file can be read again (and a replaced folder noticed)
// before a request carries it.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime::evidence {

// Where a file from disk lives: its folder as opened and its name in that folder.
struct EvidenceSource {
  ProjectSpace folder;
  std::string name;
};

// One attached file, whole.
struct EvidenceItem {
  std::string path;          // the file's name (no folder part), or the buffer's name
  std::string content_hash;  // "sha256:" + 64 lower-case hex digits of data
  std::string mime_type;
  std::string data;
  std::optional<EvidenceSource> source;    // files from disk only
  std::optional<std::string> preview_url;  // images only: a base64 "data:" address
  std::uint64_t bytes = 0;
  bool buffered = false;
};

// A file the page holds itself, sent as its name and bytes.
struct Buffer {
  std::string name;
  std::string data;
};

inline constexpr std::uint64_t kTextMaxBytes = 100'000;
inline constexpr std::uint64_t kBinaryMaxBytes = 750'000;
inline constexpr std::size_t kMaxNonImages = 1;
inline constexpr std::size_t kMaxImages = 3;
inline constexpr std::uint64_t kMaxImageBase64Bytes = 1'000'000;

inline constexpr std::string_view kMsgUnsupportedFile =
    "รองรับเอกสาร TXT/MD/CSV/PDF/DOC/DOCX/RTF/ODT/ODS/ODP/XLSX/PPTX โค้ด และภาพ PNG/JPEG/WebP";
inline constexpr std::string_view kMsgUnsupportedBuffer =
    "รองรับเอกสาร TXT/MD/CSV/PDF/DOC/DOCX/RTF/ODT/ODS/ODP/XLSX/PPTX โค้ด UTF-8 และภาพ PNG/JPEG/WebP";
inline constexpr std::string_view kMsgFileNotUtf8 = "Reference ต้องเป็น UTF-8";
inline constexpr std::string_view kMsgFileNotText = "Reference ว่างหรือไม่ใช่ข้อความ";
inline constexpr std::string_view kMsgBufferNotUtf8 = "ไฟล์ข้อความ/โค้ดต้องเป็น UTF-8";
inline constexpr std::string_view kMsgBufferNotText = "ไฟล์ข้อความว่างหรือไม่ใช่ข้อความ";
inline constexpr std::string_view kMsgImageMismatch = "ชนิดภาพไม่ตรง MIME/signature";
inline constexpr std::string_view kMsgDocumentMismatch = "ชนิดเอกสารไม่ตรง MIME/signature";
inline constexpr std::string_view kMsgBufferSize = "ไฟล์แนบเกินขนาด ไม่มีข้อมูลถูกตัด";
inline constexpr std::string_view kMsgBufferNameUnsafe = "ชื่อไฟล์แนบไม่ปลอดภัย";
inline constexpr std::string_view kMsgPathNotAbsolute = "ไฟล์แนบต้องเป็น absolute path ที่ผู้ใช้เลือก";
inline constexpr std::string_view kMsgPathNoFolder = "ไฟล์แนบไม่มีโฟลเดอร์";
inline constexpr std::string_view kMsgPathBadName = "ชื่อไฟล์แนบไม่ถูกต้อง";
inline constexpr std::string_view kMsgNoFiles = "ไม่ได้เลือกไฟล์แนบ";
inline constexpr std::string_view kMsgNoBuffers = "ไม่ได้วางไฟล์แนบ";
inline constexpr std::string_view kMsgDuplicateName = "ชื่อไฟล์แนบซ้ำ กรุณาเอาไฟล์เดิมออกก่อน";
inline constexpr std::string_view kMsgTotals = "แนบข้อความ/โค้ด1ไฟล์ ภาพ3ไฟล์ รวมภาพ base64ไม่เกิน1MB ไม่มีไฟล์ถูกตัด";
inline constexpr std::string_view kMsgChangedSinceAttached = "ไฟล์แนบเปลี่ยนหลังเลือก กรุณาแนบใหม่";
// A folder in a list of files: "{}" stands for its path.
inline constexpr std::string_view kMsgPathIsFolder =
    "{} เป็นโฟลเดอร์ แนบได้เฉพาะไฟล์ จึงยังไม่ได้แนบไฟล์ใดในรายการนี้ · "
    "เอาโฟลเดอร์ออกจากรายการ หรือเลือกไฟล์ในโฟลเดอร์นั้นแทน";

// An image: a MIME type beginning "image/". Text is exactly "text/plain"; everything else is a document.
bool is_image(const EvidenceItem& item);

// The MIME type of a name by its extension (after the last dot, or the whole name; ASCII
// lower-cased), or nothing for a name outside the table.
std::optional<std::string_view> evidence_mime_type(std::string_view name);
// The extension rule alone: the text after the last dot, or the whole name, ASCII lower-cased.
std::string lower_extension(std::string_view name);

bool image_signature_matches(std::string_view mime, std::string_view bytes);
bool document_signature_matches(std::string_view mime, std::string_view bytes);

// Reads `relative_path` below `root` and checks it; the item has no source and is not buffered.
std::expected<EvidenceItem, std::string> check_evidence_selection(const ProjectSpace& root,
                                                                  std::string_view relative_path);

// Reads absolute paths, in order, all or nothing. Blocks; run on the task pool.
std::expected<std::vector<EvidenceItem>, std::string> read_evidence_files(
    const std::vector<std::string>& paths);

// Checks buffers, in order, all or nothing.
std::expected<std::vector<EvidenceItem>, std::string> check_chat_buffers(std::vector<Buffer> buffers);

// Merges `added` after `existing` (same name ignoring ASCII case: same content is kept once, other
// content refused) and checks the counts of one list.
std::expected<std::vector<EvidenceItem>, std::string> check_evidence_limits(
    std::vector<EvidenceItem> existing, std::vector<EvidenceItem> added);

// Reads every file item again; refuses when one changed (hash or type) or can no longer be read.
// Buffers are not re-read. The open project is not needed: each file item carries its folder.
std::expected<void, std::string> check_project_evidence(const std::vector<EvidenceItem>& items,
                                                        const std::optional<ProjectSpace>& project);

// The page's view of an item: {"path","contentHash","mimeType","bytes","previewUrl"} in this order.
core::OrderedJson evidence_item_json(const EvidenceItem& item);

}  // namespace kovra::runtime::evidence
