// Program entry: everything lives in app_entry; this file only hands it the command line and the
// build-time shell context.
#include <csignal>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "config/app_config.hpp"

int main(int argc, char** argv) {
  // Writes to a closed pipe or socket must fail with EPIPE rather than end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return kovra::app::app_entry(args, &kovra::config::build_app_context);
}
