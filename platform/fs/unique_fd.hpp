// Checked file access works on owned descriptors (core::UniqueFd).
#pragma once
#include "core/unique_fd.hpp"

namespace kovra::platform::fs {

using UniqueFd = core::UniqueFd;

}  // namespace kovra::platform::fs
