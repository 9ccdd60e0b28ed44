// The Node child of the cadence diagnostic: a second, independent HTTP/1.1 client in its own process.
// `node` from the system runs the stream script below (passed whole with "-e"); the request body and
// the provider key go in through the child's standard input as one JSON object {"body", "key"} and
// never onto its command line, its environment or a file; one JSON record comes back on its standard
// output. Blocking: runs on a pool thread and waits as long as the child runs (the script bounds the
// provider exchange to 120 s itself).
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "api/question_probe.hpp"
#include "core/api_error.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"

namespace kovra::app {

inline constexpr std::size_t kMaxNodeReportBytes = 1'048'576;

// The script, with `endpoint` as the address its input is sent to. Outside tests that is the question
// provider's chat-completions address; the script accepts only that address or a plain-HTTP one on
// 127.0.0.1.
std::string node_stream_diagnostic(std::string_view endpoint);

// The child's record, or NODE_START, NODE_INPUT, NODE_EXIT or NODE_REPORT. The input is wiped as
// soon as it has been written (and on every failure before that).
std::expected<core::Json, core::ApiError> run_node_diagnostic(
    core::SecretString input, const std::string& endpoint = api::question_endpoint(api::kQuestionProviderOrigin));

}  // namespace kovra::app
