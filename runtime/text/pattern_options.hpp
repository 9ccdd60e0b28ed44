// Options for the fixed patterns the reviews of tool output match with. A pattern is part of the
// program, so an error in one is a fault the tests catch; RE2 is told not to log it as well, because
// its log goes to standard error, which is the application's own.
#pragma once

#include <re2/re2.h>

namespace kovra::runtime {

inline RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

}  // namespace kovra::runtime
