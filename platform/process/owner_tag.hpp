// The mark a process puts in the names of the temporary files it makes in folders that other
// processes write to as well (a project folder, the settings folder): "<pid>-<start time>", the
// process id and the start time in clock ticks after boot that /proc gives for it. A writer cleaning
// up after a crash removes a temporary file only when the process its name marks has ended, so two
// instances of the application writing into one folder never remove each other's file between its
// creation and its rename; the start time tells a reused process id from the process that made the
// file.
#pragma once
#include <string>
#include <string_view>

namespace kovra::platform::process {

// The calling process's tag. Read from /proc each time (a forked child gets its own). When /proc
// cannot tell the start time it is written as 0, which only the end of the pid itself then ends.
std::string own_process_tag();

// True only when `tag` has the tag's form and the process it names has ended: no process has that
// id any more, or the id now names a zombie or (for a start time other than 0) a process that
// started at another time. A look at
// /proc that fails for any other reason (no permission, no /proc) answers false, so nothing of a
// writer that may still run is ever taken for a leftover.
bool process_tag_ended(std::string_view tag);

// True when `text` has the tag's form: two decimal numbers of 1 to 20 digits joined by "-".
bool is_process_tag(std::string_view text);

}  // namespace kovra::platform::process
