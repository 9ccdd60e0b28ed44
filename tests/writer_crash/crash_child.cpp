// Applies the crash-test plan of a seed to a project folder. Writes one byte to standard output just
// before the write starts, so the test can aim its kill at the write rather than at start-up.
// Exit codes: 0 written, 2 refused or failed (message on standard error), 3 bad arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/cancel.hpp"
#include "runtime/files/writer.hpp"
#include "tests/writer_crash/crash_plan.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 3;
  const std::string root = argv[1];
  const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  const auto plan = kovra::runtime::crash::make_crash_plan(seed);
  auto identity = kovra::runtime::open_project_root_handle(root);
  if (!identity) {
    std::fprintf(stderr, "%s\n", identity.error().c_str());
    return 2;
  }
  const kovra::runtime::ProjectRoot project{root, *identity};
  kovra::core::CancellationToken token;
  if (::write(STDOUT_FILENO, "R", 1) != 1) return 3;
  auto result = kovra::runtime::apply_plan_files(project, plan.files, &token);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 2;
  }
  return 0;
}
