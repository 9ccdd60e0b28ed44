// The service's stop of a project's program: only a run of the request's own project is stopped, and
// the wait for it to close is bounded.
#include "app/runs/run_stop.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "app/activity.hpp"

namespace kovra::app {
namespace {

void activate(Runs& runs, std::string project, Action action) {
  (*runs.lock())->active =
      ActiveRun{"run-1", std::move(project), std::make_shared<std::atomic<bool>>(false), action};
}

TEST(RunStop, OnlyARunOfTheRequestsProjectIsStopped) {
  struct Case {
    std::optional<Action> active;  // nothing: no run at all
    const char* project;
    bool stopped;
  };
  const Case cases[] = {{std::nullopt, "p", false},
                        {Action::Build, "p", false},
                        {Action::Test, "p", false},
                        {Action::Run, "other", false},
                        {Action::Run, "p", true}};
  for (const Case& c : cases) {
    auto runs = std::make_shared<Runs>();
    if (c.active) activate(*runs, c.project, *c.active);
    auto stopped = request_run_stop(runs, "p");
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->has_value(), c.stopped);
    if (c.active) {
      EXPECT_EQ((*runs->lock())->active->stop_flag->load(), c.stopped);
    }
    if (c.stopped) {
      EXPECT_EQ((*stopped)->run_id, "run-1");
    }
  }
}

TEST(RunStop, TheWaitEndsWhenTheRunClosesOrAfterItsLimit) {
  auto runs = std::make_shared<Runs>();
  activate(*runs, "p", Action::Run);
  const StoppedRun stopped = **request_run_stop(runs, "p");
  EXPECT_EQ(ensure_runtime_idle(stopped, std::chrono::milliseconds(60)).error(), kRunNotClosed);

  std::thread closer([&runs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*runs->lock())->active.reset();
  });
  EXPECT_TRUE(ensure_runtime_idle(stopped).has_value());
  closer.join();
}

// Only that run in the slot keeps the wait going: an empty slot or another run ends it at the first
// look (a limit of zero would refuse anything that needed a pause), and a broken registry ends it
// with the registry's message.
TEST(RunStop, TheWaitLooksOnlyForTheStoppedRun) {
  struct Case {
    const char* name;
    std::optional<const char*> active_run;
    bool broken;
    std::string expected;  // empty: success
  };
  const Case cases[] = {{"empty slot", std::nullopt, false, ""},
                        {"another run", "run-2", false, ""},
                        {"the stopped run", "run-1", false, std::string(kRunNotClosed)},
                        {"broken registry", "run-1", true, std::string(kRuntimeNotReady)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runs = std::make_shared<Runs>();
    if (c.active_run) {
      activate(*runs, "p", Action::Run);
      (*runs->lock())->active->run_id = *c.active_run;
    }
    if (c.broken) {
      try {
        auto held = runs->lock();
        throw std::runtime_error("failed while holding the registry");
      } catch (const std::runtime_error&) {
      }
    }
    auto idle = ensure_runtime_idle(StoppedRun{"run-1", runs}, std::chrono::milliseconds(0));
    EXPECT_EQ(idle ? std::string() : idle.error(), c.expected);
  }
}

TEST(RunStop, ANewRunInTheSlotDoesNotKeepTheWaitGoing) {
  auto runs = std::make_shared<Runs>();
  activate(*runs, "p", Action::Run);
  const StoppedRun stopped = **request_run_stop(runs, "p");
  std::thread next([&runs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto data = *runs->lock();
    data->active->run_id = "run-2";  // the stopped run ended and the next one began
  });
  EXPECT_TRUE(ensure_runtime_idle(stopped).has_value());
  next.join();
}

}  // namespace
}  // namespace kovra::app
