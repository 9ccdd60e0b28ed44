/*
 * Drives read_event_stream() over a real loopback connection and checks which events it relays,
 * which receipt or error it returns and when it gives up. A test scripts the reply as steps of
 * data, waits, hangs or a drop; run() installs them for the chat route and run_reply() sends the
 * request and reads the answer. Relayed events pass through callback_, which notes them in events_
 * and then asks hook_, where a test can stall, cancel or refuse. Set hook_ before the run it is
 * meant for; it stays in place for later runs, while events_ starts empty each time.
 */
#include <variant>

#include "tests/api/support.hpp"

namespace kovra::api::testing_support {
namespace {

using fixture::sse_delta;
using fixture::sse_event;
using fixture::sse_result;

constexpr std::string_view kChat = "/v1/chat/completions/stream";

// ack_event() repeats these ids. It reads client_request_id from here but spells out the project
// and session, so a change to those two has to be made in both places.
const Json kBody = {
    {"client_request_id", "0a1b2c3d-4e5f-6789-abcd-ef0123456789"}, {"project_id", "p"}, {"session_id", "s"}};

std::string ack_event(std::string_view reason = "CODE_GENERATION_STARTED") {
  Json ack = {{"schema_version", 1},
              {"authority", "KOVRA_CODE_STREAM"},
              {"mode", "NO_TOTAL_TIMEOUT"},
              {"reason", reason},
              {"client_request_id", kBody["client_request_id"]},
              {"project_id", "p"},
              {"session_id", "s"},
              {"request_id", "srv-1"}};
  return sse_event("code_policy", ack.dump());
}

// Turns an event into a short text so that whole sequences can be compared at once. The visitor
// has no catch-all, so a new alternative in StreamEvent does not compile until it is given a text
// here. Apart from the delta's text, the events' contents are dropped.
std::string describe(const StreamEvent& e) {
  struct {
    std::string operator()(const Started&) const { return "started"; }
    std::string operator()(const TextDelta& d) const { return "text:" + d.text; }
    std::string operator()(const CodePolicyAccepted&) const { return "accepted"; }
    std::string operator()(const CodeWebConsentRequested&) const { return "consent"; }
    std::string operator()(const StopOwnedProjectRun&) const { return "stop"; }
  } visitor;
  return std::visit(visitor, e);
}

class Stream : public FixtureTest {
 protected:
  // Takes the steps as an event-stream reply and installs it, replacing the one from an earlier
  // call. Tests that need another status, other headers or a stalled head install their own Reply
  // and call run_reply(), since run() would overwrite it.
  std::expected<StreamResult, core::ApiError> run(
      std::vector<Step> steps, core::CancellationToken cancel = {},
      std::chrono::milliseconds initial_timeout = kInitialStreamTimeout) {
    service_.reply(std::string(kChat), Reply::sse(std::move(steps)));
    return run_reply(cancel, initial_timeout);
  }
  std::expected<StreamResult, core::ApiError> run_reply(
      core::CancellationToken cancel = {},
      std::chrono::milliseconds initial_timeout = kInitialStreamTimeout) {
    // Cleared for each request, so a check placed after a loop sees the events of its last case
    // alone.
    events_.clear();
    return read_event_stream(initial_timeout, client_, kChat, kBody, keys_, cancel, callback_);
  }

