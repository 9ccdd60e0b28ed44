// The health workspace: a private temporary copy of the project in which a health check builds and
// tests, so that nothing runs in the user's folder. Preparing it re-reads the project, checks that
// the files are still those the request saw, applies the proposal's whole-file changes in memory and
// writes the result into one folder per Project Space ("kovra-health-" + 6 random letters or digits,
// mode 0700, in the private temporary folder). A successful preparation leaves the folder cached in
// the Project Space's slot for the next check, its Cargo "target" kept; everything else is rewritten.
//
// A copy must be faithful: it holds every file of the project as it is, images and other files that
// are no sources byte for byte, each with its permission bits (copy_files.hpp); only files with
// secret-looking names stay out, and the prepared copy names them. A package from which
// the scan left out anything its build may read (a link, an oddly named file, a source folder named
// "build") is refused, naming the first such path. The folder lives in the private cache folder on
// disk, which holds the build output too.
//
// The project folder is only read. Everything here blocks; a check runs it on its own pool thread.
// The slot's lock is held only while a workspace is taken or returned.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/files/file_access.hpp"
#include "runtime/files/plan_validation.hpp"
#include "runtime/health/cargo_manifest_paths.hpp"
#include "runtime/health/copy_files.hpp"
#include "runtime/health/health_check.hpp"
#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

inline constexpr std::string_view kHealthFolderPrefix = "kovra-health-";

inline constexpr std::string_view kMsgChangedAfterRequest = "ไฟล์เปลี่ยนหลังส่งคำขอ ยังไม่ได้ตรวจข้อเสนอ";
inline constexpr std::string_view kMsgCargoOverride =
    "โปรเจกต์มี Cargo/toolchain configuration เฉพาะ ต้องตรวจผ่าน Terminal";
// This size refusal and kMsgCopyTooLarge are followed by the largest file and what to do
// (copy_files.hpp).
inline constexpr std::string_view kMsgProjectTooLarge = "โปรเจกต์เกินขนาดสำเนาสำหรับตรวจ 8 MB";
inline constexpr std::string_view kMsgOriginalChanged = "ต้นฉบับข้อเสนอเปลี่ยนแล้ว ยังไม่ได้ตรวจหรือเขียนไฟล์";
inline constexpr std::string_view kMsgNoCargoToml = "ยังไม่มี Cargo.toml จึงไม่ได้ Build/Test";
inline constexpr std::string_view kMsgCopyTooLarge = "ข้อเสนอรวมโปรเจกต์เกินขนาดสำเนาสำหรับตรวจ 8 MB";
inline constexpr std::string_view kMsgWorkspaceNotReady = "Health workspace ไม่พร้อม";
inline constexpr std::string_view kMsgWorkspaceInUse = "Health workspace ของโปรเจกต์นี้กำลังใช้งาน";
inline constexpr std::string_view kMsgWorkspaceCreateFailed = "สร้างสำเนาสำหรับตรวจไม่สำเร็จ";
inline constexpr std::string_view kMsgWorkspaceGone = "Health workspace หายไป";
inline constexpr std::string_view kMsgWorkspaceReplaced = "Health workspace ถูกแทนที่";
inline constexpr std::string_view kMsgWorkspaceUnreadable = "อ่าน Health workspace ไม่สำเร็จ";
inline constexpr std::string_view kMsgWorkspaceChanged = "Health workspace เปลี่ยนระหว่างเตรียม";
inline constexpr std::string_view kMsgWorkspaceLink = "Health workspace ไม่ผ่าน symbolic link/junction";
inline constexpr std::string_view kMsgWorkspaceOutside = "Health workspace อยู่นอกขอบเขต";
inline constexpr std::string_view kMsgTargetNotFolder = "Health target ต้องเป็น directory จริง";
inline constexpr std::string_view kMsgWorkspaceClearFailed = "ล้าง source ใน Health workspace ไม่สำเร็จ";
inline constexpr std::string_view kMsgCopyPathInvalid = "เส้นทางสำเนาไม่ถูกต้อง";
inline constexpr std::string_view kMsgCopyFolderFailed = "สร้างโฟลเดอร์สำเนาไม่ได้";
inline constexpr std::string_view kMsgCopyWriteFailed = "เขียนสำเนาไม่ได้";
inline constexpr std::string_view kMsgChangedDuringCopy = "ไฟล์เปลี่ยนระหว่างสร้างสำเนา";

// The check of a package whose copy would lack something the scan left out ("{}" is its path).
inline constexpr std::string_view kMsgCopyLeavesOut =
    "ยังตรวจสำเนาโปรเจกต์ไม่ได้: สำเนาจะไม่มี {} ที่การสแกนข้ามไป ผล Build/Test จึงอาจไม่ตรงกับโปรเจกต์จริง";
