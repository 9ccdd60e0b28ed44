/*
 * Sends one question to a provider as a streaming request and gathers the answer together with
 * timings of how it arrived. Checks that need no network run first, then the request, the response
 * head, the body loop and the final completeness check. Each body chunk is split into events, each
 * event is checked as JSON, and its text passes the redactor before it joins the answer and
 * reaches the caller's callback. Reader state carries over from chunk to chunk, so one reader
 * serves one run.
 */
#include "api/question_probe.hpp"

#include <algorithm>
#include <chrono>

#include "api/http_version.hpp"
#include "api/redaction.hpp"
#include "api/sse.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "core/unicode_space.hpp"

namespace kovra::api {

namespace {

using core::ApiError;
using core::Json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFixtureOriginPrefix = "http://127.0.0.1:";
constexpr std::uint64_t kSlowTextGapMs = 250;
constexpr std::string_view kEffortsAccepted[] = {"low", "high", "max"};


// Whole milliseconds, rounded down. The later time must come second, because a negative difference
// would wrap to a huge unsigned number.
std::uint64_t ms_since(Clock::time_point start, Clock::time_point at) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count());
}

// Tab, or 0x20 and above other than DEL.
bool header_value_ok(std::string_view text) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed; they pass here,
  // while CR and LF, which would end the header line, do not.
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x09 || (c >= 0x20 && c != 0x7F);
  });
}

// Present, printable ASCII or tab, and "text/event-stream" first (parameters may follow).
bool event_stream_type(std::optional<std::string_view> type) {
  if (!type) return false;
  const bool printable = std::all_of(type->begin(), type->end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x09 || (c >= 0x20 && c <= 0x7E);
  });
  return printable && type->starts_with("text/event-stream");
}

// The member when the value is an object holding it; null otherwise.
const Json* member(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  // The pointer borrows from the value, so it is good only while that document lives unchanged.
  return found == value.end() ? nullptr : &*found;
}