  std::vector<std::string> events_;
  std::function<std::expected<void, core::ApiError>(const StreamEvent&)> hook_;
  // Records before it asks the hook, so an event the hook refuses still shows up in events_.
  StreamCallback callback_ = [this](StreamEvent e) -> std::expected<void, core::ApiError> {
    events_.push_back(describe(e));
    if (hook_) return hook_(e);
    return {};
  };
};

TEST_F(Stream, RelaysEventsAndReturnsTheFinalReceiptBody) {
  // Three events must leave no trace: the second "started", the empty delta and the event of
  // unknown name, whose data "x" is not even JSON.
  auto r = run({Step::data(sse_event("started", "{}")), Step::data(sse_delta("สวัสดี ")),
                Step::data(sse_event("started", "{}")), Step::data(sse_delta("")), Step::data(ack_event()),
                Step::data(sse_event("unknown", "x") + ": keep-alive\n\n"), Step::data(sse_delta("Kovra")),
                Step::data(sse_result(200, R"({"answer":"ok"})"))});
  ASSERT_TRUE(r) << r.error().message;
  // The final "a" could begin the key's base64 form, so it waits for the next piece or, as here, the end
  // of the stream, and then goes on unchanged.
  EXPECT_EQ(events_, (std::vector<std::string>{"started", "text:สวัสดี ", "accepted", "text:Kovr", "text:a"}));
  EXPECT_EQ(r->body, Json({{"answer", "ok"}}));
  // Counts the deltas that carried text, not the calls made to the callback: "Kovra" is relayed in
  // two pieces but counts once, and the empty delta does not count.
  EXPECT_EQ(r->timing.chunks, 2u);
  EXPECT_TRUE(r->timing.server_ack_ms && r->timing.first_text_ms);
  const auto sent = service_.requests().back();
  EXPECT_EQ(sent.header("x-api-key"), std::string(kKey));
  EXPECT_EQ(sent.body, core::canonical(kBody));
}

TEST_F(Stream, TimingMeasuresFirstTextAndLargestGap) {
  auto r = run({Step::wait(100ms), Step::data(sse_delta("a")), Step::wait(300ms), Step::data(sse_delta("b")),
                Step::data(sse_result(200, "{}"))});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->timing.first_text_ms);
  // The server holds the first delta back for 100 ms, so an earlier figure would mean the clock
  // was started too late.
  EXPECT_GE(*r->timing.first_text_ms, 100u);
  // The server waits 300 ms between the two; arrival jitter on a loaded machine moves it a little.
  EXPECT_GE(r->timing.max_text_gap_ms, 150u);
  EXPECT_LT(r->timing.max_text_gap_ms, 2000u);
  EXPECT_GE(r->timing.total_ms, r->timing.max_text_gap_ms + *r->timing.first_text_ms);
  // Neither "started" nor a policy event was sent, and text by itself does not count as an
  // acknowledgement.
  EXPECT_FALSE(r->timing.server_ack_ms);
}

// Bytes that share a chunk with the receipt are still parsed. A complete delta or second result
// turns the success into an error, and a complete "started" is still relayed. An event that has
// not been closed by a blank line is dropped without complaint.
TEST_F(Stream, WhatFollowsTheFinalReceiptInItsChunk) {
  const std::string result = sse_result(200, "{}");
  struct Case {
    const char* name;
    std::string tail;
    const char* error;  // nullptr: success
  };
  for (const auto& c : std::vector<Case>{{"delta", sse_delta("late"), "Delta หลัง final result"},
                                         {"second_result", result, "Duplicate final result"},
                                         {"half_line", "data: {", nullptr},
                                         {"ping_begun", ":ping", nullptr},
                                         {"event_name_only", "event: answer_delta\n", nullptr},
                                         {"comment", ": bye\n", nullptr},
                                         {"late_started", sse_event("started", "{}"), nullptr}}) {
    // The rest of the body never comes: reading stops at the final receipt.
    auto r = run({Step::data(result + c.tail), Step::hang()});
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, "INVALID_STREAM") << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      EXPECT_EQ(r.error().outcome, "unknown");
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    }
  }
  EXPECT_EQ(events_, std::vector<std::string>{"started"});  // taken after the receipt
}

