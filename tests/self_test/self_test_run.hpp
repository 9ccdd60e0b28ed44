// The real program started in a self-test mode, for the tests of those modes: a folder of its own per
// start (the fixture project, the report and the program's home), the run until the program ends,
// and what its report says.
#pragma once
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/shell/child_process.hpp"

namespace kovra::tests {

namespace fs = std::filesystem;
using nlohmann::json;

inline const std::string kFixtureFile = "src/หน้าแรก.rs";
inline const std::string kFixtureContent = "// ภาษาไทย 👩🏽‍💻\n";

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

#ifdef KOVRA_DESKTOP_BIN  // the program the build names for the self-test mode tests
// A folder of its own for one start: the fixture project, the report and the program's home.
class SelfTestRun {
 public:
  SelfTestRun() {
    char folder_template[] = "/tmp/kovra-self-test-XXXXXX";
    if (mkdtemp(folder_template) != nullptr) folder_ = folder_template;
  }
  ~SelfTestRun() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path project() const { return folder_ / "project"; }
  fs::path report() const { return folder_ / "report.json"; }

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

  // Runs the program until it ends; its exit status (nullopt when it did not end in time).
  std::optional<int> run(const std::vector<std::string>& mode_args, std::chrono::seconds limit) {
    std::vector<std::string> argv{KOVRA_DESKTOP_BIN};
    argv.insert(argv.end(), mode_args.begin(), mode_args.end());
    const std::string home = (folder_ / "home").string();
    child_.emplace(argv, environment_with({{"G_MESSAGES_DEBUG", "kovra-shell"},
                                           {"XDG_DATA_HOME", home + "/data"},
                                           {"XDG_CONFIG_HOME", home + "/config"},
                                           {"XDG_CACHE_HOME", home + "/cache"}}));
    if (!child_->started()) return std::nullopt;
    return child_->wait_exit(limit);
  }
  std::string output() { return child_ ? child_->stderr_text() : std::string(); }

  json report_json() const {
    std::ifstream in(report());
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }

 private:
  fs::path folder_;
  std::optional<ChildProcess> child_;
};
#endif

inline std::vector<std::string> failed_checks(const json& report) {
  std::vector<std::string> failed;
  const json checks = report.value("checks", json::object());
  for (const auto& [name, value] : checks.items()) {
    if (value != true) failed.push_back(name);
  }
  return failed;
}


// What stopped a self-test early, when something did.
inline std::string stop_reason(const json& report) {
  return report.contains("measurements") && report["measurements"].is_object() &&
                 report["measurements"].contains("error")
             ? report["measurements"]["error"].dump()
             : std::string();
}

}  // namespace kovra::tests
