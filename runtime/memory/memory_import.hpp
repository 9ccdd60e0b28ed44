// The Short Note import: makes the Short Note of another memory store (or of another project of this
// one), picked as <Reference root>/ShortNote/<project>/note.json, the Short Note of a destination
// project, bringing along the originals of its entries and the route record, Soft Bread record and
// original of every route an entry applied.
//
// The source is only read, and only through folders opened one by one from "/" without following a
// link, so a source store reached through a link is refused. Every source read and every destination
// check comes before the first write, under the destination store's lock: a refused import leaves the
// destination as it was. Writes go backup of the previous note (DesktopBackups, 0600, immutable),
// originals, route and Soft Bread records (only where absent), and the Short Note last. Blocks on the
// disk; the import command runs it on the task pool.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::runtime::memory {

inline constexpr std::string_view kBackupFolder = "DesktopBackups";
inline constexpr std::size_t kImportTotalLimit = 32'000'000;

inline constexpr std::string_view kMsgImportPickNote = "เลือก ShortNote/<project>/note.json เดิม";
inline constexpr std::string_view kMsgImportProjectPath = "Import project path ไม่ครบ";
inline constexpr std::string_view kMsgImportProject = "Import project ไม่ถูกต้อง";
inline constexpr std::string_view kMsgImportShortNotePath = "Import ShortNote path ไม่ครบ";
inline constexpr std::string_view kMsgImportNotShortNote = "Import ต้องมาจาก ShortNote directory";
inline constexpr std::string_view kMsgImportRootMissing = "Import Reference root ไม่ครบ";
inline constexpr std::string_view kMsgImportSameStore = "ต้นทางตรงกับปลายทาง ไม่ต้องนำเข้า";
inline constexpr std::string_view kMsgImportRootRelative = "Import root ต้องเป็น absolute";
inline constexpr std::string_view kMsgImportPath = "Import path ไม่ถูกต้อง";
inline constexpr std::string_view kMsgImportUnreadable = "Import อ่านไม่ได้";
inline constexpr std::string_view kMsgImportTooLarge = "Import เกินขนาด ไม่มีการตัด";
inline constexpr std::string_view kMsgImportNotUtf8 = "Import ต้องเป็น UTF-8";
inline constexpr std::string_view kMsgImportNoteDamaged = "Import Short Note เสีย";
inline constexpr std::string_view kMsgImportOriginalHash = "Import Original hash ไม่ตรง";
inline constexpr std::string_view kMsgImportRouteId = "Import route ID ไม่ถูกต้อง";
inline constexpr std::string_view kMsgImportRouteDamaged = "Import route เสีย";
inline constexpr std::string_view kMsgImportSoftDamaged = "Import Soft Bread เสีย";
inline constexpr std::string_view kMsgImportLinkage = "Import Breadcrumb linkage ไม่ตรง";
inline constexpr std::string_view kMsgImportRouteHash = "Import route hash ไม่ครบ";
inline constexpr std::string_view kMsgImportFunctionHash = "Import function Original hash ไม่ตรง";
inline constexpr std::string_view kMsgImportTotal = "Import เกิน 32 MB ไม่ตัดข้อมูล";
inline constexpr std::string_view kMsgDestinationDamaged = "Destination record เสีย";
inline constexpr std::string_view kMsgImportRouteClash = "Import route ชนกับประวัติเดิม ไม่ overwrite";
inline constexpr std::string_view kMsgImportOriginalClash = "Import Original ชนกับข้อมูลเดิม";
inline constexpr std::string_view kMsgBackupEncode = "Backup encode ไม่สำเร็จ";

// Imports the note at `picked` into `name_space` of the store at `memory_root`. The result:
// {"backup": "DesktopBackups/<namespace>/note-before-import-<uuid>.json", "entries",
// "executionAuthorityRestored": false, "inputTurn", "sourceUnchanged": true, "status": "IMPORTED"}.
std::expected<core::Json, std::string> import_memory_backup(const std::filesystem::path& memory_root,
                                                            std::string_view name_space,
                                                            const std::filesystem::path& picked,
                                                            const core::CancellationToken& cancel);

}  // namespace kovra::runtime::memory
