// Shared by the process tests: the helper child program, a scratch folder and small /proc looks.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process/tree.hpp"

namespace kovra::testing_process {

#ifdef KOVRA_PROCESS_HELPER
inline const std::string kHelper = KOVRA_PROCESS_HELPER;
#endif

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra-process-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Waits for a file that the helper writes atomically and returns its first number. The bound is
// generous: on a loaded machine a sanitized helper can take many seconds to start and fork.
inline std::optional<long> wait_for_number(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    long value = 0;
    if (in >> value) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

// The /proc stat line of a process, or nothing once it is gone. Read with plain read(2): a process
// reaped between the open and the read makes the read fail with ESRCH, which a std::ifstream turns
// into an exception.
inline std::optional<platform::process::ProcInfo> proc_stat_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return platform::process::parse_proc_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
}

// True while the pid names a process that has not ended (a zombie counts as ended).
inline bool alive(pid_t pid) {
  auto info = proc_stat_of(pid);
  return info && info->state != 'Z' && info->state != 'X';
}

}  // namespace kovra::testing_process
