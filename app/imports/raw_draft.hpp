// The raw draft: one UTF-8 text file that carries every file of a Project Space, the indented JSON
// {"files": [{"content", "content_hash", "relative_path"}, ...], "format": "KOVRA-DRAFT-1"} with members
// in ascending byte order, two blanks a level, and no line feed after the final brace.
//
// The writer reads the project twice (scan, a preview of every file checked against the scan's hash,
// scan again) so that a project changing under it is refused rather than half exported; it never
// writes. The reader only checks that the picked file is a plain UTF-8 file of at most 1,000,000 bytes:
// what is inside a draft is the service's to read. Both block; callers run them on the task pool.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/scan/project_scan.hpp"

namespace kovra::app {

inline constexpr std::size_t kRawDraftLimit = 1'000'000;
inline constexpr std::string_view kRawDraftFormat = "KOVRA-DRAFT-1";

inline constexpr std::string_view kDraftNoFiles = "ยังไม่มีต้นร่างในโปรเจกต์";
inline constexpr std::string_view kDraftFileChanged = "ไฟล์เปลี่ยนระหว่างส่งออก กรุณากดใหม่";
inline constexpr std::string_view kRawDraftProjectChanged = "โปรเจกต์เปลี่ยนระหว่างส่งออก กรุณากดใหม่";
inline constexpr std::string_view kDraftTooLarge = "ต้นร่างเกิน 1 MB ที่ระบบนำเข้ารองรับ ยังไม่ได้บันทึกไฟล์หรือตัดข้อมูล";
inline constexpr std::string_view kDraftPlainFileOnly = "เลือกไฟล์ข้อความปกติเท่านั้น";
inline constexpr std::string_view kDraftReparsePoint = "ไม่รับไฟล์ผ่าน reparse point";
inline constexpr std::string_view kDraftFileTooLarge = "ไฟล์ดิบต้องเป็นข้อความ UTF-8 ไม่เกิน 1 MB";
inline constexpr std::string_view kDraftGrewTooLarge = "ไฟล์ดิบเกิน 1 MB";
inline constexpr std::string_view kDraftNotUtf8 = "ไฟล์ดิบต้องเป็นข้อความ UTF-8";

// An entry of the project that the draft does not carry: the draft holds the files the scan lists
// (text), so what the scan leaves out (images and other files that are not UTF-8 text, files over the
// scan's size, names that look like keys, links, names a project cannot hold, other mounts) is named
// to the user beside the export's result. `reason` is one of the texts below.
struct LeftOutEntry {
  std::string path;
  std::string_view reason;
  bool folder = false;
  bool operator==(const LeftOutEntry&) const = default;
};
inline constexpr std::string_view kLeftOutNotText = "not_text";
inline constexpr std::string_view kLeftOutTooLarge = "too_large";
inline constexpr std::string_view kLeftOutSecret = "secret";
inline constexpr std::string_view kLeftOutLink = "link";
inline constexpr std::string_view kLeftOutName = "name";
inline constexpr std::string_view kLeftOutMount = "mount";
inline constexpr std::string_view kLeftOutNotRegular = "not_regular";

struct RawDraft {
  std::string text;
  std::size_t files = 0;
  std::vector<LeftOutEntry> left_out;  // in the scan's order
};

// The project's draft, or a message (the scan's and the preview's pass through unchanged).
std::expected<RawDraft, std::string> build_raw_export(const runtime::ProjectSpace& project);

// The text of the picked draft file, or a message (the system's error text where one failed).
std::expected<std::string, std::string> read_raw_plan_file(const std::string& path);

}  // namespace kovra::app
