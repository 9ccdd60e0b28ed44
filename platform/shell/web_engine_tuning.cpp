#include "platform/shell/web_engine_tuning.hpp"

#include <cstdlib>

namespace kovra::platform::shell {

void tune_web_engine() { ::setenv(kJitThresholdVariable, kJitThreshold, /*overwrite=*/0); }

}  // namespace kovra::platform::shell
