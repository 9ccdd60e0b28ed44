// The files a health copy takes from the project: every file the scan found, as it is. Sources are
// taken with exactly the bytes the scan hashed; files the scan did not read as sources (images,
// fonts, data, a file past the scan's size bound) are taken byte for byte, each with the size and
// last write the scan recorded for it, so a file changed between the scan and the copy is caught
// rather than copied in a version the scan never saw. Each file keeps its permission bits: a test
// that runs a script of the project finds it executable in the copy too. Files left out for their
// secret-looking names are not taken.
//
// The project folder is only read, through descriptors opened below its root without following a
// link. Everything here blocks; a check runs it on its own pool thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/scan/project_scan.hpp"

namespace kovra::runtime {

inline constexpr std::uint64_t kHealthCopyMaxBytes = 8'000'000;

inline constexpr std::string_view kMsgRootReplaced = "โฟลเดอร์โปรเจกต์ถูกแทนที่ กรุณาเปิดใหม่";

// "{}" is the project path of the file concerned.
inline constexpr std::string_view kMsgCopyFileChanged =
    "ยังตรวจสำเนาโปรเจกต์ไม่ได้: {} เปลี่ยนหลังการสแกน · รอให้โปรแกรมที่กำลังเขียนไฟล์นี้ทำงานเสร็จ แล้วส่งคำขอใหม่";
inline constexpr std::string_view kMsgCopyFileUnreadable =
    "ยังตรวจสำเนาโปรเจกต์ไม่ได้: อ่าน {} ไม่ได้ · ให้สิทธิ์อ่านไฟล์นี้ หรือย้ายออกจากโฟลเดอร์โปรเจกต์ แล้วส่งคำขอใหม่";
// After the size refusals of the copy: the largest file ("{path} ({size})") and what to do.
inline constexpr std::string_view kMsgCopyLargestFile =
    " · ไฟล์ใหญ่ที่สุดคือ {} · ย้ายไฟล์ที่ Build และ Test ไม่ใช้ออกจากโฟลเดอร์โปรเจกต์ แล้วส่งคำขอใหม่";

// "{}" of `message` replaced by `path`.
std::string message_naming(std::string_view message, std::string_view path);

// A byte count as the messages show it: "812 B", "2.7 KB", "9.4 MB" (1 KB = 1,000 bytes, as the
// copy's 8 MB bound).
std::string size_text(std::uint64_t bytes);

// One file of a copy: its bytes and its permission bits.
struct CopyFile {
  std::string content;
  mode_t mode = 0644;
};
using CopyFileSet = std::map<std::string, CopyFile>;  // by the path's bytes

// The files the scan left out of the catalogue for their size or content, which a copy takes as they
// are; secret-looking names are never among them.
std::vector<FileStat> files_copied_unread(const CatalogSnapshot& scan);

// The files a copy never takes, in the order of their paths' bytes: the entries the scan left out
// that have secret-looking names (a key or credentials file must not be copied out of the project),
// the only entries the check lets a copy lack. A step that fails in a copy without them may fail
// for their absence alone.
std::vector<std::string> files_left_out_of_copy(const CatalogSnapshot& scan);

// The first file taken unread whose size or last write differs between the two scans, or that only
// one of them holds.
std::optional<std::string> first_changed_unread_file(const CatalogSnapshot& before,
                                                     const CatalogSnapshot& after);

// True when `now` finds the project's files as `baseline` saw them: every source with the same
// content, and every file a copy takes unread (an image, data, a binary) with the same size and last
// write. A check whose project changed in either way no longer speaks for the files it was asked about.
bool same_project_files(const CatalogSnapshot& now, const CatalogSnapshot& baseline);

// `refusal` followed by the name and size of the largest file of `set` and what to do.
std::string copy_too_large_message(std::string_view refusal, const CopyFileSet& set);

// Every file of the scan read for the copy: the manifest's sources, each with the content hash the
// scan recorded, and the files copied unread, each with its recorded size and last write, none
// changed while it was read. When the files come to more than kHealthCopyMaxBytes, `too_large`
// followed by the largest file and what to do; a root that is no longer the project's, kMsgRootReplaced.
std::expected<CopyFileSet, std::string> read_files_for_copy(const ProjectSpace& project,
                                                            const CatalogSnapshot& scan,
                                                            std::string_view too_large);

}  // namespace kovra::runtime
