// Greets, echoes every line of its input and exits with the number of lines it read.
#include <iostream>
#include <string>

#include "greet.hpp"

int main() {
  int unused_on_purpose = 0;  // the build's warning shows compiler output reaching the page
  std::cout << greeting() << std::endl;
  int lines = 0;
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << "line " << ++lines << ": " << line << std::endl;
  }
  std::cerr << "read " << lines << " lines" << std::endl;
  return lines;
}
