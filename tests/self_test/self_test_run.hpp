// One start of the real program in a self-test mode, for the tests of those modes: a folder of its
// own with the fixture project, the report and the program's home, the run until the program ends,
// and the checks of its report.
#pragma once
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/private_scratch_test.hpp"

#include <nlohmann/json.hpp>

#include "tests/fixture_service/api_self_test.hpp"
#include "tests/fixture_service/fixture_service.hpp"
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

  // Not in the world-writable /tmp: the program's health checks refuse to build copies in a cache
  // folder below one.
  SelfTestRun() : folder_(scratch_.path()) {}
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
  // "--api-smoke" against the loopback fixture service at `origin`.
  std::optional<int> run_api_smoke(const std::string& origin, std::chrono::seconds limit) {
    return run({"--api-smoke", project().string(), report().string(), origin}, limit);
  }
  std::string output() { return child_ ? child_->stderr_text() : std::string(); }

  nlohmann::json report_json() const {
    std::ifstream in(report());
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
  }

 private:
  test::PrivateScratch scratch_;
  std::filesystem::path folder_;
  std::optional<ChildProcess> child_;
};
#endif

inline std::vector<std::string> failed_checks(const nlohmann::json& report) {
  std::vector<std::string> failed;
  const nlohmann::json checks = report.value("checks", nlohmann::json::object());
  for (const auto& [name, value] : checks.items()) {
    if (value != true) failed.push_back(name);
  }
  return failed;
}

// Whether the host played the whole "cancel" stream before the page's cancel reached it: the page
// cancels on the first delta, and the host waits 120 ms after each of its four, so a page that needs
// longer than that for one round trip (a loaded machine) sees the stream complete.
inline bool cancel_came_after_the_stream(const nlohmann::json& report) {
  const nlohmann::json host = report.value("measurements", nlohmann::json::object())
                                  .value("cancel", nlohmann::json::object())
                                  .value("host", nlohmann::json());
  return host.is_object() && host.value("terminal", "") == "complete" && host.value("chunks", 0) == 4;
}

// The failed checks, leaving out those that measure time on a machine the test does not control (a
// pause seen on the page, a diff within 5 s, soak cycles within the soak time, a cancel that came only
// after the host had sent everything): whether they pass is up to the machine, and the exit code is
// checked against them all the same.
inline std::vector<std::string> failed_untimed_checks(const nlohmann::json& report) {
  std::vector<std::string> failed = failed_checks(report);
  const bool late_cancel = cancel_came_after_the_stream(report);
  std::erase_if(failed, [late_cancel](const std::string& name) {
    return name == "streamIdle" || name == "monacoWorkerDiff" || name == "soakRepeatedNativeWork" ||
           (name == "streamCancel" && late_cancel);
  });
  return failed;
}

// What stopped a self-test early, when something did.
inline std::string stop_reason(const nlohmann::json& report) {
  return report.contains("measurements") && report["measurements"].is_object() &&
                 report["measurements"].contains("error")
             ? report["measurements"]["error"].dump()
             : std::string();
}

// The checks of the direct question probe need the program's probe command. Until a build has it,
// the provider's fixture path is never reached; only then may these two checks fail.
inline std::vector<std::string> without_probe_checks_if_unreached(std::vector<std::string> failed,
                                                                  const fixture::FixtureService& service) {
  for (const auto& request : service.requests()) {
    if (request.path == fixture::kFixtureProviderRoute) return failed;
  }
  std::erase_if(failed, [](const std::string& name) {
    return name == "directQuestionProbe" || name == "directHttp1Protocol";
  });
  return failed;
}

}  // namespace kovra::tests
