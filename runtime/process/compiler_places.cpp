#include "runtime/process/compiler_places.hpp"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/process/fd.hpp"
#include "platform/process/tree.hpp"

namespace kovra::runtime {
namespace {

using platform::process::UniqueFd;
using Clock = std::chrono::steady_clock;

// What a program writes on its standard output when it ends with success before the deadline. Either
// answer is a few lines: more than a megabyte is none.
std::optional<std::string> answer_of(const std::string& program, const std::string& name,
                                     std::vector<std::string> arguments,
                                     const std::vector<std::string>& environment,
                                     Clock::time_point deadline) {
  constexpr std::size_t kAnswerMax = 1u << 20;
  platform::process::Pipe output;
  if (platform::process::make_pipe(output) != 0) return std::nullopt;
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return std::nullopt;
  platform::process::SpawnRequest request;
  request.program = program;
  request.name = name;
  request.arguments = std::move(arguments);
  request.working_dir = "/";
  request.environment = environment;
  request.stdin_fd = null.get();
  request.stdout_fd = output.write.get();
  request.stderr_fd = null.get();
  auto tree = platform::process::spawn_tree(request);
  output.write.reset();
  if (!tree) return std::nullopt;
  std::string answer;
  char buffer[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || answer.size() > kAnswerMax) return std::nullopt;
    pollfd ready{output.read.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (polled < 0 && errno != EINTR) return std::nullopt;
    if (polled <= 0) continue;
    const ssize_t got = ::read(output.read.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
  const auto state = (*tree)->wait_child(std::chrono::duration_cast<std::chrono::milliseconds>(left));
  (*tree)->terminate();
  if (state.kind != platform::process::ChildState::Exited || state.exit_code != 0) return std::nullopt;
  return answer;
}

// Reads `size` bytes at `offset`; false when the file is shorter.
bool read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, into, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

template <typename Header, typename ProgramHeader>
std::optional<std::string> interpreter_of(int fd) {
  Header header{};
  if (!read_at(fd, &header, sizeof header, 0) || header.e_phentsize != sizeof(ProgramHeader))
    return std::nullopt;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ProgramHeader entry{};
    if (!read_at(fd, &entry, sizeof entry, header.e_phoff + std::uint64_t{i} * sizeof entry))
      return std::nullopt;
    if (entry.p_type != PT_INTERP) continue;
    if (entry.p_filesz == 0 || entry.p_filesz > 4096) return std::nullopt;
    std::string path(entry.p_filesz, '\0');
    if (!read_at(fd, path.data(), path.size(), entry.p_offset)) return std::nullopt;
    path.resize(std::strlen(path.c_str()));
    return path;
  }
  return std::nullopt;
}

// The dynamic loader an ELF program names, in this machine's byte order; nothing for a program
// linked statically, and for anything that is no such program.
std::optional<std::string> elf_interpreter(const std::string& program) {
  UniqueFd file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char ident[EI_NIDENT] = {};
  if (!file || !read_at(file.get(), ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
    return std::nullopt;
  const bool native =
      ident[EI_DATA] == (std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB);
  if (!native) return std::nullopt;
  if (ident[EI_CLASS] == ELFCLASS64) return interpreter_of<Elf64_Ehdr, Elf64_Phdr>(file.get());
  if (ident[EI_CLASS] == ELFCLASS32) return interpreter_of<Elf32_Ehdr, Elf32_Phdr>(file.get());
  return std::nullopt;
}

// The program a script names on its first line ("#!/bin/sh -e"), which the kernel runs in its place.
std::optional<std::string> script_interpreter(const std::string& program) {
  UniqueFd file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  char head[256] = {};
  if (!file) return std::nullopt;
  const ssize_t got = ::read(file.get(), head, sizeof head);
  if (got < 3) return std::nullopt;
  std::string_view line(head, static_cast<std::size_t>(got));
  if (!line.starts_with("#!")) return std::nullopt;
  line.remove_prefix(2);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  line = line.substr(0, line.find_first_of(" \t\n"));
  if (!line.starts_with('/')) return std::nullopt;
  return std::string(line);
}

// The libraries in a listing of the loader: "\tname => /path (0x...)" and "\t/path (0x...)"; the
// kernel's own ("linux-vdso.so.1 (0x...)") and those not found ("name => not found") name no path.
std::vector<std::string> listed_libraries(std::string_view listing) {
  std::vector<std::string> paths;
  while (!listing.empty()) {
    const std::size_t end = std::min(listing.find('\n'), listing.size());
    std::string_view line = listing.substr(0, end);
    listing.remove_prefix(std::min(end + 1, listing.size()));
    if (const std::size_t arrow = line.find(" => "); arrow != std::string_view::npos)
      line.remove_prefix(arrow + 4);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    if (!line.starts_with('/')) continue;
    const std::size_t address = line.rfind(" (0x");
    paths.emplace_back(line.substr(0, address));
  }
  return paths;
}

class Places {
 public:
  // The folder of a file that exists, as its canonical path names it.
  void add_folder_of(const std::string& path) {
    std::error_code error;
    const auto canonical = std::filesystem::canonical(path, error);
    if (!error) add(canonical.parent_path().string());
  }
  void add(std::string place) {
    if (std::ranges::find(places_, place) == places_.end()) places_.push_back(std::move(place));
  }
  std::vector<std::string> take() && { return std::move(places_); }

 private:
  std::vector<std::string> places_;
};

}  // namespace

std::vector<std::string> compiler_places(const std::string& program, const std::string& name,
                                         const std::vector<std::string>& environment,
                                         Clock::time_point deadline) {
  Places places;
  std::vector<std::string> programs = {program};
  // g++ names the path of its cc1plus; clang++, which has none, answers with the bare name.
  if (auto own = answer_of(program, name, {"-print-prog-name=cc1plus"}, environment, deadline)) {
    while (!own->empty() && (own->back() == '\n' || own->back() == '\r')) own->pop_back();
    std::error_code error;
    const auto canonical =
        own->starts_with('/') ? std::filesystem::canonical(*own, error) : std::filesystem::path();
    if (!error && std::filesystem::is_regular_file(canonical, error)) programs.push_back(canonical.string());
  }
  // A script's interpreter is a program of the compiler too, and may be a script itself, a few
  // levels deep at most as the kernel allows.
  constexpr std::size_t kProgramsMax = 8;
  for (std::size_t at = 0; at < programs.size() && at < kProgramsMax; ++at) {
    const std::string each = programs[at];
    places.add_folder_of(each);
    if (const auto interpreter = script_interpreter(each)) {
      programs.push_back(*interpreter);
      continue;
    }
    const auto loader = elf_interpreter(each);
    if (!loader) continue;
    places.add_folder_of(*loader);
    const auto listing = answer_of(*loader, "", {"--list", each}, environment, deadline);
    for (const std::string& library : listed_libraries(listing.value_or(""))) places.add_folder_of(library);
  }
  // The loader looks a library up in its cache first; one that lies elsewhere than the folders it
  // searches by itself is found through the cache alone.
  constexpr std::string_view kLoaderCache = "/etc/ld.so.cache";
  std::error_code error;
  if (std::filesystem::is_regular_file(kLoaderCache, error)) places.add(std::string(kLoaderCache));
  return std::move(places).take();
}

}  // namespace kovra::runtime
