/*
 * Checks the gates against real fixture states whose flags and request table are set by hand, with
 * no request sent. The helpers build a state, put entries in its table, break its lock and flatten
 * a gate's result to text. Each test makes its own state, which matters because a broken lock or a
 * set flag would otherwise leak into the next check.
 */
#include "app/api/api_gates.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kovra::app {
namespace {

// Throws instead of using ASSERT_TRUE, which returns without a value and so only fits functions
// returning void.
std::shared_ptr<Api> fixture_api() {
  auto api = fixture_api_state("http://127.0.0.1:9");
  if (!api) throw std::runtime_error(api.error().message);
  return *api;
}

// Takes the Api lock itself, so the caller must not be holding it. Ids must differ: `emplace`
// keeps the existing entry on a duplicate, and the table size would fall short.
void add_request(Api& api, const std::string& id, bool exclusive) {
  auto inner = lock_api(api);
  ActiveRequest request;
  request.request_id = id;
  request.route = exclusive ? "internal:apply-plan" : "/v1/intent/analyze-ai";
  request.exclusive = exclusive;
  (*inner)->requests.emplace(id, std::move(request));
}

void break_api_lock(Api& api) {
  try {
    auto held = api.inner.lock();
    // Thrown while `held` is alive, so its destructor runs during unwinding; that is what makes
    // later `lock_api` calls fail. The catch only keeps the test running.
    throw std::runtime_error("a failure while the Api state was held");
  } catch (const std::runtime_error&) {
  }
}

// Success becomes "ok", so one string comparison covers both passing and the exact refusal text.
std::string outcome(const std::expected<void, std::string>& result) { return result ? "ok" : result.error(); }

TEST(ApiGates, EachGateAnswersFromTheTableAndFlags) {
  struct Case {
    const char* name;
    bool closing;
    bool settings_window;
    int ordinary_requests;
    bool exclusive_request;
    std::string_view open_gate;  // ensure_no_apply_running
    std::string_view save_gate;  // ensure_no_active_request
  };
  // For example, "apply beside chat" puts in chat-0, chat-1 and apply: the exclusive entry stops
  // the first gate, any entry stops the second, and the size stays 3.
  const Case cases[] = {
      {"idle", false, false, 0, false, "ok", "ok"},
      {"chat requests in flight", false, false, 3, false, "ok", kRequestActive},
      {"apply running", false, false, 0, true, kApplyRunning, kRequestActive},
      {"apply beside chat", false, false, 2, true, kApplyRunning, kRequestActive},
      {"key prompt open", false, true, 0, false, "ok", kRequestActive},
      {"closing with nothing in flight", true, false, 0, false, kClosingApp, kRequestActive},
      {"closing while applying", true, false, 0, true, kClosingApp, kRequestActive},
  };
  for (const Case& c : cases) {
    auto api = fixture_api();
    {
      // The block ends this guard before `add_request` and the gates lock again.
      auto inner = lock_api(*api);
      (*inner)->app_closing = c.closing;
      (*inner)->settings_window_active = c.settings_window;
    }
    for (int i = 0; i < c.ordinary_requests; ++i) add_request(*api, "chat-" + std::to_string(i), false);
    if (c.exclusive_request) add_request(*api, "apply", true);
    EXPECT_EQ(outcome(ensure_no_apply_running(*api)), c.open_gate) << c.name;
    EXPECT_EQ(outcome(ensure_no_active_request(*api)), c.save_gate) << c.name;
    // The gates only look.
    EXPECT_EQ((*lock_api(*api))->requests.size(),
              std::size_t(c.ordinary_requests + (c.exclusive_request ? 1 : 0)))
        << c.name;
  }
}

TEST(ApiGates, TakeApiCacheEntryRemovesOnlyThatProjectsRecord) {
  auto api = fixture_api();
  {
    auto inner = lock_api(*api);
    (*inner)->memory_turns["project-a"] = core::Json{{"session", "s1"}};
    (*inner)->memory_turns["project-b"] = core::Json{{"session", "s2"}};
  }
  ASSERT_TRUE(take_api_cache_entry(*api, "project-a"));
  ASSERT_TRUE(take_api_cache_entry(*api, "project-without-record"));
  auto inner = lock_api(*api);
  EXPECT_FALSE((*inner)->memory_turns.contains("project-a"));
  EXPECT_TRUE((*inner)->memory_turns.contains("project-b"));
}

TEST(ApiGates, BrokenApiLockIsReportedAsNotReady) {
  auto api = fixture_api();
  break_api_lock(*api);
  EXPECT_EQ(outcome(ensure_no_apply_running(*api)), kApiNotReady);
  EXPECT_EQ(outcome(ensure_no_active_request(*api)), kApiNotReady);
  // Its error is an `ApiError`, not a string, so `outcome` does not fit and the message is
  // compared directly.
  auto taken = take_api_cache_entry(*api, "project-a");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, kApiNotReady);
}

}  // namespace
}  // namespace kovra::app
