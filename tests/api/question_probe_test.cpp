// The question probe's request and stream reader against the loopback question provider.
#include "api/question_probe.hpp"

#include "tests/api/support.hpp"
#include "tests/fixture_service/question_provider.hpp"

namespace kovra::api::testing_support {
namespace {

using fixture::kProviderDone;
using fixture::provider_content;
using fixture::provider_finish;
using fixture::provider_frame;
using fixture::QuestionProviderScript;

constexpr std::string_view kKeyText = "zk-probe-secret-91";

// What one run leaves behind. The text reaches the callback as a string_view, so each piece is
// copied into a string that can be compared after the stream has ended.
struct Read {
  std::expected<ProviderAnswer, core::ApiError> result;
  std::vector<std::string> deltas;
  bool started = false;
};

class QuestionProbe : public FixtureTest {
 protected:
  // Installs the script, fills the input and runs the reader to its end on the calling thread. The
  // callbacks write to the local out by reference, which holds because read_provider_stream()
  // returns before out goes away. Question, model and effort are fixed here;
  // StreamsTheAnswerAndMeasuresIt builds its expected body from the same three values, so change
  // them together.
  Read read(QuestionProviderScript script, ProbeProtocol protocol = ProbeProtocol::Auto, bool cadence = false,
            core::CancellationToken cancel = {}, std::string_view key = kKeyText) {
    fixture::serve_question_provider(service_, std::move(script));
    // Starts as an error because a default-constructed std::expected holds a value, which would
    // look like a successful empty answer.
    Read out{std::unexpected(core::ApiError{})};
    const std::string origin = service_.origin();
    ProviderStreamInput input;
    input.question = "Why is the sky blue?";
    input.model = kQuestionModel;
    input.effort = "high";
    input.client = &client_;
    input.provider_origin = origin;
    input.key = key;
    input.cancel = cancel;
    input.protocol = protocol;
    input.cadence = cadence;
    // The text sent as the key is also the text to be taken out of the answer, so a case that
    // passes another key changes both.
    input.redact = key;
    input.on_started = [&out]() -> std::expected<void, core::ApiError> {
      out.started = true;
      return {};
    };
    input.on_delta = [&out](std::string_view text) -> std::expected<void, core::ApiError> {
      out.deltas.emplace_back(text);
      return {};
    };
    out.result = read_provider_stream(input);
    return out;
  }
};

TEST(QuestionProbeRequest, BodyHasItsFixedByteForm) {
  auto body = question_probe_request("Line \"one\"\n\tตอบ", kQuestionModel, "max");
  ASSERT_TRUE(body.has_value());
  // The canonical form orders members by name at each level, so the order in which the builder
  // adds them does not matter. The quote, line feed and tab are escaped, while the Thai text stays
  // as plain UTF-8.
  EXPECT_EQ(core::canonical(*body),
            R"({"max_tokens":8192,"messages":[{"content":"Answer the user's question in prose only. Do not )"
            R"(generate code, execute actions, call tools, or issue permissions. This is a standalone )"
            R"(question-answer streaming diagnostic.","role":"system"},{"content":"Line \"one\"\n\tตอบ",)"
            R"("role":"user"}],"model":"glm-5.3-flash","reasoning_effort":"max","stream":true})");
  // Pins the prompt's length in bytes, so an edit to the prompt has to be made here and in the
  // body above.
  EXPECT_EQ(kQuestionSystemPrompt.size(), 173u);
}

// Both sides of the length bound are tried: 16,384 characters pass and 16,385 do not. The text is
// ASCII, so these cases do not tell bytes from characters. White space includes U+3000, beyond the
// ASCII set, and a question made up of it counts as empty. An effort or model outside the profile
// gives a different message from a bad question.
TEST(QuestionProbeRequest, RefusesQuestionsModelsAndEffortsOutsideTheProfile) {
  const std::string bounds(kQuestionBounds);
  const std::string profile(kQuestionProfileOnly);
  struct Case {
    std::string question;
    std::string_view model;
    std::string_view effort;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {std::string(16'384, 'a'), kQuestionModel, "low", std::nullopt},
      {std::string(16'385, 'a'), kQuestionModel, "low", bounds},
      {" \n\t\u3000 \r\n", kQuestionModel, "low", bounds},
      {"", kQuestionModel, "low", bounds},
      {"\xEF\xBB\xBF", kQuestionModel, "low", std::nullopt},  // a byte-order mark is no white space
      {"q", kQuestionModel, "medium", profile},
      {"q", kQuestionModel, "", profile},
      {"q", "glm-4.6", "high", profile},
  };
  for (const Case& c : cases) {
    auto body = question_probe_request(c.question, c.model, c.effort);
    // No refusal text means the request must be built; the error checks below would read an error
    // that is not there.
    if (!c.refusal) {
      EXPECT_TRUE(body.has_value()) << c.question.size() << " " << c.effort;
      continue;
    }
    ASSERT_FALSE(body.has_value()) << c.question.size() << " " << c.effort;
    EXPECT_EQ(body.error().code, "QUESTION_PROBE");
    EXPECT_EQ(body.error().message, *c.refusal);
    EXPECT_EQ(body.error().outcome, "not_sent");
  }
}

TEST_F(QuestionProbe, StreamsTheAnswerAndMeasuresIt) {
  for (ProbeProtocol protocol : {ProbeProtocol::Auto, ProbeProtocol::Http1}) {
    Read got = read({}, protocol);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().code;
    EXPECT_TRUE(got.started);
    EXPECT_EQ(got.result->answer, fixture::kProviderAnswer);
    // The pieces are compared one by one, not just joined, so text that cannot begin the key has
    // to be passed on as it came.
    EXPECT_EQ(got.deltas, (std::vector<std::string>{"Loopback answer ", "in two parts."}));
    EXPECT_EQ(got.result->finish_reason, "stop");
    EXPECT_EQ(core::canonical(*got.result->usage), R"({"completion_tokens":7,"prompt_tokens":12,"total_tokens":19})");
    const ProbeTiming& t = got.result->timing;
    // Counts pieces of answer text, two here, whereas http_chunks counts reads from the connection
    // and may be lower when both pieces arrive in one read.
    EXPECT_EQ(t.chunks, 2u);
    EXPECT_GE(t.http_chunks, 1u);  // pieces may arrive joined
    EXPECT_TRUE(t.server_ack_ms.has_value());
    EXPECT_TRUE(t.first_text_ms.has_value());
    EXPECT_EQ(t.http_version, "HTTP/1.1");  // plain HTTP on loopback: no HTTP/2 to negotiate
    EXPECT_EQ(t.request_protocol, protocol);
    EXPECT_FALSE(t.has_cadence);
    // Without a request for cadence the member is left out of the serialized timing altogether,
    // not written as empty.
    EXPECT_FALSE(serialize_probe_timing(t).contains("cadence"));
  }
  // The last request is the one from the Http1 round; the Auto round's request is not looked at.
  const auto sent = service_.requests().back();
  EXPECT_EQ(sent.path, fixture::kQuestionProviderRoute);
  EXPECT_EQ(sent.header("authorization"), "Bearer " + std::string(kKeyText));
  EXPECT_EQ(sent.body, core::canonical(*question_probe_request("Why is the sky blue?", kQuestionModel, "high")));
}

// An answer counts as complete when it has text, finishes with "stop" and is closed by [DONE]; the
// first three cases each break one of these. An "error" member fails the stream by being there,
// even with the value null. Once the stream has begun the outcome is "unknown", because the
// provider may have done the work, while a 429 is a definite response and so is the one case that
// carries a status.
TEST_F(QuestionProbe, EndsWithTheFailureOfTheStream) {
  const std::string stop = provider_finish("stop", 1, 1);
  const std::string text = provider_content("some text");
  struct Case {
    const char* name;
    QuestionProviderScript script;
    std::string code;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"finish length", {.pieces = {text, provider_finish("length", 1, 1), std::string(kProviderDone)}},
       "PROVIDER_INCOMPLETE", "unknown"},
      {"no [DONE]", {.pieces = {text, stop}}, "PROVIDER_INCOMPLETE", "unknown"},
      {"empty answer", {.pieces = {stop, std::string(kProviderDone)}}, "PROVIDER_INCOMPLETE", "unknown"},
      {"error null", {.pieces = {text, provider_frame(R"({"error":null})")}}, "PROVIDER_STREAM_ERROR", "unknown"},
      {"tool call",
       {.pieces = {provider_frame(R"({"choices":[{"delta":{"tool_calls":[{"id":"t"}]}}]})")}},
       "UNEXPECTED_TOOL", "unknown"},
      {"not JSON", {.pieces = {provider_frame("{oops")}}, "INVALID_STREAM", "unknown"},
      {"not UTF-8", {.pieces = {"data: \xFF\n\n"}}, "INVALID_STREAM", "unknown"},
      {"json type", {.content_type = "application/json", .pieces = {text}}, "INVALID_STREAM", "unknown"},
      {"status 429", {.status = 429}, "PROVIDER_HTTP", "response_received"},
  };
  for (const Case& c : cases) {
    Read got = read(c.script);
    ASSERT_FALSE(got.result.has_value()) << c.name;
    EXPECT_EQ(got.result.error().code, c.code) << c.name;
    EXPECT_EQ(got.result.error().outcome, c.outcome) << c.name;
    // The error has no body in any case, so what the provider sent is not passed on through it.
    EXPECT_FALSE(got.result.error().body.has_value()) << c.name;
    EXPECT_EQ(got.result.error().status.has_value(), c.code == "PROVIDER_HTTP") << c.name;
  }
}

TEST_F(QuestionProbe, AcceptsWhatTheProviderMaySendBesideTheAnswer) {
  QuestionProviderScript script;
  script.content_type = "text/event-stream; charset=utf-8";
  // The empty tool_calls list is accepted, unlike the filled one in the failure cases, and
  // reasoning text stays out of the answer. Neither count from the first usage, 12 or -1, reaches
  // the result; the later {"total_tokens":3} stands alone. The third piece holds the last text,
  // its finish reason, [DONE] and more text in one write, so reading has to stop in the middle of
  // a piece.
  script.pieces = {
      provider_frame(R"({"choices":[{"delta":{"content":"A","tool_calls":[],"reasoning_content":"think"}}],)"
                     R"("usage":{"prompt_tokens":12,"completion_tokens":-1}})"),
      provider_frame(R"({"choices":[],"usage":{"total_tokens":3}})"),
      provider_frame(R"({"choices":[{"delta":{"content":"B"},"finish_reason":"stop"}]})") +
          std::string(kProviderDone) + provider_content("after done"),
      provider_content("never read"),
  };
  Read got = read(script, ProbeProtocol::Http1, true);
  ASSERT_TRUE(got.result.has_value()) << got.result.error().code;
  EXPECT_EQ(got.result->answer, "AB");
  EXPECT_EQ(core::canonical(*got.result->usage), R"({"total_tokens":3})");
  // However the pieces arrive (joined or apart), the samples count the same frames: "[DONE]" and
  // what follows it are not counted.
  const ProbeReads& reads = got.result->timing.cadence;
  ASSERT_FALSE(reads.reads.empty());
  // Each read from the connection gives one sample, and the first has no gap because nothing came
  // before it.
  EXPECT_EQ(reads.reads.size(), got.result->timing.http_chunks);
  EXPECT_FALSE(reads.reads[0].gap_ms.has_value());
  CadenceSample sum;
  for (const CadenceSample& s : reads.reads) {
    if (&s != &reads.reads[0]) {
      EXPECT_TRUE(s.gap_ms.has_value());
    }
    sum.frames += s.frames;
    sum.text_frames += s.text_frames;
    sum.text_bytes += s.text_bytes;
    sum.reasoning_frames += s.reasoning_frames;
    sum.reasoning_bytes += s.reasoning_bytes;
  }
  // The three frames are those before [DONE]. "A" and "B" are the two text frames of one byte
  // each, and "think" is the one reasoning frame with five bytes.
  EXPECT_EQ(sum.frames, 3u);
  EXPECT_EQ(sum.text_frames, 2u);
  EXPECT_EQ(sum.text_bytes, 2u);
  EXPECT_EQ(sum.reasoning_frames, 1u);
  EXPECT_EQ(sum.reasoning_bytes, 5u);
  EXPECT_EQ(reads.reads_omitted, 0u);
}

TEST_F(QuestionProbe, KeepsTheKeyOutOfTheAnswer) {
  const std::string key(kKeyText);
  struct Case {
    std::vector<std::string> contents;
    std::string answer;
  };
  // In the first case the key is cut after five characters, so "zk-pr" must be held back until the
  // next piece completes it. In the second the stream ends on "zk-p"; the rest never comes, yet
  // the held beginning is replaced too and not released.
  const Case cases[] = {
      {{"before ", key.substr(0, 5), key.substr(5) + " after"}, "before [redacted] after"},
      {{"ends with ", key.substr(0, 4)}, "ends with [redacted]"},
  };
  for (const Case& c : cases) {
    QuestionProviderScript script;
    for (const auto& text : c.contents) script.pieces.push_back(provider_content(text));
    script.pieces.push_back(provider_finish("stop", 1, 1));
    script.pieces.emplace_back(kProviderDone);
    Read got = read(script);
    ASSERT_TRUE(got.result.has_value()) << got.result.error().code;
    EXPECT_EQ(got.result->answer, c.answer);
    // Where the redacted text is cut into pieces is left open; the pieces only have to add up to
    // the answer, so the key cannot slip out through the callback either.
    std::string joined;
    for (const auto& d : got.deltas) joined += d;
    EXPECT_EQ(joined, c.answer);
  }
}

TEST_F(QuestionProbe, RefusesBeforeSending) {
  core::CancellationToken cancelled;
  cancelled.cancel();
  Read got = read({}, ProbeProtocol::Auto, false, cancelled);
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error().code, "CANCELLED");
  EXPECT_EQ(got.result.error().outcome, "not_sent");

  // A line feed would end the header line early, so such a key is refused before the request goes
  // out.
  got = read({}, ProbeProtocol::Auto, false, {}, "bad\nkey");
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error().code, "QUESTION_PROBE");
  EXPECT_EQ(got.result.error().message, "Provider key ใช้เป็น header ไม่ได้");
  // Covers both runs above, since each uses the same service.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(QuestionProbe, CancelWhileStreamingEndsWithTheSharedCancellation) {
  QuestionProviderScript script;
  script.pieces = {provider_content("first"), provider_content("late")};
  // The cancel at 100 ms falls well inside this pause, while the reader is waiting. The request
  // has been sent by then, so the outcome is "unknown" and not "not_sent".
  script.pause = 2000ms;
  core::CancellationToken cancel;
  CancelLater later(cancel, 100ms);
  Read got = read(script, ProbeProtocol::Auto, false, cancel);
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error().code, "CANCELLED");
  EXPECT_EQ(got.result.error().outcome, "unknown");
}

TEST_F(QuestionProbe, FixtureModeAsksTheLoopbackFixturePath) {
  fixture::serve_question_provider(service_);
  // No provider origin is given: in fixture mode the reader takes the address from the client and
  // asks the fixture route. The callbacks are left unset, and the read must succeed without them.
  ProviderStreamInput input;
  input.question = "q";
  input.model = kQuestionModel;
  input.effort = "low";
  input.fixture = true;
  input.client = &client_;
  input.key = "fixture-provider-key-local";
  auto got = read_provider_stream(input);
  ASSERT_TRUE(got.has_value()) << got.error().code;
  EXPECT_EQ(service_.requests().back().path, fixture::kQuestionFixtureRoute);

  ApiClient elsewhere = client_;
  // The port is the same and a server is listening there, yet the host name localhost is refused,
  // so the check goes by how the origin is written.
  elsewhere.origin = "http://localhost:" + std::to_string(service_.port());
  input.client = &elsewhere;
  got = read_provider_stream(input);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "Fixture ต้องเป็น loopback");
}

}  // namespace
}  // namespace kovra::api::testing_support
