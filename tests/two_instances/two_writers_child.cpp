// One instance's writes for the two-writer test. Waits until the start file exists (so that both
// children write at the same time), then writes `rounds` times and stops at the first failure.
//   project <root> <name> <rounds> <start file>   replace "shared/<name>.txt" in the project through
//                                                 the project writer, one new content per round
//   settings <folder> <rounds> <start file>       replace "<folder>/connection.json" through the
//                                                 settings writer, one new content per round
//   race <root> <name> <rounds>                   each round: wait for a byte on descriptor 3, then
//                                                 apply "<name> <round>" over "race.txt" made from
//                                                 the original "original <round>", and tell the
//                                                 outcome on descriptor 4: one line "<name> <round>
//                                                 written" or "<name> <round> refused <message>"
// Exit codes: 0 every write succeeded, 2 a write failed (message on standard error), 3 bad arguments
// or no start.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "core/hash.hpp"
#include "platform/folders/folders.hpp"
#include "runtime/files/writer.hpp"

namespace {

bool wait_for_start(const char* file) {
  for (int waited = 0; ::access(file, F_OK) != 0; ++waited) {
    if (waited > 60'000) return false;
    ::usleep(1000);
  }
  return true;
}

int project_writes(const std::string& root, const std::string& name, long rounds) {
  auto identity = kovra::runtime::open_project_root_handle(root);
  if (!identity) {
    std::fprintf(stderr, "%s\n", identity.error().c_str());
    return 2;
  }
  const kovra::runtime::ProjectRoot project{root, *identity};
  std::optional<std::string> previous;
  for (long round = 0; round < rounds; ++round) {
    kovra::runtime::PlanFile file;
    file.relative_path = "shared/" + name + ".txt";
    file.content = name + " round " + std::to_string(round) + "\n";
    file.content_hash = kovra::core::sha256_label(file.content);
    if (previous) file.original_content_hash = kovra::core::sha256_label(*previous);
    kovra::core::CancellationToken token;
    auto written = kovra::runtime::apply_plan_files(project, std::vector{file}, &token);
    if (!written) {
      std::fprintf(stderr, "round %ld: %s\n", round, written.error().message.c_str());
      return 2;
    }
    previous = file.content;
  }
  return 0;
}

// Applies one plan per round, each made from that round's original, released by the test's byte.
int racing_writes(const std::string& root, const std::string& name, long rounds) {
  auto identity = kovra::runtime::open_project_root_handle(root);
  if (!identity) return 3;
  const kovra::runtime::ProjectRoot project{root, *identity};
  for (long round = 0; round < rounds; ++round) {
    char go = 0;
    if (::read(3, &go, 1) != 1) return 3;
    kovra::runtime::PlanFile file;
    file.relative_path = "race.txt";
    file.content = name + " " + std::to_string(round) + "\n";
    file.content_hash = kovra::core::sha256_label(file.content);
    file.original_content_hash = kovra::core::sha256_label("original " + std::to_string(round) + "\n");
    kovra::core::CancellationToken token;
    auto written = kovra::runtime::apply_plan_files(project, std::vector{file}, &token);
    const std::string line = name + " " + std::to_string(round) +
                             (written ? std::string(" written") : " refused " + written.error().message) +
                             "\n";
    // One short line, written whole: the two children's lines never mix on the shared pipe.
    if (::write(4, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
  }
  return 0;
}

int settings_writes(const std::string& folder, long rounds) {
  const std::string pid = std::to_string(::getpid());
  for (long round = 0; round < rounds; ++round) {
    const std::string text = "{\"writer\":" + pid + ",\"round\":" + std::to_string(round) + "}";
    auto written = kovra::platform::folders::write_file_atomic(folder + "/connection.json", text,
                                                               kovra::platform::folders::WriteMode::kReplace);
    if (!written) {
      std::fprintf(stderr, "round %ld: errno %d\n", round, written.error());
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 3;
  const std::string mode = argv[1];
  if (mode == "project" && argc == 6) {
    if (!wait_for_start(argv[5])) return 3;
    return project_writes(argv[2], argv[3], std::strtol(argv[4], nullptr, 10));
  }
  if (mode == "race" && argc == 5) return racing_writes(argv[2], argv[3], std::strtol(argv[4], nullptr, 10));
  if (mode == "settings" && argc == 5) {
    if (!wait_for_start(argv[4])) return 3;
    return settings_writes(argv[2], std::strtol(argv[3], nullptr, 10));
  }
  return 3;
}
