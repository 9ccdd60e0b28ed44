// Repeats the crash test's round (crash_turn.hpp) on a memory root: the given number of times, or
// until killed when the number is 0. Writes one byte to standard output before the first round, so the
// test can aim its kill at the store's work rather than at start-up.
// Exit codes: 0 done, 2 a round failed (message on standard error), 3 bad arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/memory_crash/crash_turn.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 3;
  const std::filesystem::path root = argv[1];
  const long rounds = std::strtol(argv[2], nullptr, 10);
  const kovra::core::CancellationToken token;
  if (::write(STDOUT_FILENO, "R", 1) != 1) return 3;
  for (long i = 0; rounds == 0 || i < rounds; ++i) {
    auto done = kovra::runtime::memory::crash::remember_one_turn(root, token);
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return 2;
    }
  }
  return 0;
}
