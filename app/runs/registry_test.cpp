/*
 * Drives the registry through its public functions and checks the answers, the shared stop flag
 * and the state of the slot. Time comes from a clock moved by hand, so expiry is tested to the
 * millisecond without waiting. The lifetime of each admitted run matters: its guard frees the slot
 * at the end of its scope, which is why many steps sit in inner blocks. A result used only within
 * one expression frees the slot at once. The last test runs the application's whole exit procedure
 * against a live run.
 */
#include "app/runs/registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "app/shutdown.hpp"
#include "app/states.hpp"
#include "platform/process/fd.hpp"
#include "runtime/runs/answering_server_test.hpp"

namespace kovra::app {
namespace {

using platform::process::Endpoint;
using runtime::runs::testing::v4;
using runtime::runs::testing::v6_loopback;

constexpr std::string_view kRegistryRunA = "0b0a5f5e-3d0c-4a57-9a43-1f1f2a6b7c01";
constexpr std::string_view kRunB = "7e6f1d2c-1b3a-4c5d-8e9f-0a1b2c3d4e5f";

// The clock has to be declared before the registry, which is built with it.
struct RegistryFixture {
  core::ManualClock clock;
  std::shared_ptr<Runs> runs = std::make_shared<Runs>(clock);
};

// Throws while the registry is held, so the lock is given up during unwinding; from then on taking
// it fails, as the broken-lock test relies on.
void break_lock(Runs& runs) {
  try {
    auto data = runs.lock();
    throw std::runtime_error("failed while holding the registry");
  } catch (const std::runtime_error&) {
  }
}

TEST(RunRegistry, OneRunAtATimeUnderAUuidRunId) {
  RegistryFixture r;
  EXPECT_EQ(admit_run(r.runs, "not-a-uuid", "p", Action::Run).error(), kRunIdNotUuid);
  {
    auto first = admit_run(r.runs, kRegistryRunA, "p", Action::Run);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->stop_flag->load());
    EXPECT_EQ(admit_run(r.runs, kRunB, "p", Action::Build).error(), kRunBusy);
    EXPECT_EQ(runs_idle(*r.runs), false);
  }
  // The block above ended the first guard, and that alone made the registry idle.
  EXPECT_EQ(runs_idle(*r.runs), true);
  // Every usual text form of a UUID is a run id; hex digits of either case.
  for (std::string_view id : {"0B0A5F5E3D0C4A579A431F1F2A6B7C01", "{0b0a5f5e-3d0c-4a57-9a43-1f1f2a6b7c01}",
                              "urn:uuid:0b0a5f5e-3d0c-4a57-9a43-1f1f2a6b7c01"}) {
    // Each pass ends its guard before the next id is tried; otherwise the second spelling would be
    // refused as busy.
    auto admitted = admit_run(r.runs, id, "p", Action::Test);
    ASSERT_TRUE(admitted) << id << ": " << admitted.error();
    EXPECT_EQ(admitted->guard.run_id(), id);
  }
}

TEST(RunRegistry, AStopComparesRunIdsAsGivenText) {
  RegistryFixture r;
  auto run = admit_run(r.runs, kRegistryRunA, "p", Action::Run);
  ASSERT_TRUE(run);
  // The braces still make a valid UUID, so this gets past the form check and fails on comparing
  // the texts. "x" below fails on the form check itself.
  EXPECT_EQ(stop_runtime(*r.runs, "{" + std::string(kRegistryRunA) + "}").error(), kRunIdMismatch);
  EXPECT_EQ(stop_runtime(*r.runs, kRunB).error(), kRunIdMismatch);
  EXPECT_FALSE(run->stop_flag->load());
  EXPECT_EQ(stop_runtime(*r.runs, "x").error(), kRunIdNotUuid);
  ASSERT_TRUE(stop_runtime(*r.runs, kRegistryRunA));
  EXPECT_TRUE(run->stop_flag->load());
  EXPECT_TRUE(stop_runtime(*r.runs, kRegistryRunA));  // stopping a stopping run is harmless
  EXPECT_EQ(runs_idle(*r.runs), false);       // the slot stays taken until the guard ends
}

TEST(RunRegistry, AStopBeforeItsRunAppliesForUnderTwoMinutes) {
  RegistryFixture r;
  ASSERT_TRUE(stop_runtime(*r.runs, kRegistryRunA));
  // One millisecond short of the limit: the age is cut to 119 s, so the stop still applies.
  r.clock.advance(std::chrono::milliseconds(119'999));
  {
    auto run = admit_run(r.runs, kRegistryRunA, "p", Action::Run);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->stop_flag->load());
  }
  {
    auto again = admit_run(r.runs, kRegistryRunA, "p", Action::Run);  // the stop was used up
    EXPECT_FALSE(again->stop_flag->load());
  }
  ASSERT_TRUE(stop_runtime(*r.runs, kRunB));
  // Exactly 120 s, the first age at which a stop is dropped.
  r.clock.advance(kPendingStopExpiry);
  auto late = admit_run(r.runs, kRunB, "p", Action::Run);
  EXPECT_FALSE(late->stop_flag->load());
}

TEST(RunRegistry, AtMostSixtyFourPendingStopsUntilTheOldestExpire) {
  RegistryFixture r;
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    char id[40];
    // Twelve padded digits complete a UUID of 36 characters, which fits the buffer with its ending
    // NUL.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    ids.emplace_back(id);
    ASSERT_TRUE(stop_runtime(*r.runs, ids.back())) << i;
    // The first stop is made at 0 s and the other 63 at 60 s, so that later just one of them
    // expires.
    if (i == 0) r.clock.advance(std::chrono::seconds(60));
  }
  EXPECT_EQ(stop_runtime(*r.runs, kRegistryRunA).error(), kStopListFull);
  EXPECT_EQ(stop_runtime(*r.runs, ids[5]).error(), kStopListFull);  // even one already listed
  // At 120 s the first stop is dropped and the rest are 60 s old, which frees exactly one place
  // for the next call.
  r.clock.advance(std::chrono::seconds(60));                        // the first is now 120 s old
  EXPECT_TRUE(stop_runtime(*r.runs, kRegistryRunA));
  // Resetting the session drops every pending stop.
  ASSERT_TRUE(reset_runtime_observations(*r.runs, "p"));
  // This id's stop is only 60 s old and would still apply, so an unset flag shows that the reset
  // removed it.
  auto run = admit_run(r.runs, ids[10], "p", Action::Run);
  EXPECT_FALSE(run->stop_flag->load());
}

TEST(RunRegistry, ListenerReportsKeepSocketAddressesOnly) {
  RegistryFixture r;
  auto run = admit_run(r.runs, kRegistryRunA, "p", Action::Run);
  ASSERT_TRUE(run);
  struct Case {
    std::string report;
    std::vector<Endpoint> expected;
  };
  std::string many;
  // 65 valid lines, one above the limit; ports 1001 to 1064 are expected to stay and 1065 to be
  // dropped.
  for (int i = 1; i <= 65; ++i) many += "127.0.0.1:" + std::to_string(1000 + i) + "\n";
  std::vector<Endpoint> first_64;
  for (int i = 1; i <= 64; ++i) first_64.push_back(v4(127, 0, 0, 1, static_cast<std::uint16_t>(1000 + i)));
  // The refused lines each fail in their own way: plain words, no port, a port above 65535, IPv6
  // without brackets, and a leading zero in an IPv4 part. A host name is dropped too, while its
  // valid neighbours are kept.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5173/\nhttp://localhost:3000/\r\nhttp://[::1]:8080/",
       {v4(127, 0, 0, 1, 5173), v6_loopback(8080)}},
      {"127.0.0.1:5173\n[::1]:8080", {v4(127, 0, 0, 1, 5173), v6_loopback(8080)}},  // the runner's form
      {"", {}},
      {"listening somewhere\nhttp://127.0.0.1/\nhttp://127.0.0.1:70000/\n::1:80\nhttp://01.2.3.4:80/", {}},
      {many, first_64},
  };
  // The same run takes all reports in turn, so each case also shows that the old list is replaced;
  // the empty report has to clear two addresses. The long report comes last because the check
  // after the loop counts its 64.
  for (const Case& c : cases) {
    record_run_listeners(*r.runs, kRegistryRunA, c.report);
    EXPECT_EQ(active_run_listeners(*r.runs, kRegistryRunA), c.expected) << c.report;
  }
  record_run_listeners(*r.runs, kRunB, "127.0.0.1:1");  // another run's report changes nothing
  EXPECT_EQ(active_run_listeners(*r.runs, kRegistryRunA)->size(), 64u);
  EXPECT_EQ(active_run_listeners(*r.runs, kRunB), std::nullopt);
  ASSERT_TRUE(stop_runtime(*r.runs, kRegistryRunA));
  EXPECT_EQ(active_run_listeners(*r.runs, kRegistryRunA), std::nullopt);  // none for a stopping run
}

