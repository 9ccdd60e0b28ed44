// The service's stop of a project's program: only a run of the request's own project is stopped, and
// the wait for it to close is bounded.
#include "app/runs/run_stop.hpp"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace kovra::app
