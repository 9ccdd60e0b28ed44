// The real program with the end-to-end tests' hooks: the same entry, start-up, states, commands and
// embedded front end as kovra-desktop, plus the page driver named by KOVRA_E2E_DRIVER (a script
// file, run after the drivers' shared helpers in driver_support.js), the page's console on standard output,
// the folder dialog answering with KOVRA_E2E_FOLDER, the question provider's address replaced by
// KOVRA_E2E_QUESTION_PROVIDER (the loopback fixture), with KOVRA_E2E_CONFIRM set to "yes" the confirmation
// question answering Yes (a run's "Kovra · ยืนยัน Build/Test/Run"), and web addresses written to standard
// output instead of opened in a browser (with KOVRA_E2E_BROWSER set to "unavailable", then reported as not
// opened).
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/entry.hpp"
#include "config/app_config.hpp"

namespace {

std::expected<std::string, std::string> read_script(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot read the page driver ") + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::expected<kovra::platform::shell::ShellConfig, std::string> build_context_with_hooks() {
  auto config = kovra::config::build_app_context();
  if (!config) return config;
  if (const char* driver = std::getenv("KOVRA_E2E_DRIVER")) {
    auto support = read_script(KOVRA_E2E_DRIVER_SUPPORT);
    if (!support) return std::unexpected(support.error());
    auto own = read_script(driver);
    if (!own) return std::unexpected(own.error());
    config->test_hooks.page_script = *support + "\n" + *own;
  }
  if (const char* folder = std::getenv("KOVRA_E2E_FOLDER")) config->test_hooks.picked_folder = folder;
  if (const char* confirm = std::getenv("KOVRA_E2E_CONFIRM"); confirm && std::string(confirm) == "yes") {
    config->test_hooks.confirmed = true;
  }
  config->test_hooks.console_to_stdout = true;
  config->test_hooks.browser_to_stdout = true;
  if (const char* browser = std::getenv("KOVRA_E2E_BROWSER");
      browser && std::string(browser) == "unavailable") {
    config->test_hooks.browser_unavailable = true;
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  const char* provider = std::getenv("KOVRA_E2E_QUESTION_PROVIDER");
  return provider != nullptr ? kovra::app::app_entry(args, &build_context_with_hooks, provider)
                             : kovra::app::app_entry(args, &build_context_with_hooks);
}