// Accepts null so that lookups can be chained without a check at each step; a missing member and
// one of another type both give null.
const std::string* string_member(const Json* value, const char* name) {
  const Json* found = value ? member(*value, name) : nullptr;
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Only the three token counts that are non-negative integers are kept.
Json kept_usage(const Json& usage) {
  Json kept = Json::object();
  for (const char* name : {"prompt_tokens", "completion_tokens", "total_tokens"}) {
    auto found = usage.find(name);
    // The parser stores 12 as unsigned, but -1 as signed and 12.0 as a float, so the last two are
    // dropped.
    if (found != usage.end() && found->is_number_unsigned()) kept[name] = *found;
  }
  return kept;
}

// Carries one probe from request to answer. It is spent after a run, since the final step moves
// the collected answer and timings out.
class ProbeReader {
 public:
  explicit ProbeReader(const ProviderStreamInput& input)
      : in_(input), redactor_(std::string_view(), input.redact) {
    timing_.request_protocol = input.protocol;
    timing_.has_cadence = input.cadence;
  }

  std::expected<ProviderAnswer, ApiError> run() {
    // Question, model and effort are checked while the body is built, ahead of any network use.
    const Json body = KOVRA_TRY(question_probe_request(in_.question, in_.model, in_.effort));
    // A cancel seen here can still be reported as not sent; later ones go through the general
    // cancelled error.
    if (in_.cancel.is_cancelled())
      return std::unexpected(ApiError::create("CANCELLED", "ยกเลิกก่อนส่ง", core::kOutcomeNotSent));
    std::string url;
    if (in_.fixture) {
      // A fixture is reached at the client's own origin and must be on loopback, while a real
      // probe goes to the provider's origin.
      if (!in_.client->origin.starts_with(kFixtureOriginPrefix))
        return std::unexpected(question_probe_error("Fixture ต้องเป็น loopback"));
      url = in_.client->origin + std::string(kFixtureQuestionPath);
    } else {
      url = question_endpoint(in_.provider_origin);
    }
    core::SecretString authorization(std::string("Bearer ") + std::string(in_.key));
    if (!header_value_ok(authorization.expose()))
      return std::unexpected(question_probe_error("Provider key ใช้เป็น header ไม่ได้"));

    // Zero point for the times measured from the start. It is set after the local checks, so
    // connecting counts but building the body does not.
    start_ = Clock::now();
    HttpRequest request;
    // A request has no version setting of its own, so the protocol is chosen by picking the
    // client.
    request.client = in_.protocol == ProbeProtocol::Http1 ? in_.client->http1_client : in_.client->standard_client;
    request.url = std::move(url);
    request.headers.push_back({"authorization", std::move(authorization), true});
    request.headers.push_back({"content-type", core::SecretString(std::string_view("application/json")), false});
    request.body = core::SecretString(core::canonical(body));
    auto response = send_or_cancel(std::move(request), in_.cancel);
    if (!response) {
      if (response.error().kind == SendFailure::Kind::Cancelled) return std::unexpected(core::cancelled_error());
      return std::unexpected(core::unknown_outcome_error("PROVIDER_NETWORK", "เชื่อมต่อ provider ไม่สำเร็จ; ไม่มี retry"));
    }
    const std::uint16_t status = response->status();
    // The provider did answer, so the outcome is that a response was received, and the status
    // travels with the error. The error body is not read.
    if (status < 200 || status > 299) {
      ApiError error = ApiError::create(
          "PROVIDER_HTTP", "Provider HTTP " + std::to_string(status) + "; ไม่มี automatic retry",
          core::kOutcomeResponseReceived);
      error.status = status;
      return std::unexpected(std::move(error));
    }
    if (!event_stream_type(response->header("content-type")))
      return std::unexpected(core::unknown_outcome_error("INVALID_STREAM", "Provider ไม่ได้ตอบ SSE"));
    timing_.server_ack_ms = ms_since(start_, Clock::now());
    timing_.http_version = http_version(*response);
    // Called once status and content type are accepted and before the first body read. If it
    // fails, the response is dropped, which abandons the transfer.
    if (in_.on_started) KOVRA_TRY(in_.on_started());
    KOVRA_TRY(read_body(*response));
    return finish();
  }

 private:
  // Success means that reading stopped without an error, not that the answer is complete: a body
  // that ends without "[DONE]" also returns here and is turned down in the final check.
  std::expected<void, ApiError> read_body(HttpResponse& response) {
    std::optional<Clock::time_point> previous_piece;
    while (!done_) {
      BodyRead read = response.next_chunk(in_.cancel);
      switch (read.kind) {
        case BodyRead::Kind::Cancelled:
          return std::unexpected(core::cancelled_error());
        case BodyRead::Kind::Failed:
        case BodyRead::Kind::TimedOut:
          return std::unexpected(core::unknown_outcome_error("DISCONNECTED", "Provider stream ขาดช่วง; preview ยังไม่สำเร็จ"));
        case BodyRead::Kind::End:
          return {};
        case BodyRead::Kind::Chunk:
          break;
      }
      // Counts raw body bytes, events without text included, before anything is parsed.
      body_bytes_ += read.bytes.size();
      if (body_bytes_ > kMaxProbeBodyBytes)
        return std::unexpected(core::unknown_outcome_error("STREAM_LIMIT", "Provider stream เกินขอบเขต"));
      const Clock::time_point at = Clock::now();
      CadenceSample sample;
      sample.at_ms = ms_since(start_, at);
      sample.bytes = read.bytes.size();
      // The first chunk has no predecessor, so its gap stays empty. Chunks at 100 ms and 340 ms
      // give the second a gap of 240.
      if (previous_piece) {
        sample.gap_ms = ms_since(*previous_piece, at);
        timing_.max_http_gap_ms = std::max(timing_.max_http_gap_ms, *sample.gap_ms);
      }
      previous_piece = at;
      ++timing_.http_chunks;
      auto events = splitter_.push(read.bytes);
      if (!events) return std::unexpected(core::unknown_outcome_error("INVALID_STREAM", "Provider SSE/UTF-8 ไม่ถูกต้อง"));
      for (const SseEvent& event : *events) {
        if (event.data == "[DONE]") {
          done_ = true;
          // Leaves the event loop alone. Later events of this chunk are ignored, but its sample is
          // still noted below before the outer loop ends.
          break;
        }
        KOVRA_TRY(handle(event.data, sample));
      }
      // Comes after the events, so that the sample holds their counts and the time spent on them.
      if (timing_.has_cadence) note_sample(sample, at);
    }
    return {};
  }

  // Checks one event and takes what it carries. The sample is raised after the checks have passed;
  // reasoning text is measured but not kept.
  std::expected<void, ApiError> handle(const std::string& data, CadenceSample& sample) {
    auto parsed = core::parse_json(data);
    if (!parsed) return std::unexpected(core::unknown_outcome_error("INVALID_STREAM", "Provider SSE JSON ไม่ถูกต้อง"));
    const Json* choices = member(*parsed, "choices");
    const Json* choice = choices && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
    const Json* delta = choice ? member(*choice, "delta") : nullptr;
    const std::string* reasoning = string_member(delta, "reasoning_content");
    const std::size_t reasoning_bytes = reasoning ? reasoning->size() : 0;
    // Checked before any content is taken, so an event that carries an error adds no text to the
    // answer.
    if (member(*parsed, "error"))
      return std::unexpected(core::unknown_outcome_error("PROVIDER_STREAM_ERROR", "Provider ส่ง error กลาง stream; ไม่มี retry"));
    const Json* tools = delta ? member(*delta, "tool_calls") : nullptr;
    // An empty list is let through; one entry is enough to end the probe.
    if (tools && tools->is_array() && !tools->empty())
      return std::unexpected(core::unknown_outcome_error("UNEXPECTED_TOOL", "ช่องทดสอบคำถามไม่รองรับ tool execution"));
    // A null reason, being no string, leaves the stored one alone; a later string replaces an
    // earlier one.
    if (const std::string* finish = string_member(choice, "finish_reason")) finish_reason_ = *finish;
    if (const Json* usage = member(*parsed, "usage"); usage && usage->is_object()) usage_ = kept_usage(*usage);
    if (const std::string* content = string_member(delta, "content"); content && !content->empty()) {
      KOVRA_TRY(take_content(*content));
      ++sample.text_frames;
      sample.text_bytes += content->size();
    }
    ++sample.frames;
    sample.reasoning_bytes += reasoning_bytes;
    if (reasoning_bytes > 0) ++sample.reasoning_frames;
    return {};
  }

  // Gaps, first-text time and chunk count follow the text as it arrives, before redaction, so text
  // the redactor holds back is still timed.
  std::expected<void, ApiError> take_content(const std::string& content) {
    const Clock::time_point t = Clock::now();
    const std::uint64_t at = ms_since(start_, t);
    if (last_text_ms_) {
      const std::uint64_t gap = at - *last_text_ms_;
      timing_.max_text_gap_ms = std::max(timing_.max_text_gap_ms, gap);
      // The limit itself counts: texts at 900 ms and 1150 ms are 250 apart and raise the counter.
      if (gap >= kSlowTextGapMs) ++timing_.text_gaps_over_250_ms;
    }
    last_text_ms_ = at;
    if (!timing_.first_text_ms) timing_.first_text_ms = at;
    ++timing_.chunks;
    // What comes out may be shorter than what went in, or empty, because the redactor can keep
    // text back until a later push or the finish.
    std::string released = redactor_.push(content);
    // Tested before the text is appended or handed on, so the piece that would cross the limit
    // reaches neither the answer nor the callback.
    if (answer_.size() + released.size() > kMaxProbeAnswerBytes)
      return std::unexpected(core::unknown_outcome_error("STREAM_LIMIT", "คำตอบเกินขอบเขต preview"));
    answer_ += released;
    if (released.empty()) return {};
    const Clock::time_point handed = Clock::now();
    auto sent = in_.on_delta ? in_.on_delta(released) : std::expected<void, ApiError>{};
    timing_.max_callback_ms = std::max(timing_.max_callback_ms, ms_since(handed, Clock::now()));
    // The callback's time is recorded first; its error then ends the stream.
    return sent;
  }

  // Closes the sample of one chunk. The time runs from the chunk's arrival until its events are
  // handled, the callback included.
  void note_sample(CadenceSample& sample, Clock::time_point arrived) {
    ProbeReads& reads = timing_.cadence;
    sample.process_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - arrived).count());
    reads.max_process_us = std::max(reads.max_process_us, sample.process_us);
    // The list is capped, and chunks beyond the cap are just counted. The maximum above is updated
    // first, so it covers them too.
    if (reads.reads.size() < kMaxCadenceSamples) {
      reads.reads.push_back(sample);
    } else {
      ++reads.reads_omitted;
    }
  }

  std::expected<ProviderAnswer, ApiError> finish() {
    // An empty reason also differs from "stop", which is why it can be dereferenced below. A
    // refusal here can follow text already passed to the callback.
    if (!done_ || finish_reason_ != "stop" || answer_.empty())
      return std::unexpected(core::unknown_outcome_error("PROVIDER_INCOMPLETE", "Provider ยังไม่ส่งคำตอบครบ; ไม่มี retry"));
    // The held-back rest goes to both the answer and the callback, so the pieces handed out add up
    // to the answer returned.
    if (auto tail = redactor_.finish()) {
      answer_ += *tail;
      if (in_.on_delta) KOVRA_TRY(in_.on_delta(*tail));
    }
    timing_.total_ms = ms_since(start_, Clock::now());
    return ProviderAnswer{std::move(answer_), std::move(*finish_reason_), std::move(usage_), std::move(timing_)};
  }

  // Held by reference: the input must outlive the reader.
  const ProviderStreamInput& in_;
  Clock::time_point start_{};
  LineSplitter splitter_;
  StreamRedactor redactor_;
  std::string answer_;
  std::optional<std::string> finish_reason_;
  std::optional<Json> usage_;
  std::optional<std::uint64_t> last_text_ms_;
  std::uint64_t body_bytes_ = 0;
  bool done_ = false;
  ProbeTiming timing_;
};

}  // namespace