TEST(RunRegistry, APreviewIsKeptOnlyForAListenerOfTheLiveRun) {
  RegistryFixture r;
  auto run = admit_run(r.runs, kRegistryRunA, "p", Action::Run);
  record_run_listeners(*r.runs, kRegistryRunA, "127.0.0.1:5173");
  // The right run but a port it doesn't listen on; the next line has the right address but another
  // run.
  EXPECT_FALSE(record_preview_url(*r.runs, kRegistryRunA, "http://127.0.0.1:5174/", v4(127, 0, 0, 1, 5174)));
  EXPECT_FALSE(record_preview_url(*r.runs, kRunB, "http://127.0.0.1:5173/", v4(127, 0, 0, 1, 5173)));
  EXPECT_TRUE(record_preview_url(*r.runs, kRegistryRunA, "http://127.0.0.1:5173/", v4(127, 0, 0, 1, 5173)));
  ASSERT_TRUE(stop_runtime(*r.runs, kRegistryRunA));
  EXPECT_FALSE(record_preview_url(*r.runs, kRegistryRunA, "http://127.0.0.1:5173/x", v4(127, 0, 0, 1, 5173)));
  // Read straight from the record, as the stop leaves the accepted page in place and the refused
  // one never replaced it. This lock is declared after the run, so it is given up before the run's
  // guard needs it.
  auto data = r.runs->lock();
  EXPECT_EQ((*data)->active->preview->url, "http://127.0.0.1:5173/");
}