// The number 1e400 does not fit a double, so it fails as bad JSON, before the receipt's fields are
// looked at, and the same holds for -1e309 in a delta. A receipt needs a whole-number status, so
// 200.0 is refused as 600 is, and an object as its body. In the last two cases the difference is
// the open frame: a stream that ends cleanly has no result, while one cut inside a frame is
// malformed.
TEST_F(Stream, MalformedEventsEndTheStream) {
  struct Case {
    std::string stream;
    const char* code;
    const char* message;
  };
  for (const auto& c : std::vector<Case>{
           {sse_event("result", "{no"), "INVALID_STREAM", "Final JSON ไม่ถูกต้อง"},
           {sse_event("result", R"({"status":600,"body":{}})"), "INVALID_STREAM", "Final receipt ไม่ถูกต้อง"},
           {sse_event("result", R"({"status":200.0,"body":{}})"), "INVALID_STREAM", "Final receipt ไม่ถูกต้อง"},
           {sse_event("result", R"({"status":200,"body":[]})"), "INVALID_STREAM", "Final receipt ไม่ถูกต้อง"},
           {sse_event("result", R"({"status":200,"body":{"n":1e400}})"), "INVALID_STREAM",
            "Final JSON ไม่ถูกต้อง"},
           {sse_event("answer_delta", "nope"), "INVALID_STREAM", "Delta JSON ไม่ถูกต้อง"},
           {sse_event("answer_delta", R"({"text":"a","n":-1e309})"), "INVALID_STREAM", "Delta JSON ไม่ถูกต้อง"},
           {sse_event("answer_delta", R"({"text":5})"), "INVALID_STREAM", "Delta ไม่มีข้อความ"},
           {sse_event("code_policy", "{"), "INVALID_STREAM_POLICY", "Server policy JSON ไม่ถูกต้อง"},
           {"data: \xff\n\n", "INVALID_STREAM", "SSE framing/UTF-8 ไม่ถูกต้อง"},
           {sse_delta("partial"), "NO_RESULT", "Stream จบโดยไม่มี final result; ไม่มี retry"},
           {sse_delta("partial") + "data: x", "INVALID_STREAM", "SSE frame จบไม่ครบ"}}) {
    auto r = run({Step::data(c.stream)});
    ASSERT_FALSE(r) << c.stream;
    EXPECT_EQ(r.error().code, c.code) << c.stream;
    EXPECT_EQ(r.error().message, c.message) << c.stream;
    EXPECT_EQ(r.error().outcome, "unknown");
    // The HTTP exchange itself went well, so these errors must not carry its status as if the
    // service had refused.
    EXPECT_FALSE(r.error().status);
  }
}

TEST_F(Stream, LineEndsAndByteOrderMarkInTheBody) {
  // The byte-order mark comes alone in the first literal's start and must not become part of the
  // field name "event". The first chunk ends between a CR and its LF, the third uses CR alone, and
  // the fourth mixes LF with CRLF. Its two data lines are joined by a line feed, which JSON allows
  // between members, giving {"status":200, and "body":{}} as one object.
  auto r = run({Step::data("\xEF\xBB\xBF"
                           "event: started\r\ndata: {}\r"),
                Step::data("\n\r\n"), Step::data("event: answer_delta\rdata: {\"text\":\"x\"}\r\r"),
                Step::data("event: result\ndata: {\"status\":200,\r\ndata: \"body\":{}}\n\n")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(events_, (std::vector<std::string>{"started", "text:x"}));
}

TEST_F(Stream, ContentTypeMustBeEventStream) {
  struct Case {
    std::optional<std::string> type;
    bool accepted;
  };
  // A parameter after the type is allowed, but the type itself is compared by exact case, and a
  // reply without the header is refused.
  for (const auto& c : std::vector<Case>{{"text/event-stream; charset=utf-8", true},
                                         {"TEXT/EVENT-STREAM", false},
                                         {"application/json", false},
                                         {std::nullopt, false}}) {
    Reply reply = Reply::sse({Step::data(sse_result(200, "{}"))});
    // Takes out the headers Reply::sse() set, so the reply has the case's type or none.
    reply.headers.clear();
    if (c.type) reply.header("content-type", *c.type);
    service_.reply(std::string(kChat), reply);
    auto r = run_reply();
    EXPECT_EQ(r.has_value(), c.accepted) << c.type.value_or("(none)");
    if (!r) {
      EXPECT_EQ(r.error().message, "Kovra ไม่ได้ตอบ SSE");
    }
  }
}

TEST_F(Stream, ErrorStatusesAreClassified) {
  // A non-success answer to the request itself, read as the JSON exchange reads it.
  Reply limited =
      Reply::json(429, R"({"error":{"code":"RATE_LIMITED","message":"MINUTE request quota exceeded"}})");
  limited.header("retry-after", "45");
  service_.reply(std::string(kChat), limited);
  auto r = run_reply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "RATE_LIMITED");
  EXPECT_EQ(r.error().status, 429);
  // The wait comes from the header and is turned from the text "45" into a number.
  EXPECT_EQ((*r.error().body)["rate_limit_diagnostic"]["retry_after_seconds"], 45);

  // A final receipt that is not a success; its body keys are redacted.
  auto f = run(
      {Step::data(sse_delta("partial")),
       Step::data(sse_result(500, R"({"error":{"code":"X","message":")" + std::string(kKey) + R"("}})"))});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code, "HTTP_ERROR");
  EXPECT_EQ(f.error().message, "HTTP 500: Kovra หยุด; partial ยังเป็น preview");
  EXPECT_EQ(f.error().outcome, "response_received");
  EXPECT_EQ((*f.error().body)["error"]["message"], "[redacted]");
}

