// Whether this process runs where the host's root shows as the overflow user: a user namespace that
// does not map the initial namespace's root (a rootless container such as toolbox or distrobox). The
// host's folders bind-mounted into it (/home, /var/home) are owned by the host's root, and since no id
// inside stands for it, the kernel shows the overflow user (/proc/sys/kernel/overflowuid, 65534) as
// their owner.
#pragma once
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace kovra::platform::folders {

// True when no range of `uid_map` (the text of /proc/self/uid_map: "inside outside count" a line)
// covers the outside id 0.
bool uid_map_leaves_root_out(std::string_view uid_map);

// The overflow user this process sees as the owner of files whose owner it cannot name, when it runs
// in a user namespace that leaves the host's root out, nested in others or not; nothing in the
// initial namespace, in one that maps the host's root, or when /proc cannot tell.
std::optional<uid_t> unmapped_host_root();

}  // namespace kovra::platform::folders