TEST(RunRegistry, TheGuardClosesTheProgramInputAndEmptiesTheSlot) {
  RegistryFixture r;
  platform::process::Pipe pipe;
  ASSERT_EQ(platform::process::make_pipe(pipe), 0);
  {
    auto run = admit_run(r.runs, kRegistryRunA, "p", Action::Run);
    ASSERT_TRUE(run);
    **run->stdin_slot->lock() = std::move(pipe.write);
  }
  char byte;
  // read returns 0 only once no write end is open. Were the guard to leave it open, this call
  // would block instead of failing.
  EXPECT_EQ(::read(pipe.read.get(), &byte, 1), 0);  // end of input: the write end is closed
  EXPECT_EQ(runs_idle(*r.runs), true);
}

TEST(RunRegistry, TheExitBlockStopsTheRunAndKeepsNewOnesOut) {
  RegistryFixture r;
  auto run = admit_run(r.runs, kRegistryRunA, "p", Action::Run);
  ASSERT_TRUE(block_runs_for_exit(*r.runs));
  EXPECT_TRUE(run->stop_flag->load());
  EXPECT_EQ(runs_idle(*r.runs), false);
  { [[maybe_unused]] auto gone = std::move(*run); }
  // The run was moved into the inner block and ended there; the guard left behind in `run` is
  // empty and releases nothing later.
  EXPECT_EQ(runs_idle(*r.runs), true);
  EXPECT_EQ(admit_run(r.runs, kRunB, "p", Action::Run).error(), kAppClosingNoRun);
  reopen_runs(*r.runs);
  EXPECT_TRUE(admit_run(r.runs, kRunB, "p", Action::Run));
}