std::string copy_leaves_out_message(std::string_view path);

// The first path, in byte order, of an entry below the project root that the scan left out and the
// copy does not take, while a Cargo build may read it: an entry of the walk's skipped list (a link, a
// name the project cannot hold, a mount, a FIFO) other than a secret-looking file, or a folder or file the
// walk passes over by its name (build, dist, target, vendor below the root, and a root "build")
// other than a dot-name, "node_modules", a ".tsbuildinfo" file and the root's output folders
// "target", "dist" and "vendor". None when the copy holds everything such a build reads.
std::optional<std::string> first_left_out_path(const ProjectSpace& project, const CatalogSnapshot& scan);

// One workspace folder. Dropping the record deletes the folder and everything in it (errors are
// ignored: a folder that cannot be removed is left to the temporary folder's own cleaning).
struct HealthWorkspace {
  std::filesystem::path folder;
  RootIdentity identity;                       // recorded when the folder was created
  std::optional<std::string> cargo_toml_hash;  // of the "Cargo.toml" last prepared; none for a new folder

  HealthWorkspace(std::filesystem::path folder, RootIdentity identity);
  HealthWorkspace(const HealthWorkspace&) = delete;
  HealthWorkspace& operator=(const HealthWorkspace&) = delete;
  ~HealthWorkspace();
};

// A workspace taken out of its slot for one check. Dropping the guard returns it: with `keep` set
// the workspace becomes the slot's cached one, otherwise its folder is deleted; either way the slot
// is free again. The guard keeps the slot alive, even after its Project Space was closed.
class HealthWorkspaceGuard {
 public:
  HealthWorkspaceGuard(std::shared_ptr<HealthWorkspace> workspace, std::shared_ptr<HealthWorkspaceSlot> slot);
  HealthWorkspaceGuard(HealthWorkspaceGuard&& other) noexcept = default;
  HealthWorkspaceGuard& operator=(HealthWorkspaceGuard&&) = delete;
  HealthWorkspaceGuard(const HealthWorkspaceGuard&) = delete;
  ~HealthWorkspaceGuard() { release_health_workspace(*this); }

  HealthWorkspace& workspace() const { return *workspace_; }
  void keep() { keep_ = true; }

  friend void release_health_workspace(HealthWorkspaceGuard& guard);

 private:
  std::shared_ptr<HealthWorkspace> workspace_;
  std::shared_ptr<HealthWorkspaceSlot> slot_;
  bool keep_ = false;
};

// Returns the guard's workspace to its slot (see HealthWorkspaceGuard); a second call does nothing.
void release_health_workspace(HealthWorkspaceGuard& guard);

// A finished preparation, owned by the check until it ends.
struct PreparedHealthCopy {
  ProjectSpace copy;  // the workspace folder opened as a Project Space
  HealthWorkspaceGuard guard;
  SourceHashMap original_hashes;  // of the baseline snapshot
  SourceHashMap source_hashes;    // of the finished copy
  // The project's files the copy does not hold (files_left_out_of_copy), by path.
  std::vector<std::string> left_out;
};

// Takes the slot's cached workspace, or creates a new folder; "Health workspace ของโปรเจกต์นี้กำลังใช้งาน"
// while another check holds it. `temp_root` is the private cache folder.
std::expected<HealthWorkspaceGuard, std::string> create_health_workspace(
    const std::shared_ptr<HealthWorkspaceSlot>& slot, const std::filesystem::path& temp_root);

// Checks that a reused folder is still the one created (no link, nothing outside it) and clears it
// for the new copy: "target" stays, "Cargo.lock" stays only when the file set has none and
// "Cargo.toml" is unchanged since the last preparation; everything else goes.
std::expected<void, std::string> check_health_workspace(HealthWorkspace& workspace,
                                                        std::string_view new_cargo_hash, bool lock_in_set);

// The whole preparation. The proposal files are empty for a check of the project as it stands.
// `temp_root` is the private cache folder on disk (platform::folders::private_cache_folder()), or the
// reason it cannot be had: that refuses the check where the workspace would be taken, after every
// refusal of the project itself, so a project that could not be checked anyway says its own reason.
std::expected<PreparedHealthCopy, std::string> check_proposal_in_copy(
    const ProjectSpace& project, const CatalogSnapshot& baseline, const std::vector<PlanFile>& proposal_files,
    const std::expected<std::filesystem::path, std::string>& temp_root);

}  // namespace kovra::runtime
