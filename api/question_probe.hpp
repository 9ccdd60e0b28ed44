// The direct question probe: one standalone question sent straight to the question provider's
// chat-completions interface (not to the Kovra service), its server-sent-event answer read into the
// answer text, the finish reason, the token usage and the measurements of how the answer arrived.
// The probe command of the page and both command-line diagnostics send through here. One request,
// never retried; every failure is an ApiError whose message says so. Runs on the caller's thread;
// every wait races the request's cancellation token, the token looked at first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "core/api_error.hpp"
#include "core/cancel.hpp"
#include "core/json.hpp"

namespace kovra::api {

// "auto" negotiates HTTP/2 or HTTP/1.1 (the server client's ordinary client); "http1" uses its
// HTTP/1.1-only client.
enum class ProbeProtocol { Auto, Http1 };
std::string_view probe_protocol_name(ProbeProtocol protocol);
std::optional<ProbeProtocol> probe_protocol_from_text(std::string_view text);

// The question provider: its HTTPS base address and the path of its chat-completions interface.
inline constexpr std::string_view kQuestionProviderOrigin = "https://api.z.ai";
inline constexpr std::string_view kQuestionCompletionsPath = "/api/paas/v4/chat/completions";
// Where a self-test's loopback fixture plays the provider.
inline constexpr std::string_view kFixtureQuestionPath = "/fixture/zai-chat";
inline constexpr std::string_view kQuestionModel = "glm-5.3-flash";
inline constexpr std::size_t kMaxQuestionBytes = 16'384;
inline constexpr std::size_t kMaxProbeAnswerBytes = 2'097'152;
inline constexpr std::uint64_t kMaxProbeBodyBytes = 16'000'000;
inline constexpr std::size_t kMaxCadenceSamples = 1'024;

inline constexpr std::string_view kQuestionSystemPrompt =
    "Answer the user's question in prose only. Do not generate code, execute actions, call tools, or issue "
    "permissions. This is a standalone question-answer streaming diagnostic.";
inline constexpr std::string_view kQuestionBounds = "คำถามต้องมี 1–16384 UTF-8 bytes";
inline constexpr std::string_view kQuestionProfileOnly =
    "ช่องทดสอบตรงรองรับเฉพาะ profile ที่ตั้งไว้ของ Z.ai (glm-5.3-flash และ effort low/high/max)";

// The chat-completions address under a provider base address.
std::string question_endpoint(std::string_view provider_origin);

// Not empty after trimming Unicode white space, and at most 16,384 bytes untrimmed.
bool question_in_bounds(std::string_view question);

struct CadenceSample {
  std::uint64_t at_ms = 0;
  std::optional<std::uint64_t> gap_ms;  // none for the first piece
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t text_frames = 0;
  std::uint64_t text_bytes = 0;
  std::uint64_t reasoning_frames = 0;
  std::uint64_t reasoning_bytes = 0;
  std::uint64_t process_us = 0;
};

struct ProbeReads {
  std::vector<CadenceSample> reads;  // the first 1,024 body pieces
  std::uint64_t reads_omitted = 0;
  std::uint64_t max_process_us = 0;
};

// Whole milliseconds since the request was started.
struct ProbeTiming {
  std::uint64_t total_ms = 0;
  std::optional<std::uint64_t> first_text_ms;
  std::optional<std::uint64_t> server_ack_ms;
  std::uint64_t max_text_gap_ms = 0;
  std::uint64_t chunks = 0;
  std::uint64_t http_chunks = 0;
  std::uint64_t max_http_gap_ms = 0;
  std::uint64_t text_gaps_over_250_ms = 0;
  std::uint64_t max_callback_ms = 0;
  ProbeProtocol request_protocol = ProbeProtocol::Auto;
  std::string http_version;
  bool has_cadence = false;  // samples were asked for
  ProbeReads cadence;
};

// Members in the record's order; "cadence" left out when no samples were asked for.
core::OrderedJson serialize_probe_timing(const ProbeTiming& timing);

// QUESTION_PROBE, outcome "not_sent", no status, no body.
core::ApiError question_probe_error(std::string message);

// {max_tokens, messages, model, reasoning_effort, stream}; written with core::canonical it is the
// fixed byte form that the diagnostics hash and compare.
std::expected<core::Json, core::ApiError> question_probe_request(std::string_view question, std::string_view model,
                                                                 std::string_view effort);

struct ProviderStreamInput {
  std::string_view question;
  std::string_view model;
  std::string_view effort;
  bool fixture = false;  // the client's loopback origin plays the provider
  const ApiClient* client = nullptr;
  std::string_view provider_origin = kQuestionProviderOrigin;  // outside fixture mode
  std::string_view key;
  core::CancellationToken cancel;
  ProbeProtocol protocol = ProbeProtocol::Auto;
  bool cadence = false;
  std::string_view redact;  // the text kept out of the answer (the provider key)
  // Told once the provider's answer head has been accepted; a failure ends the read with it.
  std::function<std::expected<void, core::ApiError>()> on_started;
  // Each released piece of answer text, in order; a failure ends the read with it.
  std::function<std::expected<void, core::ApiError>(std::string_view)> on_delta;
};

struct ProviderAnswer {
  std::string answer;
  std::string finish_reason;  // always "stop"
  std::optional<core::Json> usage;
  ProbeTiming timing;
};

std::expected<ProviderAnswer, core::ApiError> read_provider_stream(const ProviderStreamInput& input);

}  // namespace kovra::api
