// Program entry. The window, the command dispatcher and the command-line modes are not built yet:
// for now the program names itself and its version, and exits.
#include <cstdio>

int main() {
  std::printf("Kovra Desktop %s\n", KOVRA_VERSION);
  return 0;
}
