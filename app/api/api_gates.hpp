// The gates in front of work that must not overlap server requests: opening a project, saving or
// importing files and chat evidence. Each looks at the Api state's request table and flags under
// one short holding of the Api lock and answers with a plain message text; none of them reserves
// anything, so a request admitted a moment later can still overlap the work that passed.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/api.hpp"
#include "core/api_error.hpp"

namespace kovra::app {

inline constexpr std::string_view kClosingApp = "กำลังปิดแอป";
inline constexpr std::string_view kApplyRunning = "กำลัง Apply กรุณารอการเขียนหรือ rollback ให้เสร็จ";
inline constexpr std::string_view kRequestActive = "มีคำขอทำงานอยู่ กรุณารอหรือยกเลิกก่อนบันทึก/นำเข้า";

// Refuses while the application is closing, then (under a second holding of the lock) while an
// exclusive request (the apply of a plan or a session rollover) is in the table. Ordinary requests
// in flight do not stop it.
std::expected<void, std::string> ensure_no_apply_running(Api& api);

// Refuses while any request is in the table, while the application is closing, or while the key
// prompt is open.
std::expected<void, std::string> ensure_no_active_request(Api& api);
// The same for a state that may be absent (it could not be built): "API host ไม่พร้อมใช้งาน" then.
std::expected<void, std::string> ensure_no_active_request(const std::shared_ptr<Api>& api);

// Removes and drops the project's pending hand-off record, so a turn after a save or a note import
// does not carry one made for the old content. No record is no failure.
std::expected<void, core::ApiError> take_api_cache_entry(Api& api, std::string_view project_id);

}  // namespace kovra::app
