// One start of the real program in a self-test mode, in a folder of its own: the fixture project,
// the report and the program's home, removed afterwards. Shared by the tests of the self-test modes.
#pragma once
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/shell/child_process.hpp"

namespace kovra::tests {

inline const std::string kFixtureFile = "src/หน้าแรก.rs";
inline const std::string kFixtureContent = "// ภาษาไทย 👩🏽‍💻\n";

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

#ifdef KOVRA_DESKTOP_BIN  // the program the build names for these tests
class SelfTestRun {
 public:
  using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

  SelfTestRun() {
    char folder_template[] = "/tmp/kovra-self-test-XXXXXX";
    if (mkdtemp(folder_template) != nullptr) folder_ = folder_template;
  }
  ~SelfTestRun() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  SelfTestRun(const SelfTestRun&) = delete;
  SelfTestRun& operator=(const SelfTestRun&) = delete;

  std::filesystem::path project() const { return folder_ / "project"; }
  std::filesystem::path report() const { return folder_ / "report.json"; }

  // The fixture project of the smoke check: the Thai file, the three editor configs with its
  // content, and a hidden file and a build folder that the scan must leave out.
  void make_smoke_project() {
    write_file(project() / kFixtureFile, kFixtureContent);
    for (const char* name : {"vite.config.js", "vite.config.mjs", "vite.config.cjs"}) {
      write_file(project() / name, kFixtureContent);
    }
    write_file(project() / ".env", "SECRET=fixture\n");
    write_file(project() / "target" / "kovra-build.txt", "built\n");
  }

  // Runs the program until it ends, with `extra` laid over its environment; its exit status
  // (nullopt when it did not end in time).
  std::optional<int> run(const std::vector<std::string>& mode_args, std::chrono::seconds limit,
                         const Environment& extra = {}) {
    std::vector<std::string> argv{KOVRA_DESKTOP_BIN};
    argv.insert(argv.end(), mode_args.begin(), mode_args.end());
    const std::string home = (folder_ / "home").string();
    Environment changes = {{"G_MESSAGES_DEBUG", "kovra-shell"},
                           {"XDG_DATA_HOME", home + "/data"},
                           {"XDG_CONFIG_HOME", home + "/config"},
                           {"XDG_CACHE_HOME", home + "/cache"}};
    changes.insert(changes.end(), extra.begin(), extra.end());
    child_.emplace(argv, environment_with(changes));
    if (!child_->started()) return std::nullopt;
    return child_->wait_exit(limit);
  }
  std::string output() { return child_ ? child_->stderr_text() : std::string(); }

  nlohmann::json report_json() const {
    std::ifstream in(report());
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
  }

 private:
  std::filesystem::path folder_;
  std::optional<ChildProcess> child_;
};
#endif

}  // namespace kovra::tests
