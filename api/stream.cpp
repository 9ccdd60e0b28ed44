/*
 * Posts one request and reads the reply as server-sent events, passing redacted text to a callback
 * until a final receipt arrives. Reader::run pulls body chunks and has LineSplitter frame them,
 * handle acts on each event and records progress, and finish turns the recorded state into a
 * result or an error. One deadline, fixed when the Reader is built, covers the post, an error
 * reply and the waits for chunks until policy_ lifts it.
 */
#include "api/stream.hpp"

#include <algorithm>
#include <optional>

#include "api/exchange.hpp"
#include "api/receipts.hpp"
#include "api/redaction.hpp"
#include "api/sse.hpp"
#include "api/stream_policy.hpp"
#include "core/scope_exit.hpp"
#include "core/secret.hpp"

namespace kovra::api {

namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

// The outcome is unknown because the service has already answered with a stream when these checks
// run, and may have acted on the request.
std::unexpected<core::ApiError> invalid_stream(const char* message) {
  return std::unexpected(core::unknown_outcome_error("INVALID_STREAM", message));
}

bool is_event_stream_type(std::optional<std::string_view> value) {
  // 17 is the length of "text/event-stream". Only the start is compared, so parameters such as ";
  // charset=utf-8" are accepted; the comparison is case-sensitive.
  if (!value || value->size() < 17) return false;
  const bool visible =
      std::all_of(value->begin(), value->end(), [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
  return visible && value->starts_with("text/event-stream");
}

// Serves a single run: the clock starts in the constructor and no state is reset. The route, body,
// keys and callback are held by view or reference, so the caller must keep them alive until run
// returns.
class Reader {
 public:
  Reader(std::chrono::milliseconds initial_timeout, std::string_view route, const Json& body,
         const RequestKeys& keys, const StreamCallback& on_event)
      : initial_timeout_(initial_timeout),
        route_(route),
        body_(body),
        keys_(keys),
        on_event_(on_event),
        start_(Clock::now()),
        deadline_(start_ + initial_timeout),
        redactor_(keys) {}

  std::expected<StreamResult, core::ApiError> run(const ApiClient& client,
                                                  const core::CancellationToken& cancel) {
    auto response = detail::post_request_until(client, route_, body_, keys_, cancel, true, deadline_);
    if (!response) {
      // An error without a value stands for the passed deadline; the read of an error reply below
      // follows the same convention.
      if (!response.error()) return std::unexpected(timeout());
      return std::unexpected(std::move(*response.error()));
    }
    const std::uint16_t status = response->status();
    if (status < 200 || status > 299) {
      // The error reply gets only what is left of deadline_, not a fresh period.
      auto reply = detail::read_json_reply_until(std::move(*response), keys_, cancel, deadline_);
      if (reply) {  // cannot happen for a non-success status; kept total all the same
        return std::unexpected(classify_error_receipt(status, std::move(*reply), kStreamReceiptContext));
      }
      if (!reply.error())
        return std::unexpected(
            core::unknown_outcome_error("STREAM_TIMEOUT", "รอ error receipt จาก Kovra เกินเวลา ไม่มี retry"));
      return std::unexpected(std::move(*reply.error()));
    }
    // Checked after the status, so an error reply need not be an event stream.
    if (!is_event_stream_type(response->header("content-type"))) return invalid_stream("Kovra ไม่ได้ตอบ SSE");

    for (;;) {
      BodyRead read = next_stream_chunk(*response, cancel);
      switch (read.kind) {
        case BodyRead::Kind::Cancelled:
          return std::unexpected(core::cancelled_error());
        case BodyRead::Kind::TimedOut:
          return std::unexpected(timeout());
        case BodyRead::Kind::Failed:
          return std::unexpected(disconnection_diagnostic(body_, elapsed(), started_, timing_.chunks));
        case BodyRead::Kind::End:
          return finish();
        case BodyRead::Kind::Chunk:
          break;
      }
      // Counts raw bytes over the whole stream, comments and ignored events included, whereas the
      // splitter's own limit applies to one event block.
      bytes_received_ += read.bytes.size();
      if (bytes_received_ > kMaxStreamBytes)
        return std::unexpected(core::unknown_outcome_error("STREAM_LIMIT", "Stream เกินขอบเขต"));
      auto events = splitter_.push_in_place(read.bytes);
      // The service may have echoed a key; the redacted copies go on. The events are read where
      // they lie in the chunk, so it is wiped once they have been handled, on every way out.
      const core::ScopeExit wipe_chunk([&read] { core::wipe(read.bytes); });
      if (!events) return invalid_stream("SSE framing/UTF-8 ไม่ถูกต้อง");
      for (const SseEventView& event : *events) {
        if (auto handled = handle(event); !handled) return std::unexpected(std::move(handled).error());
      }
      // Tested after the whole chunk is handled, so a second result or a delta behind the receipt
      // in the same chunk still fails the stream. Later chunks are not read.
      if (final_receipt_) return finish();
    }
  }

 private:
  // One wait for the next body chunk: bounded by the stream's one deadline until the service has
  // acknowledged the stream or asked for consent, without a time limit from then on.
  BodyRead next_stream_chunk(HttpResponse& response, const core::CancellationToken& cancel) {
    std::optional<core::Instant> deadline;
    // Asked anew before each wait, as a code_policy event may have changed policy_. The deadline
    // is a fixed instant, so time spent in the callback counts against it.
    if (!policy_.deadline_lifted()) deadline = deadline_;
    return response.next_chunk(cancel, deadline);
  }

  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
  }
  std::uint64_t elapsed_ms() const { return static_cast<std::uint64_t>(elapsed().count()); }

  core::ApiError timeout() const {
    return stream_diagnostic(body_, route_, initial_timeout_, elapsed(), started_, timing_.chunks);
  }

  // Acts on one complete event; names it does not know are ignored. An error, including one
  // returned by the callback, ends the stream through run.
  std::expected<void, core::ApiError> handle(const SseEventView& event) {
    if (event.event == "result") {
      if (final_receipt_) return invalid_stream("Duplicate final result");
      auto parsed = core::parse_json(event.data, core::ParseOptions{.refuse_bom = true});
      if (!parsed) return invalid_stream("Final JSON ไม่ถูกต้อง");
      // Redaction comes before the receipt is stored, so finish builds both its result and its
      // error from the redacted copy.
      redact_secrets(*parsed, keys_);
      const auto status = parsed->is_object() ? parsed->find("status") : parsed->end();
      const auto body = parsed->is_object() ? parsed->find("body") : parsed->end();
      // The test against end() must come first, as it guards the reads of the value. The range
      // check lets finish narrow the status to 16 bits without loss.
      const bool status_ok = status != parsed->end() && status->is_number_unsigned() &&
                             status->get<std::uint64_t>() >= 100 && status->get<std::uint64_t>() <= 599;
      if (!status_ok || body == parsed->end() || !body->is_object())
        return invalid_stream("Final receipt ไม่ถูกต้อง");
      final_receipt_ = std::move(*parsed);
      return {};
    }
    if (event.event == "started") {
      // A repeat is ignored, so server_ack_ms keeps the time of the first one and the callback
      // sees Started once.
      if (started_) return {};
      started_ = true;
      timing_.server_ack_ms = elapsed_ms();
      return on_event_(Started{});
    }
    if (event.event == "code_policy") {
      return apply_code_policy(event.data, policy_, final_receipt_.has_value(), body_, route_, on_event_);
    }
    if (event.event == "answer_delta") {
      if (final_receipt_) return invalid_stream("Delta หลัง final result");
      auto parsed = core::parse_json(event.data, core::ParseOptions{.refuse_bom = true});
      if (!parsed) return invalid_stream("Delta JSON ไม่ถูกต้อง");
      const auto text = parsed->is_object() ? parsed->find("text") : parsed->end();
      if (text == parsed->end() || !text->is_string()) return invalid_stream("Delta ไม่มีข้อความ");
      const auto& piece = text->get_ref<const std::string&>();
      // Empty text counts neither as a chunk nor towards the gaps.
      if (piece.empty()) return {};
      const std::uint64_t t = elapsed_ms();
      // Deltas at 100, 250 and 900 ms give gaps of 150 and 650, of which the larger is kept; the
      // wait before the first delta is not a gap.
      if (last_text_ms_) timing_.max_text_gap_ms = std::max(timing_.max_text_gap_ms, t - *last_text_ms_);
      last_text_ms_ = t;
      if (!timing_.first_text_ms) timing_.first_text_ms = t;
      ++timing_.chunks;
      // The redactor may return nothing yet; what it holds back comes out later or in finish. The
      // times above therefore record arrival, not hand-over.
      std::string out = redactor_.push(piece);
      if (!out.empty()) return on_event_(TextDelta{std::move(out)});
      return {};
    }
    return {};
  }

  // Reached when the body ends or when a receipt has been handled; only the first case can lack a
  // receipt.
  std::expected<StreamResult, core::ApiError> finish() {
    // Once the final receipt is dispatched the answer is whole: whatever its chunk already began
    // after it (a keep-alive comment, half a line) is never read to its end, so it is no broken frame.
    if (!final_receipt_ && splitter_.has_unfinished_frame()) return invalid_stream("SSE frame จบไม่ครบ");
    if (!final_receipt_)
      return std::unexpected(
          core::unknown_outcome_error("NO_RESULT", "Stream จบโดยไม่มี final result; ไม่มี retry"));
    const auto status = static_cast<std::uint16_t>((*final_receipt_)["status"].get<std::uint64_t>());
    Json body = (*final_receipt_)["body"];
    // The receipt carries its own status, so a stream opened with a 2xx head can still end in an
    // error, classified like an HTTP one.
    if (status < 200 || status > 299) {
      settle_rate_limit_diagnostic(status, body, std::nullopt);
      return std::unexpected(classify_error_receipt(status, std::move(body), kStreamReceiptContext));
    }
    // Text the redactor still holds must reach the callback before the result is returned, or the
    // answer would lose its end.
    if (auto tail = redactor_.finish()) {
      if (auto handed = on_event_(TextDelta{std::move(*tail)}); !handed)
        return std::unexpected(std::move(handed).error());
    }
    timing_.total_ms = elapsed_ms();
    return StreamResult{std::move(body), timing_};
  }

  std::chrono::milliseconds initial_timeout_;
  std::string_view route_;
  const Json& body_;
  const RequestKeys& keys_;
  const StreamCallback& on_event_;
  // Must stay declared before deadline_, which is computed from it: members are initialized in
  // declaration order.
  Clock::time_point start_;
  Clock::time_point deadline_;
  StreamPolicyState policy_;
  StreamRedactor redactor_;
  LineSplitter splitter_;
  std::uint64_t bytes_received_ = 0;
  std::optional<std::uint64_t> last_text_ms_;
  StreamTiming timing_;
  bool started_ = false;
  // Also marks the end of the answer: once set, run stops reading and handle refuses further
  // results and deltas.
  std::optional<Json> final_receipt_;
};

}  // namespace

// Builds a new Reader for each call, so nothing carries over between streams.
std::expected<StreamResult, core::ApiError> read_event_stream(std::chrono::milliseconds initial_timeout,
                                                              const ApiClient& client, std::string_view route,
                                                              const Json& body, const RequestKeys& keys,
                                                              const core::CancellationToken& cancel,
                                                              const StreamCallback& on_event) {
  Reader reader(initial_timeout, route, body, keys, on_event);
  return reader.run(client, cancel);
}

std::expected<StreamResult, core::ApiError> exchange_stream(const ApiClient& client, std::string_view route,
                                                            const Json& body, const RequestKeys& keys,
                                                            const core::CancellationToken& cancel,
                                                            const StreamCallback& on_event) {
  return read_event_stream(kInitialStreamTimeout, client, route, body, keys, cancel, on_event);
}

}  // namespace kovra::api
