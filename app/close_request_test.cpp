#include "app/close_request.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/states.hpp"
#include "core/cancel.hpp"

namespace kovra::app {
namespace {

// A window whose page hears the close or not, and whose user answers the native question.
struct Window {
  bool page_hears = false;
  bool user_says_yes = false;
  std::mutex mutex;
  int questions = 0;
  std::vector<int> exits;
  std::vector<std::string> failures;
  core::Event ended;  // an exit or a failure

  CloseWindow handle() {
    CloseWindow window;
    window.offer_to_page = [this](std::function<void(bool)> heard) { heard(page_hears); };
    window.ask = [this](std::function<void(bool)> answered) {
      {
        std::lock_guard lock(mutex);
        ++questions;
      }
      answered(user_says_yes);
    };
    window.tell_failure = [this](std::string text) {
      std::lock_guard lock(mutex);
      failures.push_back(std::move(text));
      ended.set();
    };
    window.exit = [this](int code) {
      std::lock_guard lock(mutex);
      exits.push_back(code);
      ended.set();
    };
    return window;
  }
};

TEST(CloseRequests, APageThatTakesTheCloseKeepsIt) {
  AppStates states;
  Window window;
  window.page_hears = true;
  CloseRequests closes(states, window.handle());
  closes.requested();
  EXPECT_EQ(window.questions, 0);
  EXPECT_TRUE(window.exits.empty());
}

TEST(CloseRequests, WithoutThePageTheNativeQuestionAsksAndNoKeepsTheAppOpen) {
  AppStates states;
  Window window;
  CloseRequests closes(states, window.handle());
  closes.requested();
  closes.requested();  // a second press after "no" asks again
  EXPECT_EQ(window.questions, 2);
  EXPECT_TRUE(window.exits.empty());
  // Nothing of the ordered exit was left behind: the activity slot is free.
  EXPECT_TRUE(begin_activity(states.activity, "Save").has_value());
}

TEST(CloseRequests, WithoutThePageYesRunsTheOrderedExitToCodeZero) {
  AppStates states;
  Window window;
  window.user_says_yes = true;
  core::TaskPool pool;
  CloseRequests closes(states, window.handle(), pool);
  closes.requested();
  window.ended.wait();
  std::lock_guard lock(window.mutex);
  EXPECT_EQ(window.questions, 1);
  EXPECT_EQ(window.exits, std::vector<int>{0});
  EXPECT_TRUE(window.failures.empty());
}

}  // namespace
}  // namespace kovra::app