TEST_F(Stream, AFinalReceiptCannotSetItsOwnRateLimitWait) {
  // No "retry-after" header was read for a final receipt, so a wait the service wrote into the
  // receipt is dropped, as the JSON exchange drops it.
  const std::string forged = R"({"error":{"code":"RATE_LIMITED","message":"DAY request quota exceeded"},
      "rate_limit_diagnostic":{"authority":"NATIVE_KOVRA_RATE_LIMIT","scope":"DAY",
                               "retry_after_seconds":86400,"provider_called":false}})";
  auto r = run({Step::data(sse_delta("partial")), Step::data(sse_result(429, forged))});
  ASSERT_FALSE(r);
  // The receipt's status and error code still classify the failure; just the forged wait is lost,
  // and the message falls back to general advice.
  EXPECT_EQ(r.error().code, "RATE_LIMITED");
  EXPECT_EQ(r.error().message.find("86400"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("รอให้พ้นช่วงจำกัดคำขอก่อนลองใหม่"), std::string::npos);
  EXPECT_FALSE(r.error().body->contains("rate_limit_diagnostic"));
}

TEST_F(Stream, KeysSplitAcrossChunksNeverLeak) {
  const std::string key(kKey);
  // The first delta ends in five characters of the key, so "token " goes out and the rest is held.
  // The second completes the key, which goes out as [redacted] with " done ", and its last three
  // characters are held in turn. The end of the stream shows no more of the key is coming, and
  // they are replaced as well. Three events thus come from two deltas.
  auto r = run({Step::data(sse_delta("token " + key.substr(0, 5))), Step::wait(30ms),
                Step::data(sse_delta(key.substr(5) + " done " + key.substr(0, 3))),
                Step::data(sse_result(200, R"({"echo":")" + key + R"("})"))});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(events_, (std::vector<std::string>{"text:token ", "text:[redacted] done ", "text:[redacted]"}));
  EXPECT_EQ(r->body["echo"], "[redacted]");
  EXPECT_EQ(r->timing.chunks, 2u);
}

