// Pipes of the process layer; their ends are owned descriptors (core::UniqueFd).
#pragma once
#include "core/unique_fd.hpp"

namespace kovra::platform::process {

using UniqueFd = core::UniqueFd;

// Both ends of one pipe, each close-on-exec: a child receives only the ends that are explicitly
// duplicated onto its standard descriptors, so no run ever inherits another run's pipe ends.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Returns the errno of pipe2 on failure.
int make_pipe(Pipe& out) noexcept;

}  // namespace kovra::platform::process
