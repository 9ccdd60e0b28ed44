// Stands in for the application in the process tests: starts one run through the process layer,
// writes the run's pid to the file named by argv[1] and waits to be killed. argv[2] is the program of
// the run, argv[3...] its arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process/tree.hpp"

int main(int argc, char** argv) {
  using namespace kovra::platform::process;
  if (argc < 3) return 2;
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnRequest request;
  request.program = argv[2];
  for (int i = 3; i < argc; ++i) request.arguments.emplace_back(argv[i]);
  request.working_dir = "/";
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  auto tree = spawn_tree(request);
  if (!tree) return 3;
  const std::string path = argv[1];
  const std::string temporary = path + ".tmp";
  if (FILE* out = std::fopen(temporary.c_str(), "w")) {
    std::fprintf(out, "%d\n", static_cast<int>((*tree)->pid()));
    std::fclose(out);
    std::rename(temporary.c_str(), path.c_str());  // the test polls for the file: it appears whole
  }
  for (;;) ::pause();
}
