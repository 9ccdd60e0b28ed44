// The project test workflow of a chat turn: when the user confirmed a command to test the existing
// project ("TEST_EXISTING"), the streamed turn opens no stream. It asks the service's workflow what to
// do, builds and tests the project on a temporary copy when the service orders it, reports the check
// back and answers with the service's summary. The project is never written; the activity slot is
// held as "ตรวจโปรเจกต์" while the workflow runs.
#pragma once
#include <expected>
#include <string_view>

#include "app/chat/stream/stream_turn.hpp"
#include "core/api_error.hpp"

namespace kovra::app {

inline constexpr std::string_view kOpenProjectBeforeTest = "เปิด Project Space ก่อนทดสอบ";
inline constexpr std::string_view kTestCommandUnsupported = "Server test command ไม่รองรับ";
inline constexpr std::string_view kNoTestSummary = "Server ไม่ส่งผลสรุป test workflow";
inline constexpr std::string_view kTestStatusIncomplete = "Server status ไม่ครบ";
inline constexpr std::string_view kTestMessageIncomplete = "Server message ไม่ครบ";
inline constexpr std::string_view kProjectNotChecked = "Server ไม่สั่งตรวจโปรเจกต์นี้";

// True for the chat route with confirmed_intent.action "TEST_EXISTING".
bool is_project_test(const StreamTurn& turn);

// The whole workflow, after the turn's context steps; the turn ends with its answer or error.
std::expected<StreamReply, core::ApiError> run_project_test(StreamTurn& turn);

}  // namespace kovra::app