TEST_F(Stream, ByteLimits) {
  const std::string result = sse_result(200, "{}");
  // Padding made of comment lines in blocks below the event-block limit.
  auto padded = [&](std::size_t total) {
    std::vector<Step> steps;
    std::size_t left = total - result.size();
    while (left > 0) {
      std::size_t block = std::min<std::size_t>(left, 1'000'000);
      // With 1,000,001 bytes left, a full block would leave 1, and 1 - 3 wraps to a huge size.
      // Cutting the block to 999,997 leaves 4, enough for a block of its own.
      if (left - block > 0 && left - block < 3) block -= 3;  // keep every block at least ":\n\n"
      steps.push_back(Step::data(":" + std::string(block - 3, 'p') + "\n\n"));
      left -= block;
    }
    steps.push_back(Step::data(result));
    return steps;
  };
  // The limit is inclusive: 16,000,000 bytes pass and one more fails.
  auto exact = run(padded(16'000'000));
  ASSERT_TRUE(exact) << exact.error().message;
  auto over = run(padded(16'000'001));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "STREAM_LIMIT");
  EXPECT_EQ(over.error().message, "Stream เกินขอบเขต");

  // The field name, colon and space take 6 bytes, so the line is 6 + kMaxEventBytes - 5, one byte
  // over the limit before its line ends. The whole stream stays far below the total limit, so the
  // error is the framing one.
  auto block = run({Step::data("data: " + std::string(LineSplitter::kMaxEventBytes - 5, 'b') + "\n\n")});
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().message, "SSE framing/UTF-8 ไม่ถูกต้อง");
}

TEST_F(Stream, DeadlineUntilAcknowledged) {
  // No head in time.
  Reply no_head = Reply::sse({});
  no_head.hang_before_head = true;
  service_.reply(std::string(kChat), no_head);
  auto head = run_reply({}, 300ms);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code, "STREAM_TIMEOUT");
  // Tells a service that did not answer at all from one that acknowledged and then went quiet, as
  // in the next part.
  EXPECT_EQ((*head.error().body)["transport_diagnostic"]["server_ack_received"], false);
  EXPECT_EQ((*head.error().body)["transport_diagnostic"]["initial_timeout_ms"], 300);

  // Text but no acknowledgement.
  auto silent =
      run({Step::data(sse_event("started", "{}")), Step::data(sse_delta("a")), Step::hang()}, {}, 300ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().code, "STREAM_TIMEOUT");
  const Json& diag = (*silent.error().body)["transport_diagnostic"];
  // "started" is noted as an acknowledgement in the diagnostic, yet it does not lift the deadline;
  // that takes an accepted policy event.
  EXPECT_EQ(diag["server_ack_received"], true);
  EXPECT_EQ(diag["preview_chunks"], 1);
  EXPECT_GE(diag["elapsed_ms"].get<std::uint64_t>(), 300u);
  EXPECT_EQ((*silent.error().body)["client_request_id"], kBody["client_request_id"]);

  // An accepted acknowledgement lifts the deadline for good.
  auto acked =
      run({Step::data(ack_event()), Step::wait(600ms), Step::data(sse_result(200, "{}"))}, {}, 300ms);
  ASSERT_TRUE(acked) << acked.error().message;

  // An error answer that is not read in time.
  Reply slow_error = Reply::json(500, "{");
  // Chunked framing leaves the length open, so after "{" the client has to go on waiting for a
  // body that does not end. The status arrived in time, but the deadline also covers reading the
  // error.
  slow_error.framing = Reply::Framing::Chunked;
  slow_error.body.push_back(Step::hang());
  service_.reply(std::string(kChat), slow_error);
  auto receipt = run_reply({}, 300ms);
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().code, "STREAM_TIMEOUT");
  EXPECT_EQ(receipt.error().message, "รอ error receipt จาก Kovra เกินเวลา ไม่มี retry");
  EXPECT_FALSE(receipt.error().body);
}

TEST_F(Stream, AChunkWaitingPastTheDeadlineIsStillTaken) {
  hook_ = [](const StreamEvent& e) -> std::expected<void, core::ApiError> {
    // The callback runs on the reader's own thread and holds it for 500 ms. The delta arrives
    // after about 50 ms, so it is already waiting when the reader returns, past its 300 ms. It
    // must be delivered before the timeout is reported, or text that came in time would be lost.
    if (std::holds_alternative<Started>(e)) std::this_thread::sleep_for(500ms);
    return {};
  };
  auto r = run(
      {Step::data(sse_event("started", "{}")), Step::wait(50ms), Step::data(sse_delta("late")), Step::hang()},
      {}, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "STREAM_TIMEOUT");
  EXPECT_EQ(events_, (std::vector<std::string>{"started", "text:late"}));
}

