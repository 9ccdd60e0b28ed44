// What the window's close button does. The close is offered to the page first, as the event
// "app-close-requested": the page asks the user and drives the ordered exit itself. When no
// listener of the page takes it (the page's process ended and it is not back yet, the page hangs,
// or it has not subscribed yet), the application asks its own exit question and runs the same
// ordered exit, so a close request always ends the application in order, never silently.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/tasks.hpp"

namespace kovra::app {

struct AppStates;

inline constexpr std::string_view kCloseEvent = "app-close-requested";
// The question closes the application (it logs the user out of nothing), and says whether a Run is
// going when it is asked.
inline constexpr std::string_view kExitQuestionTitle = "ปิด Kovra Desktop ไหม?";
inline constexpr std::string_view kExitQuestionPage = "หน้าแอปไม่ตอบสนอง ";
inline constexpr std::string_view kExitQuestionRunGoing = "แอปจะหยุด Run ที่ยังทำงานอยู่และรอให้จบก่อนปิด";
inline constexpr std::string_view kExitQuestionNoRun =
    "ไม่มี Run ที่ทำงานอยู่ · แอปจะปิดเมื่อคำขอหรือการบันทึกไฟล์ที่ยังค้างจบแล้ว";
inline constexpr std::string_view kExitQuestionDrafts = " · ร่างไฟล์ที่ยังไม่ได้บันทึกในหน้าแอปจะหายไป";

// The text of the native exit question, by whether a run is active.
std::string exit_question_text(bool run_active);
inline constexpr std::string_view kExitYes = "Y · ออกจากแอป";
inline constexpr std::string_view kExitNo = "N · อยู่ต่อ";

// The window as a close request uses it. Callbacks may come on any thread.
struct CloseWindow {
  // Sends the close event; heard(true) once a listener of the page took it.
  std::function<void(std::function<void(bool heard)>)> offer_to_page;
  // The native exit question with its text; yes(true) to exit.
  std::function<void(std::string text, std::function<void(bool yes)>)> ask;
  // Tells the user why the exit did not happen (the ordered exit's failure text).
  std::function<void(std::string text)> tell_failure;
  std::function<void(int code)> exit;
};

class CloseRequests {
 public:
  CloseRequests(AppStates& states, CloseWindow window, core::TaskPool& pool = core::task_pool());

  // The close button was pressed. While the native question or its exit is under way, a further
  // press adds nothing.
  void requested();

 private:
  void ask_natively();
  void exit_in_order();

  AppStates& states_;
  CloseWindow window_;
  core::TaskPool& pool_;
  std::atomic<bool> native_busy_{false};
};

}  // namespace kovra::app
