// A virtual display of a chosen size, of the test's own: an Xvfb server on a free display number,
// ended with the object.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/shell/child_process.hpp"

namespace kovra::tests {

class VirtualScreen {
 public:
  VirtualScreen(int width, int height)
      : server_({program(), "-displayfd", "1", "-screen", "0",
                 std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp"},
                environment_with({})) {
    // The server writes the display number it took, alone on a line, once it accepts clients.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!number_ && server_.running() && std::chrono::steady_clock::now() < deadline) {
      std::istringstream lines(server_.stderr_text());
      for (std::string line; std::getline(lines, line) && !number_;) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) number_ = line;
      }
      if (!number_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~VirtualScreen() {
    if (server_.running()) {
      ::kill(server_.pid(), SIGTERM);
      server_.wait_exit(std::chrono::seconds(10));
    }
  }
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;

  // The DISPLAY value, or empty when the server did not start.
  std::string display() const { return number_ ? ":" + *number_ : ""; }
  std::string output() { return server_.stderr_text(); }

 private:
  static std::string program() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / "Xvfb";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "/usr/bin/Xvfb";
  }

  ChildProcess server_;
  std::optional<std::string> number_;
};

}  // namespace kovra::tests
