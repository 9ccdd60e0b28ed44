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
// program has ended, an ExitReport. It holds the program unreaped until the application closes its end
// of the socket (the release), so the program's pid, and with it the number of its process group, stays
// the run's own while the holder may signal it. Orphans that end are reaped as they end. At the
// release, or when the application is gone, whatever of the run is still alive is killed and reaped,
// and the holder ends. Its end of the status socket is the only one, so the application sees the
// socket close exactly when the holder has ended, also when it was killed from outside.
#pragma once
#include "platform/process/fd.hpp"
#include "platform/process/keeper_program/child_start.hpp"
#include "platform/process/keeper_wire.hpp"

namespace kovra::platform::process {

// Makes the calling process, forked from the keeper, a holder ready for its run: the child
// subreaper of all it will start, named for what it is. Returns the descriptor through which it
// reads SIGCHLD (blocked in the keeper's mask), or an invalid one when none could be made.
UniqueFd become_holder();

// Serves one run: starts the program, reports, and holds the run until the release. `status` is the
// holder's end of the run's status socket, `signals` what become_holder returned, `fds` the program's
// standard descriptors; nothing else of the run is open. The signal dispositions are the keeper's;
// `starter` gives the program the defaults back. Returns true once nothing of the run is left, alive
// or unreaped, so that the holder may serve another run as if it were new; false when it must end.
bool hold_run(UniqueFd status, int signals, const SpawnRequest& request, UniqueFd (&fds)[3],
              ChildStarter& starter);

}  // namespace kovra::platform::process