// Paired with the parser below: both must use the same words, and they also appear in the timing
// report as requestProtocol.
std::string_view probe_protocol_name(ProbeProtocol protocol) {
  return protocol == ProbeProtocol::Http1 ? "http1" : "auto";
}

std::optional<ProbeProtocol> probe_protocol_from_text(std::string_view text) {
  if (text == "auto") return ProbeProtocol::Auto;
  if (text == "http1") return ProbeProtocol::Http1;
  return std::nullopt;
}

// The two parts are joined as they stand, with no slash added or removed.
std::string question_endpoint(std::string_view provider_origin) {
  return std::string(provider_origin) + std::string(kQuestionCompletionsPath);
}

// The limit is in bytes, not characters: a Thai letter takes three in UTF-8. Trimming serves the
// blank test alone, and the question is sent as typed.
bool question_in_bounds(std::string_view question) {
  return question.size() <= kMaxQuestionBytes && !core::trim_unicode_space(question).empty();
}

// Keys come out in the order they are set here. A time that was not measured is written as null,
// so its key stays present, whereas cadence appears only when it was asked for.
core::OrderedJson serialize_probe_timing(const ProbeTiming& t) {
  auto nullable = [](const std::optional<std::uint64_t>& v) {
    return v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
  };
  core::OrderedJson out = core::OrderedJson::object();
  out["totalMs"] = t.total_ms;
  out["firstTextMs"] = nullable(t.first_text_ms);
  out["serverAckMs"] = nullable(t.server_ack_ms);
  out["maxTextGapMs"] = t.max_text_gap_ms;
  out["chunks"] = t.chunks;
  out["httpChunks"] = t.http_chunks;
  out["maxHttpGapMs"] = t.max_http_gap_ms;
  out["textGapsOver250Ms"] = t.text_gaps_over_250_ms;
  out["maxCallbackMs"] = t.max_callback_ms;
  out["requestProtocol"] = probe_protocol_name(t.request_protocol);
  out["httpVersion"] = t.http_version;
  if (t.has_cadence) {
    core::OrderedJson reads = core::OrderedJson::array();
    for (const CadenceSample& s : t.cadence.reads) {
      core::OrderedJson sample = core::OrderedJson::object();
      sample["atMs"] = s.at_ms;
      sample["gapMs"] = nullable(s.gap_ms);
      sample["bytes"] = s.bytes;
      sample["frames"] = s.frames;
      sample["textFrames"] = s.text_frames;
      sample["textBytes"] = s.text_bytes;
      sample["reasoningFrames"] = s.reasoning_frames;
      sample["reasoningBytes"] = s.reasoning_bytes;
      sample["processUs"] = s.process_us;
      reads.push_back(std::move(sample));
    }
    core::OrderedJson cadence = core::OrderedJson::object();
    cadence["reads"] = std::move(reads);
    cadence["readsOmitted"] = t.cadence.reads_omitted;
    cadence["maxProcessUs"] = t.cadence.max_process_us;
    out["cadence"] = std::move(cadence);
  }
  return out;
}

