#include "app/close_request.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/runs/registry.hpp"
#include "app/states.hpp"
#include "core/cancel.hpp"
#include "core/ids.hpp"

namespace kovra::app {
namespace {

// A window whose page hears the close or not, and whose user answers the native question.
struct Window {
  bool page_hears = false;
  bool user_says_yes = false;
  std::mutex mutex;
  int questions = 0;
  std::vector<std::string> texts;
  std::vector<int> exits;
  std::vector<std::string> failures;
  core::Event ended;  // an exit or a failure

  CloseWindow handle() {
    CloseWindow window;
    window.offer_to_page = [this](std::function<void(bool)> heard) { heard(page_hears); };
    window.ask = [this](std::string text, std::function<void(bool)> answered) {
      {
        std::lock_guard lock(mutex);
        ++questions;
        texts.push_back(std::move(text));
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

// The native question closes the application and says whether a Run is going: only while one is
// does it say that a Run will be stopped.
TEST(CloseRequests, TheNativeQuestionSaysWhetherARunIsGoing) {
  EXPECT_EQ(kExitQuestionTitle, "ปิด Kovra Desktop ไหม?");
  AppStates states;
  Window window;
  CloseRequests closes(states, window.handle());
  closes.requested();
  auto run = admit_run(states.runs, core::new_uuid_v4(), "project-a", Action::Run);
  ASSERT_TRUE(run.has_value());
  closes.requested();
  std::lock_guard lock(window.mutex);
  EXPECT_EQ(window.texts, (std::vector<std::string>{
                              "หน้าแอปไม่ตอบสนอง ไม่มี Run ที่ทำงานอยู่ · แอปจะปิดเมื่อคำขอหรือการบันทึกไฟล์ที่ยังค้างจบแล้ว"
                              " · ร่างไฟล์ที่ยังไม่ได้บันทึกในหน้าแอปจะหายไป",
                              "หน้าแอปไม่ตอบสนอง แอปจะหยุด Run ที่ยังทำงานอยู่และรอให้จบก่อนปิด"
                              " · ร่างไฟล์ที่ยังไม่ได้บันทึกในหน้าแอปจะหายไป"}));
}

}  // namespace
}  // namespace kovra::app
