// Judges what a start of one program would reach, again at each line read from its input, with the
// memory this process's checks share (as the application's runner and panel share it), and prints
// each judgement as one line: "passed", or "refused: " and the refusal as a JSON string. For tests of
// what that memory believes between two starts: they change a place between two lines. The memory is
// the process's own and holds the process's watches, so it must be a fresh process: a test's process
// (or a child forked from it) would carry the memory, and the watch descriptor, of earlier checks.
// Usage: kovra_check_presses <project root> <program> <environment file>
// The environment file holds the block the program would get, one variable a line.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "runtime/kinds/command.hpp"
#include "runtime/process/surroundings.hpp"

int main(int argc, char** argv) {
  using namespace kovra::runtime::process;
  if (argc != 4) {
    std::cerr << "usage: kovra_check_presses <project root> <program> <environment file>\n";
    return 2;
  }
  std::vector<std::string> environment;
  std::ifstream file(argv[3]);
  if (!file) {
    std::cerr << "cannot read the environment file\n";
    return 2;
  }
  for (std::string line; std::getline(file, line);)
    if (!line.empty()) environment.push_back(line);
  RunCommand command;
  command.program = argv[2];
  command.working_dir = argv[1];
  command.surroundings.project_root = argv[1];
  for (std::string line; std::getline(std::cin, line);) {
    const auto memory = shared_surroundings_memory().hold();
    auto judged = check_step_surroundings(command, environment, *memory);
    if (judged) {
      std::cout << "passed" << std::endl;
      continue;
    }
    // A refusal is one line of words; as JSON it stays one line whatever a path in it holds.
    const std::string words =
        kovra::core::Json(judged.error()).dump(-1, ' ', false, kovra::core::Json::error_handler_t::replace);
    std::cout << "refused: " << words << std::endl;
  }
  return 0;
}