TEST(RunRegistry, ABrokenLockAnswersNotReadyAndChangesNothing) {
  RegistryFixture r;
  auto run = admit_run(r.runs, kRegistryRunA, "p", Action::Run);
  break_lock(*r.runs);
  EXPECT_EQ(admit_run(r.runs, kRunB, "p", Action::Run).error(), kRuntimeNotReady);
  EXPECT_EQ(stop_runtime(*r.runs, kRegistryRunA).error(), kRuntimeNotReady);
  EXPECT_EQ(block_runs_for_exit(*r.runs).error(), kRuntimeNotReady);
  EXPECT_EQ(runs_idle(*r.runs).error(), kRuntimeNotReady);
  // These two return nothing, so their lack of effect can be seen only through the checks that
  // follow.
  record_run_listeners(*r.runs, kRegistryRunA, "127.0.0.1:1");
  reopen_runs(*r.runs);
  EXPECT_EQ(active_run_listeners(*r.runs, kRegistryRunA), std::nullopt);
  EXPECT_FALSE(record_preview_url(*r.runs, kRegistryRunA, "u", v4(127, 0, 0, 1, 1)));
  // The flag is read through the run's own pointer, which needs no registry lock. It shows that
  // neither the refused stop nor the refused exit block touched the run.
  EXPECT_FALSE(run->stop_flag->load());
}

TEST(RunRegistry, TheExitWaitsForTheLiveRunItAskedToStop) {
  AppStates states;
  auto run = admit_run(states.runs, kRegistryRunA, "p", Action::Run);
  ASSERT_TRUE(run);
  // Held in an optional so that the sleep callback can end the run in the middle of the exit
  // procedure.
  std::optional<AdmittedRun> live(std::move(*run));
  core::ManualClock clock;
  int sleeps = 0;
  // The clock moves only when the procedure sleeps, so its wait passes without real time. Each
  // sleep also checks that the stop was asked before the waiting began.
  ExitTiming timing{clock, [&](std::chrono::milliseconds step) {
                      clock.advance(step);
                      EXPECT_TRUE(live->stop_flag->load());
                      if (++sleeps == 3) live.reset();  // the run's command ends and drops its guard
                    }};
  auto steps = exit_steps(states);
  auto guard = run_exit_procedure(steps, states.activity, timing);
  ASSERT_TRUE(guard) << guard.error();
  // The run ended during the third sleep, and the procedure noticed it without a fourth.
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(admit_run(states.runs, kRunB, "p", Action::Run).error(), kAppClosingNoRun);
  reopen_all(steps);
  EXPECT_TRUE(admit_run(states.runs, kRunB, "p", Action::Run));

  // A run that never ends: the wait gives up after its limit and the block is lifted.
  auto stuck = admit_run(states.runs, kRegistryRunA, "p", Action::Run);
  // Assigning an error drops the first exit guard before the procedure is run again.
  guard = std::unexpected(std::string());
  ExitTiming quick{clock, [&](std::chrono::milliseconds step) { clock.advance(step); }};
  auto timed_out = run_exit_procedure(steps, states.activity, quick);
  EXPECT_EQ(timed_out.error(), kWorkStillRunning);
  // Admission tests closing before the busy slot, so the busy answer proves that the block was
  // lifted although the run is still there.
  EXPECT_EQ(admit_run(states.runs, kRunB, "p", Action::Run).error(), kRunBusy);  // not "closing"
}

}  // namespace
}  // namespace kovra::app
