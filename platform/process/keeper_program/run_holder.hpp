// The run holder: a small process forked by the run keeper (main.cpp) that starts a run's program as
// its own child and is the child subreaper of that run alone. Every process the run leaves behind (a
// setsid daemon, the grandchild of a double fork) comes back to the holder of its own run, never to
// another run's, so a run's processes are exactly what descends from its holder, however the starts
// and ends of several runs interleave. A holder serves one run at a time; once a run has ended and
// nothing of it is left, alive or unreaped, the holder waits, as clean as a new one, for another run.
// Forking a process for each run made every start wait for the new process's first turn on the
// processor, which on a busy machine took milliseconds; a holder that waits is woken as promptly as
// the keeper itself.
//
// It talks only to the application, over the run's status socket: first a StartReport, then, once the
// program has ended, an ExitReport. It holds the program unreaped until the application releases the
// run (the release byte, or closing its end of the socket), so the program's pid, and with it the
// number of its process group, stays the run's own while the holder may signal it. Orphans that end
// are reaped as they end. At the release, or when the application is gone, whatever of the run is
// still alive is killed and reaped; then the holder ends, or, released with the byte, says it is free
// and takes the application's next start on the same socket, so that the keeper is on the way of a
// start only when the application has no free holder of its own. A holder whose limits, nice value,
// processor affinity, OOM score, scheduling policy or I/O priority are no longer the baseline the
// application gave (a run changed them) starts nothing more: it would pass them on. Its end of the
// status socket is the only one, so the application sees the socket close exactly when the holder has
// ended, also when it was killed from outside.
#pragma once
#include "platform/process/fd.hpp"
#include "platform/process/keeper_program/child_start.hpp"
#include "platform/process/keeper_program/holder_attributes.hpp"
#include "platform/process/keeper_wire.hpp"

namespace kovra::platform::process {

// Makes the calling process, forked from the keeper, a holder ready for its run: the child
// subreaper of all it will start, named for what it is. Returns the descriptor through which it
// reads SIGCHLD (blocked in the keeper's mask), or an invalid one when none could be made.
UniqueFd become_holder();

// How a run held by hold_run ended for its holder.
enum class HoldEnd {
  Finished,  // the application released the run and keeps the socket: the holder is clean for another
  Closed,    // the application closed the socket (or is gone): nothing is left of the run
  Failed,    // something of the run would not end in time: the holder must end
  Declined,  // nothing was started (kStartDeclined was reported): the holder must end
};

// What a holder looks at right before it starts a program: that its values are still the baseline (a
// run's program, or any other process of the user, may have changed them while it waited), and that
// the start is still its own to make: `claim` is the start's claim (keeper_wire.hpp).
struct StartGate {
  const HolderAttributes& attributes;
  int claim = -1;

  // True when the start may go ahead; the claim is taken then, so that the application can no longer
  // take it back.
  bool pass() const;
};

// Serves one run: starts the program, reports, and holds the run until the release. `status` is the
// holder's end of the run's status socket (kept open), `signals` what become_holder returned, `fds`
// the program's standard descriptors; nothing else of the run is open. The signal dispositions are
// the keeper's; `starter` gives the program the defaults back. Unless it Failed, nothing of the run
// is left when it returns, alive or unreaped, and the holder is as if it were new. A start that
// failed is reported and Finished at once; one the gate does not pass is Declined.
HoldEnd hold_run(int status, int signals, const SpawnRequest& request, UniqueFd (&fds)[3],
                 ChildStarter& starter, const StartGate& gate);

}  // namespace kovra::platform::process
