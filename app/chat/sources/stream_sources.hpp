// The source phase of a streamed chat turn on "/v1/chat/completions/stream": what the turn tells the
// service about the project before the stream opens. Every action that passes the checks gets the
// context routes; a project-wide change, a lookup and a creation also get the current files (the
// snapshot's manifest); a review instead reads its named target files itself, one at a time, within
// a fixed byte budget, before anything is sent. Only a project-wide change with a non-empty manifest
// lets the source broker run beside the stream.
//
// How the turn calls it (phase 5 of the streamed turn, chat route, when it has a SourceContext):
//
//   auto broker_flag = prepare_stream_sources(*context, projects, admission.settings.origin, body,
//                                             admission.cancel);
//   if (!broker_flag) return std::unexpected(broker_flag.error());   // the turn ends, nothing sent
//
// `body` is the request about to be streamed; it is changed in place ("context_routes", and
// "current_files" or "raw_files") and must be dropped when an error is returned. Every error is
// SOURCE_CONTEXT_INVALID with outcome "not_sent", except those of the project/session check and of
// the file reads, which pass unchanged (CANCELLED among them). The progress messages "source_read"
// and "source_read_ready" around this phase are the turn's own; this function sends none. It blocks
// on file reads: call it on the turn's task.
#pragma once
#include <cstddef>
#include <expected>
#include <string_view>

#include "app/chat/sources/sources.hpp"
#include "app/projects/projects.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace kovra::app {

// Path bytes plus content bytes of all review targets together.
inline constexpr std::size_t kReviewReadBudgetBytes = 1'500'000;

inline constexpr std::string_view kActionNotSupported = "การกระทำนี้ยังไม่รองรับใน Desktop Phase 4.1";
inline constexpr std::string_view kNoTargetList = "Kovra ไม่ส่ง target list";
inline constexpr std::string_view kNoReviewTargets =
    "Kovra ยังไม่ได้เลือกไฟล์สำหรับรีวิว ไม่มี source ถูกส่งหรือ AI ขั้นทำงานถูกเรียก";
inline constexpr std::string_view kFunctionLevelTarget = "ยังไม่มี protocol สำหรับ source ระดับ function";
inline constexpr std::string_view kDuplicateTarget = "Kovra ส่ง target ซ้ำ";
inline constexpr std::string_view kTargetOutsideManifest = "Kovra เลือกไฟล์นอก manifest";
inline constexpr std::string_view kReviewBudgetExceeded =
    "source รวมเกินสัญญา API 1,500,000 bytes ไม่มี source ถูกตัด";

// Checks the project, connection and session, the 300-second permission (when the context carries a
// grant instant) and the confirmed intent's action, then writes the body's source members. Returns
// the broker flag: true only for "MODIFY_BEHAVIOR" with scope "PROJECT" and a non-empty manifest.
std::expected<bool, core::ApiError> prepare_stream_sources(const SourceContext& context, Projects& projects,
                                                           std::string_view origin, core::Json& body,
                                                           const core::CancellationToken& cancel,
                                                           const core::Clock& clock = core::system_clock());

}  // namespace kovra::app
