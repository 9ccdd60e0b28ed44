// The first decision of a proposal's health round: the service's "INITIAL" workflow record either
// declares the proposal complete (no check, no activity slot) or orders the one native check recipe
// the desktop knows, and then the round takes the activity slot "ตรวจข้อเสนอ" for everything it does
// until it ends. The record's binding is checked before its command, and the slot is taken only after
// both passed, so a refused record never holds the slot. Reads no file, sends nothing.
#pragma once
#include <expected>
#include <memory>
#include <optional>

#include "app/activity.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

// Success with a guard: "CHECK" with the recipe, the slot held while any copy of the guard lives.
// Success without one: "COMPLETE". Every failure is INVALID_INPUT, outcome "not_sent": the binding's
// "Server workflow binding ไม่ตรงคำขอ", the recipe's "ไม่มี Server command สำหรับ native executor นี้", or
// the busy slot's own text.
std::expected<std::optional<ActivityGuard>, core::ApiError> check_repair_command(
    const core::Json& request, const core::Json& record, const std::shared_ptr<Activity>& activity);

}  // namespace kovra::app
