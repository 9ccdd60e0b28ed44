// The run holder: one small process per run, forked by the run keeper (keeper.hpp), that starts the
// run's program as its own child and is the child subreaper of that run alone. Every process the run
// leaves behind (a setsid daemon, the grandchild of a double fork) comes back to the holder of its own
// run, never to another run's, so a run's processes are exactly what descends from its holder, however
// the starts and ends of several runs interleave.
//
// It talks only to the application, over the run's status socket: first a StartReport, then, once the
// program has ended, an ExitReport. It holds the program unreaped until the application closes its end
// of the socket (the release), so the program's pid, and with it the number of its process group, stays
// the run's own while the application may signal it. Orphans that end are reaped as they end. At the
// release, or when the application is gone, whatever of the run is still alive is killed and reaped,
// and the holder ends.
#pragma once
#include "platform/process/child_start.hpp"
#include "platform/process/fd.hpp"
#include "platform/process/keeper.hpp"

namespace kovra::platform::process {

// Runs in the freshly forked holder and never returns. `status` is the holder's end of the status
// socket, `fds` the program's standard descriptors; every other descriptor has been closed. The
// caller's signal mask (SIGCHLD blocked) and dispositions are the keeper's; `starter` gives the
// program the defaults back.
[[noreturn]] void hold_run(UniqueFd status, const SpawnRequest& request, UniqueFd (&fds)[3],
                           ChildStarter& starter);

}  // namespace kovra::platform::process
