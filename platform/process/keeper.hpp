// The run keeper: a small process of our own from which every run's program is started, so that a run
// owns exactly its own processes and never outlives the application.
//
// The keeper is a program of its own (keeper_program/), linked statically and carried inside the
// process layer (keeper_image.hpp), so every program that links the layer has it; the first start of
// a run starts it from memory. Each run is served by a run holder (keeper_program/run_holder.hpp) that
// the keeper forked, which starts the run's program and is the child subreaper of that run alone: a
// run's orphans come back to its own holder, so the processes of a run are exactly those that descend
// from its holder, whatever other runs do at the same time. A holder serves one run at a time and
// takes another only once nothing of the last is left. The application keeps the holders of a few
// released runs and sends its next starts straight to them, on the runs' status sockets; only when
// it has none does it ask the keeper for a new holder (the keeper has one waiting, ready, for that)
// and send the start to that one the same way. A holder that does not answer a start in time
// (stopped, say) loses it: the application takes the start's claim back, so that the holder can
// never start it, ends the holder and sends the start elsewhere; a keeper that does not hand out a
// holder in time is ended the same way and another started. Every run starts with the values the
// application had when it started its first keeper (its limits, nice value, affinity, OOM score,
// scheduling policy and I/O priority: run_attributes.hpp): a holder that a run changed declines
// starts and ends, and a keeper that was changed forks no more holders and is replaced. The keeper
// maps little more than its own code, so that a fork copies next to nothing however large the
// application is.
// Nothing else the application starts (a browser opened through the desktop, WebKit's helpers) ever
// descends from the keeper; the application itself is no subreaper. The holder keeps the run's
// program unreaped until the application lets go of the run, so the program's pid, and with it the
// number of the run's process group, cannot pass to another process while the holder lives. The
// keeper is a subreaper too, for what a holder leaves: the processes of a holder killed from
// outside come to it, and it ends them when asked (keeper_end_leftovers). It watches the
// application through its control socket (and PR_SET_PDEATHSIG): once the application is gone, by
// exit, crash or SIGKILL, it kills every process that descends from it, reaps them and ends; each
// holder also ends its run once its status socket closes.
#pragma once
#include <sys/types.h>

#include <expected>
#include <vector>

#include "platform/process/fd.hpp"
#include "platform/process/keeper_wire.hpp"

namespace kovra::platform::process {

// A program the keeper started: its pid, the pid of its run's holder, and the application's end of
// the socket on which the holder sends the program's ExitReport once it has ended. Handing `status`
// to keeper_release (or closing it) releases the run: the holder kills what is left of it and reaps
// the program. The holder holds the only other end, so the socket hangs up exactly when the holder
// has ended.
//
// Without a status socket (and pids 0): the holder took the start and was lost before it reported
// (stopped, say, and killed once it did not answer in time). The program may have run, perhaps to its
// end; how it ended cannot be known. What the holder left was ended through the keeper.
struct KeptChild {
  pid_t pid = 0;
  pid_t holder = 0;
  UniqueFd status;
};

// Failures of keeper_spawn beside an errno; in neither was the request started, nor will it be.
// No holder answered in time, however many were tried (the keeper or its holders were stopped, say).
inline constexpr int kStartNotAnswered = -2;
// No keeper could be started with the values the application had at its first start: its own have
// changed since, and a keeper started now would pass them on.
inline constexpr int kStartAttributesChanged = -3;

// Starts the request in a new process group of its own, with the given descriptors as its standard
// input, output and error and nothing else open, signal dispositions and mask at their defaults,
// and the application's first values (resource limits, nice value, processor affinity, OOM score,
// scheduling policy, I/O priority). Starts the keeper first when none is running. The request is
// started at most once, whatever holders fail on the way, and neither a holder nor the keeper is
// waited for more than a few seconds. Returns the errno of the failure, or one of the two above.
std::expected<KeptChild, int> keeper_spawn(const SpawnRequest& request);

// Releases a run of the given holder. `reusable`: the holder's ExitReport was read, nothing else is
// pending on the socket and nothing of the run was found alive, so the holder is clean again at once
// and may take a later start directly (the application keeps a few such holders); otherwise the
// socket closes and the holder ends once it has ended what is left of the run.
void keeper_release(UniqueFd status, pid_t holder, bool reusable);

// Has every keeper kill every process below it that belongs to no live holder (what is left of runs
// whose holders ended) and returns once none is left. Returns the errno of the failure; 0 also when
// no keeper runs (then nothing was ever started, or the keeper ended everything as it went). A keeper
// that does not answer in time is killed.
int keeper_end_leftovers();

// The pid of the keeper that serves new runs, or 0 while none runs.
pid_t keeper_pid();

// The pids of every keeper still running: the current one first, then those replaced because their
// values changed, which stay until the runs of their holders have ended.
std::vector<pid_t> keeper_pids();

}  // namespace kovra::platform::process
