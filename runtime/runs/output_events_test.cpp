/*
 * Checks the way of a run's events from the sink to the page: numbering, budgets, and what is kept
 * aside. Page stands in for the receiving end and Sink wires a RunEventSink to it, so most tests
 * send events in and then read back the messages, the counters and the return values. A return of
 * true means stop throughout. The budget tests step up to the exact limit and then one byte over
 * it, because the limit itself must still pass.
 */
#include "runtime/runs/output_events.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace kovra::runtime::runs {
namespace {

// The page's end of a run's channel: keeps every message in arrival order; closes on request.
struct Page {
  std::mutex mutex;
  std::vector<core::Json> messages;
  bool closed = false;
  // The function holds a pointer to this Page, so the Page must outlive every emitter that uses
  // it.
  RunEventChannel channel() {
    return [this](const core::Json& message) {
      std::lock_guard lock(mutex);
      if (closed) return false;
      messages.push_back(message);
      return true;
    };
  }
  // Reads without the mutex, so call it only once no thread is sending.
  std::vector<std::string> texts(std::string_view kind) {
    std::vector<std::string> out;
    for (const auto& m : messages)
      if (m["kind"] == kind) out.push_back(m["text"]);
    return out;
  }
};

// Both callbacks point into this object, so it must stay where it was built. The flag chooses
// between the sequence form, which counts output over the run, and the plain form.
struct Sink {
  Page page;
  std::vector<std::string> listener_reports;
  RunEventSink sink;
  explicit Sink(bool sequence_form) {
    sink.emitter = std::make_shared<RunOutputEmitter>("run-1", page.channel());
    sink.record_listeners = [this](std::string_view report) { listener_reports.emplace_back(report); };
    // A present zero switches the counting on; an absent value means no run budget.
    if (sequence_form) sink.run_output_count = 0;
  }
};

TEST(RunOutputEmitter, NumbersEveryMessageOfTheRunInDeliveryOrderAcrossThreads) {
  Page page;
  RunOutputEmitter emitter("run-1", page.channel());
  constexpr int kThreads = 8;
  constexpr int kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(
            emit_run_output(emitter, "output", "stdout", std::to_string(t) + ":" + std::to_string(i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(page.messages.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next_of_thread(kThreads, 0);
  for (std::size_t n = 0; n < page.messages.size(); ++n) {
    const core::Json& m = page.messages[n];
    // Holds only because a number is taken and its message delivered under one lock; otherwise a
    // thread could take 5 and arrive after 6.
    EXPECT_EQ(m["sequence"], n);
    EXPECT_EQ(m["runId"], "run-1");
    // Each thread's own messages keep its order too.
    const std::string text = m["text"];
    // The text is "thread:index", so "3:17" is message 17 of thread 3.
    const int thread = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next_of_thread[thread]++);
  }
}

TEST(RunOutputEmitter, KeepsTheFirst128PhasesAndSendsThemAll) {
  Page page;
  RunOutputEmitter emitter("run-1", page.channel());
  // Two more than are kept: all 130 reach the page, while p128 and p129 are missing from the list.
  for (int i = 0; i < 130; ++i)
    EXPECT_FALSE(emit_run_output(emitter, "phase", std::nullopt, "p" + std::to_string(i)));
  EXPECT_EQ(page.texts("phase").size(), 130u);
  auto kept = emitter.phases()->lock();
  ASSERT_EQ((*kept)->size(), kMaxKeptPhases);
  EXPECT_EQ((*kept)->back(), "p127");
  // A phase belongs to no stream, and the member is then null.
  EXPECT_TRUE(page.messages.front()["stream"].is_null());
}

TEST(RunOutputEmitter, AClosedChannelAnswersStopAndTheNumberStaysUsed) {
  Page page;
  RunOutputEmitter emitter("run-1", page.channel());
  EXPECT_FALSE(emit_run_output(emitter, "phase", std::nullopt, "confirm"));
  // "confirm" took number 0 and the refused message takes 1, so the next one delivered carries 2.
  // The gap shows that a message was lost.
  page.closed = true;
  EXPECT_TRUE(emit_run_output(emitter, "output", "stdout", "lost"));
  page.closed = false;
  EXPECT_FALSE(emit_run_output(emitter, "preview", std::nullopt, "opened", "http://127.0.0.1:1/"));
  EXPECT_EQ(page.messages.back()["sequence"], 2);
  EXPECT_EQ(page.messages.back()["url"], "http://127.0.0.1:1/");
}

TEST(RunEventSink, ListenersAreRecordedNeverShownAndPhasesNeverCounted) {
  Sink s(true);
  EXPECT_FALSE(on_run_event(s.sink, "phase", "running"));
  EXPECT_FALSE(on_run_event(s.sink, "listener", "127.0.0.1:5173"));
  EXPECT_FALSE(on_run_event(s.sink, "stderr", "oops\n"));
  EXPECT_EQ(s.listener_reports, std::vector<std::string>{"127.0.0.1:5173"});
  // Only the five bytes of "oops\n" count; neither the phase name nor the listener report adds to
  // the sum.
  EXPECT_EQ(*s.sink.run_output_count, 5u);
  // The phase and the stderr text; the listener report went to its callback alone.
  ASSERT_EQ(s.page.messages.size(), 2u);
  EXPECT_EQ(s.page.messages[1]["kind"], "output");
  EXPECT_EQ(s.page.messages[1]["stream"], "stderr");
  EXPECT_EQ(s.sink.capture.text, "oops\n");  // only output is captured
}

TEST(RunEventSink, TheRunBudgetRefusesTheCrossingChunkAndEveryLaterOne) {
  Sink s(true);
  EXPECT_FALSE(on_run_event(s.sink, "stdout", std::string(kRunOutputBudget - 1, 'a')));
  EXPECT_FALSE(on_run_event(s.sink, "stdout", "b"));  // exactly 4 MiB still passes
  // The count goes to one byte over the budget and stays there, which is why the next chunk is
  // refused as well, whatever its stream.
  EXPECT_TRUE(on_run_event(s.sink, "stdout", "c"));
  EXPECT_TRUE(on_run_event(s.sink, "stderr", "d"));
  // Phases return before the budget check, so the page can still learn how the run ended.
  EXPECT_FALSE(on_run_event(s.sink, "phase", "build_error"));
  EXPECT_EQ(s.page.texts("output").size(), 2u);
  EXPECT_EQ(s.page.texts("phase"), std::vector<std::string>{"build_error"});

  Sink plain(false);  // a single operation has no run budget here
  // One byte over the budget passes because the plain form has no count; there the limiter in
  // front of the sink sets the bound.
  EXPECT_FALSE(on_run_event(plain.sink, "stdout", std::string(kRunOutputBudget + 1, 'a')));
}

TEST(OutputLimiter, OneCommandMayPrintExactlyFourMebibytes) {
  Sink s(false);
  process::StopFlag stop{false};
  OutputLimiter limiter{0, false, stop};
  const process::RunSink sink = [&s](std::string_view n, std::string_view t) {
    return on_run_event(s.sink, n, t);
  };
  // The count stands at 4,194,302 after this; "bb" brings it to exactly 4,194,304 and "c" would
  // pass it.
  EXPECT_FALSE(limit_output(limiter, sink, "stdout", std::string(kRunOutputBudget - 2, 'a')));
  EXPECT_FALSE(limit_output(limiter, sink, "listener", std::string(100, 'x')));  // not counted
  EXPECT_FALSE(limit_output(limiter, sink, "stderr", "bb"));
  EXPECT_FALSE(limiter.output_limit);
  EXPECT_FALSE(stop.load());
  EXPECT_TRUE(limit_output(limiter, sink, "stdout", "c"));
  EXPECT_TRUE(limiter.output_limit);
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(limiter.command_output, kRunOutputBudget);  // the dropped chunk is not counted
  // The listener report is not output, and "c" was dropped before it reached the sink.
  EXPECT_EQ(s.page.texts("output").size(), 2u);
}

TEST(FailureCapture, KeepsTheFirst128000BytesCutAtACharacterBoundary) {
  struct Case {
    const char* what;
    std::size_t prefill;
    std::string chunk;
    std::string kept;
    bool truncated;
  };
  const std::string thai = "\xe0\xb8\x81";  // one three-byte character
  // In the third case three bytes of room meet a four-byte chunk. The cut falls on the last byte
  // of the Thai character and steps back over its continuation bytes to index 1, so only "a"
  // stays. In the fourth the cut falls before "b", already a boundary, and nothing more is lost.
  const std::vector<Case> cases = {
      {"fits", 0, "abc", "abc", false},
      {"exactly full", kFailureCaptureBytes - 3, "abc", "abc", false},
      {"cut in a character goes back to its start", kFailureCaptureBytes - 3, "a" + thai, "a", true},
      {"cut after a character", kFailureCaptureBytes - 4, thai + "ab", thai + "a", true},
      {"full already", kFailureCaptureBytes, "x", "", true},
  };
  for (const Case& c : cases) {
    FailureCapture capture{std::string(c.prefill, '.'), false};
    capture_failure_output(capture, "stderr", c.chunk);
    EXPECT_EQ(capture.text.substr(c.prefill), c.kept) << c.what;
    EXPECT_EQ(capture.truncated, c.truncated) << c.what;
  }
  FailureCapture capture;
  capture_failure_output(capture, "phase", "running");
  capture_failure_output(capture, "listener", "127.0.0.1:1");
  // Stream names are compared exactly, so a capital letter makes this an unknown name.
  capture_failure_output(capture, "Stdout", "x");
  EXPECT_TRUE(capture.text.empty());
  // A shorter character may still fit after a longer one did not.
  FailureCapture nearly{std::string(kFailureCaptureBytes - 1, '.'), false};
  capture_failure_output(nearly, "stdout", thai);
  // One byte of room was left: the three-byte character was cut to nothing, then "z" filled it.
  // The capture can thus have a gap before its last text, and the flag stays set.
  capture_failure_output(nearly, "stdout", "z");
  EXPECT_TRUE(nearly.truncated);
  EXPECT_EQ(nearly.text.back(), 'z');
}

}  // namespace
}  // namespace kovra::runtime::runs
