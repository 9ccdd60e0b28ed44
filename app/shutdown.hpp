// The ordered exit: the application closes only once no server request, no run and no other
// exclusive operation is still going.
#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/activity.hpp"
#include "core/clock.hpp"

namespace kovra::app {

class Dispatcher;
struct AppStates;

inline constexpr std::chrono::seconds kExitWaitLimit{30};
inline constexpr std::chrono::milliseconds kExitPollStep{40};
inline constexpr std::string_view kWorkStillRunning =
    "ยังหยุดงานไม่ครบ แอปยังเปิดอยู่ กรุณารอให้งานหรือการเขียนไฟล์จบแล้วลองปิดอีกครั้ง";

// One state the exit waits for. `begin` sets its closing flag (and asks its work to stop), `idle`
// tells whether its work has ended, `reopen` clears the flag again. The server client's step comes
// first: its `begin` is what refuses a second exit procedure while one is running.
struct ExitStep {
  std::string name;
  std::function<std::expected<void, std::string>()> begin;
  std::function<std::expected<bool, std::string>()> idle;
  std::function<void()> reopen;
};

// The steps of the states that exist in this build, in order.
std::vector<ExitStep> exit_steps(AppStates& states);

struct ExitTiming {
  const core::Clock& clock = core::system_clock();
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
  std::chrono::milliseconds limit = kExitWaitLimit;
};

// Sets every closing flag, then waits in steps of 40 ms until every step is idle and the activity
// slot can be taken as "ปิดแอป". Success hands back that guard with the flags still set. Failure
// clears the flags set so far (last first) and returns the text, except when the very first step
// failed: then nothing was set and nothing is undone.
std::expected<ActivityGuard, std::string> run_exit_procedure(std::vector<ExitStep>& steps,
                                                             const std::shared_ptr<Activity>& activity,
                                                             const ExitTiming& timing = {});

// The last step of every exit, once the window's loop has ended: no program a run started (nor any
// process it left behind, which comes back to this process as the subreaper) outlives the
// application.
void end_runs_at_exit();

// Clears every closing flag again (last step first).
void reopen_all(std::vector<ExitStep>& steps);

void register_shutdown_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
