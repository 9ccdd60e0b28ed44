// What a chat-turn request knows of the project: the snapshot it was made from (its manifest is the
// request's source guards), the code-free catalogue sent about it, single files read for the service
// only when the snapshot lists them with the same hash and the permission holds before and after the
// read, and the re-check that the folder still matches the snapshot before a turn goes on.
// Everything here blocks; callers are tasks of the pool.
#pragma once
#include <expected>
#include <string_view>
#include <vector>

#include "app/chat/sources/sources.hpp"
#include "app/projects/projects.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kSourceContractIncomplete = "สัญญา source context ไม่ครบ";
inline constexpr std::string_view kProjectSpaceChangedResend = "Project Space เปลี่ยนแล้ว กรุณาส่งคำขอใหม่";
inline constexpr std::string_view kNoProjectSpaceOpen = "ยังไม่ได้เปิด Project Space";
inline constexpr std::string_view kSnapshotChanged = "ไฟล์โปรเจกต์เปลี่ยนจาก snapshot เดิม กรุณาส่งคำขอใหม่";

enum class SourceReadMode { kPermissionWindow, kSameSession, kResultGrant };

// A new context for the body's non-empty "project_id": a fresh scan of the open Project Space (or the
// scan cache when use_cached), an empty snapshot when none is open; checked with
// ensure_same_project_session before it is returned.
std::expected<SourceContext, core::ApiError> scan_project_sources(std::string_view origin, Projects& projects,
                                                                  const core::Json& body, bool use_cached);

// [{"content_hash","path"}...] of the snapshot's manifest, in manifest order.
core::Json source_guards_value(const SourceContext& context);
// The same encoding of any scan's manifest (a rollover hand-off keeps it to compare with the guards).
core::Json manifest_value(const std::vector<runtime::FileHash>& manifest);

// The snapshot's catalogue entries as sent to the service, in snapshot order.
std::expected<core::Json, core::ApiError> build_code_free_catalogue(const SourceContext& context);

// {"content","uri"} of one file the snapshot lists with that hash, read under the mode's check.
std::expected<core::Json, core::ApiError> read_project_sources(
    std::string_view origin, const SourceContext& context, Projects& projects, const core::Json& body,
    SourceReadMode mode, std::string_view path, std::string_view content_hash,
    const core::CancellationToken& cancel, const core::Clock& clock = core::system_clock());

// A fresh scan of the recorded Project Space must list the same paths with the same hashes in the
// same order.
std::expected<void, core::ApiError> verify_project_snapshot(const SourceContext& context);

}  // namespace kovra::app
