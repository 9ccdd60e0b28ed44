// The service's raw-import record ("SERVER_RAW_IMPORT"), answered by both the prepare and the commit
// route, checked against the request before anything is written: authority, schema version 1, the
// expected command, project and request ids, the hash of the exact draft text sent, no provider
// attempt, each file's content hash, the writer's plan rules, and the manifest hash over the files.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/files/plan_validation.hpp"

namespace kovra::app {

inline constexpr std::string_view kRawImportAuthority = "SERVER_RAW_IMPORT";
inline constexpr std::string_view kRawImportPrepared = "PREPARED";
inline constexpr std::string_view kRawImportCommitAuthorized = "COMMIT_AUTHORIZED";

inline constexpr std::string_view kRecordBindingMismatch = "สิทธิ์นำเข้าจาก Kovra ไม่ตรงไฟล์หรือโปรเจกต์";
inline constexpr std::string_view kRecordFilesMissing = "แผนไฟล์จาก Kovra ไม่ครบ";
inline constexpr std::string_view kRecordPathMissing = "ชื่อไฟล์ไม่ครบ";
inline constexpr std::string_view kRecordContentMissing = "โค้ดไม่ครบ";
inline constexpr std::string_view kRecordHashMissing = "hash ไม่ครบ";
inline constexpr std::string_view kRecordHashMismatch = "hash โค้ดไม่ตรง";
inline constexpr std::string_view kRecordManifestMismatch = "manifest นำเข้าไม่ตรง";

// One line "<relative_path>:<content_hash>" per file in plan order, joined by line feeds, none after
// the last.
std::string raw_import_manifest(std::span<const runtime::PlanFile> plan);

// The record's files as a plan of new files, in the record's order, or the first failed check's text.
std::expected<std::vector<runtime::PlanFile>, std::string> check_raw_import_authority(
    const core::Json& record, std::string_view project_id, std::string_view request_id,
    std::string_view raw_text, std::string_view expected_command);

}  // namespace kovra::app