TEST_F(Stream, CallbackErrorEndsTheStreamAtOnce) {
  hook_ = [](const StreamEvent& e) -> std::expected<void, core::ApiError> {
    if (std::holds_alternative<TextDelta>(e))
      return std::unexpected(core::unknown_outcome_error("PREVIEW_LIMIT", "x"));
    return {};
  };
  // Both deltas and a good receipt arrive in one chunk, so the reader has them at hand when the
  // callback refuses the first. It must drop the rest of the chunk and return the callback's own
  // error unchanged.
  auto r = run({Step::data(sse_delta("one") + sse_delta("two") + sse_result(200, "{}"))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "PREVIEW_LIMIT");
  EXPECT_EQ(events_, std::vector<std::string>{"text:one"});
}

TEST_F(Stream, DisconnectionCarriesItsDiagnostic) {
  // The connection breaks without a receipt, so the request may or may not have been carried out;
  // the diagnostic says how far the stream got.
  auto r = run({Step::data(sse_event("started", "{}") + sse_delta("a")), Step::wait(20ms), Step::drop()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "DISCONNECTED");
  EXPECT_EQ(r.error().outcome, "unknown");
  const Json& diag = (*r.error().body)["transport_diagnostic"];
  EXPECT_EQ(diag["final_receipt_received"], false);
  EXPECT_EQ(diag["preview_chunks"], 1);
  EXPECT_EQ(diag["server_ack_received"], true);
}

TEST_F(Stream, CancelBeforeSendAndOfAnIdleOpenStream) {
  core::CancellationToken before;
  before.cancel();
  auto not_sent = run({Step::data(sse_result(200, "{}"))}, before);
  ASSERT_FALSE(not_sent);
  EXPECT_EQ(not_sent.error().outcome, "not_sent");
  EXPECT_TRUE(service_.requests().empty());

  // The stream is open and idle (acknowledged, no deadline); the cancel must end it promptly.
  core::CancellationToken cancel;
  hook_ = [&](const StreamEvent& e) -> std::expected<void, core::ApiError> {
    if (std::holds_alternative<CodePolicyAccepted>(e)) {
      // The thread takes its own copy of the token because it is detached and may outlive the
      // hook's call. Cancelling the copy reaches the reader, so copies share one state.
      std::thread([cancel] {
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
      }).detach();
    }
    return {};
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run({Step::data(ack_event()), Step::hang()}, cancel);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  // Compares the whole serialized error, so a cancel during the stream must not add a diagnostic
  // or a message of its own.
  EXPECT_TRUE(
      core::equal(core::serialize_api_error(r.error()), core::serialize_api_error(core::cancelled_error())));
  EXPECT_LT(took, 100ms + 500ms);  // generous: the real figure is in the benchmark
  // The connection was let go: the fixture sees its client leave.
  for (int i = 0; i < 100 && service_.clients_gone() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service_.clients_gone(), 1u);
}

TEST_F(Stream, CancelWinsOverAChunkAlreadyWaiting) {
  core::CancellationToken cancel;
  hook_ = [&](const StreamEvent& e) -> std::expected<void, core::ApiError> {
    if (std::holds_alternative<Started>(e)) {
      // The hook cancels but returns success, so the stream must end because of the token and not
      // because of the callback. When it returns, the cancel and the "ready" chunk are both
      // pending. The cancel has to be looked at first, unlike the deadline, which lets a waiting
      // chunk through.
      cancel.cancel();
      std::this_thread::sleep_for(200ms);  // the next chunk arrives meanwhile
    }
    return {};
  };
  auto r = run({Step::data(sse_event("started", "{}")), Step::wait(20ms), Step::data(sse_delta("ready")),
                Step::data(sse_result(200, "{}"))},
               cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "CANCELLED");
  EXPECT_EQ(events_, std::vector<std::string>{"started"});
}

}  // namespace
}  // namespace kovra::api::testing_support
