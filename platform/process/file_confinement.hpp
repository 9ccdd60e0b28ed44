// Keeping a program to a few places of the file system, with Landlock: the program, and whatever it
// starts, may read and run the files beneath the places it is given and open no other file at all,
// for reading, writing or running, whatever path it names (a link, "..", /proc/self/root, a FIFO that
// would block its open). The descriptors it was started with stay usable. The kernel holds it to the
// confinement from its first instruction. Built into the application, which asks whether the kernel
// can confine (Landlock came with Linux 5.13, and a kernel may be built or booted without it), and
// into the run keeper, whose child applies the confinement right before execve.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include "platform/process/fd.hpp"

namespace kovra::platform::process {

// Whether this kernel can confine a program's file access (SpawnRequest::readable_only).
bool file_confinement_available() noexcept;

// A ruleset that lets its process read and run the files beneath each of `places` (files or folders;
// a folder's names may be listed) and nothing else that the kernel's Landlock can govern. Returns the
// errno of the failure: EOPNOTSUPP where the kernel cannot confine, that of opening a place that
// cannot be opened.
std::expected<UniqueFd, int> make_read_only_ruleset(const std::vector<std::string>& places);

// Confines the calling process by the ruleset for good: no new privileges (the kernel's condition
// for an unprivileged process), then the ruleset. Returns 0 or the errno. System calls only, for the
// child of a start that shares its holder's memory until execve.
int confine_self(int ruleset) noexcept;

}  // namespace kovra::platform::process
