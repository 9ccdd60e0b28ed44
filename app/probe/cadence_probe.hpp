// The live cadence diagnostic behind "--cadence-probe": one question sent four times to the question
// provider over HTTP/1.1, in the fixed order native, Node, Node, native, each trial on a new
// connection with byte-identical request bodies, each one row of the report. A native trial reads
// the stream with this program's own client and watches how late a pool thread wakes meanwhile; a
// Node trial hands the same body and key to the Node child. It judges nothing: the command-line frame
// checks only that all four rows completed. Runs on the caller's task.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "api/question_probe.hpp"
#include "app/api/api.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"

namespace kovra::app {

inline constexpr std::string_view kCadenceProbeSettings =
    "Live cadence probe requires the existing Z.ai settings (profile zai) and its saved provider key";
inline constexpr std::string_view kCadenceKeyMissing = "Missing provider key";
inline constexpr std::string_view kNodeClientLabel = "node";

// The native client's label: the host label in lower case, one word.
std::string native_client_label();

// The report object, or the ApiError that left nothing to compare.
std::expected<core::Json, core::ApiError> run_cadence_probe(
    const std::shared_ptr<Api>& api, std::string_view question,
    std::string_view provider_origin = api::kQuestionProviderOrigin);

}  // namespace kovra::app
