// The loopback endpoints on which a run's processes listen, and their text form for the
// "listener" events of a run.
#pragma once
#include <string>
#include <vector>

#include "platform/process/ports.hpp"
#include "platform/process/tree.hpp"

namespace kovra::runtime::process {

// Sorted, without duplicates; never fails (what cannot be read contributes nothing).
std::vector<platform::process::Endpoint> list_job_listeners(platform::process::ProcessTree& tree);

// One endpoint a line ("127.0.0.1:5173", "[::1]:5173"), no final line break; "" for none.
std::string listener_text(const std::vector<platform::process::Endpoint>& endpoints);

}  // namespace kovra::runtime::process
