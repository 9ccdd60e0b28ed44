// The C++, Java and Python sources of the project that its catalogue does not hold. The catalogue
// takes only what may be sent to the service (at most 1.5 MB, UTF-8 text, a name every system can
// hold), yet a generated parser table, a source with a Latin-1 comment or a package in a folder named
// "aux" is still the project's own code: Build, Test and Run name it like any other. Found by the
// same walk, with the same folders left out (node_modules, build output, dot folders, Python
// environments); a folder the walk left out for a name only Windows refuses is walked here by the same
// rules. A link, another mount, and a name no command may carry are never taken: those are named
// beside the check's result as not built (runtime/scan/unsent_sources.hpp).
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

// A folder whose name only Windows refuses holds more than one walk lists (20 folders deep, 4,096
// files): its sources cannot all be named, so nothing is built from a partial list. Followed by
// " · " and the folder.
inline constexpr std::string_view kHeldFolderTooLarge =
    "สแกนโฟลเดอร์นี้ไม่ครบ (ลึกเกิน 20 ชั้นหรือมีเกิน 4,096 ไฟล์) จึงยังบอกไม่ได้ว่า Build ต้องใช้ไฟล์ใดบ้าง · "
    "ยังไม่เริ่ม Build/Test/Run · ย้ายสิ่งที่ไม่ใช่ source ออกจากโฟลเดอร์นี้";
// A source the catalogue cannot hold that could not be read now (gone, a link, no permission).
// Followed by " · " and its path.
inline constexpr std::string_view kHeldSourceUnreadable =
    "อ่าน source ที่ไม่ได้ส่งไปตรวจไม่ได้ จึงยังไม่เริ่ม Build/Test/Run · ตรวจว่าไฟล์ยังอยู่และอ่านได้ แล้วกดอีกครั้ง";

struct HeldSource {
  std::string path;           // project-relative, "/" between folders
  std::string_view language;  // "cpp", "java" or "python"
  bool operator==(const HeldSource&) const = default;
};

// The sources above, in byte order of their paths, for the snapshot `scan` of `project` took. Fails
// with the walk's message when a folder it walks cannot be read, and with the scan's message when one
// holds more than a walk may list.
std::expected<std::vector<HeldSource>, std::string> uncatalogued_sources(const ProjectSpace& project,
                                                                         const CatalogSnapshot& scan);

// One such source read through a descriptor beneath the project root (no link, no other mount): the
// content hash of all its bytes, and its first `keep` bytes (all of them when `whole`).
struct HeldSourceBytes {
  std::string content_hash;
  std::string head;
  bool whole = false;
};
std::expected<HeldSourceBytes, std::string> read_held_source(const ProjectSpace& project,
                                                             std::string_view path, std::size_t keep);

// The sources above with the content hash of all their bytes, in the same order: what Build, Test and
// Run take beyond the catalogue, by content. Each reading is remembered in the project's scan cache
// by the file's identity, size and times, and a file whose key is that of its last reading (settled,
// on a file system that keeps change times, as the scan's own memory) is not read again. Fails with
// read_held_source's message.
std::expected<std::vector<FileHash>, std::string> held_source_hashes(const ProjectSpace& project,
                                                                     const std::vector<HeldSource>& held);

}  // namespace kovra::runtime
