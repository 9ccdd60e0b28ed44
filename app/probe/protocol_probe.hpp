// The live protocol diagnostic behind "--protocol-probe": the same question sent twice to the
// question provider, first over a connection whose HTTP version is negotiated ("auto"), then over
// HTTP/1.1 only ("http1"), one after the other, each trial one row of the report. It judges nothing:
// the command-line frame checks only that both rows completed. Runs on the caller's task; each
// trial is an ordinary entry of the Api request table while it runs.
#pragma once
#include <expected>
#include <memory>
#include <string_view>

#include "api/question_probe.hpp"
#include "app/api/api.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kProtocolQuestionBounds = "คำถามไม่อยู่ในขอบเขต";
inline constexpr std::string_view kProtocolProbeSettings =
    "Live protocol probe ต้องใช้ settings เดิมของ Z.ai (profile zai) และ provider key ที่บันทึกไว้";
inline constexpr std::string_view kProtocolKeyMissing = "ยังไม่มี provider key";

// The report object, or the ApiError that left nothing to compare.
std::expected<core::Json, core::ApiError> run_protocol_probe(
    const std::shared_ptr<Api>& api, std::string_view question,
    std::string_view provider_origin = api::kQuestionProviderOrigin);

}  // namespace kovra::app
