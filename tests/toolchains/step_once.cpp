// Runs one Build step of a project through the step runner, checked as the run pipeline checks it,
// and prints its result record, or "refused: " and the refusal: for tests that run a step where the
// test program itself cannot be, such as inside a user namespace that maps only one account (a
// process with threads cannot enter one), or as another account. With a number of presses, the step
// is pressed that many times in this one process, one line each, as a user presses Build again in
// the running application (its checks share what they remember).
// Usage: kovra_step_once <project root> <operations as JSON> [presses]
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/toolchains/step_run_support.hpp"

int main(int argc, char** argv) {
  using namespace kovra::runtime::runs::toolchain_testing;
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: kovra_step_once <project root> <operations as JSON> [presses]\n";
    return 2;
  }
  const Json operations = Json::parse(argv[2], nullptr, false);
  if (operations.is_discarded()) {
    std::cerr << "the operations are not JSON\n";
    return 2;
  }
  const int presses = argc == 4 ? std::atoi(argv[3]) : 1;
  if (presses < 1) {
    std::cerr << "the presses are not a number above zero\n";
    return 2;
  }
  for (int press = 0; press < presses; ++press) {
    auto ran = run_checked_step(argv[1], operations, Action::Build);
    std::cout << (ran ? ran->dump() : "refused: " + ran.error()) << std::endl;
  }
  return 0;
}