// Marks the outcome as not sent, so it fits only refusals made before the request goes out.
ApiError question_probe_error(std::string message) {
  return ApiError::create("QUESTION_PROBE", std::move(message), core::kOutcomeNotSent);
}

// The question is checked first, so its message wins when the model or effort is wrong as well.
std::expected<Json, ApiError> question_probe_request(std::string_view question, std::string_view model,
                                                     std::string_view effort) {
  if (!question_in_bounds(question)) return std::unexpected(question_probe_error(std::string(kQuestionBounds)));
  const bool effort_ok = std::find(std::begin(kEffortsAccepted), std::end(kEffortsAccepted), effort) !=
                         std::end(kEffortsAccepted);
  if (model != kQuestionModel || !effort_ok)
    return std::unexpected(question_probe_error(std::string(kQuestionProfileOnly)));
  Json body = Json::object();
  body["max_tokens"] = 8192;
  // Each inner list of string-keyed pairs becomes an object, and the explicit array call keeps the
  // two messages an array.
  body["messages"] = Json::array({Json{{"content", kQuestionSystemPrompt}, {"role", "system"}},
                                  Json{{"content", question}, {"role", "user"}}});
  body["model"] = model;
  body["reasoning_effort"] = effort;
  // Required by the reader, which refuses a reply that is not an event stream.
  body["stream"] = true;
  return body;
}

// The reader lives for this call alone, so the input it refers to stays valid throughout.
std::expected<ProviderAnswer, ApiError> read_provider_stream(const ProviderStreamInput& input) {
  return ProbeReader(input).run();
}

}  // namespace kovra::api
