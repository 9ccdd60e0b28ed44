// Session rollover (`rollover_session`): closes the open project's conversation session with the
// service and prepares its successor. The service prepares the rollover
// ("/v1/session/rollover/prepare"); its answer is checked, the new session is recorded in the project's
// memory, the project's proposals and plans are dropped, and the service's hand-off text is kept in the
// Api state's `rollover_handoffs` for the next chat requests of the project (used within 240 seconds,
// for that session and unchanged files). Nothing is sent afterwards on the user's behalf.
//
// The command holds the activity slot and runs as the exclusive "internal:rollover" request. It scans
// the project before the request and again, under the Projects lock, after the answer: a project
// closed, switched or changed in between is refused and nothing is recorded. A refusal after the
// memory record leaves that record in place.
#pragma once
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/activity.hpp"
#include "app/api/api.hpp"
#include "app/plans/cache/plans.hpp"
#include "app/projects/projects.hpp"
#include "core/api_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kRolloverPrepareRoute = "/v1/session/rollover/prepare";
inline constexpr std::string_view kRolloverStubMarker = "[KOVRA_SESSION_ROLLOVER_STUB v1]\n";
inline constexpr std::size_t kRolloverStubMaxBytes = 32'768;

inline constexpr std::string_view kRolloverDone = "เปลี่ยน session แล้ว ความจำในเครื่องยังอยู่ ส่งคำขอถัดไปด้วยตนเอง";
inline constexpr std::string_view kRolloverNoProject = "เลือกโปรเจกต์ก่อน";
inline constexpr std::string_view kRolloverNoMemoryStore = "Memory store ไม่พร้อม";
inline constexpr std::string_view kRolloverAuthorityMismatch = "Rollover authority ไม่ตรง";
inline constexpr std::string_view kRolloverSessionIncomplete = "Rollover session ไม่ครบ";
inline constexpr std::string_view kRolloverHandoffIncomplete = "Handoff ไม่ครบ";
inline constexpr std::string_view kRolloverStubInvalid = "Rollover stub ไม่ถูกต้อง";
inline constexpr std::string_view kRolloverProjectChanged = "Project/hash เปลี่ยนระหว่างเตรียม handoff";

struct RolloverStates {
  std::shared_ptr<Api> api;
  Projects& projects;
  Plans& plans;
  std::shared_ptr<Activity> activity;
  const core::Clock& clock = core::system_clock();
};

// The text when it is a rollover stub: 33 to 32,768 bytes beginning with the marker line and its line
// feed. Nothing for anything else, a value that is not a text included.
std::optional<std::string> is_rollover_stub(const core::Json& handoff_context);

// What a checked answer of the service says: a deferred rollover (the answer is the command's result
// as it came), or a prepared one with its new session, hand-off text and stub object.
struct RolloverAnswer {
  bool deferred = false;
  std::string session_id;
  std::string handoff_context;
  core::Json stub;  // null when the answer has none
};

// The checks of the service's answer, in order: authority, a deferred decision, session id, hand-off
// text, then decision, stub schema and server binding. Refusals are INVALID_INPUT, "not_sent".
std::expected<RolloverAnswer, core::ApiError> check_rollover_answer(const core::Json& answer);

// The whole command: {status "PREPARED", sessionId, providerAttempts 0, message}, or the service's
// answer unchanged when it deferred the rollover.
std::expected<core::OrderedJson, core::ApiError> rollover_session(const RolloverStates& states,
                                                                  std::string_view request_id);

}  // namespace kovra::app
