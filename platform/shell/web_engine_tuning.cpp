#include "platform/shell/web_engine_tuning.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace kovra::platform::shell {

void tune_web_engine() {
  ::setenv(kJitThresholdVariable, kJitThreshold, /*overwrite=*/0);
  // Never more markers than the engine itself would start on a machine with fewer cores.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  ::setenv(kGcMarkersVariable, std::to_string(std::min(kGcMarkers, cores)).c_str(), /*overwrite=*/0);
}

}  // namespace kovra::platform::shell
