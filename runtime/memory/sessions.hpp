// The local session of a project per service origin: a random id kept in
// DesktopSessions/<project>/<sha256 hex of the origin>, created on first use and rebound at each
// rollover, which leaves the service's hand-off (without "server_binding") in
// DesktopHandoff/<project>/<new id>.json. Both operations take the store lock and block on the disk.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kovra::core {
class CancellationToken;
}

namespace kovra::runtime::memory {

inline constexpr std::string_view kMsgSessionDamaged = "Local session เสีย เก็บไฟล์เดิมไว้";
inline constexpr std::string_view kMsgSessionIncomplete = "Local session ไม่ครบ";
inline constexpr std::string_view kMsgSessionBinding = "Local session binding ไม่ตรง";
inline constexpr std::string_view kMsgNewSessionInvalid = "Session ใหม่ไม่ถูกต้อง";
inline constexpr std::string_view kMsgPreviousSessionMissing = "Session เดิมหาย";
inline constexpr std::string_view kMsgPreviousSessionDamaged = "Session เดิมเสีย";
inline constexpr std::string_view kMsgRolloverBinding = "Rollover binding ไม่ตรง";

inline constexpr std::string_view kSessionsFolder = "DesktopSessions";
inline constexpr std::string_view kHandoffFolder = "DesktopHandoff";
inline constexpr std::size_t kSessionReadLimit = 4'096;

// The project's session id for `origin`, made (a random UUID) and stored when there is none.
std::expected<std::string, std::string> open_local_session(const std::filesystem::path& root,
                                                           std::string_view name_space,
                                                           std::string_view origin,
                                                           const core::CancellationToken& cancel);

// Rebinds the session of `origin` from `previous_session_id` to `new_session_id` once the hand-off
// names both ids and the project. The new id must be a UUID written as 32 hexadecimal digits or in the
// hyphenated form: those are the forms that can name the hand-off file and be read back as a session.
std::expected<void, std::string> record_session_rollover(const std::filesystem::path& root,
                                                         std::string_view name_space, std::string_view origin,
                                                         std::string_view previous_session_id,
                                                         std::string_view new_session_id,
                                                         const core::Json& handoff,
                                                         const core::CancellationToken& cancel);

}  // namespace kovra::runtime::memory
